#include "internal/payments/alipay/alipay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/alipay/alipay_channel.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "testing/alipay/alipay_gateway.h"
#include "testing/clock.h"
#include "testing/http/http_server.h"

namespace tillwork::payments::alipay {
namespace {

using testing::AlipayGateway;

// Strips trailing line ends, because the text is pasted into JSON strings and form bodies where a
// newline would change the value. A file that cannot be opened records a failure and yields an
// empty string.
std::string Fixture(std::string_view name) {
  std::ifstream in(std::string(ALIPAY_TESTDATA) + "/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The notify_url, charset and sign_type given here differ from what the channel sends, so the
// tests can show that these settings are ignored. The arguments are pasted in unescaped and must
// hold no quotes or backslashes.
std::string Settings(std::string_view return_url = "https://game.example.test/paid",
                     std::string private_key = Fixture("merchant_private.b64"),
                     std::string public_key = Fixture("provider_public.b64")) {
  return R"({"app_id":"2021000000000001","merchant_private_key":")" + private_key +
         R"(","notify_url":"https://ignored.example.test","return_url":")" +
         std::string(return_url) + R"(","charset":"gbk","sign_type":"RSA","alipay_public_key":")" +
         public_key + R"("})";
}

// The price is in fen, so the default of 600 must reach the gateway as 6.00.
UnifiedOrder Order(std::string client_type, uint32_t price = 600) {
  UnifiedOrder o;
  o.OrderNo = "2612211234567001";
  o.OrderPrice = price;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  o.Params.set_clienttype(client_type);
  return o;
}

// "&amp;" must be replaced last. Text such as "&amp;lt;" stands for the literal "&lt;"; replacing
// "&amp;" first would produce a fresh "&lt;" that then turned into "<".
std::string HtmlUnescape(std::string s) {
  for (auto [from, to] :
       {std::pair{"&#39;", "'"}, {"&#34;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    // The search resumes one past the replaced character, so "&amp;amp;" is undone once, to
    // "&amp;", and not a second time.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::string_view(from).size(), to);
    }
  }
  return s;
}

class AlipayTest : public ::testing::Test {
 protected:
  // The gateway variable has to be set before LoadDeploySettings, as the channels take their
  // gateway address from the loaded deployment settings.
  void SetUp() override {
    httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
    configs::confHost record;
    // NotifyDomain is the host that the expected callback addresses in the tests begin with.
    record.Pay = std::make_shared<configs::payConfig>();
    record.Pay->NotifyDomain = "https://pay.example.test";
    configs::setConfig(std::move(record));
    ::setenv("TILLWORK_ALIPAY_GATEWAY", gateway.BaseUrl().c_str(), 1);
    ASSERT_TRUE(configs::LoadDeploySettings());
    h5 = detail::newAliPayH5(Settings(), clock);
    pc = detail::newAliPayPC(Settings(), clock);
    ASSERT_TRUE(h5 && pc);
  }

  // What the gateway received when the browser opened the address.
  AlipayGateway::Submission Open(const std::string& address) {
    httpclient::Client browser;
    auto resp = browser.Get(address);
    EXPECT_TRUE(resp) << resp.error().Text();
    // The last submission is taken as the one just made, which holds as long as a test submits one
    // request at a time.
    auto got = gateway.Submissions();
    EXPECT_FALSE(got.empty());
    // With nothing recorded an empty submission is returned, so the caller's comparisons fail
    // instead of back() being called on an empty list.
    return got.empty() ? AlipayGateway::Submission{} : got.back();
  }

  // Sends the fields as a form body, as the web view and the desktop page do, and returns what the
  // gateway recorded.
  AlipayGateway::Submission Post(const std::string& address,
                                 const std::vector<std::pair<std::string, std::string>>& form) {
    httpclient::Client browser;
    auto resp = browser.PostForm(address, form);
    EXPECT_TRUE(resp) << resp.error().Text();
    auto got = gateway.Submissions();
    EXPECT_FALSE(got.empty());
    return got.empty() ? AlipayGateway::Submission{} : got.back();
  }

  // Given the public half of the merchant key that Settings uses, so it can check the signature on
  // each order.
  AlipayGateway gateway{Fixture("merchant_public.b64")};
  // The channels keep a reference to this clock, so it is declared before them: members are
  // destroyed in reverse order, and the test's channels go first.
  testing::ManualClock clock{testing::LocalTime(2026, 12, 21, 9, 5, 7)};
  PaymentPtr h5, pc;
};

// Opens the address exactly as returned, so the escaping is checked by what arrives and not only
// by how the text looks.
TEST_F(AlipayTest, H5ClientGetsTheSignedGatewayAddress) {
  UnifyOutcome out;
  ASSERT_TRUE(h5->Unify(Order("H5"), out));  // any case
  ASSERT_TRUE(out.Ext);
  EXPECT_FALSE(out.Ext2);
  ASSERT_EQ(out.Ext->size(), 1u);
  const std::string address = out.Ext->at("callbackurl");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(address.rfind(gateway.BaseUrl() + "/gateway.do?charset=utf-8&", 0), 0u) << address;
  // Names ascending, escaped, a blank as '+'.
  EXPECT_NE(address.find("&timestamp=2026-12-21+09%3A05%3A07&version=1.0"), std::string::npos);

  const auto s = Open(address);
  EXPECT_EQ(s.problem, "");
  EXPECT_EQ(s.method, "GET");
  std::vector<std::string> names;
  for (const auto& kv : s.params) names.push_back(kv.first);
  // The full list is compared, so a parameter added to or dropped from the order fails here. The
  // signature is put in last but still sorts between return_url and sign_type.
  EXPECT_EQ(names, (std::vector<std::string>{"app_id", "biz_content", "charset", "format", "method",
                                             "notify_url", "return_url", "sign", "sign_type",
                                             "timestamp", "version"}));
  EXPECT_EQ(s.Get("app_id"), "2021000000000001");
  EXPECT_EQ(s.Get("method"), "alipay.trade.wap.pay");
  EXPECT_EQ(s.Get("return_url"), "https://game.example.test/paid");
  // Built from the configured domain, the channel's callback word and the order's appid; the
  // notify_url in the settings is not used.
  EXPECT_EQ(s.Get("notify_url"), "https://pay.example.test/callback/alipayh5/1001");
  EXPECT_EQ(s.Get("format"), "json");
  EXPECT_EQ(s.Get("charset"), "utf-8");  // whatever the settings say
  EXPECT_EQ(s.Get("sign_type"), "RSA2");
  EXPECT_EQ(s.Get("timestamp"), "2026-12-21 09:05:07");
  EXPECT_EQ(s.Get("version"), "1.0");
  // Compared as text, so the order of the keys and the two decimals of the amount count too.
  EXPECT_EQ(
      s.Get("biz_content"),
      R"({"subject":"60 gems","out_trade_no":"2612211234567001","total_amount":"6.00","product_code":"QUICK_WAP_WAY"})");
  // The signed text holds sign_type, never sign.
  EXPECT_NE(s.signed_text.find("&sign_type=RSA2&"), std::string::npos);
  EXPECT_EQ(s.signed_text.find("&sign="), std::string::npos);
}

// For a client other than h5, callbackurl holds the notification address, and the gateway address
// moves to the second map together with the form data.
TEST_F(AlipayTest, OtherClientsGetTheWebViewInstructions) {
  UnifyOutcome out;
  ASSERT_TRUE(h5->Unify(Order("android"), out));
  ASSERT_TRUE(out.Ext && out.Ext2);
  EXPECT_EQ(*out.Ext,
            (UnifyExt{{"callbackurl", "https://pay.example.test/callback/alipayh5/1001"}}));
  const UnifyExt2& e = *out.Ext2;
  EXPECT_EQ(e.size(), 6u);
  EXPECT_EQ(e.at("url"), gateway.BaseUrl() + "/gateway.do?charset=utf-8");
  EXPECT_EQ(e.at("noapp"), "1");
  EXPECT_EQ(e.at("regexp_goon"), "href=\"([^\"]+)\">继续支付<\\/a>");
  // Compiling the pattern shows that it is a valid expression, and the escaped slash in it matches
  // a plain one.
  const std::regex link(e.at("regexp_goon"));
  std::smatch m;
  const std::string page =
      R"(<a class="x" href="https://cashier.example.test/c?id=7">继续支付</a>)";
  ASSERT_TRUE(std::regex_search(page, m, link));
  EXPECT_EQ(m[1], "https://cashier.example.test/c?id=7");
  // Looks for the class names and calls that the script depends on, not for its full text.
  for (std::string_view part :
       {"am-header", "J-header-back am-header-reverse am-header-reverse-icon", "返回",
        "JSPayBack.btnBackJS()", "},12)"}) {
    EXPECT_NE(e.at("jscode").find(part), std::string::npos) << part;
  }
  for (std::string_view part :
       {"J-success am-act am-act-successs", "'block'", "J-failure am-message am-message-error",
        "J-wait am-message am-message-wait", "'am-message am-message-error'", "innerText"}) {
    EXPECT_NE(e.at("js_error_code").find(part), std::string::npos) << part;
  }
  EXPECT_EQ(e.at("js_error_code").rfind("(function(){", 0), 0u);

  // The web view posts data to url.
  std::vector<std::pair<std::string, std::string>> form;
  // Parsing undoes the escaping of data and PostForm applies it again, so the gateway must see the
  // values that were signed.
  for (const auto& [k, v] : http::ParseQuery(e.at("data"))) form.emplace_back(k, v);
  const auto s = Post(e.at("url"), form);
  EXPECT_EQ(s.problem, "");
  EXPECT_EQ(s.Get("method"), "alipay.trade.wap.pay");
}

TEST_F(AlipayTest, EmptyReturnUrlIsNotSent) {
  auto channel = detail::newAliPayH5(Settings(""), clock);
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order("h5"), out));
  const auto s = Open(out.Ext->at("callbackurl"));
  EXPECT_EQ(s.problem, "");
  EXPECT_FALSE(s.Has("return_url"));
  // The parameter must be missing from the signed text as well, or the two sides would sign
  // different things.
  EXPECT_EQ(s.signed_text.find("return_url"), std::string::npos);
}

