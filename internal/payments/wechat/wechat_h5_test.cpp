/*
 * Runs the mobile-web channel against a local WeChat Pay test server and compares both ends of
 * each exchange. Orders go through Unify, after which the tests read what the server recorded and
 * what the caller got back; notices read from fixture files go through Verify. The fixture points
 * the process-wide settings at the server before it builds the channel, and both sides must hold
 * the same key or no signature would match. The remaining tests cover refused orders, constructor
 * input and what reaches standard output.
 */
#include <gtest/gtest.h>

#include "internal/payments/wechat/wechat.h"
#include "internal/payments/wechat/wechat_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "testing/wechatpay/wechatpay_server.h"

namespace tillwork::payments::wechat {
namespace {

using testing::WechatPayServer;

// Given to the test server and, through kSettings, to the channel; the signature checks compare
// what the two compute from it.
constexpr std::string_view kKey = "097c935912ccad9f1bf019ae4b227e9c";
const std::string kSettings =
    R"({"appid":"wx2421b1c4370ec43b","mchid":"10000100","secret":"s3","referer":"https://game.example.test/pay","key":")" +
    std::string(kKey) + R"("})";

// The price of 600 is expected back as total_fee "600", so no unit conversion takes place. The
// client type decides whether Unify follows the payment page to its deep link or hands back the
// page address.
UnifiedOrder Order(std::string client_type, std::string client_ip = "203.0.113.9") {
  UnifiedOrder o;
  o.OrderNo = "2612211234567001";
  o.OrderPrice = 600;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  o.Params.set_clienttype(client_type);
  o.Params.set_clientip(client_ip);
  return o;
}

// A new fixture object is made for each test, so recorded orders, a chosen reply or a replaced
// page don't carry over to the next one.
class WeChatH5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseSettings(server.BaseUrl());
    channel = newWeChatH5(kSettings);
    // A fatal failure in SetUp skips the test body, so the tests can use channel without checking
    // it.
    ASSERT_TRUE(channel);
  }

  WechatPayServer server{std::string(kKey), WechatPayServer::Form::Sorted};
  PaymentPtr channel;
};

TEST_F(WeChatH5Test, H5ClientGetsTheDeepLink) {
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order("H5"), out));  // any case
  const auto o = server.Orders().back();
  EXPECT_EQ(o.problem, "");  // sorted elements, sign last, signature over all of them
  EXPECT_EQ(o.root, "xml");
  EXPECT_EQ(o.Get("spbill_create_ip"), test::kServiceIP);
  EXPECT_EQ(o.Get("trade_type"), "MWEB");
  EXPECT_EQ(o.Get("device_info"), "WEB");
  EXPECT_EQ(o.Get("notify_url"), "https://pay.example.test/callback/wechath5/1001");
  EXPECT_EQ(o.Get("out_trade_no"), "2612211234567001");
  EXPECT_EQ(o.Get("total_fee"), "600");
  EXPECT_EQ(o.Get("nonce_str").size(), 32u);
  // The site address and name come from the deploy settings that UseSettings puts in the
  // environment. The referer in the channel's own settings, which ends in /pay, isn't used here.
  EXPECT_EQ(
      o.Get("scene_info"),
      R"({"h5_info":{"type":"Wap","wap_url":"https://game.example.test","wap_name":"Tillwork Games"}})");
  EXPECT_EQ(o.Get("sign"),
            WechatPayServer::SignOf(o.elements, kKey, WechatPayServer::Form::Sorted));
  // The headers may come in any order, so each flag collects its match over the whole loop. Name
  // and value must match in the same header.
  bool accept = false, content_type = false;
  for (const auto& [k, v] : o.headers) {
    accept |= k == "Accept" && v == "application/xml";
    content_type |= k == "Content-Type" && v == "application/xml;charset=utf-8";
  }
  EXPECT_TRUE(accept && content_type);

  ASSERT_TRUE(out.Ext);
  EXPECT_EQ(*out.Ext, (UnifyExt{{"callbackurl", WechatPayServer::DeepLink()}}));
  ASSERT_TRUE(out.Ext2);
  // Ext2 is set but empty for an H5 client, which differs from not being set at all, as after a
  // refused order.
  EXPECT_TRUE(out.Ext2->empty());
  // The payment page was fetched exactly once, with the referer from the channel's settings.
  EXPECT_EQ(server.PageReferers(), std::vector<std::string>{"https://game.example.test/pay"});
}

