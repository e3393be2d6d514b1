#include <gtest/gtest.h>

#include "internal/payments/oppo/oppo.h"
#include "internal/payments/oppo/oppo_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"

namespace tillwork::payments::oppo {
namespace {

using test::Fixture;
using test::Outcome;
using test::VerifyWith;

// The secret is spliced in from the constant that the log test searches for, so both always speak
// of the same text.
const std::string kSettings = R"({"app_id":"3200001","app_key":"k","app_secret":")" +
                              std::string(test::kMeizuSecret) + R"("})";
constexpr std::string_view kJson = "application/json; charset=utf-8";
// Whole bodies, so the lower-case key and the quoted number are checked along with the code.
constexpr std::string_view kOk = R"({"code":"200"})";
constexpr std::string_view kFail = R"({"code":"120014"})";

// Gives the status and the result map as a pair, which the tests unpack as st and m.
Outcome Verify(http::Request request) {
  return VerifyWith(newMeizu, kSettings, std::move(request));
}

TEST(MeizuPayTest, Paid) {
  struct Case {
    std::string_view fixture;
    std::string_view amount;  // fen
  } cases[] = {
      {"meizu_good.form", "600"},      // 6.00 yuan
      {"meizu_whole.form", "600"},     // 6
      {"meizu_fraction.form", "680"},  // 6.80, read exactly
      {"meizu_half.form", "50"},       // 0.50
      {"meizu_amount_cent.form", "1"},
      {"meizu_amount_648.form", "64800"},
      // user_info holding "&total_price=0.01": plain text in the sorted text
      {"meizu_ambiguous.form", "600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto [st, m] = Verify(test::FormCallback("meizu", Fixture(c.fixture)));
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(m, (VerifyResult{{"order_id", "2612211234567002"},
                               {"transaction_id", "MZ20261221224703000001"},
                               {"amount", std::string(c.amount)},
                               {"content_type", std::string(kJson)},
                               {"response_text", std::string(kOk)}}));
  }
}

TEST(MeizuPayTest, Refused) {
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;
    std::string_view answer;
  } cases[] = {
      {"bad signature", test::FormCallback("meizu", Fixture("meizu_bad_sign.form")), "sign err",
       kFail},
      {"another order", test::FormCallback("meizu", Fixture("meizu_other_order.form")), "sign err",
       kFail},
      // Signatures are compared with their case.
      {"upper-case signature", test::FormCallback("meizu", Fixture("meizu_upper_sign.form")),
       "sign err", kFail},
      // Nothing left to sign once sign and sign_type are gone.
      {"only a signature", test::FormCallback("meizu", Fixture("meizu_only_sign.form")), "sign err",
       kFail},
      {"empty form", test::FormCallback("meizu", ""), "sign err", kFail},
      // The query string is not read.
      {"fields in the query", test::QueryCallback("meizu", Fixture("meizu_good.form")), "sign err",
       kFail},
      // Genuine but not paid: acknowledged, yet no order.
      {"trade status 2", test::FormCallback("meizu", Fixture("meizu_status2.form")), "status err",
       kOk},
      // Genuine, but no amount that reads as yuan: refused, the order untouched.
      {"amount no number", test::FormCallback("meizu", Fixture("meizu_not_number.form")),
       R"(amount "six" is not yuan with at most two decimals)", kFail},
      {"amount infinite", test::FormCallback("meizu", Fixture("meizu_infinite.form")),
       R"(amount "inf" is not yuan with at most two decimals)", kFail},
      {"amount huge", test::FormCallback("meizu", Fixture("meizu_huge.form")),
       R"(amount "1e30" is not yuan with at most two decimals)", kFail},
      {"amount exponent", test::FormCallback("meizu", Fixture("meizu_amount_1e9.form")),
       R"(amount "1e9" is not yuan with at most two decimals)", kFail},
      {"amount negative", test::FormCallback("meizu", Fixture("meizu_amount_minus.form")),
       R"(amount "-6" is not yuan with at most two decimals)", kFail},
      // a=&b=2 is signed as "a=&b=2:" and the secret; it has no trade status.
      {"empty value", test::FormCallback("meizu", Fixture("meizu_empty_value.form")), "status err",
       kOk},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, m] = Verify(std::move(c.request));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(m, (VerifyResult{{"content_type", std::string(kJson)},
                               {"response_text", std::string(c.answer)}}));
  }
}

TEST(MeizuPayTest, SecretStaysOutOfTheLog) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  // This form passes the signature check and stops at the missing trade status, so the sign text
  // has been built and logged by then.
  auto [st, m] = Verify(test::FormCallback("meizu", Fixture("meizu_empty_value.form")));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  EXPECT_EQ(st.error().Text(), "status err");
  // Shows that the capture worked; without it, the search for the secret below would also succeed
  // on empty output.
  EXPECT_NE(printed.find("魅族待签名串 a=&b=2"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(test::kMeizuSecret), std::string::npos);
}

// Unify has to succeed and leave both extras unset, while Query has to fail, as neither has
// anything to ask of Meizu.
TEST(MeizuPayTest, NothingToUnifyNorQuery) {
  PaymentPtr channel = newMeizu(kSettings);
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(UnifiedOrder{}, out));
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("2612211234567002");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

TEST(MeizuPayTest, Settings) {
  // Without a secret anyone could sign a callback.
  EXPECT_FALSE(newMeizu(R"({"app_id":"3200001","app_key":"k"})"));
  // SecretKey is the member's name, not its JSON key app_secret, so the secret stays empty and the
  // factory refuses.
  EXPECT_FALSE(newMeizu(R"({"app_id":"3200001","SecretKey":"s"})"));
  EXPECT_FALSE(newMeizu("not json"));
  // A number is accepted for a text setting, and app_key may be absent.
  EXPECT_TRUE(newMeizu(R"({"app_id":3200001,"app_secret":"s"})"));
}

}  // namespace
}  // namespace tillwork::payments::oppo