// Takes the returned page apart as fixed head, hidden inputs and fixed tail, then posts the inputs
// as the page's own script would.
TEST_F(AlipayTest, PcFormPostsTheSignedParameters) {
  UnifiedOrder order = Order("pc", 123456);
  // Quotes and markup in the goods name must reach the gateway unchanged.
  order.Params.set_goodsname("60 'gems' & \"<b>more</b>\"");
  UnifyOutcome out;
  ASSERT_TRUE(pc->Unify(order, out));
  EXPECT_FALSE(out.Ext2);
  ASSERT_TRUE(out.Ext);
  ASSERT_EQ(out.Ext->size(), 1u);
  const std::string html = out.Ext->at("ext");
  const std::string head = "<form id='alipaysubmit' name='alipaysubmit' action='" +
                           gateway.BaseUrl() + "/gateway.do?charset=utf-8' method='POST'>";
  const std::string tail =
      "<input type='submit' value='ok' style='display:none;''></form>"
      "<script>document.forms['alipaysubmit'].submit();</script>";
  ASSERT_EQ(html.rfind(head, 0), 0u) << html;
  ASSERT_TRUE(html.ends_with(tail)) << html;

  std::vector<std::pair<std::string, std::string>> form;
  const std::regex input("<input type='hidden' name='([^']*)' value='([^']*)'/>");
  // Valid only because the two assertions above have established that head and tail are there.
  const std::string inputs = html.substr(head.size(), html.size() - head.size() - tail.size());
  // The iterator silently skips text that does not match. Adding up the matched lengths reveals
  // such a gap, for example an input whose value holds a bare apostrophe.
  size_t covered = 0;
  for (auto it = std::sregex_iterator(inputs.begin(), inputs.end(), input);
       it != std::sregex_iterator(); ++it) {
    // A browser undoes the HTML escapes before it submits a form, so the test must do the same.
    form.emplace_back(HtmlUnescape((*it)[1]), HtmlUnescape((*it)[2]));
    covered += it->length();
  }
  EXPECT_EQ(covered, inputs.size()) << inputs;  // nothing but the inputs between

  const auto s = Post(gateway.BaseUrl() + "/gateway.do?charset=utf-8", form);
  EXPECT_EQ(s.problem, "");
  EXPECT_EQ(s.Get("method"), "alipay.trade.page.pay");
  EXPECT_EQ(s.Get("notify_url"), "https://pay.example.test/callback/alipayPc/1001");
  EXPECT_EQ(
      s.Get("biz_content"),
      R"({"subject":"60 'gems' \u0026 \"\u003cb\u003emore\u003c/b\u003e\"","out_trade_no":"2612211234567001","total_amount":"1234.56","product_code":"FAST_INSTANT_TRADE_PAY"})");
}