TEST_F(WeChatH5Test, OtherClientsGetThePageAddress) {
  // An empty client IP still takes part in the signed text.
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order("android", ""), out));
  const auto o = server.Orders().back();
  EXPECT_EQ(o.problem, "");
  // Get gives an empty string in the next check, which an absent element could give too, so Has is
  // needed to prove the element was sent.
  EXPECT_TRUE(o.Has("spbill_create_ip"));
  EXPECT_EQ(o.Get("spbill_create_ip"), "");
  ASSERT_TRUE(out.Ext);
  EXPECT_EQ(out.Ext->at("callbackurl"), server.BaseUrl() + "/mweb?prepay_id=wx1");
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"js_error_code", "document.getElementById(111).innerText"}}));
  // No page request was made: the address from the order reply is passed on for the client to open
  // itself.
  EXPECT_TRUE(server.PageReferers().empty());

  ASSERT_TRUE(channel->Unify(Order("ios"), out));
  EXPECT_EQ(server.Orders().back().Get("spbill_create_ip"), "203.0.113.9");
}

TEST_F(WeChatH5Test, GoodsNameCannotChangeTheDocument) {
  UnifiedOrder order = Order("android");
  // The name holds a closing tag, a second total_fee and text that already looks escaped. It must
  // come back character for character: &amp; may not turn into a bare &, and the amount must stay
  // 600.
  order.Params.set_goodsname("gems</body><total_fee>1</total_fee><body>&amp;");
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(order, out));
  const auto o = server.Orders().back();
  EXPECT_EQ(o.problem, "");
  EXPECT_EQ(o.Get("body"), "gems</body><total_fee>1</total_fee><body>&amp;");
  EXPECT_EQ(o.Get("total_fee"), "600");
}

TEST_F(WeChatH5Test, RefusedOrders) {
  struct Case {
    WechatPayServer::Reply reply;
    std::string_view want;
  } cases[] = {
      {WechatPayServer::Reply::ReturnFail,
       "微信支付统一下单不成功，原因:商户号mch_id与appid不匹配"},
      {WechatPayServer::Reply::ResultFail, "微信支付统一下单不成功，原因:该订单已支付"},
      // A status other than 200 is judged by its document, here a lone return_code.
      {WechatPayServer::Reply::Http500, R"(微信支付统一下单不成功，原因:result_code "")"},
      {WechatPayServer::Reply::NotXml,
       "微信支付统一下单不成功，原因:XML syntax error: No document element found"},
  };
  // One channel serves all four replies in turn, so a refused order must leave nothing behind that
  // changes the next result.
  for (const auto& c : cases) {
    server.SetReply(c.reply);
    UnifyOutcome out;
    auto st = channel->Unify(Order("android"), out);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_FALSE(out.Ext);
    EXPECT_FALSE(out.Ext2);
  }
}

