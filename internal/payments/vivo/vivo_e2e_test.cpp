// A Vivo order of 6.50 yuan from the game's RPC request to the delivery: the
// order method served over RPC, the Vivo order API stand-in, the signed payment
// notice at the service's HTTP callback route, and the game server told over
// HTTP.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvel/client/client.h"
#include "corvel/registry/nacos/nacos.h"
#include "corvel/server.h"
#include "corvel/settings.h"
#include "corvel/test_support.h"
#include "internal/handler/fixture_test.h"
#include "internal/handler/notify.h"
#include "internal/handler/order.h"
#include "internal/payments/vivo/vivo_test_env.h"
#include "internal/start.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "testing/http/http_server.h"
#include "testing/nacos/naming_server.h"
#include "testing/vivo/vivo_server.h"

namespace tillwork::payments::vivo {
namespace {

using testing::VivoServer;

constexpr std::string_view kStoreId = "20261221001";
constexpr std::string_view kVivoAppId = "103000001";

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
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  testing::HttpServer server_;
};

class VivoEndToEnd : public handler::testsupport::CoreTest {
 protected:
  VivoEndToEnd() { notify_url_ = game_.Url(); }

  void configure(configs::confHost& cfg) override {
    cfg.Pay->NotifyDomain = test::kNotifyDomain;
    cfg.SandBox = false;
  }

  void SetUp() override {
    test::UseBase(vivo_.BaseUrl());
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_.Exec("INSERT INTO mch_goods VALUES ('g650','m1','gems',650,1,'','')");
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES (2,"
        "'{\"storeId\":\"" +
        std::string(kStoreId) + "\",\"appId\":\"" + std::string(kVivoAppId) + "\",\"app_key\":\"" +
        std::string(test::kAppKey) + "\"}','vivo','',1)");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',2)");

    // The order side, served over RPC and found through the naming server.
    auto registry = corvel::nacos::NewNacosRegistryWithDefaultConfig(
        "", naming_.Host(), static_cast<uint64_t>(naming_.Port()));
    ASSERT_TRUE(registry) << registry.error().Text();
    corvel::RegisterRegistry(*registry);
    corvel::RegisterTransporter(corvel::CurrentTransporterCreater(), [l = listener_] { return l; });
    auto server = corvel::NewServer("tillwork");
    ASSERT_TRUE(server) << server.error().Text();
    rpc_ = std::move(*server);
    ASSERT_TRUE(rpc_->Register(std::make_shared<handler::TillDesk>()));
    const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
    rpc_serving_ = std::thread([this, addr] { (void)rpc_->Serve("tcp", addr); });
    ASSERT_EQ(listener_->WaitListening(), addr);
    ASSERT_TRUE(naming_.WaitUntil([&] { return !naming_.Instances("tillwork").empty(); }));
    caller_ = corvel::NewClient();

    // The callback side: the service's router on an HTTP server.
    internal::BuildRouter(router_);
    http_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    http_serving_ = std::thread([this] { (void)http_->Serve(); });
  }

  void TearDown() override {
    if (http_) http_->Shutdown();
    if (http_serving_.joinable()) http_serving_.join();
    if (caller_) (void)caller_->Close();
    if (rpc_) (void)rpc_->Close();
    if (rpc_serving_.joinable()) rpc_serving_.join();
    handler::notifyMap.Clear();
    CoreTest::TearDown();
  }