// The two error texts separate a setting that yields no bytes from one that decodes but holds no
// key.
TEST_F(AlipayTest, UnreadableMerchantKeyRefusesTheOrder) {
  struct {
    std::string key;
    std::string_view error;
  } cases[] = {
      {"not base64!", "block空"},
      {"", "block空"},
      {"c2VjcmV0LWtleS1ib2R5", "无法还原私钥"},  // Base64, but no key
  };
  logs::Init("", "", 3, false);  // debug lines to standard output
  // Capturing has to begin before the first order, as the log lines checked at the end are written
  // during Unify.
  tillwork::logs::CaptureStdout();
  for (const auto& c : cases) {
    for (auto make : {detail::newAliPayH5, detail::newAliPayPC}) {
      auto channel = make(Settings("", c.key), clock);
      // A bad key does not stop the channel from being made; the order is where it shows.
      ASSERT_TRUE(channel);
      UnifyOutcome out;
      auto st = channel->Unify(Order("h5"), out);
      ASSERT_FALSE(st) << c.key;
      EXPECT_EQ(st.error().Text(), c.error);
      // A refused order leaves both outputs unset, so no half-built address can reach a client.
      EXPECT_FALSE(out.Ext);
      EXPECT_FALSE(out.Ext2);
    }
  }
  const std::string printed = tillwork::logs::CapturedStdout();
  // The log settings outlive this test, so debug output is switched off again for the ones that
  // follow.
  logs::Init("", "", 0, false);
  EXPECT_NE(printed.find("block空"), std::string::npos);
  // Shows that the settings really were printed, which gives meaning to the check below that the
  // key text was not.
  EXPECT_NE(printed.find("AppID:2021000000000001"), std::string::npos);
  EXPECT_NE(printed.find("无法还原私钥"), std::string::npos);
  EXPECT_EQ(printed.find("c2VjcmV0LWtleS1ib2R5"), std::string::npos);
}

