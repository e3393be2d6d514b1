/*
 * Runs the channels' Verify and Unify directly, without the service routes or a database, on
 * notices prepared as fixture files. FormCallback and QueryCallback build a request from the
 * accepted peer, the Verify helper passes it to a channel, and RunCases compares the status and
 * the whole answer map. The callback networks, the XiMi key, the log level and the notify domain
 * are state shared by the whole process. A test that unsets a network or raises the log level
 * therefore puts it back, and the tests in one process must run one after another.
 */
#include "internal/payments/kayou/kayou.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/callback_peer.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"

namespace tillwork::payments::kayou {
namespace {

// The secrets sign.py signed the fixtures with.
constexpr std::string_view kLaiYouXiSecret = "lyx-5c1e9a7b30d2f846";
// SecretStaysOutOfTheLog also searches the printed log for this text, so it must be distinctive
// enough not to turn up there by chance.
constexpr std::string_view kLetuSecret = "letu-8f26b0d9e4a1c735";

// A fixture file without its final line feed.
std::string Fixture(std::string_view name) {
  // Binary mode keeps the bytes as they were signed, with no line-end conversion.
  std::ifstream in(std::string(KAYOU_TESTDATA) + "/" + std::string(name), std::ios::binary);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a missing file is recorded
  // as a failure and the test goes on with an empty string.
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Without this the line feed would become part of the last field's value and could change what
  // is checked.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The callbacks come from 127.0.0.1, the one network the KaYou, LaiYouXi, LeTu
// and XiMi callbacks are accepted from here.
constexpr std::string_view kPlatformPeer = "127.0.0.1:40000";

// Runs once, before the first test of the process, so the tests start with all four channels open
// to the one peer address.
class CallbackNetworks : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TILLWORK_CALLBACK_NETWORKS_KAYOU", "127.0.0.1/32", 1);
    ::setenv("TILLWORK_CALLBACK_NETWORKS_LETU", "127.0.0.1/32", 1);
    ::setenv("TILLWORK_CALLBACK_NETWORKS_LAIYOUXI", "127.0.0.1/32", 1);
    ::setenv("TILLWORK_CALLBACK_NETWORKS_XIMI", "127.0.0.1/32", 1);
    // Must follow the setenv calls, as the load picks the variables up. A fatal failure here makes
    // googletest skip all the tests.
    ASSERT_TRUE(configs::LoadDeploySettings());
  }
};
// Registered while globals are initialised, because an environment has to be known before
// RUN_ALL_TESTS starts. Googletest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kNetworks =
    ::testing::AddGlobalTestEnvironment(new CallbackNetworks);

// Builds a POST whose fields are all in the body. The target has no query string, so a channel
// that reads the query finds no fields.
http::Request FormCallback(std::string_view word, std::string body) {
  http::Request r;
  r.remote_addr = kPlatformPeer;
  r.method = "POST";
  r.target = "/callback/" + std::string(word) + "/1001";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = std::move(body);
  return r;
}

// The counterpart of FormCallback: the fields are in the target and the body stays empty. The
// query is appended as it stands, so a fixture must already be URL-encoded.
http::Request QueryCallback(std::string_view word, std::string_view query) {
  http::Request r;
  r.remote_addr = kPlatformPeer;
  r.method = "GET";
  r.target = "/callback/" + std::string(word) + "/1001?" + std::string(query);
  return r;
}

// Installs a fresh configuration record in which only the Pay part is filled. Nothing restores the
// old one, so a test that checks an address sets the domain itself first.
void UseNotifyDomain(std::string domain) {
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = std::move(domain);
  configs::setConfig(std::move(record));
}

// One Verify call's status together with its answer map, so that tests can unpack both in one
// line.
struct Outcome {
  base::Status status;
  VerifyResult result;
};

// Runs one callback through a channel. It also expects an answer map on refusals, since the
// platform must be told something in either case.
Outcome Verify(const PaymentPtr& channel, http::Request request) {
  EXPECT_TRUE(channel);
  // The expectation above does not stop the function, so a null channel has to be caught here
  // before it is dereferenced.
  if (!channel) return {base::Fail("no channel"), {}};
  // VerifyOrder takes only a pointer to the context, so the context must be a local that outlives
  // the call.
  http::Context ctx(std::move(request));
  std::optional<VerifyResult> out;
  auto st = channel->Verify(VerifyOrder{&ctx}, out);
  EXPECT_TRUE(out);
  return {st, out.value_or(VerifyResult{})};
}

// The price is in fen. The order number is set both as OrderNo and as the tradeno parameter, so
// both places agree.
UnifiedOrder Order(uint32_t price) {
  UnifiedOrder o;
  o.Params.set_appid("1001");
  o.Params.set_goodstag("gems60");
  o.Params.set_goodsname("60 宝石");
  o.OrderNo = "2612211234567040";
  o.Params.set_tradeno(o.OrderNo);
  o.OrderPrice = price;
  return o;
}

// One fixture with the exact error text and the exact answer expected for it.
struct Case {
  std::string_view fixture;
  std::string_view error;  // empty: genuine
  VerifyResult result;
};

// Sends each fixture as a query string or as a form body, depending on where the channel reads its
// fields.
void RunCases(const PaymentPtr& channel, std::string_view word, bool query,
              const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the fixture in a failure message, since all cases share the same lines.
    SCOPED_TRACE(c.fixture);
    auto [st, m] = Verify(channel, query ? QueryCallback(word, Fixture(c.fixture))
                                         : FormCallback(word, Fixture(c.fixture)));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // Must be fatal, because the next line reads error(), which exists only on a failed status.
      // It leaves RunCases, so the cases after it are not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    // Compares the whole map for accepted and refused notices alike, so a refusal that let an
    // order_id or amount slip through would fail here.
    EXPECT_EQ(m, c.result);
  }
}

