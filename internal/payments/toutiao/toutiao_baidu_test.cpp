/*
 * Drives the Baidu mini-game channel through its constructor and the Payment interface, with keys,
 * signatures and posted forms taken from fixtures. Unify is compared field by field with a stored
 * signature, and a broken private key must fail it without output. Verify runs a table of requests
 * through one channel and compares the whole result, so a surplus field fails a case as surely as
 * a missing one. The last test shows that a bad public key surfaces at the notification, not at
 * construction.
 */
#include <gtest/gtest.h>

#include "internal/payments/toutiao/toutiao.h"
#include "internal/payments/toutiao/toutiao_test_env.h"

namespace tillwork::payments::toutiao {
namespace {

using test::Fixture;
using test::FormCallback;

// Takes the private key as a parameter so that a test can break it while the public key stays
// good. The pieces are pasted into the JSON without escaping, so they must hold no quotes or line
// breaks.
std::string Settings(std::string_view private_key) {
  return R"({"app_id":"baidu-1","app_key":"MMUk0TGj","deal_id":"470193086","public_key":")" +
         Fixture("baidu_platform.pub") + R"(","private_key":")" + std::string(private_key) +
         R"("})";
}

TEST(BaiduMiniGameTest, UnifySignsTheClientFields) {
  PaymentPtr channel = newBaiduMinigame(Settings(Fixture("service.pkcs8")));
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  // The stored signature fits this price, this order number and the ids in Settings; changing one
  // of them calls for a new baidu_unify.sig.
  ASSERT_TRUE(channel->Unify(test::Order(600, "26121234567"), out));
  // The client fields travel in Ext2, so Ext has to stay unset.
  EXPECT_FALSE(out.Ext);
  // rsaSign covers appKey=..&dealId=..&totalAmount=600&tpOrderId=.. in this order.
  EXPECT_EQ(out.Ext2, (UnifyExt2{{"dealId", "470193086"},
                                 {"appKey", "MMUk0TGj"},
                                 {"totalAmount", "600"},
                                 {"tpOrderId", "26121234567"},
                                 {"dealTitle", "60 gems"},
                                 {"signFieldsRange", "1"},
                                 {"rsaSign", Fixture("baidu_unify.sig")}}));
}

// The constructor accepts the key text and Unify reports it. The asterisk in not*base64 sits at
// index 3, which is the position the error names.
TEST(BaiduMiniGameTest, UnifyWithABadKeyFails) {
  PaymentPtr channel = newBaiduMinigame(Settings("not*base64"));
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  auto st = channel->Unify(test::Order(600, "26121234567"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "illegal base64 data at input byte 3");
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
}

TEST(BaiduMiniGameTest, Verify) {
  const std::string kJson = "application/json; charset=utf-8";
  // Shared by the three cases whose signature cannot match: a bad one, an empty body, and fields
  // sent in the query string, which the channel does not read.
  const VerifyResult kSignErr = {
      {"content_type", kJson},
      {"response_text", R"({"err_no":1,"msg":"sign err","data":{"isConsumed":1}})"}};
  // An empty error stands for a successful Verify; want is the complete result map.
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;
    VerifyResult want;
  } cases[] = {
      {"good",
       FormCallback("baiduminigame", Fixture("baidu_good.form")),
       "",
       {{"content_type", kJson},
        {"order_id", "26121234567"},
        {"amount", "600"},
        {"transaction_id", "BD8800776655"},
        {"response_text", R"({"err_no":0,"msg":"success","data":{"isConsumed":1}})"}}},
      // Genuine but not paid: an empty JSON answer.
      {"status 1",
       FormCallback("baiduminigame", Fixture("baidu_status1.form")),
       "无效的订单",
       {{"content_type", kJson}}},
      {"bad signature", FormCallback("baiduminigame", Fixture("baidu_bad_sign.form")), "sign err",
       kSignErr},
      {"empty body", FormCallback("baiduminigame", ""), "sign err", kSignErr},
      {"fields in the query", test::QueryCallback("baiduminigame", Fixture("baidu_good.form")),
       "sign err", kSignErr},
  };
  PaymentPtr channel = newBaiduMinigame(Settings(Fixture("service.pkcs8")));
  ASSERT_TRUE(channel);
  // The loop variable is not const because each request is moved into RunVerify.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = test::RunVerify(*channel, std::move(c.request));
    EXPECT_EQ(v.error, c.error);
    // Refused notices must set out as well, and the next line dereferences it.
    ASSERT_TRUE(v.out);
    EXPECT_EQ(*v.out, c.want);
  }
  auto q = channel->Query("26121234567");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
  EXPECT_FALSE(newBaiduMinigame("not json"));
}

// The settings leave out app_id, app_key and deal_id and still decode. With this public key even
// the good form is refused as a signature error.
TEST(BaiduMiniGameTest, UnusablePublicKeyFailsEveryNotification) {
  PaymentPtr channel = newBaiduMinigame(R"({"public_key":"bm90IGEga2V5","private_key":")" +
                                        Fixture("service.pkcs8") + R"("})");
  ASSERT_TRUE(channel);
  auto v = test::RunVerify(*channel, FormCallback("baiduminigame", Fixture("baidu_good.form")));
  EXPECT_EQ(v.error, "sign err");
  EXPECT_EQ(v.out->at("response_text"), R"({"err_no":1,"msg":"sign err","data":{"isConsumed":1}})");
}

}  // namespace
}  // namespace tillwork::payments::toutiao
