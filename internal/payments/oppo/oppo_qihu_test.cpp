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

// The secret must be the one the fixtures were signed with; under any other, the paid cases would
// end in "sign err".
const std::string kSettings =
    R"({"app_key":"qk-5f0a","app_secret":")" + std::string(test::kQihuSecret) + R"("})";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kOk = R"({"status":"ok","delivery":"success","msg":"ok"})";
// The answer when the signature or the field check fails. The callback's contents have not been
// judged at that point.
constexpr std::string_view kFail = R"({"status":"error","delivery":"other","msg":"sign err"})";

Outcome Verify(http::Request request) { return VerifyWith(newQihu, kSettings, std::move(request)); }

TEST(QihuPayTest, Verify) {
  constexpr std::string_view kRefused = R"({"status":"error","delivery":"other","msg":"fail"})";
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;   // empty: paid
    std::string_view answer;  // of a refusal
    std::string_view amount = "600";
  } cases[] = {
      // Sent out of name order; the values are signed in name order.
      {"good", test::QueryCallback("360", Fixture("qihu_good.query")), "", kOk},
      // The extension field is the game's own: whatever it holds, the signed
      // app_order_id names the order.
      {"extension names the same order", test::QueryCallback("360", Fixture("qihu_ext_same.query")),
       "", kOk},
      {"extension names another order", test::QueryCallback("360", Fixture("qihu_ext_other.query")),
       "", kOk},
      {"extension holds a server id", test::QueryCallback("360", Fixture("qihu_ext_server.query")),
       "", kOk},
      // A field the platform adds is signed like the others.
      {"added field", test::QueryCallback("360", Fixture("qihu_added_field.query")), "", kOk},
      // Genuine, but the payment failed.
      {"gateway failed", test::QueryCallback("360", Fixture("qihu_gateway_failed.query")),
       "gateway_flag not success", kRefused},
      // The values of a genuine callback under other names, so that
      // app_order_id takes the extension's order number: the names it needs
      // leave no gateway_flag.
      {"values renamed", test::QueryCallback("360", Fixture("qihu_renamed.query")),
       "gateway_flag not success", kRefused},
      {"value holding #", test::QueryCallback("360", Fixture("qihu_hash.query")), "sign err",
       kFail},
      {"bad signature", test::QueryCallback("360", Fixture("qihu_bad_sign.query")), "sign err",
       kFail},
      {"another order", test::QueryCallback("360", Fixture("qihu_other_order.query")), "sign err",
       kFail},
      // Signatures are compared with their case.
      {"upper-case signature", test::QueryCallback("360", Fixture("qihu_upper_sign.query")),
       "sign err", kFail},
      {"values in sent order", test::QueryCallback("360", Fixture("qihu_sent_order.query")),
       "sign err", kFail},
      // Posted fields are not read: the sign text is the secret alone.
      {"posted form", test::FormCallback("360", Fixture("qihu_good.query")), "sign err", kFail},
      {"nothing at all", test::QueryCallback("360", ""), "sign err", kFail},
      // Amounts in fen.
      {"1 fen", test::QueryCallback("360", Fixture("qihu_amount_1.query")), "", kOk, "1"},
      {"648 yuan", test::QueryCallback("360", Fixture("qihu_amount_64800.query")), "", kOk,
       "64800"},
      {"exponent", test::QueryCallback("360", Fixture("qihu_amount_1e9.query")),
       R"(amount "1e9" is not whole fen)", kRefused},
      {"text", test::QueryCallback("360", Fixture("qihu_amount_abc.query")),
       R"(amount "abc" is not whole fen)", kRefused},
      {"negative", test::QueryCallback("360", Fixture("qihu_amount_minus.query")),
       R"(amount "-6" is not whole fen)", kRefused},
      {"decimal", test::QueryCallback("360", Fixture("qihu_amount_decimal.query")),
       R"(amount "6.5" is not whole fen)", kRefused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, m] = Verify(std::move(c.request));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(m, (VerifyResult{{"order_id", "2612211234567003"},
                                 {"transaction_id", "1612211234567890123"},
                                 {"amount", std::string(c.amount)},
                                 {"content_type", std::string(kJson)},
                                 {"response_text", std::string(kOk)}}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_EQ(m, (VerifyResult{{"content_type", std::string(kJson)},
                                 {"response_text", std::string(c.answer)}}));
    }
  }
}

TEST(QihuPayTest, SecretStaysOutOfTheLog) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  auto [st, m] = Verify(test::QueryCallback("360", Fixture("qihu_good.query")));
  // The output is taken and the level set back before any assertion, since a failed ASSERT leaves
  // the test at once and would skip both.
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  ASSERT_TRUE(st);
  // The values follow the names in ascending order, starting with amount, 600. The doubled # comes
  // from a field that was sent empty: it still adds its separator to the sign text.
  EXPECT_NE(printed.find("奇虎待签名串:600##qk-5f0a#2612211234567003#100010#success#"
                         "1612211234567890123#gems60#md5#360001#"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find(test::kQihuSecret), std::string::npos);
}

TEST(QihuPayTest, UnifyNamesTheCallback) {
  // Must come before Unify, which builds the address from the configured domain, the word 360 and
  // the app id.
  test::UseNotifyDomain("https://pay.example.test");
  PaymentPtr channel = newQihu(kSettings);
  ASSERT_TRUE(channel);
  UnifiedOrder order;
  order.Params.set_appid("1001");
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(order, out));
  EXPECT_EQ(out.Ext, (UnifyExt{{"callbackurl", "https://pay.example.test/callback/360/1001"}}));
  // Unify sets only Ext, so the second map stays absent rather than empty.
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("2612211234567003");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

TEST(QihuPayTest, Settings) {
  // Without a secret anyone could sign a callback.
  EXPECT_FALSE(newQihu(R"({"app_key":"qk-5f0a"})"));
  // Settings that cannot be parsed give a null channel, not an exception.
  EXPECT_FALSE(newQihu("not json"));
  // A number in place of the text app_key does not stop the channel from being built.
  EXPECT_TRUE(newQihu(R"({"app_key":5,"app_secret":"s"})"));
}

}  // namespace
}  // namespace tillwork::payments::oppo
