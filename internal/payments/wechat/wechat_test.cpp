/*
 * Tests the in-app, desktop and official-account channels together, mostly by running one table of
 * cases through their three constructors. The fixture starts a WeChat Pay test server and points
 * the settings at it; each test then builds channels from the same settings text. Orders are
 * checked twice, in the elements the server recorded and in the parameters handed to the page, and
 * notices are checked through ExpectNotice. Signatures are recomputed with the server's own
 * SignOf, so the channels aren't measured against their own code. Further tests cover concurrent
 * use and what is printed.
 */
#include "internal/payments/wechat/wechat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/payments/wechat/wechat_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "testing/wechatpay/wechatpay_server.h"

namespace tillwork::payments::wechat {
namespace {

using testing::WechatPayServer;

constexpr std::string_view kKey = "20e9f79be6e66a57e194f88cc3c98aa5";
// mch_id is a JSON number here and a string in RefusedOrders; the order must carry it as the text
// "10000100" either way.
const std::string kSettings =
    R"({"app_id":"wx2421b1c4370ec43b","mch_id":10000100,"app_key":")" + std::string(kKey) + R"("})";

// Only the type of unit matters, not its value: Now(std::chrono::seconds()) counts whole seconds
// since the epoch. The cast drops the fraction, as the channels' own timestamps do, so bounds
// taken before and after a call hold.
int64_t Now(auto unit) {
  return std::chrono::duration_cast<decltype(unit)>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty open_id adds no entry at all, so the channels are tested with the key absent from ext
// and not with an empty value.
UnifiedOrder Order(std::string open_id = "") {
  UnifiedOrder o;
  o.OrderNo = "2612211234567001";
  o.OrderPrice = 600;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  if (!open_id.empty()) (*o.Params.mutable_ext())["openid"] = open_id;
  return o;
}

// Only the server is shared setup. Channels are built inside the tests, because most tests run
// over several constructors.
class WechatChannels : public ::testing::Test {
 protected:
  void SetUp() override { test::UseSettings(server.BaseUrl()); }

  WechatPayServer server{std::string(kKey), WechatPayServer::Form::Fixed};
};

TEST_F(WechatChannels, UnifiedOrderPerChannel) {
  struct Case {
    Constructor make;
    std::string_view trade_type;
    std::string_view open_id;  // in the request's Ext; empty: no openid element
    std::string_view notify_url;
  } cases[] = {
      {newWechat, "APP", "", "https://pay.example.test/callback/wechat/1001"},
      // The desktop channel's empty openid is left out.
      {newWechatPc, "NATIVE", "", "https://pay.example.test/callback/wechatPc/1001"},
      {newWxpub, "JSAPI", "oUpF8uMEb4qRXf22hE3X68TekukE",
       "https://pay.example.test/callback/wxpub/1001"},
  };
  for (const auto& c : cases) {
    // Adds the trade type to failure messages, which would otherwise not tell which channel
    // failed.
    SCOPED_TRACE(c.trade_type);
    PaymentPtr p = c.make(kSettings);
    ASSERT_TRUE(p);
    UnifyOutcome out;
    ASSERT_TRUE(p->Unify(Order(std::string(c.open_id)), out));
    // The server keeps all orders of the test, so the last one belongs to the Unify call just
    // made.
    const auto o = server.Orders().back();
    EXPECT_EQ(o.problem, "");  // root, element order and signature as the stand-in expects
    EXPECT_EQ(o.root, "WxPubCreateOrderReq");
    EXPECT_EQ(o.Get("trade_type"), c.trade_type);
    // Has tells an absent element from an empty one. For APP and NATIVE it must be absent, and Get
    // then gives an empty string, which equals the case's open_id.
    EXPECT_EQ(o.Has("openid"), !c.open_id.empty());
    EXPECT_EQ(o.Get("openid"), c.open_id);
    EXPECT_EQ(o.Get("notify_url"), c.notify_url);
    EXPECT_EQ(o.Get("appid"), "wx2421b1c4370ec43b");
    EXPECT_EQ(o.Get("mch_id"), "10000100");
    EXPECT_EQ(o.Get("body"), "60 gems");
    EXPECT_EQ(o.Get("out_trade_no"), "2612211234567001");
    EXPECT_EQ(o.Get("total_fee"), "600");
    EXPECT_FALSE(o.Has("attach"));
  }
}

TEST_F(WechatChannels, InAppParameters) {
  // The clock is read before and after the call, so the timestamp can be checked against a range
  // without knowing its exact value.
  const int64_t before = Now(std::chrono::seconds());
  UnifyOutcome out;
  ASSERT_TRUE(newWechat(kSettings)->Unify(Order(), out));
  const int64_t after = Now(std::chrono::seconds());
  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  // A copy, because operator[] needs a map that can change and inserts keys it doesn't find.
  auto m = *out.Ext2;
  EXPECT_EQ(m["appid"], "wx2421b1c4370ec43b");
  EXPECT_EQ(m["partnerid"], "10000100");
  EXPECT_EQ(m["prepayid"], "wx201612151642021");
  EXPECT_EQ(m["package"], "Sign=WXPay");
  EXPECT_GE(std::stoll(m["timestamp"]), before);  // seconds
  EXPECT_LE(std::stoll(m["timestamp"]), after);
  // 29 characters: the 16 of the order number come first, followed by 13 more.
  EXPECT_EQ(m["noncestr"].size(), 29u);
  EXPECT_EQ(m["noncestr"].substr(0, 16), "2612211234567001");
  // Still contains sign itself, so the comparison relies on SignOf leaving that element out.
  std::vector<std::pair<std::string, std::string>> signed_part(m.begin(), m.end());
  EXPECT_EQ(m["sign"], WechatPayServer::SignOf(signed_part, kKey, WechatPayServer::Form::Fixed));
  // The six signed entries and sign. The count catches an extra entry that the checks by name
  // would miss.
  EXPECT_EQ(m.size(), 7u);
}

TEST_F(WechatChannels, OfficialAccountParameters) {
  const int64_t before = Now(std::chrono::milliseconds());
  UnifyOutcome out;
  ASSERT_TRUE(newWxpub(kSettings)->Unify(Order("oUpF8uMEb4qRXf22hE3X68TekukE"), out));
  const int64_t after = Now(std::chrono::milliseconds());
  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  auto m = *out.Ext2;
  EXPECT_EQ(m["appId"], "wx2421b1c4370ec43b");
  EXPECT_EQ(m["package"], "prepay_id=wx201612151642021");
  EXPECT_EQ(m["signType"], "MD5");
  // Milliseconds are about a thousand times larger than the in-app channel's seconds, so mixing up
  // the units falls outside the range.
  EXPECT_GE(std::stoll(m["timeStamp"]), before);  // milliseconds
  EXPECT_LE(std::stoll(m["timeStamp"]), after);
  EXPECT_EQ(m["nonceStr"].size(), 29u);
  std::vector<std::pair<std::string, std::string>> signed_part;
  for (const auto& kv : m) {
    // paySign is taken out by hand, unlike sign in the in-app test, since the signature covers
    // only the other five entries.
    if (kv.first != "paySign") signed_part.push_back(kv);
  }
  EXPECT_EQ(m["paySign"], WechatPayServer::SignOf(signed_part, kKey, WechatPayServer::Form::Fixed));
  EXPECT_EQ(m.size(), 6u);
}

TEST_F(WechatChannels, DesktopForm) {
  UnifyOutcome out;
  ASSERT_TRUE(newWechatPc(kSettings)->Unify(Order(), out));
  EXPECT_FALSE(out.Ext2);
  ASSERT_TRUE(out.Ext);
  // Fatal, so that a map of the wrong size ends the test here and isn't read by key below.
  ASSERT_EQ(out.Ext->size(), 1u);
  // The stand-in's code_url carries & and <>, escaped for the attribute.
  EXPECT_EQ(out.Ext->at("ext"),
            "<form id='wechatsubmit' name='wechatsubmit' action='/qrcode/pay/1001' method='post'>"
            "<input type='hidden' name='code_url' "
            "value='weixin://wxpay/bizpayurl?pr=Q1&amp;x=&lt;y&gt;'/><input type='submit' "
            "value='ok' style='display:none;''></form>"
            "<script>document.forms['wechatsubmit'].submit();</script>");
}

TEST_F(WechatChannels, RefusedOrders) {
  // When the reply gives a reason, the text is the fixed message, a colon and that reason. An HTTP
  // 500 or a reply that isn't XML leaves only the fixed message.
  struct Case {
    WechatPayServer::Reply reply;
    std::string_view want;
  } cases[] = {
      {WechatPayServer::Reply::ResultFail, "下单出错！: 该订单已支付"},
      {WechatPayServer::Reply::ReturnFail, "下单出错！: 商户号mch_id与appid不匹配"},
      {WechatPayServer::Reply::Http500, "下单出错！"},
      {WechatPayServer::Reply::NotXml, "下单出错！"},
  };
  for (const auto& c : cases) {
    server.SetReply(c.reply);
    // Each channel is built anew and all of them get the openid, so one expected text per reply
    // has to hold for the three.
    for (Constructor make :
         {Constructor(newWechat), Constructor(newWechatPc), Constructor(newWxpub)}) {
      UnifyOutcome out;
      auto st = make(kSettings)->Unify(Order("o1"), out);
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_FALSE(out.Ext);
      EXPECT_FALSE(out.Ext2);
    }
  }
  // No app id: nothing is sent.
  const size_t sent = server.Orders().size();
  UnifyOutcome out;
  // The constructor accepts settings without an app id; the refusal comes from Unify. The count
  // taken beforehand must stay the same, which proves that the order never reached the server.
  auto st = newWechat(R"({"mch_id":"10000100","app_key":"k"})")->Unify(Order(), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "下单出错！");
  EXPECT_EQ(server.Orders().size(), sent);
}

TEST_F(WechatChannels, ConstructorsAndQuery) {
  for (Constructor make :
       {Constructor(newWechat), Constructor(newWechatPc), Constructor(newWxpub)}) {
    // Valid JSON with the wrong type for a field is refused just like text that isn't JSON.
    EXPECT_FALSE(make(R"({"app_id":{"x":1}})"));
    EXPECT_FALSE(make("not json"));
  }
  // Capture covers the constructor alone, so comparing the whole text proves that it prints one
  // line with the app id and merchant id and nothing else.
  tillwork::logs::CaptureStdout();
  PaymentPtr p = newWxpub(kSettings);
  const std::string shown = tillwork::logs::CapturedStdout();
  ASSERT_TRUE(p);
  EXPECT_EQ(shown, "woxiangkankanni {wx2421b1c4370ec43b 10000100}\n");
  auto q = p->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

// The fixture with its first `from` replaced by `to`: a genuine notice altered.
std::string Altered(std::string_view fixture, std::string_view from, std::string_view to) {
  // Changing [600]]></total_fee> to [1]]></total_fee>, for example, alters the amount but leaves
  // the sign element as it was, so Verify must find that the two no longer agree.
  std::string body = test::Fixture(fixture);
  const size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) body.replace(at, from.size(), to);
  return body;
}

// A depth of 2 gives <a><a></a></a>. The table uses 100000, about 700,000 bytes, which is far
// smaller than the 8 MiB case, so the two try nesting and size separately.
std::string Nested(size_t depth) {
  std::string body;
  for (size_t i = 0; i < depth; ++i) body += "<a>";
  for (size_t i = 0; i < depth; ++i) body += "</a>";
  return body;
}

TEST_F(WechatChannels, Notifications) {
  constexpr std::string_view kOk = test::kNoticeOk;
  constexpr std::string_view kFail = test::kNoticeFail;
  const std::string good = test::Fixture("good.xml");
  // Cuts from <sign> up to </xml>, which requires sign to be the last element of the file. The two
  // cases that empty or remove the signature replace exactly this piece.
  const std::string good_sign =
      good.substr(good.find("<sign>"), good.find("</xml>") - good.find("<sign>"));
  // Three outcomes are told apart. A document that can't be parsed gives no result at all, a wrong
  // signature, app or merchant is answered FAIL, and a correctly signed notice of a failed payment
  // is answered OK with an error. A total_fee of 6.00 must fail while parsing, before its sign X
  // is looked at, and not be cut down to 6.
  const test::NoticeCase cases[] = {
      {"good", test::Fixture("good.xml"), "", kOk},
      // Paid by coupons: elements no record names and a cash_fee of 0 are signed.
      {"coupons", test::Fixture("coupon.xml"), "", kOk},
      {"sign_type", test::Fixture("sign_type.xml"), "", kOk},
      {"bad sign", test::Fixture("bad_sign.xml"), "sign error", kFail},
      {"lower-case sign", test::Fixture("lower_sign.xml"), "sign error", kFail},
      {"empty sign", Altered("good.xml", good_sign, "<sign></sign>"), "sign error", kFail},
      {"no sign", Altered("good.xml", good_sign, ""), "sign error", kFail},
      {"signed without total_fee", test::Fixture("subset.xml"), "sign error", kFail},
      {"altered amount", Altered("good.xml", "[600]]></total_fee>", "[1]]></total_fee>"),
       "sign error", kFail},
      {"replayed for another order", Altered("good.xml", "2612211234567001", "2612211234567002"),
       "sign error", kFail},
      {"another app, same key", test::Fixture("other_app.xml"), "sign error", kFail},
      {"another merchant, same key", test::Fixture("other_mch.xml"), "sign error", kFail},
      {"empty total_fee first", test::Fixture("doubled.xml"), "sign error", kFail},
      {"signed with the mobile-web key", test::Fixture("h5_good.xml"), "sign error", kFail},
      // Genuine and acknowledged, but no payment: no order is named.
      {"result FAIL", test::Fixture("result_fail.xml"), "payment failed: 余额不足", kOk},
      {"empty body", "", "XML解析失败！", ""},
      {"not XML", "<xml><return_code>SUCCESS</return_code>", "XML解析失败！", ""},
      {"JSON", R"({"total_fee":600})", "XML解析失败！", ""},
      {"8 MiB", "<xml><attach>" + std::string(8 << 20, 'a') + "</attach></xml>", "XML解析失败！",
       ""},
      {"deep", Nested(100000), "XML解析失败！", ""},
      {"integer not decimal", "<xml><total_fee>6.00</total_fee><sign>X</sign></xml>",
       "XML解析失败！", ""},
  };
  for (Constructor make :
       {Constructor(newWechat), Constructor(newWechatPc), Constructor(newWxpub)}) {
    PaymentPtr p = make(kSettings);
    for (const auto& c : cases) {
      // The path names the in-app channel for all three, so their verification must not depend on
      // it.
      auto m = test::ExpectNotice(*p, "/callback/wechat/1001", c);
      if (m) {
        // The result is unset for the documents that can't be parsed. Where there is one, it must
        // not pass the payer's openid on.
        EXPECT_EQ(m->count("openid"), 0u);
      }
    }
  }
}

TEST_F(WechatChannels, OneInstanceServesConcurrentCalls) {
  // All threads share this one instance, while each call has its own outcome, context and result.
  PaymentPtr p = newWechat(kSettings);
  const std::string notice = test::Fixture("good.xml");
  // Atomic because eight threads may add to it at once; the total is checked after they have
  // finished.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        UnifyOutcome out;
        // The checks run from left to right, so Ext2 is read only after the call has succeeded and
        // filled it.
        if (!p->Unify(Order(), out) || !out.Ext2 || out.Ext2->at("prepayid").empty()) ++failures;
        http::Context ctx(test::Callback("/callback/wechat/1001", notice));
        std::optional<VerifyResult> result;
        if (!p->Verify(VerifyOrder{&ctx}, result)) ++failures;
      }
    });
  }
  // Must come before the threads vector and the counters go out of use: the threads hold
  // references to these locals, and destroying a running thread object ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto orders = server.Orders();
  // 8 threads times 5 rounds make 40 orders, so none was lost or sent twice.
  ASSERT_EQ(orders.size(), 40u);
  // An empty problem for each order shows that concurrent calls didn't mix up each other's
  // elements or signatures.
  for (const auto& o : orders) EXPECT_EQ(o.problem, "");
}

TEST_F(WechatChannels, KeyNeverOnStandardOutput) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  for (Constructor make :
       {Constructor(newWechat), Constructor(newWechatPc), Constructor(newWxpub)}) {
    // Built while capturing, since the official-account constructor prints its settings and that
    // line has to be searched for the key too.
    PaymentPtr p = make(kSettings);
    UnifyOutcome out;
    EXPECT_TRUE(p->Unify(Order("o1"), out));
    http::Context ctx(test::Callback("/callback/wechat/1001", test::Fixture("good.xml")));
    std::optional<VerifyResult> result;
    EXPECT_TRUE(p->Verify(VerifyOrder{&ctx}, result));
  }
  const std::string printed = tillwork::logs::CapturedStdout();
  // Sets the log level back, because it is shared by the process and would otherwise stay in force
  // for later tests.
  logs::Init("", "", 0, false);
  // These two markers prove that the text being signed and the request were really printed, so not
  // finding the key means it was left out of them.
  EXPECT_NE(printed.find("wx_pub strToSign"), std::string::npos);
  EXPECT_NE(printed.find("req  :"), std::string::npos);
  EXPECT_EQ(printed.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace tillwork::payments::wechat
