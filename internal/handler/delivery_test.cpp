// One paid order, many roads to its delivery: the provider's callbacks and
// their re-sends, the repair route and the quarter-hour retry, against a game
// server that takes the delivery, refuses it, closes the connection or hangs.
// The clock of the paid marks and of the timer is the test's own.

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <thread>

#include "configs/deploy.h"
#include "internal/handler/callback.h"
#include "internal/handler/fixture_test.h"
#include "internal/handler/notify.h"
#include "internal/handler/repair.h"
#include "internal/payments/friendpay.h"
#include "internal/start.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "testing/clock.h"
#include "testing/http/http_server.h"

namespace tillwork::handler {
namespace {

constexpr char kKey[] = "delivery-test-key";
constexpr char kFriendPay[] = "minigame_friend";

// A game server over HTTP that counts, per order, the notifications it was
// sent and those it took, and answers as the test sets.
class GameServer {
 public:
  enum class Mode { Accept, Refuse, Close, Hang };

  GameServer() : server_([this](const testing::HttpRequest& req) { return Serve(req); }) {}
  ~GameServer() { Release(); }

  std::string Url() const { return server_.BaseUrl() + "/deliver"; }
  void Set(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    released_ = false;
  }
  // Runs once, before the answer to the next notification.
  void BeforeAnswer(std::function<void()> step) {
    std::lock_guard lock(mu_);
    before_ = std::move(step);
  }
  // Lets the hanging notifications take the delivery.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  size_t Received(const std::string& order_no) { return Count(received_, order_no); }
  size_t Accepted(const std::string& order_no) { return Count(accepted_, order_no); }
  bool WaitReceived(const std::string& order_no, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return CountLocked(received_, order_no) >= n; });
  }

 private:
  testing::HttpResponse Serve(const testing::HttpRequest& req) {
    std::unique_lock lock(mu_);
    received_.push_back(req.body);
    cv_.notify_all();
    Mode mode = mode_;
    if (mode == Mode::Hang) {
      cv_.wait(lock, [&] { return released_; });
      mode = Mode::Accept;
    }
    auto step = std::move(before_);
    before_ = nullptr;
    if (step) {
      lock.unlock();
      step();
      lock.lock();
    }
    switch (mode) {
      case Mode::Refuse:
        return {200, {}, R"({"status":1})"};
      case Mode::Close:
        return {testing::kCloseConnection, {}, ""};
      default:
        accepted_.push_back(req.body);
        return {200, {}, R"({"status":0})"};
    }
  }
  static size_t CountLocked(const std::vector<std::string>& bodies, const std::string& order_no) {
    size_t n = 0;
    for (const auto& b : bodies) n += b.find("\"" + order_no + "\"") != std::string::npos;
    return n;
  }
  size_t Count(const std::vector<std::string>& bodies, const std::string& order_no) {
    std::lock_guard lock(mu_);
    return CountLocked(bodies, order_no);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Accept;
  bool released_ = false;
  std::function<void()> before_;
  std::vector<std::string> received_, accepted_;
  testing::HttpServer server_;
};

using Mode = GameServer::Mode;

// The friend-pay channel as the callback road meets it: the bound copy reports
// the push's order and amount, and the push's order number as transaction id.
class FakeFriendPay : public testsupport::FakeChannel, public payments::FriendPayBinder {
 public:
  payments::PaymentPtr SetParm(const dao::Orders&,
                               const payments::WXBusiDeliverCallbackData& push) const override {
    auto bound = std::make_shared<testsupport::FakeChannel>();
    const auto& data = push.MiniGame.BusiDeliverCallbackData;
    bound->verify = [data](std::optional<payments::VerifyResult>& out) {
      out = payments::VerifyResult{{"order_id", data.OutTradeNo},
                                   {"transaction_id", data.OrderNo},
                                   {"amount", data.Amount},
                                   {"response_text", R"({"ErrCode":0})"},
                                   {"content_type", "application/json"}};
      return base::Status{};
    };
    return bound;
  }
};

class DeliveryTest : public testsupport::CoreTest {
 protected:
  DeliveryTest() { notify_url_ = game_.Url(); }
  void SetUp() override {
    CoreTest::SetUp();
    ::setenv("TILLWORK_REPAIR_KEY", kKey, 1);
    ASSERT_TRUE(configs::LoadDeploySettings());
    dao::SetClockForTest(&clock_);
    sched_ = NewNotifyScheduler(clock_);
    channel_->verify = [this](std::optional<payments::VerifyResult>& out) {
      std::lock_guard lock(mu_);
      out = payments::VerifyResult{{"order_id", order_no_},      {"transaction_id", tx_},
                                   {"amount", amount_},          {"openid", "p1"},
                                   {"response_text", "SUCCESS"}, {"content_type", "text/plain"}};
      return base::Status{};
    };
    internal::BuildRouter(router_);
    server_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    game_.Release();
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    notifyMap.Clear();
    dao::SetClockForTest(nullptr);
    payments::SetConstructorForTest(kFriendPay, nullptr);
    ::unsetenv("TILLWORK_REPAIR_KEY");
    (void)configs::LoadDeploySettings();
    CoreTest::TearDown();
  }