// LeTu is left out because its Unify answers in Ext2; UnifyOffersWholeYuan covers it.
TEST(KayouChannelsTest, UnifyHandsOutTheCallbackAddress) {
  // Has to come before Unify, whose callback address starts with this domain.
  UseNotifyDomain("https://pay.example.test");
  struct {
    PaymentPtr channel;
    std::string address;
  } cases[] = {
      {newKayou(R"({"app_id":"k1"})"), "https://pay.example.test/callback/kayou/1001"},
      {newLaiYouXi(R"({"app_secret":"s"})"), "https://pay.example.test/callback/laiyouxi/1001"},
      {newXimi(R"({"app_id":"xm-app","pub_key":"x"})"),
       "https://pay.example.test/callback/ximi/1001"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.channel);
    UnifyOutcome out;
    EXPECT_TRUE(c.channel->Unify(Order(600), out));
    EXPECT_EQ(out.Ext, (UnifyExt{{"callbackurl", c.address}}));
    EXPECT_FALSE(out.Ext2);
    // Expects these channels to refuse an order query, so a payment is learned only from the
    // callback.
    auto q = c.channel->Query("2612211234567040");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), "Unrealized");
  }
}

// Settings are refused for two reasons: the text does not parse, or it lacks a value that the
// channel's check rests on. Either way the constructor returns a null pointer.
TEST(KayouChannelsTest, Settings) {
  EXPECT_FALSE(newKayou("not json"));
  EXPECT_FALSE(newXimi("{"));
  // Without an app id no notice could be bound to the app.
  EXPECT_FALSE(newXimi(R"({"pub_key":"x"})"));
  // Without a secret anyone could sign a callback.
  EXPECT_FALSE(newLaiYouXi(R"({"app_id":"a"})"));
  EXPECT_FALSE(newLetu(R"({"app_id":"a"})"));
  // The secret alone is enough for LeTu; an app_id is not required.
  EXPECT_TRUE(newLetu(R"({"app_secret":"s"})"));
}

