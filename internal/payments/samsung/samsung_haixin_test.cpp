/*
 * Checks the HaiXin channel without any server, since both directions work on local data. Unify is
 * compared field by field with the parameters meant for the game client, including the derived key
 * and the notify address. Verify gets stored form bodies wrapped in a request, and the error text
 * shows at which check a callback stopped. The channel is built anew for each test from JSON
 * settings that hold the test key.
 */
#include <gtest/gtest.h>

#include "internal/payments/samsung/samsung.h"
#include "internal/payments/samsung/samsung_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"

namespace tillwork::payments::samsung {
namespace {

using test::Fixture;

// The values are pasted into the JSON unescaped, so they must not hold quotes or backslashes.
std::string Settings(std::string_view package, std::string_view key) {
  return R"({"package_name":")" + std::string(package) + R"(","md5_key":")" + std::string(key) +
         R"("})";
}

class HaiXinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second setting is the Samsung host, which this channel does not use, so it stays empty.
    test::UseSettings(test::kNotifyDomain, "");
    channel = newHaiXin(Settings("com.brovin.game", test::kHaiXinKey));
    ASSERT_TRUE(channel);
  }

  PaymentPtr channel;
};

// The ext map holds "action" but no "appName", which lets OrderParameters see both a filled and an
// absent entry.
UnifiedOrder Order(uint32_t price) {
  UnifiedOrder o;
  o.OrderNo = "2612211234567006";
  o.OrderPrice = price;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  (*o.Params.mutable_ext())["action"] = "pay";
  return o;
}

TEST_F(HaiXinTest, OrderParameters) {
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(600), out));
  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  // The whole map is compared, so an added or missing parameter fails as well. The notify address
  // is the domain setting followed by the channel name and the order's app id, 1001.
  EXPECT_EQ(*out.Ext2, (UnifyExt2{
                           {"action", "pay"},
                           {"appName", ""},
                           {"packageName", "com.brovin.game"},
                           {"tradeNum", "2612211234567006"},
                           {"goodsPrice", "6"},
                           {"goodsName", "60 gems"},
                           {"alipayUserAmount", std::string(test::kPayee)},
                           {"notifyUrl", "https://pay.example.test/callback/haixin/1001"},
                           // md5("com.brovin.gamehx-5e2b7c91d04a3f68")
                           {"paymentMD5Key", "12de73ddb98fc8f9516683bd671affe1"},
                       }));

  // The same output object is used again: 64800 / 100 = 648 must replace the earlier parameters.
  ASSERT_TRUE(channel->Unify(Order(64800), out));
  EXPECT_EQ(out.Ext2->at("goodsPrice"), "648");
}

// The client pays whole yuan: any other price is refused before it is stored.
TEST_F(HaiXinTest, OnlyWholeYuan) {
  // 650 would lose 50 fen if divided by 100, and 99 and 1 would both come out as 0 yuan.
  for (const uint32_t price : {650u, 99u, 1u}) {
    SCOPED_TRACE(price);
    const std::string error =
        "price " + std::to_string(price) + " fen is not a whole number of yuan";
    auto st = channel->Carries(price);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), error);
    UnifyOutcome out;
    // Unify must repeat the check itself, with the same error text, because it can be called
    // without Carries.
    auto unified = channel->Unify(Order(price), out);
    ASSERT_FALSE(unified);
    EXPECT_EQ(unified.error().Text(), error);
    EXPECT_FALSE(out.Ext2);
  }
  EXPECT_TRUE(channel->Carries(600));
}

TEST_F(HaiXinTest, DerivedKeyFollowsTheSettings) {
  // The lambda returns a value, and ASSERT macros work in void functions only, hence EXPECT.
  auto key = [](std::string_view settings) {
    UnifyOutcome out;
    EXPECT_TRUE(newHaiXin(settings)->Unify(Order(600), out));
    return out.Ext2->at("paymentMD5Key");
  };
  // Changing either the package or the key must change the digest, while equal settings must
  // reproduce it, so nothing random goes in.
  const std::string base = key(Settings("com.brovin.game", "k1"));
  EXPECT_NE(base, key(Settings("com.brovin.game2", "k1")));
  EXPECT_NE(base, key(Settings("com.brovin.game", "k2")));
  EXPECT_EQ(base, key(Settings("com.brovin.game", "k1")));
}