  // Opens an order of 6.50 yuan over RPC and checks what reached Vivo; the
  // callback path that the service gave Vivo.
  std::string PlaceOrder(const std::string& order_no) {
    protocol::UnifiedOrder req;
    req.set_openid("player1");
    req.set_tradeno(order_no);
    req.set_paytype("vivo");
    req.set_goodstag("g650");
    req.set_goodsname("65 gems");
    req.set_mchid("m1");
    req.set_appid(app_);
    protocol::ReplyOrder reply;
    auto st = caller_->Call(corvel::Context::Background(), "tillwork.Order", &req, &reply);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(reply.status(), 0) << reply.msg();
    EXPECT_EQ(reply.orderno(), order_no);
    EXPECT_EQ(StatusOf(order_no), 0);

    auto requests = vivo_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return "";
    const VivoServer::Request& r = requests.back();
    EXPECT_EQ(r.path, "/vivoPay/getVivoOrderNum");
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.values.at("storeOrder"), order_no);
    EXPECT_EQ(r.values.at("orderAmount"), "6.5");  // the billing point's price in yuan
    const std::string notify_url = r.values.at("notifyUrl");
    const std::string domain(test::kNotifyDomain);
    EXPECT_EQ(notify_url, domain + "/callback/vivo/" + app_);
    if (notify_url.rfind(domain, 0) != 0) return "";
    return notify_url.substr(domain.size());
  }

  // Vivo's payment notice, signed by the stand-in's own signer.
  static std::map<std::string, std::string> Paid(const std::string& order_no,
                                                 const std::string& vivo_order) {
    return {{"respCode", "0000"},
            {"respMsg", "ok"},
            {"tradeType", "01"},
            {"tradeStatus", "0000"},
            {"storeId", std::string(kStoreId)},
            {"storeOrder", order_no},
            {"vivoOrder", vivo_order},
            {"orderAmount", "6.50"},
            {"channel", "4"},
            {"payTime", "20261221224501"}};
  }

  httpclient::Response PostNotice(const std::string& path,
                                  const std::map<std::string, std::string>& fields,
                                  const std::string& signature) {
    std::vector<std::pair<std::string, std::string>> form(fields.begin(), fields.end());
    form.emplace_back("signMethod", "MD5");
    form.emplace_back("signature", signature);
    httpclient::Client client;
    auto rsp = client.Post("http://127.0.0.1:" + std::to_string(http_->Port()) + path,
                           "application/x-www-form-urlencoded", httpclient::EncodeForm(form));
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }

  VivoServer vivo_{std::string(test::kAppKey), std::string(test::kH5Secret)};
  GameServer game_;
  testing::NacosNamingServer naming_;
  corvel::testsupport::SettingsScope scope_;
  std::shared_ptr<corvel::testsupport::SignallingServerSocket> listener_ =
      std::make_shared<corvel::testsupport::SignallingServerSocket>();
  std::unique_ptr<corvel::Server> rpc_;
  std::thread rpc_serving_;
  std::shared_ptr<corvel::Client> caller_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::thread http_serving_;
};

TEST_F(VivoEndToEnd, HalfYuanOrderIsDelivered) {
  const std::string order_no = NewOrderNo();
  const std::string path = PlaceOrder(order_no);
  ASSERT_FALSE(path.empty());

  const std::string tx = "vv" + order_no;
  const auto paid = Paid(order_no, tx);
  auto rsp = PostNotice(path, paid, VivoServer::Sign(paid, test::kAppKey));
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, R"({"respCode":200,"msg":"ok"})");

  auto bodies = game_.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"Msg":"ok","OrderNo":")" + order_no + R"(","TransactionID":")" + tx +
                           R"(","Price":650})");
  auto order = dao::GetOrder(order_no);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->Status, 5);
  EXPECT_EQ(order->PlatformID, tx);
}

TEST_F(VivoEndToEnd, AlteredNoticeIsRefused) {
  const std::string order_no = NewOrderNo();
  const std::string path = PlaceOrder(order_no);
  ASSERT_FALSE(path.empty());

  // Signed for 0.01 yuan, sent as 6.50.
  auto paid = Paid(order_no, "vv" + order_no);
  auto cheap = paid;
  cheap["orderAmount"] = "0.01";
  auto rsp = PostNotice(path, paid, VivoServer::Sign(cheap, test::kAppKey));
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, R"({"respCode":621,"msg":"sign err"})");
  EXPECT_EQ(StatusOf(order_no), 0);
  EXPECT_TRUE(game_.Bodies().empty());
}

}  // namespace
}  // namespace tillwork::payments::vivo
