#include "internal/handler/callback.h"

#include <cstdlib>
#include <thread>

#include "configs/deploy.h"
#include "internal/handler/served_test.h"
#include "testing/clock.h"

namespace tillwork::handler {
namespace {

// What the channel's Verify reports for the next callbacks.
struct Notice {
  // The default amount equals the default price of AddOrder, so a notice that names only an order
  // number pays it in full.
  std::string order_no, amount = "600", tx = "tx1";
  bool verified = true;
};

class CallbackTest : public testsupport::RoutedCoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ServeRoutes();
    channel_->verify = [this](std::optional<payments::VerifyResult>& out) {
      Notice n = notice();
      out = payments::VerifyResult{{"order_id", n.order_no},     {"transaction_id", n.tx},
                                   {"amount", n.amount},         {"openid", "p1"},
                                   {"response_text", "SUCCESS"}, {"content_type", "text/plain"}};
      return n.verified ? base::Status{} : base::Status(base::Fail("bad sign"));
    };
  }
  void TearDown() override {
    StopRoutes();
    dao::SetClockForTest(nullptr);
    RoutedCoreTest::TearDown();
  }
  Notice notice() {
    std::lock_guard lock(mu_);
    return notice_;
  }
  void Set(Notice n) {
    std::lock_guard lock(mu_);
    notice_ = std::move(n);
  }
  // A new unpaid order of this app and month, reported by the next callbacks.
  std::string NewNotice(std::string tx = "tx1", std::string amount = "600") {
    Notice n{NewOrderNo(), std::move(amount), std::move(tx)};
    AddOrder(n.order_no, 0);
    Set(n);
    return n.order_no;
  }
  httpclient::Response Post(const std::string& type, const std::string& app) {
    return PostCallback(base::Sprintf("/callback/%s/%s", type, app),
                        "application/x-www-form-urlencoded", "a=1");
  }
  httpclient::Response Post() { return Post(pay_type_, app_); }
  // Sends n identical callbacks at once; the answers that were success, the
  // others being asked to send again (a status of 500 or more).
  int PostTogether(int n) {
    std::vector<httpclient::Response> answers(static_cast<size_t>(n));
    std::vector<std::thread> callers;
    for (int i = 0; i < n; ++i) {
      callers.emplace_back([this, i, &answers] { answers[static_cast<size_t>(i)] = Post(); });
    }
    for (auto& t : callers) t.join();
    int success = 0;
    for (const auto& a : answers) {
      if (a.status == 200 && a.body == "SUCCESS") {
        ++success;
      } else {
        EXPECT_GE(a.status, 500) << a.body;
      }
    }
    return success;
  }
  std::string PlatformIdOf(const std::string& order_no) {
    auto o = dao::GetOrder(order_no);
    return o ? o->PlatformID : "?";
  }

  std::mutex mu_;
  Notice notice_;
};

// The core's own failure: the provider is told to send again.
void ExpectCoreFailure(const httpclient::Response& rsp) {
  // The status is what sets this apart from the "fail" of a callback for which no channel was
  // asked: that one is sent with 200.
  EXPECT_EQ(rsp.status, 500);
  EXPECT_EQ(rsp.body, "fail");
  EXPECT_EQ(rsp.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(CallbackTest, UnknownAppAnswersFailWithoutAskingAChannel) {
  auto rsp = Post(pay_type_, "no-such-app");
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, "fail");
  EXPECT_EQ(rsp.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rsp.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(channel_->verify_calls, 0);
}

TEST_F(CallbackTest, CallersOutsideThePayTypesNetworksAreRefusedBeforeTheChannel) {
  std::string order_no = NewNotice();
  ::setenv("TILLWORK_CALLBACK_NETWORKS_FAKEPAY", "10.0.0.0/8", 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
  auto rsp = Post();
  ::unsetenv("TILLWORK_CALLBACK_NETWORKS_FAKEPAY");
  // Loaded again before the checks, or the narrowed network would stay in force for the second
  // callback and for later tests.
  ASSERT_TRUE(configs::LoadDeploySettings());
  EXPECT_EQ(rsp.body, "fail");
  EXPECT_EQ(channel_->verify_calls, 0);
  EXPECT_EQ(StatusOf(order_no), 0);
  // Unset, the pay type takes callbacks from anywhere.
  EXPECT_EQ(Post().body, "SUCCESS");
  EXPECT_EQ(StatusOf(order_no), 5);
}

TEST_F(CallbackTest, VerifiedPaymentIsDeliveredOnceAndAnsweredByTheChannel) {
  std::string order_no = NewNotice();
  // The callback word matches its pay type ignoring case.
  auto rsp = Post("FakePay", app_);
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, "SUCCESS");
  EXPECT_EQ(rsp.Header("Content-Type"), "text/plain");
  EXPECT_EQ(StatusOf(order_no), 5);
  EXPECT_EQ(PlatformIdOf(order_no), "tx1");
  auto bodies = game_.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The Openid is the "p1" of the channel's notice, not the "player1" stored in the order's row.
  EXPECT_EQ(bodies[0], R"({"Msg":"ok","OrderNo":")" + order_no +
                           R"(","TransactionID":"tx1","Price":600,"Openid":"p1"})");
  // A second callback of a delivered order changes nothing and notifies nobody.
  rsp = Post();
  EXPECT_EQ(rsp.body, "SUCCESS");
  EXPECT_EQ(game_.Bodies().size(), 1u);
}