TEST(KayouTest, Verify) {
  // No setting of the app takes part in the check.
  PaymentPtr channel = newKayou(R"({"app_id":"k1","app_key":"x","app_secret":"y"})");
  const VerifyResult fail{{"response_text", "FAILURE"}};
  // The kayou_val_yuan case is signed correctly and still gets the failure answer, which shows
  // that the success fields wait for the amount to parse.
  RunCases(channel, "kayou", false,
           {
               {"kayou_good.form",
                "",
                {{"response_text", "SUCCESS"},
                 {"order_id", "2612211234567020"},
                 {"transaction_id", "kayouKY0001game"},
                 {"amount", "600"}}},
               // No orderNumber: no transaction id of the platform's.
               {"kayou_no_number.form",
                "",
                {{"response_text", "SUCCESS"},
                 {"order_id", "2612211234567021"},
                 {"transaction_id", ""},
                 {"amount", "600"}}},
               {"kayou_bad_sign.form", "sign err", fail},
               {"kayou_lower_sign.form", "sign err", fail},
               // Signed in the posted order rather than the order of the names.
               {"kayou_posted_order.form", "sign err", fail},
               {"kayou_no_sign.form", "sign is nil", fail},
               {"kayou_empty_sign.form", "sign err", fail},
               // Genuinely signed, but no whole fen: no amount reaches the core.
               {"kayou_val_yuan.form", R"(amount "6.00" is not whole fen)", fail},
           });
  // The query string is not read.
  auto [st, m] = Verify(channel, QueryCallback("kayou", Fixture("kayou_good.form")));
  // The body is empty, so the channel sees no fields at all and reports the signature as missing,
  // not as wrong.
  EXPECT_EQ(st.error().Text(), "sign is nil");
}

// KaYou's digest takes no key: only its networks may call.
TEST(KayouTest, OnlyItsNetworksMayCall) {
  PaymentPtr channel = newKayou(R"({"app_id":"k1"})");
  const VerifyResult fail{{"response_text", "FAILURE"}};
  http::Request other = FormCallback("kayou", Fixture("kayou_good.form"));
  other.remote_addr = "127.0.0.2:40000";
  auto [refused_st, refused] = Verify(channel, other);
  ASSERT_FALSE(refused_st);
  EXPECT_EQ(refused_st.error().Text(), "callback peer refused: not in the callback networks");
  EXPECT_EQ(refused, fail);  // names no order: the order stays as it is
  // The same body from the listed address passes, so the refusal above came from the address
  // alone.
  auto [st, m] = Verify(channel, FormCallback("kayou", Fixture("kayou_good.form")));
  EXPECT_TRUE(st);
  EXPECT_EQ(m.at("order_id"), "2612211234567020");

  // No networks: everything refused, and the start-up warns.
  ::unsetenv("TILLWORK_CALLBACK_NETWORKS_KAYOU");
  // Unsetting the variable is not enough; the settings have to be loaded again for Verify to see
  // it.
  ASSERT_TRUE(configs::LoadDeploySettings());
  // Log lines must go to standard output before the capture starts, as the warning is checked in
  // the captured text.
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  auto [none_st, none] = Verify(channel, FormCallback("kayou", Fixture("kayou_good.form")));
  std::vector<dao::Payments> rows(1);
  // A single row of this pay type is enough to make the warning speak about KaYou.
  rows[0].PayType = "kayou";
  (void)WarnCallbackNetworks(rows);
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  ::setenv("TILLWORK_CALLBACK_NETWORKS_KAYOU", "127.0.0.1/32", 1);
  // The network is restored before the results are asserted. An ASSERT leaves the test at once and
  // would otherwise leave later KaYou callbacks refused.
  ASSERT_TRUE(configs::LoadDeploySettings());
  ASSERT_FALSE(none_st);
  // An unset variable and an unlisted address give different texts, which tells a configuration
  // gap from a stray caller.
  EXPECT_EQ(none_st.error().Text(), "callback peer refused: no callback networks set");
  EXPECT_EQ(none, fail);
  EXPECT_NE(printed.find("kayou callbacks are all refused: TILLWORK_CALLBACK_NETWORKS_KAYOU is "
                         "not set"),
            std::string::npos)
      << printed;
}

// LeTu's signature is handed to the player by Unify: only its networks may call.
TEST(LetuTest, OnlyItsNetworksMayCall) {
  // The secret is pasted into the JSON as it is, which works because it holds no quote or
  // backslash.
  PaymentPtr channel =
      newLetu(R"({"app_id":"lt-app","app_secret":")" + std::string(kLetuSecret) + R"("})");
  http::Request other = QueryCallback("letu", Fixture("letu_good.query"));
  other.remote_addr = "192.0.2.10:40000";
  auto [st, m] = Verify(channel, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "callback peer refused: not in the callback networks");
  EXPECT_EQ(m, (VerifyResult{{"response_text", "fail"}}));
}

