/*
 * Drives the Brovin channel against a local platform server that records requests and plays back
 * set replies. The order tests build an order, call Unify and compare the recorded request and the
 * outcome; the callback tests feed form fixtures to Verify and compare the result map. The fixture
 * makes a new server and channel for each test, and the global settings must be in place before
 * Unify builds its callback address. Two tests stand outside the fixture because they need no
 * platform answer.
 */
#include <gtest/gtest.h>

#include "internal/payments/brovin/brovin.h"
#include "internal/payments/brovin/brovin_test_env.h"
#include "internal/pkg/pkg.h"
#include "testing/brovin/platform_server.h"
#include "testing/env.h"

namespace tillwork::payments::brovin {
namespace {

using test::Fixture;
using test::Order;

class BrovinTest : public ::testing::Test {
 protected:
  // UseSettings comes first because it sets the notify domain that appears in each order's
  // notifyUrl. The address passed to it is Lorlor's order base; Brovin takes its own from the url
  // in the JSON below.
  void SetUp() override {
    test::UseSettings(server.BaseUrl());
    channel = newBrovin(R"({"url":")" + server.BaseUrl() +
                        R"(","url_path":"/api/v1/order","app_id":"bv-app-1","secret":")" +
                        std::string(test::kBrovinSecret) + R"("})");
    // An assertion, since the tests dereference channel without checking it.
    ASSERT_TRUE(channel);
    server.CheckSignature("X-ZN-AppId", std::string(test::kBrovinSecret));
  }

  testing::CardPlatformServer server;
  PaymentPtr channel;
};

// Checks one order down to the exact bytes of its body, so renaming or reordering a field in
// ParmReq fails here.
TEST_F(BrovinTest, PostsSignedJsonOrder) {
  server.SetReply(200, R"({"code":0,"msg":"ok","data":{"orderId":"BV900001"}})");
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(1990, {{"openid", "op-1"}}), out));
  // Brovin hands its order id over in Ext2 and leaves Ext unset.
  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"transaction_id", "BV900001"}}));

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/order");
  EXPECT_EQ(r.Header("Content-Type"), "application/json;charset=UTF-8");
  // The price of 1990 fen shows up twice: as totalFee 199 in tenths of a yuan and as attach "1990"
  // in fen.
  EXPECT_EQ(r.body, R"({"appId":"bv-app-1","openId":"op-1","outTradeNo":"2612211234567001",)"
                    R"("totalFee":199,"feeType":0,"payChannel":0,)"
                    R"("notifyUrl":"https://pay.example.test/callback/brovin/1001",)"
                    R"("attach":"1990","description":"60 gems"})");

  // Signed in byte order of the names: AppId, Nonce, Timestamp.
  const std::string ts = r.Header("X-ZN-Timestamp");
  const std::string nonce = r.Header("X-ZN-Nonce");
  EXPECT_EQ(r.Header("X-ZN-AppId"), "bv-app-1");
  // Milliseconds since 1970 have 13 digits for present dates; seconds would have 10. An MD5 in hex
  // has 32.
  EXPECT_EQ(ts.size(), 13u);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(r.Header("X-ZN-Signature"),
            pkg::GetMD5("POSTX-ZN-AppId:bv-app-1X-ZN-Nonce:" + nonce + "X-ZN-Timestamp:" + ts +
                        "/api/v1/order" + std::string(test::kBrovinSecret)));
  // Unify reads the clock once for the timestamp and again for the nonce, so the nonce may hash
  // the next millisecond.
  const int64_t t = std::stoll(ts);
  EXPECT_TRUE(nonce == pkg::GetMD5ToLow(std::to_string(t)) ||
              nonce == pkg::GetMD5ToLow(std::to_string(t + 1)))
      << nonce;
}