// The content type is what marks the body as a form. The default target names the mobile channel,
// yet the desktop channel is tested with it too, since Verify does not look at the path.
http::Request Callback(std::string body, std::string target = "/callback/alipayh5/1001") {
  http::Request r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = std::move(body);
  return r;
}

// Replaces the first occurrence only. If the text is not found, a failure is recorded and the body
// comes back unchanged, so a stale fixture cannot pass as an altered one.
std::string Altered(std::string_view fixture, std::string_view from, std::string_view to) {
  std::string body = Fixture(fixture);
  const size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) body.replace(at, from.size(), to);
  return body;
}

// Each case runs on both channels, with and without a seller in the settings, and must end the
// same way on all four.
TEST_F(AlipayTest, Notifications) {
  // The same app with its seller named in the settings.
  std::string with_seller = Settings();
  // Inserts just before the closing brace, which is the last character of the settings text.
  with_seller.insert(with_seller.size() - 1, R"(,"seller_id":"2088102177000001")");
  const PaymentPtr seller_h5 = detail::newAliPayH5(with_seller, clock);
  const PaymentPtr seller_pc = detail::newAliPayPC(with_seller, clock);
  // The 6 skips "&sign=" itself. Everything after it is taken, so the signature must be the last
  // field of the fixture.
  const std::string sign = Fixture("good.form").substr(Fixture("good.form").find("&sign=") + 6);
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view amount;  // empty: answered "error"
  } cases[] = {
      {"good", Fixture("good.form"), "1999"},
      {"0.29", Fixture("small.form"), "29"},
      {"6.00", Fixture("whole.form"), "600"},
      // Signed, but no number: refused, the order untouched.
      {"not a number", Fixture("not_number.form"), ""},
      // body= is left out of the checked text.
      {"empty value", Fixture("empty_value.form"), "1999"},
      // "&" in the signed subject is plain text.
      {"Gold & Gems", Fixture("gold_gems.form"), "1999"},
      // A subject carrying "&total_amount=0.01" cut again: the amount is no number.
      {"subject cut into an amount", Fixture("recut.form"), ""},
      // passback_params twice: refused.
      {"repeated", Fixture("repeated.form"), ""},
      {"altered amount", Fixture("bad_sign.form"), ""},
      {"replayed for another order", Altered("good.form", "2612211234567001", "2612211234567002"),
       ""},
      {"signed without total_amount", Fixture("subset.form"), ""},
      {"not Alipay's key", Fixture("merchant_signed.form"), ""},
      {"no sign", Fixture("no_sign.form"), ""},
      {"empty sign", Altered("good.form", sign, ""), ""},
      {"another app, same key", Fixture("other_app.form"), ""},
      // Finished pays like success; a second notice of the trade is the core's duplicate.
      {"finished", Fixture("finished.form"), "1999"},
      {"waiting", Fixture("waiting.form"), ""},
      {"no status", Fixture("no_status.form"), ""},
      {"not a form", R"({"trade_status":"TRADE_SUCCESS"})", ""},
      {"8 MiB", Fixture("good.form") + "&x=" + std::string(8 << 20, 'a'), ""},
  };
  for (const auto& c : cases) {
    for (const PaymentPtr& channel : {h5, pc, seller_h5, seller_pc}) {
      SCOPED_TRACE(c.name);
      http::Context ctx(Callback(c.body));
      std::optional<VerifyResult> out;
      auto st = channel->Verify(VerifyOrder{&ctx}, out);
      // A response is expected for refused notices too, as Alipay has to be answered either way.
      ASSERT_TRUE(out);
      if (c.amount.empty()) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), "alipay Failed to verify sign, Please retry");
        // The whole map is compared, so a refusal that let an order number or amount through would
        // fail.
        EXPECT_EQ(*out, (VerifyResult{{"response_text", "error"},
                                      {"content_type", "text/html; charset=utf-8"}}));
        continue;
      }
      ASSERT_TRUE(st) << st.error().Text();
      // Every accepted case is a notice for the same order and trade; only the amount differs. An
      // amount of 0.29 yuan must give 29 fen, and 6.00 must give 600.
      EXPECT_EQ(*out, (VerifyResult{{"order_id", "2612211234567001"},
                                    {"transaction_id", "2026122122001446880501234567"},
                                    {"amount", std::string(c.amount)},
                                    {"response_text", "success"},
                                    {"content_type", "text/html; charset=utf-8"}}));
    }
  }
  // Another seller's genuine notice pays only where the settings name no seller.
  for (const PaymentPtr& channel : {h5, seller_h5}) {
    http::Context ctx(Callback(Fixture("other_seller.form")));
    std::optional<VerifyResult> out;
    // h5 has no seller in its settings and accepts the notice; seller_h5 names a different one and
    // refuses it.
    EXPECT_EQ(static_cast<bool>(channel->Verify(VerifyOrder{&ctx}, out)), channel == h5);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->count("order_id"), channel == h5 ? 1u : 0u);
  }
}