TEST_F(CallbackTest, ConcurrentDuplicatesNotifyOnce) {
  struct Case {
    const char* game_answer;
    int64_t status;
  } cases[] = {
      {R"({"status":0})", 5},  // delivered
      {R"({"status":1})", 4},  // refused: the duplicates still do not notify again
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game_answer);
    game_.Answer(c.game_answer);
    // Each case takes a transaction of its own, because a transaction that has paid one order is
    // refused for another.
    std::string order_no = NewNotice("tx-dup-" + std::to_string(++k));
    // One of them delivered; the others were asked to come back while it ran.
    EXPECT_GE(PostTogether(50), 1);
    EXPECT_EQ(game_.CountOf(order_no), 1u);
    EXPECT_EQ(StatusOf(order_no), c.status);
    // Once the notification has ended, a duplicate is answered success.
    EXPECT_EQ(Post().body, "SUCCESS");
    EXPECT_EQ(game_.CountOf(order_no), 1u);
  }
}

TEST_F(CallbackTest, FailedVerificationMarksOnlyUnpaidOrders) {
  struct Case {
    int before, after;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 5}};  // a forged callback never un-pays an order
  for (const auto& c : cases) {
    std::string order_no = NewOrderNo();
    AddOrder(order_no, c.before);
    // The last field makes Verify fail while still naming the order, so the handler has an order
    // to mark. Only status 0 moves, to 1; the others keep theirs.
    Set(Notice{order_no, "600", "tx1", false});
    EXPECT_EQ(Post().body, "SUCCESS");
    EXPECT_EQ(StatusOf(order_no), c.after) << c.before;
  }
  EXPECT_TRUE(game_.Bodies().empty());
}

// A check the provider left unanswered is asked for again and marks nothing;
// the next send pays.
TEST_F(CallbackTest, UnconfirmedCallbackAnswersFailureAndLeavesTheOrder) {
  std::string order_no = NewNotice();
  auto verify = channel_->verify;
  channel_->verify = [](std::optional<payments::VerifyResult>& out) {
    out = payments::VerifyResult{{"response_text", "wait"}, {"content_type", "text/plain"}};
    return base::Status(base::Fail(payments::ErrUnconfirmed()));
  };
  ExpectCoreFailure(Post());
  EXPECT_EQ(StatusOf(order_no), 0);
  channel_->verify = verify;
  EXPECT_EQ(Post().body, "SUCCESS");
  EXPECT_EQ(StatusOf(order_no), 5);
}

TEST_F(CallbackTest, FailedDatabaseStepAnswersFailureAndTheNextSendDelivers) {
  const std::string month = "order_" + testsupport::Month();
  struct Case {
    const char* what;
    // The two renames take a whole table away; the trigger lets the order be read but makes every
    // update of it fail. Together they break the paid mark, the read and the status write in turn.
    std::string broken, mended;  // statements around the first callback
  } cases[] = {
      {"the paid mark cannot be written", "RENAME TABLE order_paid TO order_paid_away",
       "RENAME TABLE order_paid_away TO order_paid"},
      {"the order cannot be read", "RENAME TABLE " + month + " TO away_" + month,
       "RENAME TABLE away_" + month + " TO " + month},
      {"the paid status cannot be written",
       "CREATE TRIGGER no_paid BEFORE UPDATE ON " + month +
           " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'write refused'",
       "DROP TRIGGER no_paid"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string order_no = NewNotice("tx-db-" + std::to_string(++k));
    db_.Exec(c.broken);
    ExpectCoreFailure(Post());
    // Mended before the checks, because StatusOf reads the same table and would give -1 while it
    // is renamed.
    db_.Exec(c.mended);
    EXPECT_EQ(StatusOf(order_no), 0);
    EXPECT_EQ(game_.CountOf(order_no), 0u);

    // Sent at once with the same transaction: the failed attempt must not leave a claim that the
    // provider would have to wait out.
    auto rsp = Post();
    EXPECT_EQ(rsp.status, 200);
    EXPECT_EQ(rsp.body, "SUCCESS");
    EXPECT_EQ(StatusOf(order_no), 5);
    EXPECT_EQ(game_.CountOf(order_no), 1u);
  }
}

TEST_F(CallbackTest, PaidOrderWhoseDeliveryNeverStartedIsDeliveredOnResend) {
  testing::ManualClock clock;
  // Installed before MarkPaid so that the claim's end is reckoned on the clock that the test
  // moves.
  dao::SetClockForTest(&clock);
  std::string order_no = NewNotice("tx-stuck");
  // What a process killed between the paid write and the notification leaves.
  auto mark = dao::MarkPaid(order_no, pay_type_, "tx-stuck", 2 * NotifyTimeout());
  ASSERT_TRUE(mark && mark->Claim == dao::PaidClaim::Claimed && mark->Changed == 1);

  // While its claim runs, the provider is asked to come back.
  ExpectCoreFailure(Post());
  EXPECT_EQ(game_.CountOf(order_no), 0u);

  // With the default timeout of 10 seconds the claim lasts 20, and the clock moves 21. The 20
  // callers then compete for the lapsed claim, and one notification may come of it.
  clock.Advance(2 * NotifyTimeout() + std::chrono::seconds(1));
  EXPECT_GE(PostTogether(20), 1);
  EXPECT_EQ(StatusOf(order_no), 5);
  EXPECT_EQ(game_.CountOf(order_no), 1u);
}

// While another delivery of the payment holds the claim, a notice is asked to
// come back unless that delivery's notification has ended; an order it read
// as unpaid, a differing amount's status included, has not.
TEST_F(CallbackTest, NoticeDuringADeliveryComesBackUntilItsNotificationEnded) {
  struct Case {
    int read_status;
    bool come_back;
  } cases[] = {{0, true}, {2, true}, {6, true}, {3, false}, {4, false}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_status);
    std::string tx = "tx-held-" + std::to_string(++k);
    std::string order_no = NewNotice(tx);
    ASSERT_TRUE(dao::MarkPaid(order_no, pay_type_, tx, 2 * NotifyTimeout()));
    db_.Exec("UPDATE order_" + testsupport::Month() + " SET status = " +
             std::to_string(c.read_status) + " WHERE orderid = '" + order_no + "'");
    auto rsp = Post();
    if (c.come_back) {
      ExpectCoreFailure(rsp);
    } else {
      EXPECT_EQ(rsp.body, "SUCCESS");
    }
    EXPECT_EQ(game_.CountOf(order_no), 0u);
  }
}

