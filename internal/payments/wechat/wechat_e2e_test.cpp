// An in-app WeChat Pay order from the game's RPC request to the delivery: the
// order method served over RPC, the merchant API stand-in, the signed payment
// notification at the service's HTTP callback route, and the game server told
// over HTTP.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvel/client/client.h"
#include "corvel/registry/nacos/nacos.h"
#include "corvel/server.h"
#include "corvel/settings.h"
#include "corvel/test_support.h"
#include "internal/handler/notify.h"
#include "internal/handler/order.h"
#include "internal/handler/served_test.h"
#include "internal/payments/wechat/wechat_test_env.h"
#include "internal/start.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "testing/http/http_server.h"
#include "testing/nacos/naming_server.h"
#include "testing/wechatpay/wechatpay_server.h"

namespace tillwork::payments::wechat {
namespace {

using testing::WechatPayServer;
using Elements = std::vector<std::pair<std::string, std::string>>;

// The same app and merchant ids go into the payment row, the expected order and the notification,
// so they must agree in all three.
constexpr std::string_view kWechatAppId = "wx2421b1c4370ec43b";
constexpr std::string_view kMchId = "10000100";
constexpr std::string_view kPaid =
    "<xml><return_code>SUCCESS</return_code><return_msg>OK</return_msg></xml>";
constexpr std::string_view kRefused =
    "<xml><return_code>FAIL</return_code><return_msg>FAIL</return_msg></xml>";

// The payment notification document, each value in CDATA, sign last.
std::string NotificationXml(const Elements& elements, const std::string& sign) {
  // Elements are written in the order given and duplicates are kept, which a map could not do.
  // Values go in raw, so they must not contain the CDATA end marker.
  std::string xml = "<xml>";
  for (const auto& [k, v] : elements) xml += "<" + k + "><![CDATA[" + v + "]]></" + k + ">";
  return xml + "<sign><![CDATA[" + sign + "]]></sign></xml>";
}

// Fixture that runs the service with one WeChat payment configured for the test app. PlaceOrder
// opens an order and returns the callback path, Paid builds the matching notice, and
// PostNotification sends it to that path.
class WechatEndToEnd : public handler::testsupport::ServedCoreTest {
 protected:
  // PlaceOrder later compares the domain and the IP set here with what arrives at the merchant
  // API.
  void configure(configs::confHost& cfg) override {
    cfg.Pay->NotifyDomain = test::kNotifyDomain;
    cfg.Pay->SpbillCreateIP = test::kServiceIP;
    cfg.SandBox = false;
  }

  void SetUp() override {
    test::UseSettings(pay_.BaseUrl());
    CoreTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone, so it has to be
    // tested here before the database is used.
    if (HasFatalFailure()) return;
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES (2,"
        "'{\"app_id\":\"" +
        std::string(kWechatAppId) + "\",\"mch_id\":" + std::string(kMchId) + ",\"app_key\":\"" +
        key_ + "\"}','wechat','',1)");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',2)");

    // Serving starts after both rows are in, so a request can't arrive while the app has no
    // payment method.
    StartServing();
  }

  // Opens an order over RPC and checks what reached the merchant API; the
  // callback path that the service gave the merchant API.
  std::string PlaceOrder(const std::string& order_no) {
    // The checks are EXPECT because GoogleTest's ASSERT macros work only in functions returning
    // void. Failures that leave no usable path return an empty string, which the tests assert on.
    protocol::UnifiedOrder req;
    req.set_openid("player1");
    req.set_tradeno(order_no);
    req.set_paytype("wechat");
    req.set_goodstag("g600");
    req.set_goodsname("60 gems");
    req.set_mchid("m1");
    req.set_appid(app_);
    protocol::ReplyOrder reply;
    auto st = CallOrder(req, reply);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(reply.status(), 0);
    EXPECT_EQ(reply.msg(), "ok");
    EXPECT_EQ(reply.orderno(), order_no);
    EXPECT_EQ(reply.outtradeno(), order_no);
    // Copied into a map so that a missing key reads as an empty string and fails the comparison.
    std::map<std::string, std::string> ext2(reply.ext2().begin(), reply.ext2().end());
    EXPECT_EQ(ext2["prepayid"], "wx201612151642021");
    EXPECT_EQ(ext2["appid"], kWechatAppId);
    EXPECT_EQ(StatusOf(order_no), 0);

    auto orders = pay_.Orders();
    EXPECT_EQ(orders.size(), 1u);
    if (orders.empty()) return "";
    const WechatPayServer::Order& o = orders.back();
    EXPECT_EQ(o.problem, "");
    EXPECT_EQ(o.Get("trade_type"), "APP");
    EXPECT_EQ(o.Get("out_trade_no"), order_no);
    EXPECT_EQ(o.Get("total_fee"), "600");  // the billing point's price
    EXPECT_EQ(o.Get("appid"), kWechatAppId);
    EXPECT_EQ(o.Get("mch_id"), kMchId);
    EXPECT_EQ(o.Get("spbill_create_ip"), test::kServiceIP);
    const std::string notify_url = o.Get("notify_url");
    const std::string domain(test::kNotifyDomain);
    EXPECT_EQ(notify_url, domain + "/callback/wechat/" + app_);
    // The path is what remains once the domain is cut off, for example /callback/wechat/ followed
    // by the app id. An address with another start has no such path.
    if (notify_url.rfind(domain, 0) != 0) return "";
    return notify_url.substr(domain.size());
  }

