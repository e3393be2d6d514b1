#include "internal/payments/baidu/baidu.h"

#include <gtest/gtest.h>

#include "internal/payments/baidu/baidu_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"

namespace tillwork::payments::baidu {
namespace {

using test::Fixture;

const std::string kSettings = R"({"app_id":"1001","app_key":"k1001","secret_key":")" +
                              std::string(test::kBaiduSecret) + R"("})";

TEST(BaiduPayTest, Verify) {
  constexpr std::string_view kHtml = "text/html; charset=utf-8";
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;  // empty: paid
    std::optional<VerifyResult> want;
  } cases[] = {
      // Fen are taken as they are.
      {"fen", test::QueryCallback("baidu", Fixture("old_fen.query")), "",
       VerifyResult{{"order_id", "2612211234567001"},
                    {"transaction_id", "BD20261221000001"},
                    {"amount", "600"},
                    {"response_text", "success"},
                    {"content_type", std::string(kHtml)}}},
      // Whole yuan become fen.
      {"yuan", test::QueryCallback("baidu", Fixture("old_yuan.query")), "",
       VerifyResult{{"order_id", "2612211234567001"},
                    {"transaction_id", "BD20261221000001"},
                    {"amount", "600"},
                    {"response_text", "success"},
                    {"content_type", std::string(kHtml)}}},
      // An absent key adds nothing to the sign text.
      {"no paychannel", test::QueryCallback("baidu", Fixture("old_no_paychannel.query")), "",
       VerifyResult{{"order_id", "2612211234567001"},
                    {"transaction_id", "BD20261221000001"},
                    {"amount", "600"},
                    {"response_text", "success"},
                    {"content_type", std::string(kHtml)}}},
      // Yuan with places are read exactly.
      {"yuan with decimals", test::QueryCallback("baidu", Fixture("old_yuan_decimal.query")), "",
       VerifyResult{{"order_id", "2612211234567001"},
                    {"transaction_id", "BD20261221000001"},
                    {"amount", "600"},
                    {"response_text", "success"},
                    {"content_type", std::string(kHtml)}}},
      // Genuine but not paid: an empty answer.
      {"status fail", test::QueryCallback("baidu", Fixture("old_status_fail.query")),
       "失败的订单！", VerifyResult{}},
      {"bad signature", test::QueryCallback("baidu", Fixture("old_bad_sign.query")), "Sign err",
       VerifyResult{{"response_text", "fail"}, {"content_type", std::string(kHtml)}}},
      // Signatures are compared with their case.
      {"upper-case signature", test::QueryCallback("baidu", Fixture("old_upper_sign.query")),
       "Sign err", VerifyResult{{"response_text", "fail"}, {"content_type", std::string(kHtml)}}},
      // Moving the order id's last "0" into the amount would pay a second order
      // of the same price under a new transaction id.
      {"leading zero shifted in", test::QueryCallback("baidu", Fixture("old_shift_zero.query")),
       R"(amount "0600" has a leading zero)", std::nullopt},
      // Digits moved from the app id into the order id keep the signature; the
      // callback networks are what holds such a notice off.
      {"app id shifted", test::QueryCallback("baidu", Fixture("old_shift_appid.query")), "",
       VerifyResult{{"order_id", "2612211234567001"},
                    {"transaction_id", "1BD20261221000001"},
                    {"amount", "600"},
                    {"response_text", "success"},
                    {"content_type", std::string(kHtml)}}},
      // A non-zero digit moved into the amount is carried as it reads; the
      // core's price check keeps it from paying the order of 600 fen.
      {"digit shifted up", test::QueryCallback("baidu", Fixture("old_shift_up.query")), "",
       VerifyResult{{"order_id", "2612211234567001"},
                    {"transaction_id", "BD2026122100000"},
                    {"amount", "1600"},
                    {"response_text", "success"},
                    {"content_type", std::string(kHtml)}}},
      // The body is not read.
      {"posted form", test::FormCallback("baidu", Fixture("old_fen.query")), "Sign err",
       VerifyResult{{"response_text", "fail"}, {"content_type", std::string(kHtml)}}},
  };
  PaymentPtr channel = newBaidu(kSettings);
  ASSERT_TRUE(channel);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx(std::move(c.request));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(out, c.want);
  }
}