// The signature is checked before status and amount, so rows expecting a status or fee error need
// a body whose signature holds. A value holding "&" is refused because the joined text could then
// be read as other fields.
TEST_F(HaiXinTest, Verify) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view error;  // empty: paid
    // Rows that name no amount expect 600 fen; for refused rows this column is not looked at.
    std::string_view amount = "600";
  } cases[] = {
      // 6.50 yuan pays 650 fen; the empty buyer_email is signed as "buyer_email=".
      {"good", Fixture("haixin_good.form"), "", "650"},
      {"whole yuan", Fixture("haixin_fee_whole.form"), ""},
      // no amount: refused, the order untouched
      {"fee not a number", Fixture("haixin_fee_text.form"),
       "amount \"six\" is not yuan with at most two decimals"},
      {"a cent", Fixture("haixin_fee_cent.form"), "", "1"},
      {"648 yuan", Fixture("haixin_fee_648.form"), "", "64800"},
      {"exponent", Fixture("haixin_fee_1e9.form"),
       "amount \"1e9\" is not yuan with at most two decimals"},
      {"negative", Fixture("haixin_fee_minus.form"),
       "amount \"-6\" is not yuan with at most two decimals"},
      {"value holding &", Fixture("haixin_ambiguous.form"), "签名错误"},
      // a field twice: refused
      {"repeated key", Fixture("haixin_repeated.form"), "签名错误"},
      {"bad sign", Fixture("haixin_bad_sign.form"), "签名错误"},
      {"another order", Fixture("haixin_other_order.form"), "签名错误"},
      {"upper-case sign", Fixture("haixin_upper_sign.form"), "签名错误"},
      {"nothing to sign", Fixture("haixin_only_sign.form"), "签名错误"},
      {"no fields", "", "签名错误"},
      {"not paid", Fixture("haixin_unpaid.form"), "支付状态错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx(test::FormCallback("haixin", c.body));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_FALSE(out);  // an empty answer body
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(out);
    // The exact map is compared, so extra entries from the form would be noticed.
    EXPECT_EQ(*out, (VerifyResult{{"amount", std::string(c.amount)},
                                  {"order_id", "2612211234567006"},
                                  {"transaction_id", "HX20261221000042"},
                                  {"response_text", "success"}}));
  }
}

// Runs a complete, accepted callback at debug level, so the lines around the signature are really
// written.
TEST_F(HaiXinTest, KeyStaysOutOfTheLog) {
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  http::Context ctx(test::FormCallback("haixin", Fixture("haixin_good.form")));
  std::optional<VerifyResult> out;
  EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, out));
  const std::string printed = tillwork::logs::CapturedStdout();
  // The level is process-wide and is set back to 0 before the checks.
  logs::Init("", "", 0, false);
  EXPECT_NE(printed.find("签名源串:"), std::string::npos);
  // Shows that the empty field is part of the signed text and not dropped from it.
  EXPECT_NE(printed.find("buyer_email=&notify_time"), std::string::npos);
  EXPECT_EQ(printed.find(test::kHaiXinKey), std::string::npos);
}

TEST_F(HaiXinTest, QueryAndSettings) {
  auto q = channel->Query("2612211234567006");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
  // A cut-off JSON text gives a null channel, not one with empty members.
  EXPECT_FALSE(newHaiXin("{"));
  // Without the key anyone could sign a callback.
  EXPECT_FALSE(newHaiXin(R"({"package_name":"com.brovin.game"})"));
}

}  // namespace
}  // namespace tillwork::payments::samsung