TEST_F(AlipayTest, NotificationIsReadFromOnePlace) {
  // A GET carries the notification in its query.
  http::Context get([&] {
    http::Request r;
    // The notification travels in the target alone; with no form body, Verify falls back to the
    // query.
    r.target = "/callback/alipaypc/1001?" + Fixture("good.form");
    return r;
  }());
  std::optional<VerifyResult> out;
  ASSERT_TRUE(pc->Verify(VerifyOrder{&get}, out));
  EXPECT_EQ(out->at("amount"), "1999");

  // A POST form is read alone: the query cannot supply or override a value.
  http::Context post(
      Callback(Fixture("waiting.form"), "/callback/alipaypc/1001?trade_status=TRADE_SUCCESS"));
  // The signed form says the trade is still waiting, and the success status in the query must not
  // count.
  EXPECT_FALSE(pc->Verify(VerifyOrder{&post}, out));
  // out still held the accepted result from the first call, so this also shows that a refusal
  // overwrites it.
  EXPECT_EQ(out->at("response_text"), "error");
}

TEST_F(AlipayTest, UnreadablePublicKeyAnswersError) {
  // In turn: text that is not Base64, no text, a key from a fixture named for another kind, and a
  // private key where a public one belongs.
  for (std::string key : {std::string("not a key"), std::string(""), Fixture("ec_public.b64"),
                          Fixture("merchant_private.b64")}) {
    auto channel = detail::newAliPayH5(Settings("", Fixture("merchant_private.b64"), key), clock);
    ASSERT_TRUE(channel);
    http::Context ctx(Callback(Fixture("good.form")));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    ASSERT_FALSE(st);
    // The caller sees the same text as for a wrong signature; the actual cause is only logged.
    EXPECT_EQ(st.error().Text(), "alipay Failed to verify sign, Please retry");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (VerifyResult{{"response_text", "error"},
                                  {"content_type", "text/html; charset=utf-8"}}));
  }
}