TEST(BaiduPayTest, Amounts) {
  struct Case {
    std::string_view fixture;
    std::string_view amount;  // empty: refused
  } cases[] = {
      {"old_amount_fen_1.query", "1"},        {"old_amount_fen_64800.query", "64800"},
      {"old_amount_fen_1e9.query", ""},       {"old_amount_fen_abc.query", ""},
      {"old_amount_fen_minus.query", ""},     {"old_amount_fen_650_decimal.query", ""},
      {"old_amount_fen_huge.query", ""},      {"old_amount_yuan_001.query", "1"},
      {"old_yuan_decimal.query", "600"},      {"old_amount_yuan_650.query", "650"},
      {"old_amount_yuan_648.query", "64800"}, {"old_amount_yuan_1e9.query", ""},
      {"old_amount_yuan_minus.query", ""},    {"old_amount_yuan_abc.query", ""},
  };
  PaymentPtr channel = newBaidu(kSettings);
  ASSERT_TRUE(channel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    http::Context ctx(test::QueryCallback("baidu", Fixture(c.fixture)));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    if (c.amount.empty()) {
      EXPECT_FALSE(st);
      EXPECT_FALSE(out);  // no answer: Baidu sends it again
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_TRUE(out);
      EXPECT_EQ((*out)["amount"], c.amount);
    }
  }
}

// A forged notice must not learn the signature it should have carried.
TEST(BaiduPayTest, ExpectedSignatureStaysOutOfTheLog) {
  const std::string genuine = Fixture("old_fen.query");
  const std::string expected = genuine.substr(genuine.find("sign=") + 5);
  PaymentPtr channel = newBaidu(kSettings);
  ASSERT_TRUE(channel);
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  http::Context ctx(test::QueryCallback("baidu", Fixture("old_bad_sign.query")));
  std::optional<VerifyResult> out;
  EXPECT_FALSE(channel->Verify(VerifyOrder{&ctx}, out));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  EXPECT_NE(printed.find("baidu sign err"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(expected), std::string::npos) << printed;
  EXPECT_EQ(printed.find(test::kBaiduSecret), std::string::npos);
}

TEST(BaiduPayTest, TheRowsAppIdIsNotCompared) {
  // Rows hold all sorts in app_id, a field the channel never read: a genuine
  // notice pays whatever it holds.
  for (std::string_view app_id : {"", "1001", "baidu-7788", "10086"}) {
    SCOPED_TRACE(app_id);
    PaymentPtr channel = newBaidu(R"({"app_id":")" + std::string(app_id) + R"(","secret_key":")" +
                                  std::string(test::kBaiduSecret) + R"("})");
    ASSERT_TRUE(channel);
    http::Context ctx(test::QueryCallback("baidu", Fixture("old_fen.query")));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at("order_id"), "2612211234567001");
    EXPECT_EQ(out->at("amount"), "600");
  }
}

TEST(BaiduPayTest, NothingToUnifyNorQuery) {
  PaymentPtr channel = newBaidu(kSettings);
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(UnifiedOrder{}, out));
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

TEST(BaiduPayTest, RefusesUnusableSettings) {
  // Not JSON; and no secret, which would let anyone sign.
  EXPECT_FALSE(newBaidu("{"));
  EXPECT_FALSE(newBaidu(R"({"app_id":"1001"})"));
  EXPECT_FALSE(newNewBaidu("{"));
  EXPECT_FALSE(newNewBaidu(R"({"app_id":"1001","secret_key":""})"));
  EXPECT_FALSE(newMidas("{"));
  EXPECT_FALSE(newMidas(R"({"appid":"1450000001","secretkey":"s"})"));
}

}  // namespace
}  // namespace tillwork::payments::baidu
