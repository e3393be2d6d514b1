#include "internal/handler/notify.h"

#include <condition_variable>
#include <ctime>
#include <optional>

#include "internal/handler/fixture_test.h"
#include "testing/clock.h"
#include "testing/http/http_server.h"

namespace tillwork::handler {
namespace {

using testing::ManualClock;

using testsupport::NextQuarter;

class NotifyTest : public testsupport::CoreTest {
 protected:
  NotifyTest()
      : game_([this](const testing::HttpRequest&) {
          std::lock_guard lock(mu_);
          ++calls_;
          std::string body = answers_.empty() ? R"({"status":0})" : answers_.front();
          if (!answers_.empty()) answers_.erase(answers_.begin());
          return testing::HttpResponse{200, {}, body};
        }) {
    notify_url_ = game_.BaseUrl() + "/deliver";
  }
  void TearDown() override {
    notifyMap.Clear();
    dao::SetClockForTest(nullptr);
    CoreTest::TearDown();
  }
  void Answers(std::vector<std::string> a) {
    std::lock_guard lock(mu_);
    answers_ = std::move(a);
  }
  protocol::VerifyOrder Verify(const std::string& order_no) {
    protocol::VerifyOrder v;
    v.set_msg("ok");
    v.set_orderno(order_no);
    v.set_transactionid("tx-" + order_no);
    v.set_price(600);
    return v;
  }
  dao::Apps App() { return *dao::GetApps(app_); }

  // These members are declared before game_, so they exist before its handler can run and are
  // destroyed after it.
  std::mutex mu_;
  std::vector<std::string> answers_;
  int calls_ = 0;
  testing::HttpServer game_;
};

TEST_F(NotifyTest, HttpAnswerDecidesTheStatus) {
  struct Case {
    const char* answer;
    int64_t status;
    bool retry;
  } cases[] = {
      {R"({"status":0})", 5, false},
      {R"({"status":1})", 4, true},
      {R"({"status":"0"})", 4, true},  // a text is not the number 0
      {R"({})", 4, true},
      {R"(not json)", 3, true},
  };
  for (const auto& c : cases) {
    std::string order_no = NewOrderNo();
    AddOrder(order_no, 2);
    Answers({c.answer});
    auto st = NotifyDeliver(App(), Verify(order_no));
    EXPECT_EQ(bool(st), c.status == 5) << c.answer;
    if (c.status == 4) {
      EXPECT_EQ(st.error().Text(), "游戏发货失败");
    }
    EXPECT_EQ(StatusOf(order_no), c.status) << c.answer;
    EXPECT_EQ(notifyMap.Load(order_no).has_value(), c.retry) << c.answer;
  }
}

TEST_F(NotifyTest, UnreachableGameServerMarksThree) {
  std::string order_no = NewOrderNo();
  AddOrder(order_no, 2);
  dao::Apps app = App();
  app.NotifyURL = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/deliver";
  EXPECT_FALSE(NotifyDeliver(app, Verify(order_no)));
  EXPECT_EQ(StatusOf(order_no), 3);
  ASSERT_TRUE(notifyMap.Load(order_no));
  EXPECT_EQ(notifyMap.Load(order_no)->Number, 0);
}

TEST_F(NotifyTest, RetriesAtTheQuarterHoursThreeTimesAtMost) {
  base::TimePoint start = NextQuarter(std::chrono::system_clock::now()) - std::chrono::minutes(1);
  ManualClock clock(start);
  // The retries' delivery claims run on the same clock.
  dao::SetClockForTest(&clock);
  auto sched = NewNotifyScheduler(clock);

  // Fails at first and at every retry: dropped after the third retry pass.
  std::string dropped = NewOrderNo();
  AddOrder(dropped, 2);
  Answers({R"({"status":1})", R"({"status":1})", R"({"status":1})", R"({"status":1})"});
  EXPECT_FALSE(NotifyDeliver(App(), Verify(dropped)));
  base::TimePoint t = start;
  for (int pass = 1; pass <= 3; ++pass) {
    t = NextQuarter(t);
    clock.Set(t);
    sched->RunDue(t);
    sched->Wait();
    if (pass < 3) {
      ASSERT_TRUE(notifyMap.Load(dropped)) << pass;
      EXPECT_EQ(notifyMap.Load(dropped)->Number, pass);
    }
  }
  EXPECT_FALSE(notifyMap.Load(dropped));
  EXPECT_EQ(StatusOf(dropped), 4);
  EXPECT_EQ(calls_, 4);

  // Succeeds at the second retry: the entry goes and the order ends at 5.
  std::string healed = NewOrderNo();
  AddOrder(healed, 2);
  Answers({R"({"status":1})", R"({"status":1})", R"({"status":0})"});
  EXPECT_FALSE(NotifyDeliver(App(), Verify(healed)));
  for (int pass = 1; pass <= 2; ++pass) {
    t = NextQuarter(t);
    clock.Set(t);
    sched->RunDue(t);
    sched->Wait();
  }
  EXPECT_FALSE(notifyMap.Load(healed));
  EXPECT_EQ(StatusOf(healed), 5);
}

TEST_F(NotifyTest, GameServerThatNeverAnswersFailsAtTheDeadline) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  // The gate is declared before silent, so it outlives the server whose handler waits on it.
  bool open = false;
  testing::HttpServer silent([&](const testing::HttpRequest&) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
    return testing::HttpResponse{200, {}, R"({"status":0})"};
  });
  SetNotifyTimeout(std::chrono::seconds(1));
  std::string order_no = NewOrderNo();
  AddOrder(order_no, 2);
  dao::Apps app = App();
  app.NotifyURL = silent.BaseUrl() + "/deliver";
  auto st = NotifyDeliver(app, Verify(order_no));
  {
    std::lock_guard lock(gate_mu);
    // Opened before any check, because a failed ASSERT would leave the function with the handler
    // still waiting.
    open = true;
  }
  gate_cv.notify_all();
  SetNotifyTimeout(kDefaultNotifyTimeout);
  EXPECT_FALSE(st);
  EXPECT_EQ(StatusOf(order_no), 3);
  ASSERT_TRUE(notifyMap.Load(order_no));
  EXPECT_EQ(notifyMap.Load(order_no)->Number, 0);
}

TEST(NotifyTimeoutTest, SettingIsWholeSeconds) {
  using std::chrono::milliseconds;
  // The empty text takes the default. 0 and 3601 lie just outside the accepted range of 1 to 3600,
  // while "1.5" and "10s" are not whole numbers at all.
  struct Case {
    const char* text;
    std::optional<milliseconds> want;  // nothing: refused
  } cases[] = {
      {"", kDefaultNotifyTimeout}, {"1", milliseconds(1000)}, {"30", milliseconds(30000)},
      {"0", std::nullopt},         {"-5", std::nullopt},      {"1.5", std::nullopt},
      {"10s", std::nullopt},       {"3601", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseNotifyTimeout(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
    if (!got) {
      EXPECT_EQ(got.error().Text(), "notify_timeout: not a whole number of seconds from 1 to 3600");
    }
  }
}

TEST_F(NotifyTest, OrderQueryPassWithNothingFiledDoesNothing) {
  OrderQuery();
  EXPECT_EQ(orderMap.Size(), 0u);
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace tillwork::handler