  // What the channel's Verify reports from now on.
  void Notice(const std::string& order_no, const std::string& tx, const std::string& amount) {
    std::lock_guard lock(mu_);
    order_no_ = order_no;
    tx_ = tx;
    amount_ = amount;
  }
  // A new unpaid order of 600 fen, reported by the next callbacks as paid by tx.
  std::string NewNotice(const std::string& tx) {
    std::string order_no = NewOrderNo();
    AddOrder(order_no, 0);
    Notice(order_no, tx, "600");
    return order_no;
  }

  // A new app notified at url, using the channel settings row `row`.
  std::string NewApp(const std::string& url, int row) {
    std::string app = testing::UniqueName("app");
    db_.Exec("INSERT INTO apps VALUES ('" + app + "','b','" + url + "',1,'k','','0','m1')");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app + "'," +
             std::to_string(row) + ")");
    return app;
  }
  void MoveOrder(const std::string& order_no, const std::string& app) {
    db_.Exec("UPDATE " + OrderTable() + " SET appid = '" + app + "' WHERE orderid = '" + order_no +
             "'");
  }

  std::string Url(const std::string& path) {
    return base::Sprintf("http://127.0.0.1:%d%s", server_->Port(), path);
  }
  httpclient::Response Callback(const std::string& type, const std::string& app,
                                const std::string& body = "a=1") {
    auto rsp = httpclient::Client().Post(Url("/callback/" + type + "/" + app),
                                         "application/x-www-form-urlencoded", body);
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }
  httpclient::Response Callback() { return Callback(pay_type_, app_); }
  httpclient::Response Repair(const std::string& order_no, uint32_t price = 600) {
    auto rsp =
        httpclient::Client().Post(Url("/repair/any/" + app_), "application/json",
                                  base::Sprintf(R"({"order_id":"%s","price":%d})", order_no, price),
                                  {{"Authorization", std::string("Bearer ") + kKey}});
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }

  // Past every delivery claim taken so far.
  void PastTheClaims() { clock_.Advance(2 * NotifyTimeout() + std::chrono::seconds(1)); }
  // The next quarter-hour mark: the retry job runs on the test's clock.
  void QuarterHour() {
    base::TimePoint t = testsupport::NextQuarter(clock_.Now());
    clock_.Set(t);
    sched_->RunDue(t);
    sched_->Wait();
  }

  dao::Orders Row(const std::string& order_no) {
    auto o = dao::GetOrder(order_no);
    EXPECT_TRUE(o) << o.error().Text();
    return o ? *o : dao::Orders{};
  }
  std::string OrderTable() { return "order_" + testsupport::Month(); }

  static constexpr const char* kOk = R"({"code":0,"msg":"ok"})";
  static constexpr const char* kRefused = R"({"code":100001,"msg":"系统错误"})";

  testing::ManualClock clock_{testsupport::NextQuarter(std::chrono::system_clock::now()) -
                              std::chrono::minutes(1)};
  std::unique_ptr<cron::Scheduler> sched_;
  GameServer game_;
  std::mutex mu_;
  std::string order_no_, tx_, amount_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// A failed notification waits for its retry; once the order is delivered by
// another road, the retry notifies nobody.
TEST_F(DeliveryTest, DeliveryByAnyRoadEndsThePendingRetry) {
  struct Case {
    const char* road;
    Mode first;  // how the game server met the first notification
    int64_t failed_status;
  } cases[] = {
      {"repair", Mode::Refuse, 4},           {"repair", Mode::Close, 3},
      {"re-sent callback", Mode::Refuse, 4}, {"re-sent callback", Mode::Close, 3},
      {"another process", Mode::Refuse, 4},  // the row reaches 5, this process's entry stays
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.road) + " after " + std::to_string(c.failed_status));
    std::string order_no = NewNotice("tx-road-" + std::to_string(++k));
    game_.Set(c.first);
    EXPECT_EQ(Callback().body, "SUCCESS");
    EXPECT_EQ(StatusOf(order_no), c.failed_status);
    ASSERT_TRUE(notifyMap.Load(order_no));