TEST(LaiYouXiTest, Verify) {
  PaymentPtr channel =
      newLaiYouXi(R"({"app_id":"a","app_secret":")" + std::string(kLaiYouXiSecret) + R"("})");
  const VerifyResult paid{{"response_text", "SUCCESS"},
                          {"order_id", "2612211234567030"},
                          {"transaction_id", "laiyouxiLN0001game"},
                          {"amount", "600"}};
  const VerifyResult fail{{"response_text", "FAIL"}};
  const VerifyResult params{{"response_text", "参数错误！"}};
  // The three cases without a usable apkid or openid still pass, because an absent value and an
  // empty one add the same nothing to the sign text. A required field is refused only when present
  // and empty. For the shifted case, payid=P1 with val=600 and payid=P16 with val=00 both join to
  // "P1600", so the digest agrees and only the plain-form rule on the amount refuses the second.
  RunCases(channel, "laiyouxi", false,
           {
               {"lyx_good.form", "", paid},
               // No orderNumber: no transaction id of the platform's.
               {"lyx_no_number.form",
                "",
                {{"response_text", "SUCCESS"},
                 {"order_id", "2612211234567031"},
                 {"transaction_id", ""},
                 {"amount", "600"}}},
               {"lyx_empty_apkid.form", "", paid},
               {"lyx_no_apkid.form", "", paid},
               // An absent required field counts as empty in the sign text.
               {"lyx_no_openid.form", "", paid},
               {"lyx_empty_val.form", "参数错误！", params},
               {"lyx_empty_sign.form", "参数错误！", params},
               {"lyx_bad_sign.form", "sign err", fail},
               {"lyx_other_secret.form", "sign err", fail},
               // The good signature with a digit moved between payid and val.
               {"lyx_shifted.form", "amount is not plain fen", fail},
           });
}

// A digit moved between orderid and pay_time keeps the signature and names
// another order: only the platform's networks may call.
TEST(LaiYouXiTest, OnlyItsNetworksMayCall) {
  PaymentPtr channel =
      newLaiYouXi(R"({"app_id":"a","app_secret":")" + std::string(kLaiYouXiSecret) + R"("})");
  const VerifyResult fail{{"response_text", "FAIL"}};
  // For example, orderid 2612211234567030 before a pay_time that starts with 1 joins to the same
  // text as orderid 26122112345670301 before the rest. The genuine notice is refused as well, so
  // the address decides and not the content.
  for (const char* fixture : {"lyx_moved_order.form", "lyx_good.form"}) {
    SCOPED_TRACE(fixture);
    http::Request other = FormCallback("laiyouxi", Fixture(fixture));
    other.remote_addr = "192.0.2.10:40000";
    auto [st, m] = Verify(channel, other);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "callback peer refused: not in the callback networks");
    EXPECT_EQ(m, fail);
  }
  ::unsetenv("TILLWORK_CALLBACK_NETWORKS_LAIYOUXI");
  ASSERT_TRUE(configs::LoadDeploySettings());
  auto [none_st, none] = Verify(channel, FormCallback("laiyouxi", Fixture("lyx_good.form")));
  ::setenv("TILLWORK_CALLBACK_NETWORKS_LAIYOUXI", "127.0.0.1/32", 1);
  // Put back before the assertions, so a failed one cannot leave the later LaiYouXi tests without
  // a network.
  ASSERT_TRUE(configs::LoadDeploySettings());
  ASSERT_FALSE(none_st);
  EXPECT_EQ(none_st.error().Text(), "callback peer refused: no callback networks set");
  EXPECT_EQ(none, fail);
}

TEST(LetuTest, UnifyOffersWholeYuan) {
  UseNotifyDomain("https://pay.example.test");
  PaymentPtr channel =
      newLetu(R"({"app_id":"lt-app","app_secret":")" + std::string(kLetuSecret) + R"("})");
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  // A price with fen cannot be offered in whole yuan: refused, never rounded.
  auto carried = channel->Carries(1999);
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().Text(), "price 1999 fen is not a whole number of yuan");
  EXPECT_TRUE(channel->Carries(1900));
  auto refused = channel->Unify(Order(1999), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "price 1999 fen is not a whole number of yuan");
  // A refusal must leave the outcome untouched; the same object is then used for the accepted
  // price.
  EXPECT_FALSE(out.Ext || out.Ext2);
  ASSERT_TRUE(channel->Unify(Order(1900), out));
  EXPECT_FALSE(out.Ext);
  // MD5("out_trade_no=2612211234567040&total_fee=19&key=" + secret), by hand.
  EXPECT_EQ(out.Ext2, (UnifyExt2{{"AppID", "lt-app"},
                                 {"Body", "gems60"},
                                 {"Out_Trade_No", "2612211234567040"},
                                 {"Total_Fee", "19"},
                                 {"Notify_Url", "https://pay.example.test/callback/letu/1001"},
                                 {"Trade_Type", "APP"},
                                 {"sign", Fixture("letu_unify_19.sign")}}));
}

