#include "internal/handler/callback.h"

#include <thread>

#include "internal/handler/fixture_test.h"
#include "internal/handler/notify.h"
#include "internal/start.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "testing/http/http_server.h"

namespace tillwork::handler {
namespace {

// A game server over HTTP that counts the notifications it accepts.
class GameServer {
 public:
  GameServer()
      : server_([this](const testing::HttpRequest& req) {
          std::lock_guard lock(mu_);
          bodies_.push_back(req.body);
          return testing::HttpResponse{200, {}, answer_};
        }) {}
  std::string Url() const { return server_.BaseUrl() + "/deliver"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void Answer(std::string body) {
    std::lock_guard lock(mu_);
    answer_ = std::move(body);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::string answer_ = R"({"status":0})";
  testing::HttpServer server_;
};

class CallbackTest : public testsupport::CoreTest {
 protected:
  CallbackTest() { notify_url_ = game_.Url(); }
  void SetUp() override {
    CoreTest::SetUp();
    internal::BuildRouter(router_);
    server_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
    channel_->verify = [this](std::optional<payments::VerifyResult>& out) {
      out = payments::VerifyResult{{"order_id", order_no_},       {"transaction_id", "tx1"},
                                   {"amount", amount_},           {"openid", "p1"},
                                   {"response_text", "SUCCESS"},  {"content_type", "text/plain"}};
      return verified_ ? base::Status{} : base::Status(base::Fail("bad sign"));
    };
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    notifyMap.Clear();
    CoreTest::TearDown();
  }
  httpclient::Response Post(const std::string& type, const std::string& app) {
    httpclient::Client client;
    auto rsp = client.Post(base::Sprintf("http://127.0.0.1:%d/callback/%s/%s", server_->Port(), type, app),
                           "application/x-www-form-urlencoded", "a=1");
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }

  GameServer game_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string order_no_, amount_ = "600";
  bool verified_ = true;
};

TEST_F(CallbackTest, UnknownAppAnswersFailWithoutAskingAChannel) {
  auto rsp = Post(pay_type_, "no-such-app");
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, "fail");
  EXPECT_EQ(rsp.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rsp.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(channel_->verify_calls, 0);
}

TEST_F(CallbackTest, VerifiedPaymentIsDeliveredOnceAndAnsweredByTheChannel) {
  order_no_ = NewOrderNo();
  AddOrder(order_no_, 0);
  // The callback word matches its pay type ignoring case.
  auto rsp = Post("FakePay", app_);
  EXPECT_EQ(rsp.body, "SUCCESS");
  EXPECT_EQ(rsp.Header("Content-Type"), "text/plain");
  EXPECT_EQ(StatusOf(order_no_), 5);
  auto bodies = game_.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"Msg":"ok","OrderNo":")" + order_no_ +
                           R"(","TransactionID":"tx1","Price":600,"Openid":"p1"})");
  // A second callback of a delivered order changes nothing and notifies nobody.
  rsp = Post(pay_type_, app_);
  EXPECT_EQ(rsp.body, "SUCCESS");
  EXPECT_EQ(game_.Bodies().size(), 1u);
}

TEST_F(CallbackTest, ConcurrentIdenticalCallbacksNotifyOnce) {
  order_no_ = NewOrderNo();
  AddOrder(order_no_, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([this] { EXPECT_EQ(Post(pay_type_, app_).body, "SUCCESS"); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(game_.Bodies().size(), 1u);
  EXPECT_EQ(StatusOf(order_no_), 5);
}

TEST_F(CallbackTest, AmountMismatchLeavesTheOrderPaid) {
  order_no_ = NewOrderNo();
  AddOrder(order_no_, 0);
  amount_ = "599";
  EXPECT_EQ(Post(pay_type_, app_).body, "SUCCESS");
  EXPECT_EQ(StatusOf(order_no_), 2);
  EXPECT_TRUE(game_.Bodies().empty());
}

TEST_F(CallbackTest, FailedVerificationMarksOnlyUnpaidOrders) {
  verified_ = false;
  struct Case {
    int before, after;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 5}};  // a forged callback never un-pays an order
  for (const auto& c : cases) {
    order_no_ = NewOrderNo();
    AddOrder(order_no_, c.before);
    EXPECT_EQ(Post(pay_type_, app_).body, "SUCCESS");
    EXPECT_EQ(StatusOf(order_no_), c.after) << c.before;
  }
  EXPECT_TRUE(game_.Bodies().empty());
}

TEST_F(CallbackTest, AnswerWithoutContentType) {
  order_no_ = NewOrderNo();
  AddOrder(order_no_, 0);
  channel_->verify = [](std::optional<payments::VerifyResult>& out) {
    out = payments::VerifyResult{{"response_text", "ok!"}};
    return base::Status(base::Fail("no"));
  };
  auto rsp = Post(pay_type_, app_);
  EXPECT_EQ(rsp.body, "ok!");
  EXPECT_EQ(rsp.Header("Content-Type"), std::nullopt);
}

class DailyTotalTest : public CallbackTest {
 protected:
  void configure(configs::confHost& cfg) override { cfg.Pay->IsSwitch = true; }
};

TEST_F(DailyTotalTest, FirstDeliveryOfTheDayCreatesTheHashWithExpiry) {
  redis::Client redis(testsupport::RedisOptions(redis_.Addr(), 8));
  std::string key = "m1_" + LocalDate8();
  for (int i = 0; i < 2; ++i) {
    order_no_ = NewOrderNo();
    AddOrder(order_no_, 0);
    EXPECT_EQ(Post(pay_type_, app_).body, "SUCCESS");
  }
  EXPECT_EQ(*redis.HGet(key, "player1"), "1200");
  auto ttl = redis.Do({"TTL", key});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, SecondsToMidnight() + 1);
}

}  // namespace
}  // namespace tillwork::handler