TEST_F(CallbackTest, TransactionPaysOneOrderOnly) {
  std::string first = NewNotice("tx-once");
  EXPECT_EQ(Post().body, "SUCCESS");
  ASSERT_EQ(StatusOf(first), 5);

  // The same genuine notice for another order, of this month and of the next.
  std::string next_month =
      testsupport::Month(std::chrono::system_clock::now() + std::chrono::hours(24 * 32)) + "n" +
      first;
  for (const std::string& other : {NewOrderNo(), next_month}) {
    SCOPED_TRACE(other);
    // The first four characters of an order number name its month's table. A month that has none
    // yet gets one with the columns and indexes of order_2612.
    if (other.substr(0, 4) != "2612") {
      db_.Exec("CREATE TABLE IF NOT EXISTS order_" + other.substr(0, 4) + " LIKE order_2612");
    }
    AddOrderIn(other);
    Set(Notice{other, "600", "tx-once"});
    // The refusal must hold across tables too, since the second order lies in a different month's
    // table from the one the transaction paid.
    ExpectCoreFailure(Post());
    EXPECT_EQ(StatusOf(other), 0);
    EXPECT_EQ(PlatformIdOf(other), "");
    EXPECT_EQ(game_.CountOf(other), 0u);
  }
  // The duplicate of the order it paid is still answered success.
  Set(Notice{first, "600", "tx-once"});
  EXPECT_EQ(Post().body, "SUCCESS");
  EXPECT_EQ(game_.Bodies().size(), 1u);
}

TEST_F(CallbackTest, AnswerWithoutContentType) {
  std::string order_no = NewNotice();
  // Replaces the fixture's verify before a callback is sent. It names no order and gives no
  // content type, so the header must be absent, not empty.
  channel_->verify = [](std::optional<payments::VerifyResult>& out) {
    out = payments::VerifyResult{{"response_text", "ok!"}};
    return base::Status(base::Fail("no"));
  };
  auto rsp = Post();
  EXPECT_EQ(rsp.body, "ok!");
  EXPECT_EQ(rsp.Header("Content-Type"), std::nullopt);
}

class DailyTotalTest : public CallbackTest {
 protected:
  // SetUp calls this before the configuration is swapped in, so the switch is already on when the
  // first callback arrives.
  void configure(configs::confHost& cfg) override { cfg.Pay->IsSwitch = true; }
};

TEST_F(DailyTotalTest, FirstDeliveryOfTheDayCreatesTheHashWithExpiry) {
  redis::Client redis(testsupport::RedisOptions(redis_.Addr(), 8));
  std::string key = "m1_" + LocalDate8();
  // Taken before the expiry is set: the time to midnight only shrinks.
  const int64_t bound = SecondsToMidnight() + 1;
  for (int i = 0; i < 2; ++i) {
    NewNotice("tx-total-" + std::to_string(i));
    EXPECT_EQ(Post().body, "SUCCESS");
  }
  // Two deliveries of 600 make 1200 in one field. The field is the openid of the order's row, not
  // that of the notice.
  EXPECT_EQ(*redis.HGet(key, "player1"), "1200");
  auto ttl = redis.Do({"TTL", key});
  ASSERT_TRUE(ttl);
  // Redis answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
  // that an expiry was set.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, bound);
}

}  // namespace
}  // namespace tillwork::handler