// Only the exact text "2" sends fen and lets payChannel through. "02" is sent as the number 2 yet
// charged in tenths, an empty or unreadable value becomes 0, and the key fee_type is ignored. The
// prices of 1999 go with "2" alone, as they would be refused in tenths.
TEST_F(BrovinTest, FeeTypeDecidesAmountAndPayChannel) {
  struct Case {
    uint32_t price;
    std::map<std::string, std::string> ext;
    std::string fields;  // totalFee, feeType and payChannel as sent
  } cases[] = {
      {1999,
       {{"feeType", "2"}, {"payChannel", "7"}},
       R"("totalFee":1999,"feeType":2,"payChannel":7)"},
      {1999, {{"feeType", "2"}}, R"("totalFee":1999,"feeType":2,"payChannel":0)"},
      {1990,
       {{"feeType", "1"}, {"payChannel", "7"}},
       R"("totalFee":199,"feeType":1,"payChannel":0)"},
      {1990,
       {{"feeType", "02"}, {"payChannel", "7"}},
       R"("totalFee":199,"feeType":2,"payChannel":0)"},
      {1990, {{"feeType", ""}}, R"("totalFee":199,"feeType":0,"payChannel":0)"},
      {1990, {{"feeType", "x"}}, R"("totalFee":199,"feeType":0,"payChannel":0)"},
      {1990, {{"fee_type", "2"}}, R"("totalFee":199,"feeType":0,"payChannel":0)"},
  };
  for (const auto& c : cases) {
    UnifyOutcome out;
    // No reply is set in this test, so it relies on the server's default answer being one that
    // Unify can decode.
    ASSERT_TRUE(channel->Unify(Order(c.price, c.ext), out));
    const auto reqs = server.Requests();
    // The cases share one server, so the last recorded request is the one this case sent.
    EXPECT_NE(reqs.back().body.find(c.fields), std::string::npos) << reqs.back().body;
  }
}

// totalFee in tenths of a yuan would drop the fen that attach pays: 605 fen
// would be charged 6.00 and paid as 6.05.
TEST_F(BrovinTest, APriceWithFenIsNotCarried) {
  // 605 is 60 tenths and 5 fen over, so it is refused; 600 is exactly 60 tenths.
  auto carried = channel->Carries(605);
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().Text(), "price 605 fen is not a whole number of tenths of a yuan");
  EXPECT_TRUE(channel->Carries(600));
  EXPECT_TRUE(channel->Carries(0));
  // feeType "2" sends fen: any price is carried.
  EXPECT_TRUE(channel->CarriesOrder(Order(605, {{"feeType", "2"}})));
  EXPECT_FALSE(channel->CarriesOrder(Order(605, {{"feeType", "1"}})));
  // Without a feeType the order counts as tenths, just as with "1".
  EXPECT_FALSE(channel->CarriesOrder(Order(605, {})));
  // Unify refuses it too, before the platform is asked.
  UnifyOutcome out;
  // Calls Unify directly, skipping CarriesOrder, to reach the guard inside it. The empty request
  // list below proves that the refusal comes before the post.
  auto st = channel->Unify(Order(605, {{"feeType", "1"}}), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "price 605 fen is not a whole number of tenths of a yuan");
  EXPECT_FALSE(out.Ext || out.Ext2);
  EXPECT_TRUE(server.Requests().empty());
}

