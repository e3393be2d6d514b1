#include <gtest/gtest.h>

#include "internal/payments/xiaomi/xiaomi.h"
#include "internal/payments/xiaomi/xiaomi_test_env.h"

namespace tillwork::payments::xiaomi {
namespace {

using test::Fixture;

// The secret comes from the shared test constant, so a fixture meant to pass must be signed with
// that same value.
const std::string kSettings = R"({"AppId":"2882303761517411000","AppKey":"5411000","AppSecret":")" +
                              std::string(test::kMiSecret) + R"("})";

TEST(MiPayTest, Verify) {
  constexpr std::string_view kOk = R"({"errcode":200})";
  constexpr std::string_view kFail = R"({"errcode":1525})";
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;  // empty: paid
    std::string_view answer;
  } cases[] = {
      // An empty cpUserInfo is signed as "cpUserInfo=".
      {"good", test::QueryCallback("mi", Fixture("mi_good.query")), "", kOk},
      {"bad signature", test::QueryCallback("mi", Fixture("mi_bad_sign.query")), "sign err", kFail},
      {"another order", test::QueryCallback("mi", Fixture("mi_other_order.query")), "sign err",
       kFail},
      // Signatures are compared with their case.
      {"upper-case signature", test::QueryCallback("mi", Fixture("mi_upper_sign.query")),
       "sign err", kFail},
      {"signed with the H5 secret", test::QueryCallback("mi", Fixture("mih5_good.query")),
       "sign err", kFail},
      {"only a signature", test::QueryCallback("mi", Fixture("mi_only_signature.query")),
       "sign err", kFail},
      {"nothing at all", test::QueryCallback("mi", ""), "sign err", kFail},
      // Genuine, not paid: acknowledged yet reported.
      {"waiting", test::QueryCallback("mi", Fixture("mi_status_wait.query")), "status err!", kOk},
      {"no status", test::QueryCallback("mi", Fixture("mi_no_status.query")), "status err!", kOk},
      // A client-chosen cpUserInfo holding "&payFee=60000" cut again: the
      // signature holds, but the fee swallows the status up to the real fee.
      {"cpUserInfo cut again", test::QueryCallback("mi", Fixture("mi_recut.query")), "status err!",
       kOk},
      // A repeated key: refused.
      {"repeated keys", test::QueryCallback("mi", Fixture("mi_repeated.query")), "sign err", kFail},
      // Parameters posted in the body are not seen.
      {"posted form",
       test::BodyCallback("mi", "application/x-www-form-urlencoded", Fixture("mi_good.query")),
       "sign err", kFail},
  };
  PaymentPtr channel = newMiPay(kSettings);
  ASSERT_TRUE(channel);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx(std::move(c.request));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    ASSERT_TRUE(out);
    auto m = *out;
    EXPECT_EQ(m["content_type"], "application/json; charset=utf-8");
    EXPECT_EQ(m["response_text"], c.answer);
    if (c.error.empty()) {
      EXPECT_EQ(m["order_id"], "2612211234567001");
      EXPECT_EQ(m["transaction_id"], "21140990160359583390");
      EXPECT_EQ(m["amount"], "600");
      EXPECT_EQ(m["uid"], "100010");
      EXPECT_EQ(m.size(), 6u);
    } else {
      EXPECT_EQ(m.size(), 2u);
    }
  }
}

TEST(MiPayTest, AmountsInFen) {
  struct Case {
    std::string_view fixture;
    std::string_view amount;  // empty: refused
  } cases[] = {
      {"mi_amount_1.query", "1"},
      {"mi_good.query", "600"},
      {"mi_amount_64800.query", "64800"},
      {"mi_amount_1e9.query", ""},
      {"mi_amount_abc.query", ""},
      {"mi_amount_minus.query", ""},
      {"mi_amount_decimal.query", ""},
      {"mi_amount_empty.query", ""},
      {"mi_amount_huge.query", ""},
      // cpUserInfo holding "&payFee=60000" is plain text: the fee is the real 1
      {"mi_ambiguous.query", "1"},
  };
  PaymentPtr channel = newMiPay(kSettings);
  ASSERT_TRUE(channel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    http::Context ctx(test::QueryCallback("mi", Fixture(c.fixture)));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["response_text"], R"({"errcode":200})");
    if (c.amount.empty()) {
      EXPECT_FALSE(st);
      EXPECT_FALSE(out->contains("order_id"));
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ((*out)["amount"], c.amount);
    }
  }
}

// Success from Unify here means that there is nothing to pass to the client, hence both outcome
// slots stay unset.
TEST(MiPayTest, NothingToUnifyNorQuery) {
  PaymentPtr channel = newMiPay(kSettings);
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(UnifiedOrder{}, out));
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

// Bad settings are reported by a null channel, not by an exception or a status.
TEST(MiPayTest, Settings) {
  // The secret is read from "AppSecret"; "SecretKey" is not its key.
  EXPECT_FALSE(newMiPay(R"({"AppId":"1","SecretKey":"s"})"));
  // Without a secret every notification could be forged.
  EXPECT_FALSE(newMiPay(R"({"AppId":"1","AppKey":"k"})"));
  EXPECT_FALSE(newMiPay("not json"));
  // Every field is text; the lenient codec takes a number too.
  EXPECT_TRUE(newMiPay(R"({"AppId":2882303761517411000,"AppSecret":"s"})"));
}

}  // namespace
}  // namespace tillwork::payments::xiaomi