    game_.Set(Mode::Accept);
    PastTheClaims();
    if (std::string_view(c.road) == "repair") {
      EXPECT_EQ(Repair(order_no).body, kOk);
    } else if (std::string_view(c.road) == "re-sent callback") {
      EXPECT_EQ(Callback().body, "SUCCESS");
    } else {
      db_.Exec("UPDATE " + OrderTable() + " SET status = 5 WHERE orderid = '" + order_no + "'");
    }
    EXPECT_EQ(StatusOf(order_no), 5);

    QuarterHour();
    QuarterHour();
    EXPECT_FALSE(notifyMap.Load(order_no));
    EXPECT_EQ(StatusOf(order_no), 5);
    EXPECT_EQ(game_.Accepted(order_no), std::string_view(c.road) == "another process" ? 0u : 1u);
  }
}

// The retry itself still delivers an order nobody else did, once.
TEST_F(DeliveryTest, RetryDeliversAnUndeliveredOrderOnce) {
  std::string order_no = NewNotice("tx-retry");
  game_.Set(Mode::Close);
  EXPECT_EQ(Callback().body, "SUCCESS");
  game_.Set(Mode::Accept);
  QuarterHour();
  QuarterHour();
  EXPECT_EQ(StatusOf(order_no), 5);
  EXPECT_EQ(game_.Accepted(order_no), 1u);
  EXPECT_FALSE(notifyMap.Load(order_no));
}

TEST_F(DeliveryTest, RepairsAtOnceNotifyOnce) {
  std::string order_no = NewOrderNo();
  AddOrder(order_no, 3);  // paid, its notification failed
  constexpr size_t kRepairs = 10;
  std::vector<httpclient::Response> answers(kRepairs);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < kRepairs; ++i) {
    callers.emplace_back([&, i] { answers[i] = Repair(order_no); });
  }
  for (auto& t : callers) t.join();
  int delivered = 0;
  for (const auto& a : answers) {
    if (a.body == kOk) {
      ++delivered;
    } else {
      // The others found the order being delivered.
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.body, kRefused);
    }
  }
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(game_.Received(order_no), 1u);
  EXPECT_EQ(StatusOf(order_no), 5);
}

TEST_F(DeliveryTest, RepairDuringADeliveryNotifiesNobody) {
  std::string order_no = NewNotice("tx-hang");
  game_.Set(Mode::Hang);
  httpclient::Response first;
  std::thread callback([&] { first = Callback(); });
  ASSERT_TRUE(game_.WaitReceived(order_no, 1));

  auto repair = Repair(order_no);
  EXPECT_EQ(repair.status, 409);
  EXPECT_EQ(repair.body, kRefused);

  game_.Release();
  callback.join();
  EXPECT_EQ(first.body, "SUCCESS");
  EXPECT_EQ(StatusOf(order_no), 5);
  EXPECT_EQ(game_.Received(order_no), 1u);
}

// The game server took the delivery but status 5 could not be written: the
// service knows it delivered, so neither a re-sent notice nor the retry
// notifies again, and the retry writes the status once the table is back.
TEST_F(DeliveryTest, DeliveredWhileTheStatusWriteFailsIsNotNotifiedAgain) {
  struct Case {
    const char* what;
    bool restart;  // the process's memory is lost: only the paid mark remembers
  } cases[] = {{"in memory", false}, {"after a restart", true}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string order_no = NewNotice("tx-write-" + std::to_string(++k));
    const std::string away = "away_" + OrderTable();
    game_.BeforeAnswer([&] { db_.Exec("RENAME TABLE " + OrderTable() + " TO " + away); });
    EXPECT_EQ(Callback().body, "SUCCESS");
    EXPECT_EQ(game_.Accepted(order_no), 1u);
    QuarterHour();  // the write fails again
    db_.Exec("RENAME TABLE " + away + " TO " + OrderTable());
    EXPECT_EQ(StatusOf(order_no), 2);
    if (c.restart) notifyMap.Clear();

    PastTheClaims();
    EXPECT_EQ(Callback().body, "SUCCESS");
    QuarterHour();
    EXPECT_EQ(StatusOf(order_no), 5);
    EXPECT_EQ(game_.Received(order_no), 1u);
    EXPECT_FALSE(notifyMap.Load(order_no));
    // Written, the order is an ordinary delivered one again: a repair re-sends it.
    PastTheClaims();
    EXPECT_EQ(Repair(order_no).body, kOk);
    EXPECT_EQ(game_.Accepted(order_no), 2u);
  }
}