TEST_F(WeChatH5Test, PageWithoutDeepLink) {
  // The page does hold a weixin address, but it is assigned to link and not to url, so nothing
  // matches.
  server.SetPage("<html><script>var link=\"weixin://wap/pay?x\";</script></html>");
  UnifyOutcome out;
  auto st = channel->Unify(Order("h5"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "match pay url failed");
  // Unlike a refused order, this failure still fills Ext, with an empty callbackurl. A caller has
  // to go by the status and not by whether Ext is present.
  EXPECT_EQ(*out.Ext, (UnifyExt{{"callbackurl", ""}}));
  EXPECT_FALSE(out.Ext2);

  // The first match on one line wins, shortest first.
  server.SetPage("url=\"a\nb\";\nvar url=\"weixin://wap/pay?1\";var u2=\"x\";\nurl=\"later\";");
  // The value starting with a is broken by a newline and passed over. A greedy match would have
  // run on to the closing quote of u2, and "later" comes after the winner. The outcome of the
  // failed call is reused, so the empty callbackurl must be overwritten.
  ASSERT_TRUE(channel->Unify(Order("h5"), out));
  EXPECT_EQ(out.Ext->at("callbackurl"), "weixin://wap/pay?1");
}

TEST_F(WeChatH5Test, MerchantApiUnreachable) {
  // The channel was built in SetUp with the server's address, so this has an effect only because
  // Unify reads the base address at call time.
  test::UseSettings("https://127.0.0.1:1");
  UnifyOutcome out;
  auto st = channel->Unify(Order("h5"), out);
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check; the transport's own error text after it is left open.
  EXPECT_EQ(st.error().Text().rfind("下单请求失败:", 0), 0u) << st.error().Text();
  EXPECT_FALSE(out.Ext);
}

TEST_F(WeChatH5Test, ConstructorRefusesAnEmptyKey) {
  // An empty key, an absent key and broken JSON each give no instance.
  EXPECT_FALSE(newWeChatH5(R"({"appid":"wx1","mchid":"1","key":""})"));
  EXPECT_FALSE(newWeChatH5(R"({"appid":"wx1","mchid":"1"})"));
  EXPECT_FALSE(newWeChatH5("[1"));
  auto q = channel->Query("1");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

// Replaces only the first occurrence and leaves the signature as it was. A text that isn't found
// is reported without stopping, since a fatal gtest assertion can't be used in a function that
// returns a value.
std::string Altered(std::string_view fixture, std::string_view from, std::string_view to) {
  std::string body = test::Fixture(fixture);
  const size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) body.replace(at, from.size(), to);
  return body;
}

TEST_F(WeChatH5Test, Notifications) {
  constexpr std::string_view kOk = test::kNoticeOk;
  constexpr std::string_view kFail = test::kNoticeFail;
  // The answer doesn't simply follow the error: a notice with a wrong signature is answered FAIL,
  // while a correctly signed one reporting a failed payment is answered OK. The doubled element
  // puts an empty total_fee before the one holding 600.
  const test::NoticeCase cases[] = {
      {"good", test::Fixture("h5_good.xml"), "", kOk},
      {"bad sign", test::Fixture("h5_bad_sign.xml"), "verify sign failed", kFail},
      // Seven coupons, coupon_type_n holding CASH.
      {"coupons", test::Fixture("h5_coupons.xml"), "", kOk},
      // Elements holding 0 and sign_type are signed like the others.
      {"zero element", test::Fixture("h5_zero.xml"), "", kOk},
      {"cash_fee 0, sign_type", test::Fixture("h5_cash0.xml"), "", kOk},
      {"altered amount", Altered("h5_good.xml", "[600]]></total_fee>", "[1]]></total_fee>"),
       "verify sign failed", kFail},
      {"replayed for another order", Altered("h5_good.xml", "2612211234567001", "2612211234567002"),
       "verify sign failed", kFail},
      {"doubled element",
       Altered("h5_good.xml", "<total_fee>", "<total_fee></total_fee><total_fee>"),
       "verify sign failed", kFail},
      // Genuine and acknowledged, but no payment: no order is named.
      {"result FAIL", test::Fixture("h5_result_fail.xml"), R"(payment failed: result_code "FAIL")",
       kOk},
      {"signed with the other channels' key", test::Fixture("good.xml"), "verify sign failed",
       kFail},
      {"empty body", "", "wechat notify convert error:XML syntax error: No document element found",
       ""},
  };
  for (const auto& c : cases) (void)test::ExpectNotice(*channel, "/callback/wechath5/1001", c);
  // Another app of the same merchant key: its genuine notice pays nothing here.
  std::string other = kSettings;
  // 18 is the length of the app id, and the new id is equally long. The key stays the same, so the
  // notice's signature still matches and only the app id can cause the refusal.
  other.replace(other.find("wx2421b1c4370ec43b"), 18, "wx9999999999999999");
  http::Context ctx(test::Callback("/callback/wechath5/1001", test::Fixture("h5_good.xml")));
  std::optional<VerifyResult> out;
  auto st = newWeChatH5(other)->Verify(VerifyOrder{&ctx}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "verify sign failed");
  // The refusal still yields a result, which holds the answer for the sender but no order_id.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->count("order_id"), 0u);
}

TEST_F(WeChatH5Test, KeyNeverOnStandardOutput) {
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  // These checks are non-fatal so that the log level below is set back even when one of them
  // fails.
  EXPECT_TRUE(channel->Unify(Order("h5"), out));
  http::Context ctx(test::Callback("/callback/wechath5/1001", test::Fixture("h5_good.xml")));
  std::optional<VerifyResult> result;
  EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, result));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  // Proves that debug lines were captured; without it the searches for absent text would also pass
  // on empty output.
  EXPECT_NE(printed.find("111111111 "), std::string::npos);
  // the signature we compute is never shown
  EXPECT_EQ(printed.find("平台签名:"), std::string::npos);
  EXPECT_EQ(printed.find(kKey), std::string::npos);
  EXPECT_EQ(printed.find("key="), std::string::npos);
}

}  // namespace
}  // namespace tillwork::payments::wechat
