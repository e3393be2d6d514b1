/*
 * Runs the three Huawei channels against stored callback bodies, keys and signatures. Settings
 * helpers build the JSON for a constructor, a request helper wraps a stored body, and the tests
 * then call Verify, Unify or Query and compare the complete result. Expected values repeat the
 * order number, app id and domain set by the helpers, and the stored signatures cover these too,
 * so changing one means making the fixtures anew. Tests that look at log output switch logging on,
 * capture standard output, and switch logging off again before they judge the text.
 */
#include "internal/payments/huawei/huawei.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/huawei/huawei_common.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"

namespace tillwork::payments::huawei {
namespace {

// Reads in binary so the bytes stay as stored, then drops line ends at the tail: left in place,
// one would become part of the last form value or of a key. A missing file fails the test through
// EXPECT_TRUE but still returns, with empty text, because ASSERT macros cannot be used in a
// function that returns a value.
std::string Fixture(std::string_view name) {
  std::ifstream in(std::string(HUAWEI_TESTDATA) + "/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The body is sent as a form. A query, when given, is appended to the target, which lets a test
// place the same fields outside the body.
http::Request Callback(std::string_view word, std::string body, std::string query = "") {
  http::Request r;
  r.method = "POST";
  r.target = "/callback/" + std::string(word) + "/1001" + (query.empty() ? "" : "?" + query);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = std::move(body);
  return r;
}

// The key is pasted into the JSON without escaping, so it must hold no quote or backslash; Base64
// text meets this.
std::string NotifySettings(std::string public_key = Fixture("provider_public.b64")) {
  return R"({"app_id":"10123456","cp_id":"890086000001","pub_key":")" + public_key + R"("})";
}

// Two different key pairs are involved: pub_key belongs to the provider and checks its
// notifications, pri_key belongs to the merchant and signs the cashier order. The secret has a
// recognisable text so that a test can search the log for it.
std::string H5Settings(std::string private_key = Fixture("merchant_private.b64")) {
  return R"({"app_id":"10123456","cp_id":"890086000001","pub_key":")" +
         Fixture("provider_public.b64") + R"(","pri_key":")" + private_key +
         R"(","app_sercret":"not-used-secret","merchant_id":"890086000001"})";
}

// The order number is set both on the order and in its parameters. It is fixed because the cashier
// signatures on disk are compared with what Unify signs for it.
UnifiedOrder Order(uint32_t price) {
  UnifiedOrder o;
  o.OrderNo = "2612211234567001";
  o.OrderPrice = price;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 宝石");
  return o;
}

// Gives each test the pay configuration and deploy settings from which the channels take the
// callback domain and the merchant name.
class HuaweiTest : public ::testing::Test {
 protected:
  // The merchant name has to be in the environment before the deploy settings are loaded. Both it
  // and the configuration stay in place after the test.
  void SetUp() override {
    configs::confHost record;
    record.Pay = std::make_shared<configs::payConfig>();
    record.Pay->NotifyDomain = "https://pay.example.test";
    configs::setConfig(std::move(record));
    ::setenv("TILLWORK_HUAWEI_MERCHANT_NAME", "Example Games Co., Ltd.", 1);
    ASSERT_TRUE(configs::LoadDeploySettings());
  }
};

// Runs the same signed notifications through the in-app and the H5 channel, which must agree on
// error, answer and amount.
TEST_F(HuaweiTest, NotificationVerify) {
  constexpr std::string_view kOk = R"({"result":0})";
  constexpr std::string_view kBad = R"({"result":1})";
  struct Case {
    std::string_view fixture;
    std::string_view error;  // empty: paid
    // Empty means the result has no response_text at all, not an empty one.
    std::string_view answer;
    // In fen, as text; empty where the notification is refused and no order fields are expected.
    std::string_view amount;
  } cases[] = {
      // Without signType: SHA-1.
      {"sha1.form", "", kOk, "600"},
      {"sha256.form", "", kOk, "600"},
      // signType present but empty still selects SHA-256.
      {"empty_sign_type.form", "", kOk, "600"},
      {"sha1_with_sign_type.form", "sign err", kBad, ""},
      {"bad_sign.form", "sign err", kBad, ""},
      {"other_order.form", "sign err", kBad, ""},
      {"stranger.form", "sign err", kBad, ""},
      {"no_sign.form", "sign err", kBad, ""},
      // "&" in productName and extReserved: plain text
      {"gold_gems.form", "", kOk, "600"},
      // a requestId carried in extReserved and sent as its own field
      {"recut.form", "sign err", kBad, ""},
      // a second amount after the signed one
      {"amount_twice.form", "sign err", kBad, ""},
      // An empty value is signed as "key=".
      {"empty_value.form", "", kOk, "600"},
      // Genuine but not paid: no answer body.
      {"result_00.form", "无效的订单", "", ""},
      {"no_result.form", "无效的订单", "", ""},
      {"small.form", "", kOk, "29"},
      {"whole.form", "", kOk, "600"},
      {"amount_cent.form", "", kOk, "1"},
      {"amount_half.form", "", kOk, "650"},
      {"amount_648.form", "", kOk, "64800"},
      {"amount_1e9.form", R"(amount "1e9" is not yuan with at most two decimals)", kBad, ""},
      {"amount_minus.form", R"(amount "-6" is not yuan with at most two decimals)", kBad, ""},
      // Signed, but no amount: refused, the order untouched.
      {"not_number.form", R"(amount "abc" is not yuan with at most two decimals)", kBad, ""},
  };
  // Each channel is built once and serves the whole table, so a refused callback that left
  // something behind in the instance would disturb the cases after it.
  const std::pair<std::string_view, PaymentPtr> channels[] = {{"huawei", newHW(NotifySettings())},
                                                              {"huaweih5", newHWH5(H5Settings())}};
  for (const auto& [word, channel] : channels) {
    ASSERT_TRUE(channel);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(word) + " " + std::string(c.fixture));
      http::Context ctx(Callback(word, Fixture(c.fixture)));
      // New for every case, so finding it filled below proves that this very call filled it, on
      // the failing paths as well.
      std::optional<VerifyResult> out;
      auto st = channel->Verify(VerifyOrder{&ctx}, out);
      if (c.error.empty()) {
        ASSERT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.error);
      }
      ASSERT_TRUE(out);
      // The expected map is built up from what every path returns. Comparing whole maps also
      // catches surplus entries, such as an order_id handed out together with "sign err".
      VerifyResult want{{"content_type", "application/json; charset=utf-8"}};
      if (!c.answer.empty()) want["response_text"] = c.answer;
      if (c.error.empty()) {
        want["order_id"] = "2612211234567001";
        want["transaction_id"] = "WX1234567890123456";
        want["amount"] = c.amount;
      }
      EXPECT_EQ(*out, want);
    }
  }
}