TEST_F(DeliveryTest, VerifiedPaymentWithADifferingAmountLeavesATraceAndPaysNothing) {
  std::string order_no = NewNotice("tx-599");
  Notice(order_no, "tx-599", "599");
  EXPECT_EQ(Callback().body, "SUCCESS");
  dao::Orders row = Row(order_no);
  EXPECT_EQ(row.Status, dao::StatusAmountFailed);
  EXPECT_EQ(row.PlatformID, "tx-599");
  EXPECT_EQ(game_.Received(order_no), 0u);
  EXPECT_FALSE(notifyMap.Load(order_no));
  EXPECT_EQ(Repair(order_no).body, kRefused);
  EXPECT_EQ(game_.Received(order_no), 0u);

  // The genuine notice still pays it, once.
  Notice(order_no, "tx-600", "600");
  EXPECT_EQ(Callback().body, "SUCCESS");
  EXPECT_EQ(Callback().body, "SUCCESS");
  row = Row(order_no);
  EXPECT_EQ(row.Status, 5);
  EXPECT_EQ(row.PlatformID, "tx-600");
  EXPECT_EQ(game_.Accepted(order_no), 1u);

  // A differing amount never undoes a payment.
  Notice(order_no, "tx-599", "599");
  EXPECT_EQ(Callback().body, "SUCCESS");
  row = Row(order_no);
  EXPECT_EQ(row.Status, 5);
  EXPECT_EQ(row.PlatformID, "tx-600");
}

// Another app's order on this app's route: delivered to its own app when both
// apps use the same channel settings row, refused otherwise.
TEST_F(DeliveryTest, AnotherAppsOrderIsDeliveredToItsOwnAppOnlyWithSharedSettings) {
  auto friend_pay = std::make_shared<FakeFriendPay>();
  payments::SetConstructorForTest(kFriendPay,
                                  [friend_pay](std::string_view) { return friend_pay; });
  db_.Exec(
      "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES "
      "(2,'{}','fakepay','',1), (3,'{}','minigame','',1), (4,'{}','minigame','',1)");
  db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',3)");
  GameServer own_game;  // the order's app's game server

  struct Case {
    const char* type;
    bool shared;
  } cases[] = {
      {"fakepay", true},
      {"fakepay", false},
      {kFriendPay, true},  // one push address per mini-game
      {kFriendPay, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.shared ? " shared" : " apart"));
    const bool friend_case = std::string_view(c.type) == kFriendPay;
    std::string order_app =
        NewApp(own_game.Url(), friend_case ? (c.shared ? 3 : 4) : (c.shared ? 1 : 2));
    std::string order_no = NewNotice("tx-app-" + std::to_string(++k));
    MoveOrder(order_no, order_app);

    httpclient::Response rsp;
    if (friend_case) {
      rsp = Callback(kFriendPay, app_,
                     "<xml><MiniGame><BusiDeliverCallbackData><outTradeNo>" + order_no +
                         "</outTradeNo><orderNo>wx-" + order_no +
                         "</orderNo><amount>600</amount><env>0</env></BusiDeliverCallbackData>"
                         "</MiniGame></xml>");
    } else {
      rsp = Callback();
    }
    if (c.shared) {
      EXPECT_EQ(rsp.status, 200);
      EXPECT_EQ(rsp.body, friend_case ? R"({"ErrCode":0})" : "SUCCESS");
      EXPECT_EQ(StatusOf(order_no), 5);
      EXPECT_EQ(own_game.Accepted(order_no), 1u);
    } else {
      EXPECT_EQ(rsp.status, 500);
      EXPECT_EQ(rsp.body, "fail");
      EXPECT_EQ(StatusOf(order_no), 0);
      EXPECT_EQ(own_game.Received(order_no), 0u);
    }
    EXPECT_EQ(game_.Received(order_no), 0u);
  }
}

// A database failure while reading the app or its channel settings is the
// core's failure: the provider is asked to send again, and the next send pays.
TEST_F(DeliveryTest, UnreadableAppOrSettingsAnswer500) {
  for (const char* table : {"apps", "payment"}) {
    SCOPED_TRACE(table);
    // An app whose channel is not cached yet.
    std::string app = NewApp(game_.Url(), 1);
    std::string order_no = NewNotice(std::string("tx-table-") + table);
    MoveOrder(order_no, app);
    db_.Exec(std::string("RENAME TABLE ") + table + " TO away_" + table);
    auto rsp = Callback(pay_type_, app);
    db_.Exec(std::string("RENAME TABLE away_") + table + " TO " + table);
    EXPECT_EQ(rsp.status, 500);
    EXPECT_EQ(rsp.body, "fail");
    EXPECT_EQ(StatusOf(order_no), 0);
    EXPECT_EQ(Callback(pay_type_, app).body, "SUCCESS");
    EXPECT_EQ(game_.Accepted(order_no), 1u);
  }
  // An app that does not exist is still answered 200 "fail".
  auto rsp = Callback(pay_type_, "no-such-app");
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, "fail");
}

}  // namespace
}  // namespace tillwork::handler
