// JiuLe and LeHai callbacks through the service's callback route: the notice
// checked by its channel, the order marked and the game server told.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configs/deploy.h"
#include "internal/handler/fixture_test.h"
#include "internal/handler/notify.h"
#include "internal/start.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "testing/fixtures.h"
#include "testing/http/http_server.h"

namespace tillwork::payments::jiule {
namespace {

// As in testdata/sign.py.
constexpr std::string_view kJiuleKey = "jl-test-key-4b1d9e";
constexpr std::string_view kLehaiSecret = "lh-test-secret-7c20aa";

// A game server over HTTP that accepts every delivery and keeps the bodies.
class GameServer {
 public:
  GameServer()
      : server_([this](const testing::HttpRequest& req) {
          std::lock_guard lock(mu_);
          bodies_.push_back(req.body);
          return testing::HttpResponse{200, {}, R"({"status":0})"};
        }) {}
  std::string Url() const { return server_.BaseUrl() + "/deliver"; }
  size_t CountOf(const std::string& order_no) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& b : bodies_) n += b.find("\"" + order_no + "\"") != std::string::npos;
    return n;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  testing::HttpServer server_;
};

class GamePlatformsEndToEnd : public handler::testsupport::CoreTest {
 protected:
  GamePlatformsEndToEnd() { notify_url_ = game_.Url(); }

  void configure(configs::confHost& cfg) override { cfg.SandBox = false; }

  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES "
        "(21,'{\"app_key\":\"" +
        std::string(kJiuleKey) + "\"}','jiule','',1), (22,'{\"app_secret\":\"" +
        std::string(kLehaiSecret) +
        "\"}','lehai','',1);\n"
        "INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" +
        app_ + "',21), ('" + app_ + "',22)");
    internal::BuildRouter(router_);
    http_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    http_serving_ = std::thread([this] { (void)http_->Serve(); });
  }

  void TearDown() override {
    if (http_) http_->Shutdown();
    if (http_serving_.joinable()) http_serving_.join();
    handler::notifyMap.Clear();
    CoreTest::TearDown();
  }

  // An unpaid order of the pay type in the month its number names.
  void AddPlatformOrder(const std::string& order_no, const std::string& pay_type, uint32_t price) {
    const std::string p = std::to_string(price);
    db_.Exec("INSERT INTO order_" + order_no.substr(0, 4) +
             " (orderid, platform_id, out_trade_no, attach, appid, pay_type, mchid, goodstag,"
             " price, goodsname, openid, isdebug, starttime, endtime, date, status, real_money)"
             " VALUES ('" +
             order_no + "','','" + order_no + "','','" + app_ + "','" + pay_type +
             "','m1','g600'," + p + ",'gems','player1',0,'','','',0," + p + ")");
  }

  httpclient::Response Notify(const std::string& word, const std::string& type,
                              const std::string& fixture) {
    httpclient::Client client;
    auto rsp = client.Post(
        "http://127.0.0.1:" + std::to_string(http_->Port()) + "/callback/" + word + "/" + app_,
        type, testing::ReadFixture(JIULE_TESTDATA, fixture));
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }

  GameServer game_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::thread http_serving_;
};

// Genuine notices in the platforms' own shapes (JiuLe: no status, no
// transaction id of its own; LeHai: appKey, orderNo, custom, stime, sign) pay,
// one order after the other.
TEST_F(GamePlatformsEndToEnd, GenuineNoticesPayOneAfterTheOther) {
  struct Case {
    std::string word, content_type, first, second, answer;
    uint32_t price;
  } cases[] = {
      {"jiule", "application/x-www-form-urlencoded", "jiule_no_status.form", "jiule_second.form",
       "ok", 600},
      {"lehai", "application/json", "lehai_no_money.json", "lehai_second.json", R"({"code":0})",
       1900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Each family in its own orders of the same numbers.
    db_.Exec("DELETE FROM order_2612; DELETE FROM order_paid");
    AddPlatformOrder("2612211234567001", c.word, c.price);
    AddPlatformOrder("2612211234567002", c.word, c.price);
    const size_t before = game_.Count();
    for (const auto& [fixture, order_no] : {std::pair{c.first, std::string("2612211234567001")},
                                            std::pair{c.second, std::string("2612211234567002")}}) {
      auto rsp = Notify(c.word, c.content_type, fixture);
      EXPECT_EQ(rsp.status, 200);
      EXPECT_EQ(rsp.body, c.answer);
      EXPECT_EQ(StatusOf(order_no), 5);
    }
    EXPECT_EQ(game_.Count(), before + 2);
    // The first notice again delivers nothing more.
    EXPECT_EQ(Notify(c.word, c.content_type, c.first).body, c.answer);
    EXPECT_EQ(game_.Count(), before + 2);
  }
}

// A JiuLe notice of a payment that failed is acknowledged and pays nothing.
TEST_F(GamePlatformsEndToEnd, FailedJiuLePaymentPaysNothing) {
  AddPlatformOrder("2612211234567001", "jiule", 600);
  EXPECT_EQ(Notify("jiule", "application/x-www-form-urlencoded", "jiule_unpaid.form").body, "ok");
  EXPECT_NE(StatusOf("2612211234567001"), 5);
  EXPECT_EQ(game_.Count(), 0u);
}

}  // namespace
}  // namespace tillwork::payments::jiule
