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
#include "internal/handler/notify.h"
#include "internal/handler/order.h"
#include "internal/handler/served_test.h"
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

class VivoEndToEnd : public handler::testsupport::ServedCoreTest {
 protected:
  // PlaceOrder strips this same domain from the callback address, so both must use kNotifyDomain.
  void configure(configs::confHost& cfg) override {
    cfg.Pay->NotifyDomain = test::kNotifyDomain;
    cfg.SandBox = false;
  }

  void SetUp() override {
    test::UseBase(vivo_.BaseUrl());
    CoreTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it has to be
    // checked before the database is used.
    if (HasFatalFailure()) return;
    // The price is 650 fen. The RPC request names only the goods tag g650, so the amount that
    // reaches Vivo comes from this row.
    db_.Exec("INSERT INTO mch_goods VALUES ('g650','m1','gems',650,1,'','')");
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES (2,"
        "'{\"storeId\":\"" +
        std::string(kStoreId) + "\",\"appId\":\"" + std::string(kVivoAppId) + "\",\"app_key\":\"" +
        std::string(test::kAppKey) + "\"}','vivo','',1)");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',2)");

    StartServing();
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
    auto st = CallOrder(req, reply);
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
    EXPECT_EQ(r.values.at("orderAmount"), "6.50");  // the billing point's price in yuan
    const std::string notify_url = r.values.at("notifyUrl");
    const std::string domain(test::kNotifyDomain);
    EXPECT_EQ(notify_url, domain + "/callback/vivo/" + app_);
    if (notify_url.rfind(domain, 0) != 0) return "";
    return notify_url.substr(domain.size());
  }

  // Vivo's payment notice, signed by the stand-in's own signer.
  static std::map<std::string, std::string> Paid(const std::string& order_no,
                                                 const std::string& vivo_order) {
    // The amount has two decimals here although the order was sent with "6.5"; both stand for 650
    // fen.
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

  // signMethod and signature are added after the signed fields, as neither is covered by the
  // signature. The signature comes from the caller, so a test can send one made over other values.
  httpclient::Response PostNotice(const std::string& path,
                                  const std::map<std::string, std::string>& fields,
                                  const std::string& signature) {
    std::vector<std::pair<std::string, std::string>> form(fields.begin(), fields.end());
    form.emplace_back("signMethod", "MD5");
    form.emplace_back("signature", signature);
    return PostCallback(path, "application/x-www-form-urlencoded", httpclient::EncodeForm(form));
  }

  // Built with the app key that SetUp stores in the payment row, so both sides sign alike.
  VivoServer vivo_{std::string(test::kAppKey), std::string(test::kH5Secret)};
};

// Follows one order through to the game server and the stored record.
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
  // The notice's 6.50 yuan reaches the game as 650 fen, with Vivo's order number as the
  // transaction id.
  EXPECT_EQ(bodies[0], R"({"Msg":"ok","OrderNo":")" + order_no + R"(","TransactionID":")" + tx +
                           R"(","Price":650})");
  auto order = dao::GetOrder(order_no);
  ASSERT_TRUE(order);
  // The order has moved from 0 to 5 once the game server was told.
  EXPECT_EQ(order->Status, 5);
  EXPECT_EQ(order->PlatformID, tx);
}

// The signature is genuine but made over another amount, so only recomputing it over the received
// fields reveals the change. The refusal shows in the body, with HTTP status still 200, and the
// order stays open with nothing sent to the game.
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