// An answer that decodes is no error even when its code is nonzero, but it leaves no transaction
// id. One that is not JSON, or whose code is text, fails.
TEST_F(BrovinTest, UnifyAnswers) {
  struct Case {
    std::string reply;
    bool ok;
    // A part of the error text to look for; unused when ok is true.
    std::string error;
  } cases[] = {
      {R"({"code":1001,"msg":"bad app"})", true, ""},
      {"<html>busy</html>", false, "invalid JSON"},
      {R"({"code":"zero"})", false, "code"},
  };
  for (const auto& c : cases) {
    // Status 500 goes with each reply, which shows that Unify judges the body and not the HTTP
    // status.
    server.SetReply(500, c.reply);
    UnifyOutcome out;
    // 100 fen is a whole number of tenths, so the price guard does not get in the way.
    auto st = channel->Unify(Order(100, {}), out);
    EXPECT_EQ(st.has_value(), c.ok) << c.reply;
    if (!st) {
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
    EXPECT_FALSE(out.Ext) << c.reply;
    EXPECT_FALSE(out.Ext2) << c.reply;
  }
}

TEST(BrovinUnify, TransportFailureFails) {
  test::UseSettings("http://127.0.0.1:1");
  // The channel points at a port where nothing should be listening, so the post fails on
  // connecting and no body is ever decoded.
  auto channel = newBrovin(R"({"url":"http://127.0.0.1:)" + std::to_string(testing::FreePort()) +
                           R"(","url_path":"/o","app_id":"a","secret":"s"})");
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  auto st = channel->Unify(Order(100, {}), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("connect"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(out.Ext2);
}

// Success must give the exact result map; each refusal must still give the content type and the
// code 1 answer, and nothing else.
TEST_F(BrovinTest, VerifiesCallbacks) {
  struct Case {
    std::string fixture;
    bool ok;
    // Filled for accepted callbacks only; refused ones are all compared with the shared map
    // rejected.
    VerifyResult want;
  } cases[] = {
      {"brovin_paid.form",
       true,
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"code":0})"},
        {"order_id", "2612211234567001"},
        {"transaction_id", "BV900001"},
        {"amount", "1999"}}},
      {"brovin_no_lower_id.form",
       true,
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"code":0})"},
        {"order_id", "2612211234567001"},
        {"transaction_id", "BV900001"},
        {"amount", "1999"}}},
      {"brovin_lower_sign.form", false, {}},
      {"brovin_succed_lower.form", false, {}},
      {"brovin_failed.form", false, {}},
      {"brovin_tampered.form", false, {}},
  };
  // Genuinely signed, but the amount is no whole fen: nothing reaches the core.
  {
    http::Context ctx(testing::FormCallback("brovin", Fixture("brovin_attach_yuan.form")));
    std::optional<VerifyResult> out;
    // Verify reads only the Context of the order, so the other members keep their defaults.
    auto st = channel->Verify(VerifyOrder{.Context = &ctx}, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), R"(amount "19.99" is not whole fen)");
    // The signature holds here, so this reaches the amount check that the refused cases of the
    // table stop short of.
    EXPECT_FALSE(out->contains("order_id"));
  }
  const VerifyResult rejected = {{"content_type", "application/json; charset=utf-8"},
                                 {"response_text", R"({"code":1})"}};
  for (const auto& c : cases) {
    http::Context ctx(testing::FormCallback("brovin", Fixture(c.fixture)));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{.Context = &ctx}, out);
    // Verify sets out on failure as well; asserted because both branches dereference it.
    ASSERT_TRUE(out) << c.fixture;
    if (c.ok) {
      EXPECT_TRUE(st) << c.fixture;
      EXPECT_EQ(*out, c.want) << c.fixture;
    } else {
      ASSERT_FALSE(st) << c.fixture;
      // A wrong signature and a status other than SUCCESS share this text, so the fixture name in
      // the output tells the cases apart.
      EXPECT_EQ(st.error().Text(), "sign err");
      EXPECT_EQ(*out, rejected) << c.fixture;
    }
  }
}

TEST_F(BrovinTest, QueryIsUnrealized) {
  auto q = channel->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

// Broken JSON must give an empty pointer, not a channel with blank settings. The Lorlor factory is
// held to the same rule.
TEST(BrovinSettings, UndecodableSettingsGiveNoInstance) {
  EXPECT_FALSE(newBrovin("{not json"));
  EXPECT_FALSE(newLorlor("[1,2"));
}

}  // namespace
}  // namespace tillwork::payments::brovin