// Only the posted body may decide about a payment: fields in the query string neither stand in for
// the form nor override it.
TEST_F(HuaweiTest, NotificationReadsOnlyThePostedForm) {
  PaymentPtr channel = newHW(NotifySettings());
  ASSERT_TRUE(channel);
  // Sent in the query string: nothing is signed, the check fails.
  http::Context query(Callback("huawei", "", Fixture("sha1.form")));
  std::optional<VerifyResult> out;
  auto st = channel->Verify(VerifyOrder{&query}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sign err");
  // A wrong query string beside a genuine form is ignored.
  http::Context both(Callback("huawei", Fixture("sha1.form"), "amount=0.01&result=1"));
  ASSERT_TRUE(channel->Verify(VerifyOrder{&both}, out));
  // The signed amount won: had the query's 0.01 yuan been used, this would be 1.
  EXPECT_EQ(out->at("amount"), "600");
  // A key that is no key fails the check; it never stops the process.
  PaymentPtr broken = newHW(NotifySettings("bm90IGEga2V5"));
  // The constructor only decodes the JSON and does not look into the key, so an instance exists
  // and the bad key shows at the first check.
  ASSERT_TRUE(broken);
  http::Context good(Callback("huawei", Fixture("sha1.form")));
  st = broken->Verify(VerifyOrder{&good}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sign err");
}

// A correctly signed notification with amount "abc" must leave the reason in the log, and the
// success line must not appear, since it is written only once the amount has been converted.
TEST_F(HuaweiTest, BadAmountIsLogged) {
  PaymentPtr channel = newHW(NotifySettings());
  ASSERT_TRUE(channel);
  logs::Init("", "", 3, false);  // to standard output
  tillwork::logs::CaptureStdout();
  http::Context ctx(Callback("huawei", Fixture("not_number.form")));
  std::optional<VerifyResult> out;
  // Logging and capture are both on before this call, as the lines to be found are written while
  // it runs.
  ASSERT_FALSE(channel->Verify(VerifyOrder{&ctx}, out));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  EXPECT_NE(printed.find(R"(amount "abc" is not yuan with at most two decimals)"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("华为支付成功！"), std::string::npos) << printed;
}

// Needs no configuration, so it stands outside the fixture class. The result is dereferenced
// directly where success is expected.
TEST(HuaweiSignText, GetSignDate) {
  // The value of "c" holds a space and '=' to show that values go into the text raw, without
  // percent encoding.
  const huawei::Params params{
      {"a", "1"}, {"b", ""}, {"sign", "x"}, {"signType", "RSA256"}, {"c", "x y=z"}};
  EXPECT_EQ(*huawei::GetSignDate(params, {"a", "b", "c", "sign", "signType"}), "a=1&b=&c=x y=z");
  // The list decides the order.
  EXPECT_EQ(*huawei::GetSignDate(params, {"c", "a"}), "c=x y=z&a=1");
  // Both keys are skipped, which leaves an empty text and no error, the same as an empty list.
  EXPECT_EQ(*huawei::GetSignDate(params, {"sign", "signType"}), "");
  EXPECT_EQ(*huawei::GetSignDate(params, {}), "");
  // '&' in a value is text; in a key a callback is refused, an order we sign keeps it.
  const huawei::Params cut{{"a", "1"}, {"c", "x&amount=600"}, {"d&e", "2"}};
  // "a=1&c=x&amount=600" reads as if an amount field had been signed. It is accepted because the
  // '&' sits in a value, and the notification check passes the keys of a whole map, where a real
  // amount field would stand in its own sorted place.
  EXPECT_EQ(*huawei::GetSignDate(cut, {"a", "c"}), "a=1&c=x&amount=600");
  // With the key "d&e" the text would be "a=1&d&e=2", in which the end of one key cannot be told
  // from the start of the next.
  EXPECT_FALSE(huawei::GetSignDate(cut, {"a", "d&e"}));
  EXPECT_EQ(*huawei::GetSignDate(cut, {"a", "d&e"}, false), "a=1&d&e=2");
}

// The H5 channel hands the client a full set of signed cashier fields in Ext2 and leaves Ext
// unset.
TEST_F(HuaweiTest, CashierParameters) {
  PaymentPtr channel = newHWH5(H5Settings());
  ASSERT_TRUE(channel);
  // Prices go in as fen and come out as yuan with two decimals: 1 becomes "0.01", 123456 becomes
  // "1234.56", and 600 keeps its zeros as "6.00".
  for (auto [price, amount] : {std::pair{1u, "0.01"}, {123456u, "1234.56"}, {600u, "6.00"}}) {
    SCOPED_TRACE(price);
    UnifyOutcome out;
    ASSERT_TRUE(channel->Unify(Order(price), out));
    EXPECT_FALSE(out.Ext);
    ASSERT_TRUE(out.Ext2);
    // The signature is compared with a stored one, which works only while signing has no random
    // part: the same key and text must give the same bytes. There is one file for each price, such
    // as cashier_600.sign.
    const UnifyExt2 want{
        {"productName", "60 宝石"},
        {"productDesc", "60 宝石"},
        {"applicationID", "10123456"},
        {"requestId", "2612211234567001"},
        {"amount", amount},
        {"merchantId", "890086000001"},
        {"serviceCatalog", "X6"},
        {"merchantName", "Example Games Co., Ltd."},
        {"sdkChannel", "3"},
        {"urlver", "2"},
        {"url", "https://pay.example.test/callback/huaweih5/1001"},
        {"currency", "CNY"},
        {"country", "CN"},
        {"publicKey", Fixture("provider_public.b64")},
        {"sign", Fixture("cashier_" + std::to_string(price) + ".sign")},
    };
    EXPECT_EQ(*out.Ext2, want);
  }
}

// A private key that cannot be used is reported by Unify, not by the constructor, and the order
// then gets no cashier fields at all.
TEST_F(HuaweiTest, CashierSigningFails) {
  struct Case {
    std::string key;
    std::string error;
  };
  // In "not base64!" the characters at 0 to 2 are valid Base64 and the space at 3 is the first
  // that is not, hence "byte 3". The public key decodes well but has the wrong structure, so it
  // fails one step later, as the empty key does.
  const Case cases[] = {
      {"not base64!", "illegal base64 data at input byte 3"},
      {"", "rsa: failed to parse PKCS#8 private key"},
      // A public key is no private key.
      {Fixture("provider_public.b64"), "rsa: failed to parse PKCS#8 private key"},
  };
  // Collected here and compared after the capture has ended, in the order of the cases.
  std::vector<std::string> errors;
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  for (const auto& c : cases) {
    PaymentPtr channel = newHWH5(H5Settings(c.key));
    ASSERT_TRUE(channel);
    UnifyOutcome out;
    auto st = channel->Unify(Order(600), out);
    ASSERT_FALSE(st) << c.key;
    errors.push_back(st.error().Text());
    // Neither map may be left half filled, since a caller could pass unsigned fields on to the
    // client.
    EXPECT_FALSE(out.Ext);
    EXPECT_FALSE(out.Ext2);
  }
  // A good key signs; its text never reaches the log.
  UnifyOutcome out;
  ASSERT_TRUE(newHWH5(H5Settings())->Unify(Order(600), out));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], cases[i].error);
  EXPECT_NE(printed.find("2612211234567001华为H5下单出错！"), std::string::npos) << printed;
  // The signed text itself is logged, with its keys ascending and 600 fen written as 6.00.
  EXPECT_NE(printed.find("amount=6.00&applicationID=10123456&country=CN"), std::string::npos);
  // Searches for 40 characters out of the middle of the key, so a log line that held only part of
  // the settings but included this stretch would be noticed too. The stored key must be longer
  // than 40 characters, or substr throws.
  EXPECT_EQ(printed.find(Fixture("merchant_private.b64").substr(40, 40)), std::string::npos);
  EXPECT_EQ(printed.find("not-used-secret"), std::string::npos);
}

// In-app purchases carry signed purchase data instead of single signed fields, and each kind of
// refusal has its own status in the answer.
TEST_F(HuaweiTest, PurchaseVerify) {
  constexpr std::string_view kDone = R"({"status":0,"msg":"done"})";
  struct Case {
    std::string_view fixture;
    std::string_view error;  // empty: paid
    // The refusals answer 601 for missing parameters, 602 for a signature that does not match, 603
    // for purchase data that cannot be used and 604 for a state other than paid.
    std::string_view answer;
    // Already fen in the purchase data, so 600 stays "600"; a yuan conversion as in the
    // notifications would make it a hundred times too large.
    std::string_view amount;
  } cases[] = {
      {"jos_good.form", "", kDone, "600"},
      // A state posted as text counts like the number.
      {"jos_state_text.form", "", kDone, "600"},
      // The price is already in fen, written without exponent.
      {"jos_big_price.form", "", kDone, "1000000"},
      {"jos_state_one.form", "支付状态错误1", R"({"status":604,"msg":"fail"})", ""},
      {"jos_no_state.form", "支付状态错误<nil>", R"({"status":604,"msg":"fail"})", ""},
      {"jos_stranger.form", "rsa: verification error", R"({"status":602,"msg":"fail"})", ""},
      {"jos_no_signature.form", "param err", R"({"status":601,"msg":"fail"})", ""},
      {"jos_payload_number.form", "purchase data: developerPayload is not a text",
       R"({"status":603,"msg":"fail"})", ""},
      {"jos_no_order_id.form", "purchase data: orderId is not a text",
       R"({"status":603,"msg":"fail"})", ""},
      // A price must be a number to be an amount.
      {"jos_price_text.form", "purchase data: price is not a number",
       R"({"status":603,"msg":"fail"})", ""},
      // Fen are whole, not negative, and fit a price.
      {"jos_price_fraction.form", R"(amount "600.5" is not whole fen)",
       R"({"status":603,"msg":"fail"})", ""},
      {"jos_price_minus.form", R"(amount "-600" is not whole fen)",
       R"({"status":603,"msg":"fail"})", ""},
      {"jos_price_huge.form", R"(amount "10000000000" out of range)",
       R"({"status":603,"msg":"fail"})", ""},
      {"jos_not_object.form", "json: cannot decode array into map",
       R"({"status":603,"msg":"fail"})", ""},
  };
  // pub_key alone is enough for this channel's settings.
  PaymentPtr channel = newHuaweifx(R"({"pub_key":")" + Fixture("provider_public.b64") + R"("})");
  ASSERT_TRUE(channel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    http::Context ctx(Callback("hwjos", Fixture(c.fixture)));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    ASSERT_TRUE(out);
    // Unlike the notifications, every purchase case has an answer text, so response_text is
    // expected without a condition.
    VerifyResult want{{"content_type", "application/json; charset=utf-8"},
                      {"response_text", std::string(c.answer)}};
    if (c.error.empty()) {
      want["order_id"] = "2612211234567001";
      want["transaction_id"] = "202612212245031234567.101234567";
      want["amount"] = c.amount;
    }
    EXPECT_EQ(*out, want);
  }
  // Posted in the query string: not seen.
  http::Context query(Callback("hwjos", "", Fixture("jos_good.form")));
  std::optional<VerifyResult> out;
  auto st = channel->Verify(VerifyOrder{&query}, out);
  ASSERT_FALSE(st);
  // The posted form is empty, so the parameters count as missing and the signature is not reached.
  EXPECT_EQ(st.error().Text(), "param err");
}

// Covers what each channel does before a payment: the in-app channel adds nothing to the order,
// in-app purchases hand out the callback address, and none of them can query an order.
TEST_F(HuaweiTest, UnifyAndQuery) {
  PaymentPtr hw = newHW(NotifySettings());
  PaymentPtr h5 = newHWH5(H5Settings());
  PaymentPtr fx = newHuaweifx(R"({"pub_key":"x"})");
  ASSERT_TRUE(hw && h5 && fx);
  UnifyOutcome out;
  ASSERT_TRUE(hw->Unify(Order(600), out));
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
  // Uses the same out as the call before, which is sound because that call was just shown to leave
  // both maps unset.
  ASSERT_TRUE(fx->Unify(Order(600), out));
  EXPECT_EQ(out.Ext, (UnifyExt{{"callbackurl", "https://pay.example.test/callback/hwjos/1001"}}));
  EXPECT_FALSE(out.Ext2);
  for (const PaymentPtr& channel : {hw, h5, fx}) {
    auto q = channel->Query("2612211234567001");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), "Unrealized");
  }
}

// All three constructors report unusable settings by returning no instance, so a caller has to
// test the pointer before using it.
TEST(HuaweiSettings, UndecodableGivesNoInstance) {
  for (Constructor make : {newHW, newHWH5, newHuaweifx}) {
    EXPECT_FALSE(make("not json"));
    // An object where text is expected cannot be decoded, even though the JSON itself is well
    // formed.
    EXPECT_FALSE(make(R"({"pub_key":{"a":1}})"));
    // Every field is text; the lenient codec takes a number too.
    EXPECT_TRUE(make(R"({"pub_key":123,"app_id":10123456})"));
  }
}

}  // namespace
}  // namespace tillwork::payments::huawei
