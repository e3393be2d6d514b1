/*
 * Runs the maintenance routes end to end: a real HTTP server built from BuildRouter takes the
 * requests, and a second local server plays the game and records what it is sent. The key reaches
 * the service through an environment variable, so the settings are loaded again after it is set
 * and after it is removed. Tests compare the answer text, the order's status and what the game
 * received.
 */
#include "internal/handler/repair.h"

#include <cstdlib>
#include <thread>

#include "configs/deploy.h"
#include "internal/handler/fixture_test.h"
#include "internal/handler/notify.h"
#include "internal/start.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "testing/http/http_server.h"

namespace tillwork::handler {
namespace {

constexpr char kKey[] = "test-maintenance-key";

class RepairTest : public testsupport::CoreTest {
 protected:
  // The handler counts each notification and keeps only the latest body, answering with whatever
  // game_answer_ holds at that moment.
  RepairTest()
      : game_([this](const testing::HttpRequest& req) {
          ++notified_;
          std::lock_guard lock(mu_);
          last_body_ = req.body;
          return testing::HttpResponse{200, {}, game_answer_};
        }) {
    notify_url_ = game_.BaseUrl() + "/deliver";
  }
  void SetUp() override {
    CoreTest::SetUp();
    // The variable has to be set before LoadDeploySettings runs, and both come before requests are
    // served.
    setenv("TILLWORK_REPAIR_KEY", kKey, 1);
    ASSERT_TRUE(configs::LoadDeploySettings());
    internal::BuildRouter(router_);
    server_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Shutdown comes before the join, which would otherwise wait for a Serve still running.
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    // The settings are loaded again without the variable, so the key does not stay configured for
    // later tests.
    unsetenv("TILLWORK_REPAIR_KEY");
    (void)configs::LoadDeploySettings();
    CoreTest::TearDown();
  }
  httpclient::Response Send(const std::string& path, const std::string& body,
                            const std::string& auth = std::string("Bearer ") + kKey) {
    httpclient::Client client;
    httpclient::Headers h;
    // An empty auth sends no header at all, which is what the "no key" case needs.
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    auto rsp = client.Post(base::Sprintf("http://127.0.0.1:%d%s", server_->Port(), path),
                           "application/json", body, h);
    EXPECT_TRUE(rsp);
    return rsp ? *rsp : httpclient::Response{};
  }

  std::string LastBody() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  void GameAnswers(std::string body) {
    std::lock_guard lock(mu_);
    game_answer_ = std::move(body);
  }

  std::atomic<int> notified_{0};
  std::mutex mu_;
  std::string last_body_, game_answer_ = R"({"status":0})";
  testing::HttpServer game_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(RepairTest, AnswersByTheOrderAndTheKey) {
  std::string paid = NewOrderNo();
  AddOrder(paid, 3);
  std::string unpaid = NewOrderNo();
  AddOrder(unpaid, 0);
  std::string path = "/repair/any/" + app_;
  auto body = [](const std::string& order, int price) {
    return base::Sprintf(R"({"order_id":"%s","price":%d,"open_id":"p"})", order, price);
  };
  // The refusals share one body, so only the HTTP status tells a request that does not bind from
  // the others.
  struct Case {
    const char* what;
    std::string path, body, auth;
    int status;
    const char* answer;
  } cases[] = {
      {"no key", path, body(paid, 600), "", 200, R"({"code":100001,"msg":"系统错误"})"},
      {"wrong key", path, body(paid, 600), "Bearer nope", 200,
       R"({"code":100001,"msg":"系统错误"})"},
      {"no price", path, R"({"order_id":"x"})", std::string("Bearer ") + kKey, 400,
       R"({"code":100001,"msg":"系统错误"})"},
      {"other price", path, body(paid, 599), std::string("Bearer ") + kKey, 200,
       R"({"code":100001,"msg":"系统错误"})"},
      {"unpaid", path, body(unpaid, 600), std::string("Bearer ") + kKey, 200,
       R"({"code":100001,"msg":"系统错误"})"},
      {"other app", "/repair/any/other-app", body(paid, 600), std::string("Bearer ") + kKey, 200,
       R"({"code":100001,"msg":"系统错误"})"},
      {"sent", path, body(paid, 600), std::string("Bearer ") + kKey, 200,
       R"({"code":0,"msg":"ok"})"},
  };
  for (const auto& c : cases) {
    auto rsp = Send(c.path, c.body, c.auth);
    EXPECT_EQ(rsp.status, c.status) << c.what;
    EXPECT_EQ(rsp.body, c.answer) << c.what;
  }
  // Of the seven cases only "sent" may reach the game; a count of one shows that the refusals
  // stopped earlier.
  EXPECT_EQ(notified_.load(), 1);
  // The order began at 3, as after a failed call, and the successful repair brings it to 5.
  EXPECT_EQ(StatusOf(paid), 5);
}

TEST_F(RepairTest, FailedRepairKeepsTheTransactionId) {
  std::string order_no = NewOrderNo();
  AddOrder(order_no, 3);
  // The id is made different from the order number, because Repair falls back to the order number
  // when none is stored; equal values would hide a loss.
  db_.Exec("UPDATE order_" + testsupport::Month() +
           " SET platform_id = 'TX-PAID' WHERE orderid = '" + order_no + "'");
  GameAnswers(R"({"status":1})");
  auto rsp =
      Send("/repair/any/" + app_, base::Sprintf(R"({"order_id":"%s","price":600})", order_no));
  EXPECT_EQ(rsp.body, R"({"code":100001,"msg":"系统错误"})");
  EXPECT_EQ(StatusOf(order_no), 4);
  EXPECT_EQ(dao::GetOrder(order_no)->PlatformID, "TX-PAID");
  EXPECT_NE(LastBody().find(R"("TransactionID":"TX-PAID")"), std::string::npos) << LastBody();
  // The retry carries it too.
  ASSERT_TRUE(notifyMap.Load(order_no));
  EXPECT_EQ(notifyMap.Load(order_no)->Verify.transactionid(), "TX-PAID");
  // This fixture's own TearDown leaves notifyMap alone, so the filed entry is removed here.
  notifyMap.Clear();
}

TEST_F(RepairTest, RefusesEveryRepairWithoutAConfiguredKey) {
  // The empty text after "Bearer " would equal the empty key, so it takes the separate check for
  // an empty key to refuse it.
  EXPECT_FALSE(RepairAuthorized("Bearer ", ""));
  EXPECT_FALSE(RepairAuthorized("", ""));
  EXPECT_FALSE(RepairAuthorized("Bearer abc", "abcd"));
  // The scheme is matched exactly, capital letter included.
  EXPECT_FALSE(RepairAuthorized("bearer abcd", "abcd"));
  EXPECT_TRUE(RepairAuthorized("Bearer abcd", "abcd"));
}

TEST_F(RepairTest, OrderListAlwaysAnswersTheSystemError) {
  auto rsp = Send("/order/list", R"({"ym":"2612","page":1,"size":10})");
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body,
            R"({"code":100001,"msg":"系统错误","data":{"total":0,"page":0,"size":0,"list":null}})");
  // Without page and size the body does not bind, and that shows only in the HTTP status.
  EXPECT_EQ(Send("/order/list", R"({"ym":"2612"})").status, 400);
}

}  // namespace
}  // namespace tillwork::handler
