// KaYou, LaiYouXi and XiMi callbacks through the service's callback route: the
// notice checked by its channel, the order marked and the game server told.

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

namespace tillwork::payments::kayou {
namespace {

// As in testdata/sign.py.
constexpr std::string_view kLaiYouXiSecret = "lyx-5c1e9a7b30d2f846";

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

void UseNetworks(const std::string& networks) {
  for (const char* name :
       {"TILLWORK_CALLBACK_NETWORKS_KAYOU", "TILLWORK_CALLBACK_NETWORKS_LAIYOUXI",
        "TILLWORK_CALLBACK_NETWORKS_XIMI"}) {
    ::setenv(name, networks.c_str(), 1);
  }
  ASSERT_TRUE(configs::LoadDeploySettings());
}

class SmallPlatformsEndToEnd : public handler::testsupport::CoreTest {
 protected:
  SmallPlatformsEndToEnd() { notify_url_ = game_.Url(); }

  void configure(configs::confHost& cfg) override { cfg.SandBox = false; }

  void SetUp() override {
    ::setenv("TILLWORK_XIMI_PUBLIC_KEY", Fixture("ximi_public.pem").c_str(), 1);
    UseNetworks("127.0.0.1/32");
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES "
        "(11,'{}','kayou','',1), (12,'{\"app_secret\":\"" +
        std::string(kLaiYouXiSecret) +
        "\"}','laiyouxi','',1), (13,'{\"app_id\":\"xm-app\"}','ximi','',1);\n"
        "INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" +
        app_ + "',11), ('" + app_ + "',12), ('" + app_ + "',13)");
    internal::BuildRouter(router_);
    http_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    http_serving_ = std::thread([this] { (void)http_->Serve(); });
  }

  void TearDown() override {
    if (http_) http_->Shutdown();
    if (http_serving_.joinable()) http_serving_.join();
    handler::notifyMap.Clear();
    ::unsetenv("TILLWORK_XIMI_PUBLIC_KEY");
    UseNetworks("");
    CoreTest::TearDown();
  }

  static std::string Fixture(std::string_view name) {
    return testing::ReadFixture(KAYOU_TESTDATA, name);
  }

  // An unpaid order of the pay type in the month its number names.
  void AddPlatformOrder(const std::string& order_no, const std::string& pay_type,
                        uint32_t price = 600) {
    const std::string p = std::to_string(price);
    db_.Exec("INSERT INTO order_" + order_no.substr(0, 4) +
             " (orderid, platform_id, out_trade_no, attach, appid, pay_type, mchid, goodstag,"
             " price, goodsname, openid, isdebug, starttime, endtime, date, status, real_money)"
             " VALUES ('" +
             order_no + "','','" + order_no + "','','" + app_ + "','" + pay_type +
             "','m1','g600'," + p + ",'gems','player1',0,'','','',0," + p + ")");
  }

  httpclient::Response Notify(const std::string& word, const std::string& fixture) {
    httpclient::Client client;
    auto rsp = client.Post(
        "http://127.0.0.1:" + std::to_string(http_->Port()) + "/callback/" + word + "/" + app_,
        "application/x-www-form-urlencoded", Fixture(fixture));
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }

  GameServer game_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::thread http_serving_;
};

// Notices without the platform's own number name no transaction, so one
// payment does not block the next.
TEST_F(SmallPlatformsEndToEnd, PaymentsWithoutAPlatformNumberAllDeliver) {
  struct Case {
    std::string word, first, second;  // fixtures
    std::string first_order, second_order, answer;
  } cases[] = {
      {"kayou", "kayou_no_number.form", "kayou_no_number_2.form", "2612211234567021",
       "2612211234567022", "SUCCESS"},
      {"laiyouxi", "lyx_no_number.form", "lyx_no_number_2.form", "2612211234567031",
       "2612211234567032", "SUCCESS"},
      {"ximi", "ximi_good.form", "ximi_second.form", "2612211234567050", "2612211234567051",
       "SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    AddPlatformOrder(c.first_order, c.word);
    AddPlatformOrder(c.second_order, c.word);
    for (const auto& [fixture, order_no] :
         {std::pair{c.first, c.first_order}, std::pair{c.second, c.second_order}}) {
      auto rsp = Notify(c.word, fixture);
      EXPECT_EQ(rsp.status, 200);
      EXPECT_EQ(rsp.body, c.answer);
      EXPECT_EQ(StatusOf(order_no), 5);
      EXPECT_EQ(game_.CountOf(order_no), 1u);
    }
    // The same notice again delivers nothing more.
    EXPECT_EQ(Notify(c.word, c.first).body, c.answer);
    EXPECT_EQ(game_.CountOf(c.first_order), 1u);
  }
}

// Neither scheme binds its values: a LaiYouXi notice with a digit moved into
// the order number, and a XiMi notice joined from the blocks of a 1-fen and a
// 648-yuan one, are refused from outside the platforms' networks, as is
// everything else; the genuine notices pay from inside them.
TEST_F(SmallPlatformsEndToEnd, OnlyThePlatformsNetworksMayCall) {
  AddPlatformOrder("26122112345670301", "laiyouxi");  // what the moved digit names
  AddPlatformOrder("2612211234567030", "laiyouxi");
  AddPlatformOrder("2612211234567052", "ximi", 64800);  // what the joined blocks name
  AddPlatformOrder("2612211234567050", "ximi");
  UseNetworks("192.0.2.0/24");
  struct Case {
    std::string word, fixture, order_no;
  } forged[] = {
      {"laiyouxi", "lyx_moved_order.form", "26122112345670301"},
      {"ximi", "ximi_spliced.form", "2612211234567052"},
      {"laiyouxi", "lyx_good.form", "2612211234567030"},
      {"ximi", "ximi_good.form", "2612211234567050"},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(Notify(c.word, c.fixture).body, "fail");
    EXPECT_EQ(StatusOf(c.order_no), 0);
  }
  EXPECT_EQ(game_.Count(), 0u);

  UseNetworks("127.0.0.1/32");
  for (const auto& c : {forged[2], forged[3]}) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(Notify(c.word, c.fixture).body, "SUCCESS");
    EXPECT_EQ(StatusOf(c.order_no), 5);
    EXPECT_EQ(game_.CountOf(c.order_no), 1u);
  }
}

// A XiMi notice of another app is refused.
TEST_F(SmallPlatformsEndToEnd, XimiNoticeOfAnotherAppIsRefused) {
  AddPlatformOrder("2612211234567050", "ximi");
  EXPECT_EQ(Notify("ximi", "ximi_json_other_app.form").body, "FAILURE");
  EXPECT_EQ(StatusOf("2612211234567050"), 0);
  EXPECT_EQ(game_.Count(), 0u);
  EXPECT_EQ(Notify("ximi", "ximi_good.form").body, "SUCCESS");
  EXPECT_EQ(StatusOf("2612211234567050"), 5);
}

}  // namespace
}  // namespace tillwork::payments::kayou