  // A successful notice for 600 fen, the amount PlaceOrder saw in the order. It carries no sign
  // element; NotificationXml appends that.
  Elements Paid(const std::string& order_no, const std::string& transaction_id) {
    return {{"appid", std::string(kWechatAppId)},
            {"bank_type", "CFT"},
            {"cash_fee", "600"},
            {"fee_type", "CNY"},
            {"is_subscribe", "Y"},
            {"mch_id", std::string(kMchId)},
            {"nonce_str", "5d2b6c2a8db53831f7eda20af46e531c"},
            {"openid", "oUpF8uMEb4qRXf22hE3X68TekukE"},
            {"out_trade_no", order_no},
            {"result_code", "SUCCESS"},
            {"return_code", "SUCCESS"},
            {"time_end", "20261221224501"},
            {"total_fee", "600"},
            {"trade_type", "APP"},
            {"transaction_id", transaction_id}};
  }

  httpclient::Response PostNotification(const std::string& path, const std::string& body) {
    return PostCallback(path, "text/xml", body);
  }

  // Must stay declared before pay_, whose initializer reads it: members are initialized in
  // declaration order.
  const std::string key_ = testing::UniqueName("mchkey");
  WechatPayServer pay_{key_, WechatPayServer::Form::Fixed};
};

TEST_F(WechatEndToEnd, PaidOrderIsDelivered) {
  const std::string order_no = NewOrderNo();
  const std::string path = PlaceOrder(order_no);
  ASSERT_FALSE(path.empty());

  const std::string tx = "4200001234" + order_no;
  Elements paid = Paid(order_no, tx);
  // The notice goes to the path taken from the order's own notify_url, so a wrong callback address
  // would fail here too.
  auto rsp = PostNotification(
      path,
      NotificationXml(paid, WechatPayServer::SignOf(paid, key_, WechatPayServer::Form::Fixed)));
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, kPaid);
  EXPECT_EQ(rsp.Header("Content-Type"), "application/xml; charset=utf-8");

  auto bodies = game_.Bodies();
  // Exactly one delivery is expected, and the assertion also guards the access to bodies[0].
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"Msg":"ok","OrderNo":")" + order_no + R"(","TransactionID":")" + tx +
                           R"(","Price":600})");
  auto order = dao::GetOrder(order_no);
  ASSERT_TRUE(order);
  // The status was 0 after PlaceOrder and is 5 once the game server has been told; the provider's
  // transaction id is stored with it.
  EXPECT_EQ(order->Status, 5);
  EXPECT_EQ(order->PlatformID, tx);
  // No entry for this order may be left in notifyMap after the delivery.
  EXPECT_FALSE(handler::notifyMap.Load(order_no));
}

TEST_F(WechatEndToEnd, ForgedNotificationsLeaveTheOrderAlone) {
  // Only order_no is placed. The other number exists just to build a correctly signed notice for a
  // different order.
  const std::string order_no = NewOrderNo();
  const std::string other_no = NewOrderNo();
  const std::string path = PlaceOrder(order_no);
  ASSERT_FALSE(path.empty());
  auto sign = [&](const Elements& e) {
    return WechatPayServer::SignOf(e, key_, WechatPayServer::Form::Fixed);
  };
  // Takes the list by value, so the original stays intact and a case can sign one version and send
  // another.
  auto with = [](Elements e, const std::string& name, const std::string& value) {
    for (auto& [k, v] : e) {
      if (k == name) v = value;
    }
    return e;
  };
  const Elements paid = Paid(order_no, "4200001234" + order_no);
  std::string lower = sign(paid);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Elements doubled = paid;
  // An empty total_fee goes ahead of the real 600 while the sign is that of the undoubled list.
  // The notice must be refused for the duplicate, whichever of the two a reader would pick.
  doubled.insert(doubled.begin(), {"total_fee", ""});
  struct Case {
    const char* name;
    std::string body;
    std::string_view answer;
  } cases[] = {
      // Signed for 600 fen, sent as 1 fen.
      {"altered amount", NotificationXml(with(paid, "total_fee", "1"), sign(paid)), kRefused},
      // Another order's genuine notice, sent with this order's number.
      {"replayed for another order",
       NotificationXml(with(Paid(other_no, "4200001234" + other_no), "out_trade_no", order_no),
                       sign(Paid(other_no, "4200001234" + other_no))),
       kRefused},
      {"another app of the merchant key",
       NotificationXml(with(paid, "appid", "wx9999999999999999"),
                       sign(with(paid, "appid", "wx9999999999999999"))),
       kRefused},
      {"empty total_fee first", NotificationXml(doubled, sign(paid)), kRefused},
      {"lower-case sign", NotificationXml(paid, lower), kRefused},
      {"empty sign", NotificationXml(paid, ""), kRefused},
      // Genuine, but the payment failed: acknowledged, nothing paid.
      {"result FAIL",
       NotificationXml(with(paid, "result_code", "FAIL"), sign(with(paid, "result_code", "FAIL"))),
       kPaid},
      // No result at all: the answer is empty.
      {"not XML", "{\"total_fee\":600}", ""},
  };
  // The cases run against the same order, so a case that wrongly paid it would also make the later
  // ones fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rsp = PostNotification(path, c.body);
    // The HTTP status is 200 even for a refusal; the body alone tells the outcomes apart.
    EXPECT_EQ(rsp.status, 200);
    EXPECT_EQ(rsp.body, c.answer);
    auto order = dao::GetOrder(order_no);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->Status, 0);
    EXPECT_EQ(order->PlatformID, "");
  }
  // Checked after the loop, so it covers all the cases: none of them may cause a delivery.
  EXPECT_TRUE(game_.Bodies().empty());
}

}  // namespace
}  // namespace tillwork::payments::wechat
