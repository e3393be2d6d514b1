#include <gtest/gtest.h>

#include <cstdlib>

#include "configs/deploy.h"
#include "internal/payments/oppo/oppo.h"
#include "internal/payments/oppo/oppo_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"

namespace tillwork::payments::oppo {
namespace {

using test::Fixture;
using test::Outcome;
using test::VerifyWith;

// The values are placeholders as far as verifying goes, since the channel uses none of them.
constexpr std::string_view kSettings = R"({"app_id":"30012345","app_key":"k","app_secret":"s"})";
constexpr std::string_view kOk = "result=OK&resultMsg=success";
constexpr std::string_view kFail = "result=FAIL&resultMsg=sign err";

// Sets the variable, overwriting an earlier one, and reloads the settings so that the channel sees
// it. ASSERT_TRUE needs a function returning void, and a failure in it ends this helper, not the
// calling test.
void UseVerifyKey(const std::string& key) {
  ::setenv("TILLWORK_OPPO_VERIFY_KEY", key.c_str(), 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

Outcome Verify(http::Request request) { return VerifyWith(newOppo, kSettings, std::move(request)); }

TEST(OppoPayTest, Verify) {
  UseVerifyKey(Fixture("oppo_public.key"));
  struct Case {
    std::string_view name;
    http::Request request;
    bool paid;
    std::string_view order_id;
  } cases[] = {
      // Raw values, with blanks, '=' and non-ASCII text, are signed as decoded.
      {"good", test::FormCallback("oppo", Fixture("oppo_good.form")), true, "2612211234567001"},
      // Signed over a text ending in "&attach=".
      {"no attach", test::FormCallback("oppo", Fixture("oppo_no_attach.form")), true,
       "2612211234567001"},
      // Other fields, also a failed status, leave the sign text and the outcome alone.
      {"extra fields", test::FormCallback("oppo", Fixture("oppo_extra.form")), true,
       "2612211234567001"},
      {"bad signature", test::FormCallback("oppo", Fixture("oppo_bad_sign.form")), false, ""},
      {"another order", test::FormCallback("oppo", Fixture("oppo_other_order.form")), false, ""},
      {"another key", test::FormCallback("oppo", Fixture("oppo_other_key.form")), false, ""},
      {"signature not Base64", test::FormCallback("oppo", Fixture("oppo_not_base64.form")), false,
       ""},
      {"no signature", test::FormCallback("oppo", Fixture("oppo_no_sign.form")), false, ""},
      // "&" in the product and in attach, naming no field the check reads: plain text.
      {"Gold & Gems", test::FormCallback("oppo", Fixture("oppo_gold_gems.form")), true,
       "2612211234567001"},
      // Signed by Oppo for 1 fen, but the description holds "&price=": the
      // fixed-order text could be cut again into another price.
      {"price in the description", test::FormCallback("oppo", Fixture("oppo_ambiguous.form")),
       false, ""},
      // That text cut again: price 60000 under the 1-fen signature.
      {"price re-cut", test::FormCallback("oppo", Fixture("oppo_recut.form")), false, ""},
      {"price in attach", test::FormCallback("oppo", Fixture("oppo_recut_attach.form")), false, ""},
      {"empty form", test::FormCallback("oppo", ""), false, ""},
      // The query string is not read.
      {"fields in the query", test::QueryCallback("oppo", Fixture("oppo_good.form")), false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, m] = Verify(std::move(c.request));
    if (c.paid) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(m, (VerifyResult{{"order_id", std::string(c.order_id)},
                                 {"transaction_id", "GC20261221224501000123"},
                                 {"amount", "600"},
                                 {"response_text", std::string(kOk)}}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "sign err");
      // No content type: the answer goes without one.
      EXPECT_EQ(m, (VerifyResult{{"response_text", std::string(kFail)}}));
    }
  }
}

// The forms differ in price. It has to be a whole number of fen in plain digits, so a decimal, a
// minus sign, an exponent, letters and a number too large are all refused.
TEST(OppoPayTest, AmountsInFen) {
  UseVerifyKey(Fixture("oppo_public.key"));
  struct Case {
    std::string_view fixture;
    std::string_view amount;  // empty: refused
  } cases[] = {
      {"oppo_amount_1.form", "1"},         {"oppo_good.form", "600"},
      {"oppo_amount_64800.form", "64800"}, {"oppo_amount_1e9.form", ""},
      {"oppo_amount_abc.form", ""},        {"oppo_amount_minus.form", ""},
      {"oppo_amount_decimal.form", ""},    {"oppo_amount_huge.form", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto [st, m] = Verify(test::FormCallback("oppo", Fixture(c.fixture)));
    if (c.amount.empty()) {
      ASSERT_FALSE(st);
      // "price err" instead of "sign err" shows that the signature was accepted and the price
      // alone caused the refusal.
      EXPECT_EQ(m, (VerifyResult{{"response_text", "result=FAIL&resultMsg=price err"}}));
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(m["amount"], c.amount);
    }
  }
}

// Uses the form that passes under the right key, so the key is the only cause of the refusal. A
// key that cannot be used must fail the check like a wrong signature, not let the callback
// through.
TEST(OppoPayTest, UnusableKeyFailsTheCheck) {
  // The list holds character pointers; declaring key as std::string converts each one for
  // UseVerifyKey.
  for (const std::string key : {"", "not a key", "c2VjcmV0LWtleS1ib2R5"}) {
    SCOPED_TRACE(key);
    UseVerifyKey(key);
    auto [st, m] = Verify(test::FormCallback("oppo", Fixture("oppo_good.form")));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "sign err");
    EXPECT_EQ(m, (VerifyResult{{"response_text", std::string(kFail)}}));
  }
}

TEST(OppoPayTest, LogsTheSignText) {
  UseVerifyKey(Fixture("oppo_public.key"));
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  auto [st, m] = Verify(test::FormCallback("oppo", Fixture("oppo_no_attach.form")));
  const std::string printed = tillwork::logs::CapturedStdout();
  // Set back before the assertions, so that an early return from ASSERT_TRUE cannot leave debug
  // output on for later tests.
  logs::Init("", "", 0, false);
  ASSERT_TRUE(st);
  // Pins the order of all seven fields and the decoded values, blanks and "=" included. The line
  // break after "attach=" proves that the missing field was signed as empty and came last.
  EXPECT_NE(printed.find("oppo 待签名串:notifyId=GC20261221224501000123&partnerOrder="
                         "2612211234567001&productName=60 宝石&productDesc=60 gems + a=b "
                         "bonus&price=600&count=1&attach=\n"),
            std::string::npos)
      << printed;
  // The logger puts nothing between its arguments here, so the order number follows the message
  // directly.
  EXPECT_NE(printed.find("oppo 验证成功！2612211234567001"), std::string::npos) << printed;
}

// The address is the notify domain followed by the callback path, the channel name and the app id
// from the order. The domain has to be set before Unify is called.
TEST(OppoPayTest, UnifyNamesTheCallback) {
  test::UseNotifyDomain("https://pay.example.test");
  PaymentPtr channel = newOppo(kSettings);
  ASSERT_TRUE(channel);
  UnifiedOrder order;
  order.Params.set_appid("1001");
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(order, out));
  EXPECT_EQ(out.Ext, (UnifyExt{{"callbackurl", "https://pay.example.test/callback/oppo/1001"}}));
  // The address travels in Ext alone; Ext2 stays unset.
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

TEST(OppoPayTest, Settings) {
  // Every field is text and none is required; the lenient codec takes numbers.
  EXPECT_TRUE(newOppo("{}"));
  EXPECT_TRUE(newOppo(R"({"app_id":30012345})"));
  EXPECT_FALSE(newOppo("not json"));
  // Leniency ends at an object: it cannot become text, so decoding fails and there is no instance.
  EXPECT_FALSE(newOppo(R"({"app_id":{"a":1}})"));
}

}  // namespace
}  // namespace tillwork::payments::oppo