TEST(LetuTest, Verify) {
  PaymentPtr channel =
      newLetu(R"({"app_id":"lt-app","app_secret":")" + std::string(kLetuSecret) + R"("})");
  // The amount is given in fen although LeTu's notice states yuan, so 6.99 yuan is expected as
  // "699".
  auto paid = [](std::string amount) {
    return VerifyResult{{"order_id", "2612211234567040"},
                        {"transaction_id", ""},
                        {"amount", std::move(amount)},
                        {"response_text", "success"}};
  };
  const VerifyResult fail{{"response_text", "fail"}};
  RunCases(
      channel, "letu", true,
      {
          {"letu_good.query", "", paid("1900")},
          // yuan read exactly
          {"letu_fraction.query", "", paid("699")},
          // no amount: refused, the order untouched
          {"letu_not_number.query", R"(amount "six" is not yuan with at most two decimals)", fail},
          {"letu_result0.query", "回调状态错误！", fail},
          {"letu_bad_sign.query", "sign err", fail},
      });
  // Posted as a form with an empty query string.
  auto [st, m] = Verify(channel, FormCallback("letu", Fixture("letu_good.query")));
  // With no fields in the query the result is a wrong signature, where KaYou would report a
  // missing one.
  EXPECT_EQ(st.error().Text(), "sign err");
  EXPECT_EQ(m, fail);
}

TEST(LetuTest, SecretStaysOutOfTheLog) {
  PaymentPtr channel =
      newLetu(R"({"app_id":"lt-app","app_secret":")" + std::string(kLetuSecret) + R"("})");
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  // Both Verify and Unify run while output is captured, since each works with the secret.
  auto [st, m] = Verify(channel, QueryCallback("letu", Fixture("letu_good.query")));
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(Order(1900), out));
  const std::string printed = tillwork::logs::CapturedStdout();
  // Logging is turned down again before the expectations, so the tests that follow do not print
  // debug lines.
  logs::Init("", "", 0, false);
  EXPECT_TRUE(st);
  // Proves that the sign text was really logged up to the key; without this, finding no secret
  // below would prove nothing.
  EXPECT_NE(printed.find("out_trade_no=2612211234567040&total_fee=19&key="), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find(kLetuSecret), std::string::npos) << printed;
}

// Gives each XiMi test the platform's public key through the deployment settings, because the
// channel takes it from there and not from the app's settings.
class XimiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TILLWORK_XIMI_PUBLIC_KEY", Fixture("ximi_public.pem").c_str(), 1);
    ASSERT_TRUE(configs::LoadDeploySettings());
  }
  // Drops the key again, so that tests outside this fixture do not come to depend on it.
  void TearDown() override {
    ::unsetenv("TILLWORK_XIMI_PUBLIC_KEY");
    (void)configs::LoadDeploySettings();
  }
};

