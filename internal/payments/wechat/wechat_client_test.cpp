#include "internal/payments/wechat/wechat_client.h"

#include <gtest/gtest.h>

#include "internal/payments/wechat/wechat_test_env.h"
#include "logs/logs_testing.h"
#include "testing/wechatpay/wechatpay_server.h"

namespace tillwork::payments::wechat {
namespace {

using testing::WechatPayServer;

constexpr std::string_view kKey = "20e9f79be6e66a57e194f88cc3c98aa5";

TEST(WxPubSign, SortedNonEmptyValuesKeyedAndKeyNeverPrinted) {
  // Capturing has to start before the first Sign call, because the checks below read what Sign
  // prints.
  tillwork::logs::CaptureStdout();
  // Digests computed with another MD5 tool.
  EXPECT_EQ(WxPub::Sign({{"b", "2"}, {"a", "1"}, {"c", ""}}, "k"),
            "F8F06AFA2E241A36469B9DAC959B3474");
  EXPECT_EQ(WxPub::Sign({{"c", ""}}, "k"), "CF6F248308395835A7D267D7C0BD53F5");
  // The long key is signed here so that the search for it in the captured output has something to
  // find if Sign ever prints it.
  EXPECT_EQ(WxPub::Sign({{"a", "1"}}, kKey),
            WechatPayServer::SignOf({{"a", "1"}}, kKey, WechatPayServer::Form::Fixed));
  const std::string out = tillwork::logs::CapturedStdout();
  // The pairs were given as b, a, c: the printed string shows them sorted by name, with the empty
  // c left out.
  EXPECT_NE(out.find("wx_pub strToSign : a=1&b=2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(kKey), std::string::npos);
  EXPECT_EQ(out.find("key="), std::string::npos);
}

TEST(WechatNonces, Shapes) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string n = GenNonceStr("2612211234567001");
  // 29 characters are the 16 of the order number, 10 digits of Unix seconds and 3 more digits.
  ASSERT_EQ(n.size(), 29u);
  EXPECT_EQ(n.substr(0, 16), "2612211234567001");
  // The clock was read before the nonce was made, so the embedded second may be equal or later but
  // not earlier.
  EXPECT_GE(std::stoll(n.substr(16, 10)), before);
  EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(RandNumStr(5).size(), 5u);
  EXPECT_EQ(RandNumStr(0), "");
  // The draws are random, so the test repeats them and checks the range 0 to 2, not particular
  // values.
  for (int i = 0; i < 50; ++i) {
    const int64_t r = Rand(3);
    EXPECT_TRUE(r >= 0 && r < 3) << r;
  }
}

TEST(WechatXml, IntegersEscapingAndTexts) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;  // nothing: a decoding error
  } cases[] = {
      {"600", 600},
      {" 42\n", 42},  // surrounding blanks are allowed
      {"", 0},        // empty reads as 0
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},  // out of range
      {"12a", {}},
      {"1.5", {}},
      {"+", {}},
  };
  for (const auto& c : cases) {
    auto v = parseXmlInt("total_fee", c.text);
    if (c.want) {
      // Assertions that stop the test are needed before reading the value or the error, since the
      // result holds just one of the two.
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v) << c.text;
      // The error has to name the element, so that a log line tells which number was malformed.
      EXPECT_NE(v.error().Text().find("total_fee"), std::string::npos);
    }
  }
  // The control byte 01 is not allowed in XML and ff is not valid UTF-8; each turns into U+FFFD,
  // the bytes ef bf bd.
  EXPECT_EQ(xmlEscape("a<b>&\"c'\x01\xff"), "a&lt;b&gt;&amp;&#34;c&#39;\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(xmlEscape("商品"), "商品");
  // Texts as sent: split character data joined, blanks kept, entities read.
  auto elements = parseXmlElements(
      "<xml>\n <a>x<![CDATA[<y>]]>z</a>\n <b> </b><c>&amp;</c><d><e>1</e></d></xml>");
  ASSERT_TRUE(elements);
  // Blanks between elements give no entry, and d reads as empty because its nested e is neither
  // listed nor merged into it.
  EXPECT_EQ(*elements, (xmlElements{{"a", "x<y>z"}, {"b", " "}, {"c", "&"}, {"d", ""}}));
}

class WxPubPayTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the server is already constructed here and
  // its recorded orders start empty.
  void SetUp() override { test::UseSettings(server.BaseUrl()); }

  WxPub Order() {
    WxPub w = NewWxPubOrder();
    w.AppId = "wx2421b1c4370ec43b";
    w.Body = "60 gems";
    w.OutTradeNo = "2612211234567001";
    w.TotalFee = 600;
    w.Type = "wechat";
    return w;
  }
  EntityWeixinPub Entity() {
    return {server.BaseUrl(), "https://pay.example.test/callback/wechat/1001", "wx2421b1c4370ec43b",
            "10000100", std::string(kKey)};
  }

  WechatPayServer server{std::string(kKey), WechatPayServer::Form::Fixed};
};

TEST_F(WxPubPayTest, RequestLayoutAndSignature) {
  WxPub w = Order();
  // The value holds characters with a meaning in the signed string (= and &) and in XML (<), so
  // mixing up the escaped and raw forms would show.
  w.Attach = "zone=3&x<y";
  ASSERT_TRUE(w.Pay(Entity()));
  auto orders = server.Orders();
  ASSERT_EQ(orders.size(), 1u);
  const auto& o = orders[0];
  EXPECT_EQ(o.problem, "");
  EXPECT_EQ(o.Get("attach"), "zone=3&x<y");  // escaped on the wire, signed as it is
  EXPECT_EQ(o.Get("spbill_create_ip"), test::kServiceIP);
  EXPECT_EQ(o.Get("notify_url"), "https://pay.example.test/callback/wechat/1001");
  EXPECT_EQ(o.Get("nonce_str").size(), 32u);
  EXPECT_EQ(o.Get("nonce_str").find_first_not_of("0123456789abcdef"), std::string::npos);
  // The order object keeps the signature it sent, so the two must be identical.
  EXPECT_EQ(w.ReqCreateOrder.Sign, o.Get("sign"));
  EXPECT_EQ(w.RspCreateOrder.RetCode, "SUCCESS");
  EXPECT_EQ(w.RspCreateOrder.PrepayId, "wx201612151642021");
  // No Content-Type of our own.
  for (const auto& [name, value] : o.headers) EXPECT_NE(name, "Content-Type") << value;
}

TEST_F(WxPubPayTest, Failures) {
  WxPub w = Order();
  EntityWeixinPub e = Entity();
  e.AppId = "";
  auto st = w.Pay(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "app not found");
  // An empty app id is refused before a request goes out. This must be checked ahead of the cases
  // below, which do reach the server.
  EXPECT_TRUE(server.Orders().empty());

  server.SetReply(WechatPayServer::Reply::Http500);
  st = Order().Pay(Entity());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "500 Internal Server Error");

  server.SetReply(WechatPayServer::Reply::NotXml);
  st = Order().Pay(Entity());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("XML syntax error"), std::string::npos) << st.error().Text();

  // The codes are judged by the channels, not here.
  server.SetReply(WechatPayServer::Reply::ResultFail);
  WxPub paid = Order();
  // Pay succeeds once the reply can be decoded, even with result_code FAIL, so callers must look
  // at the codes themselves.
  ASSERT_TRUE(paid.Pay(Entity()));
  EXPECT_EQ(paid.RspCreateOrder.ResultCode, "FAIL");
}

}  // namespace
}  // namespace tillwork::payments::wechat