TEST_F(AlipayTest, ConstructorAndQuery) {
  // Settings that are not valid JSON give a null pointer, not a channel that fails later.
  EXPECT_FALSE(newAliPayH5("[1"));
  EXPECT_FALSE(newAliPayPC("{\"app_id\":"));
  // Valid JSON with every field missing is enough to make a channel; the absent keys matter only
  // once it signs or verifies.
  EXPECT_TRUE(newAliPayPC("{}"));
  auto q = h5->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

// Eight threads make ten rounds each, odd ones on h5 and even ones on pc, so each instance builds
// orders and checks notices for four threads at once. Unify and Verify must therefore not change
// anything in the channel.
TEST_F(AlipayTest, SharedInstanceServesConcurrentCalls) {
  const std::string notice = Fixture("good.form");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied, because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const PaymentPtr& channel = t % 2 ? h5 : pc;
        UnifyOutcome out;
        if (!channel->Unify(Order("android"), out) || !out.Ext) ++failures;
        http::Context ctx(Callback(notice));
        std::optional<VerifyResult> result;
        // The amount is read only after Verify has succeeded, as a refused notice has no such
        // entry and at would throw.
        if (!channel->Verify(VerifyOrder{&ctx}, result) || result->at("amount") != "1999") {
          ++failures;
        }
      }
    });
  }
  // All threads must be done before the count is read and before the locals they refer to go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(AlipayTest, MerchantKeyNeverLogged) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  EXPECT_TRUE(h5->Unify(Order("h5"), out));
  EXPECT_TRUE(pc->Unify(Order("pc"), out));
  // The unreadable public key drives Verify into the branch that logs the settings along with the
  // error.
  auto bad_public = detail::newAliPayPC(Settings("", Fixture("merchant_private.b64"), "x"), clock);
  for (const PaymentPtr& channel : {h5, bad_public}) {
    http::Context ctx(Callback(Fixture("good.form")));
    std::optional<VerifyResult> result;
    (void)channel->Verify(VerifyOrder{&ctx}, result);
  }
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  // These two lines prove that the branches of interest did log; without them, finding no key in
  // the output would mean little.
  EXPECT_NE(printed.find("Presign string:"), std::string::npos);
  EXPECT_NE(printed.find("Failed to parse RSA public key"), std::string::npos);
  const std::string key = Fixture("merchant_private.b64");
  // Looks for 40 characters from the start and 40 from the middle, so a key printed only in part
  // can be noticed as well.
  EXPECT_EQ(printed.find(key.substr(0, 40)), std::string::npos);
  EXPECT_EQ(printed.find(key.substr(key.size() / 2, 40)), std::string::npos);
}

}  // namespace
}  // namespace tillwork::payments::alipay