TEST_F(XimiTest, Verify) {
  // The app's own pub_key is never used.
  PaymentPtr channel = newXimi(R"({"app_id":"xm-app","pub_key":"not a key"})");
  // XiMi's transaction id is built from the order number itself, so it is present even though the
  // notice has no number of the platform's own.
  auto paid = [](std::string order_id, std::string amount) {
    return VerifyResult{{"response_text", "SUCCESS"},
                        {"order_id", order_id},
                        {"transaction_id", "ximi" + order_id + "game"},
                        {"amount", std::move(amount)}};
  };
  const VerifyResult fail{{"response_text", "FAILURE"}};
  // An empty signature fails as JSON and not as decryption: no blocks decrypt to an empty text
  // without error, and an empty text is not JSON.
  RunCases(channel, "ximi", false,
           {
               {"ximi_good.form", "", paid("2612211234567050", "600")},
               {"ximi_upper.form", "", paid("2612211234567050", "600")},
               // Decoding stops at a last unpaired digit or a non-digit.
               {"ximi_odd.form", "", paid("2612211234567050", "600")},
               {"ximi_trailing.form", "", paid("2612211234567050", "600")},
               {"ximi_long.form", "", paid("2612211234567050", "600")},
               {"ximi_type0.form", "", paid("2612211234567050", "600")},
               // Printed in the decoder's default form, so large amounts fail the amount check.
               {"ximi_million.form", "", paid("2612211234567050", "1e+06")},
               {"ximi_text_val.form", "", paid("2612211234567050", "600")},
               {"ximi_no_orderid.form", "", paid("<nil>", "600")},
               {"ximi_other_key.form", "解密密文失败", fail},
               {"ximi_no_zero.form", "解密密文失败", fail},
               {"ximi_short_block.form", "解密密文失败", fail},
               {"ximi_not_json.form", "json解析失败", fail},
               {"ximi_empty_sign.form", "json解析失败", fail},
               {"ximi_no_sign.form", "sign is nil", fail},
               // The app id of the decrypted notice counts over the form's.
               {"ximi_json_app.form", "", paid("2612211234567050", "600")},
               {"ximi_json_other_app.form", "app id is not the app's", fail},
               {"ximi_form_other_app.form", "app id is not the app's", fail},
           });
}

// Blocks of "sign" decrypt one by one: the first block of a 1-fen notice and
// the second of a 648-yuan one make a 648-yuan notice for the first order.
// Only the platform's networks may call.
TEST_F(XimiTest, OnlyItsNetworksMayCall) {
  PaymentPtr channel = newXimi(R"({"app_id":"xm-app"})");
  const VerifyResult fail{{"response_text", "FAILURE"}};
  // The genuine notice stands beside the joined one to show that both are refused for the address,
  // before their content matters.
  for (const char* fixture : {"ximi_spliced.form", "ximi_good.form"}) {
    SCOPED_TRACE(fixture);
    http::Request other = FormCallback("ximi", Fixture(fixture));
    other.remote_addr = "192.0.2.10:40000";
    auto [st, m] = Verify(channel, other);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "callback peer refused: not in the callback networks");
    EXPECT_EQ(m, fail);
  }
  ::unsetenv("TILLWORK_CALLBACK_NETWORKS_XIMI");
  ASSERT_TRUE(configs::LoadDeploySettings());
  auto [none_st, none] = Verify(channel, FormCallback("ximi", Fixture("ximi_good.form")));
  ::setenv("TILLWORK_CALLBACK_NETWORKS_XIMI", "127.0.0.1/32", 1);
  // Loaded again before the assertions, so the network is back even if one of them fails.
  ASSERT_TRUE(configs::LoadDeploySettings());
  ASSERT_FALSE(none_st);
  EXPECT_EQ(none_st.error().Text(), "callback peer refused: no callback networks set");
  EXPECT_EQ(none, fail);
}

TEST_F(XimiTest, NoKeyConfigured) {
  ::unsetenv("TILLWORK_XIMI_PUBLIC_KEY");
  // The fixture's SetUp has already loaded a key, so the settings must be read again to lose it.
  ASSERT_TRUE(configs::LoadDeploySettings());
  auto [st, m] =
      Verify(newXimi(R"({"app_id":"xm-app"})"), FormCallback("ximi", Fixture("ximi_good.form")));
  // A channel can be created without the platform key; each notice is then refused with the same
  // text as one that does not decrypt.
  EXPECT_EQ(st.error().Text(), "解密密文失败");
  EXPECT_EQ(m, (VerifyResult{{"response_text", "FAILURE"}}));
}

TEST(PublicDecryptNoBase64Test, Keys) {
  // Empty input holds no block, so the result is a successful empty text and not an error.
  auto empty = PublicDecryptNoBase64("", Fixture("ximi_public.pem"));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(PublicDecryptNoBase64(std::string(128, '\1'), "garbage"));
  // This key is well-formed PEM of another kind, so the refusal comes from the key type and not
  // from parsing.
  auto ec = PublicDecryptNoBase64(std::string(64, '\1'), Fixture("ec_public.pem"));
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Text(), "rsa: key is not an RSA key");
  // A block not below the modulus.
  auto big = PublicDecryptNoBase64(std::string(128, '\xff'), Fixture("ximi_public.pem"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "rsa: decryption error");
}

}  // namespace
}  // namespace tillwork::payments::kayou
