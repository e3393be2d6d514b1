#include <gtest/gtest.h>

#include "internal/payments/vivo/vivo.h"
#include "internal/payments/vivo/vivo_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "testing/env.h"
#include "testing/vivo/vivo_server.h"

namespace tillwork::payments::vivo {
namespace {

using test::Fixture;
using test::Order;
using testing::VivoServer;

const std::string kSettings = R"({"storeId":"20261221001","appId":"105012345","app_key":")" +
                              std::string(test::kAppKey) + R"("})";
// Ends in the channel's callback word and the order's app id; Unify both sends it to Vivo and
// returns it as callbackurl.
constexpr std::string_view kCallback = "https://pay.example.test/callback/vivo/1001";

class VivoPayTest : public ::testing::Test {
 protected:
  // The ASSERT stops the test before its body runs if the settings were rejected.
  void SetUp() override {
    test::UseBase(server.BaseUrl());
    channel = newVivo(kSettings);
    ASSERT_TRUE(channel);
  }

  // Built with the app key from kSettings, so the server can check the signature of each order.
  VivoServer server{std::string(test::kAppKey), std::string(test::kH5Secret)};
  PaymentPtr channel;
};

TEST_F(VivoPayTest, PlacesTheOrder) {
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(), out));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/vivoPay/getVivoOrderNum");
  EXPECT_EQ(r.problem, "");
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.pairs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "signMethod", "signature", "storeId",
                                            "appId", "storeOrder", "notifyUrl", "orderTime",
                                            "orderAmount", "orderTitle", "orderDesc"}));
  auto v = r.values;
  EXPECT_EQ(v["version"], "1.0.0");
  EXPECT_EQ(v["storeId"], "20261221001");
  EXPECT_EQ(v["appId"], "105012345");
  EXPECT_EQ(v["storeOrder"], "2612211234567101");
  EXPECT_EQ(v["notifyUrl"], kCallback);
  EXPECT_EQ(v["orderTime"].size(), 14u);
  EXPECT_EQ(v["orderAmount"], "6.00");
  EXPECT_EQ(v["orderTitle"], "60 gems");
  EXPECT_EQ(v["orderDesc"], "60 gems");

  ASSERT_TRUE(out.Ext && out.Ext2);
  EXPECT_EQ(*out.Ext, (UnifyExt{{"callbackurl", std::string(kCallback)}}));
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"respCode", "200"},
                                  {"respMsg", "ok"},
                                  {"orderNumber", std::string(VivoServer::kVivoOrder)},
                                  {"accessKey", "ak-1f2e3d"}}));
}

TEST_F(VivoPayTest, AmountsAndGoodsAsSigned) {
  struct Case {
    uint32_t fen;
    std::string goods;
    std::string_view amount;
  } cases[] = {
      // exact yuan with two places, never a float's artefacts
      {10, "60 gems", "0.10"},
      {30, "60 gems", "0.30"},
      {1, "60 gems", "0.01"},
      {648, "60 gems", "6.48"},
      {6480, "60 gems", "64.80"},
      {64800, "60 gems", "648.00"},
      {1234567891, "60 gems", "12345678.91"},
      // neither ends a field nor adds one
      {600, "gems & more=1&orderAmount=0.01", "6.00"},
      {600, "a+b 100%", "6.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goods);
    UnifyOutcome out;
    ASSERT_TRUE(channel->Unify(Order(c.fen, c.goods), out));
    const auto r = server.Requests().back();
    EXPECT_EQ(r.problem, "");  // the signature covers the texts as received
    EXPECT_EQ(r.pairs.size(), 11u);
    EXPECT_EQ(r.values.at("orderAmount"), c.amount);
    EXPECT_EQ(r.values.at("orderTitle"), c.goods);
    EXPECT_EQ(r.values.at("orderDesc"), c.goods);
  }
}

// The reply that is no JSON fails with the parser's message, while the trade API channel treats
// the same reply as a plain refusal. The other refusals share one text.
TEST_F(VivoPayTest, RefusedOrders) {
  struct Case {
    VivoServer::Reply reply;
    std::string_view error;  // empty: placed
  } cases[] = {
      // a number prints as 200 too
      {VivoServer::Reply::NumberOk, ""},
      {VivoServer::Reply::Refused, "VIVO下单失败"},
      {VivoServer::Reply::NoCode, "VIVO下单失败"},
      {VivoServer::Reply::OtherCode, "VIVO下单失败"},
      {VivoServer::Reply::NotJson, "invalid JSON at offset 1: invalid literal; last read: '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.SetReply(c.reply);
    UnifyOutcome out;
    auto st = channel->Unify(Order(), out);
    if (c.error.empty()) {
      // Prints the error if the order fails, and stops before Ext2 is read.
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_TRUE(out.Ext2);
      EXPECT_EQ(out.Ext2->at("respCode"), "200");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_FALSE(out.Ext || out.Ext2);
  }
}

TEST_F(VivoPayTest, UnreachableApi) {
  // Replaces the address that SetUp set, after the channel was built. Unify reads it at each call,
  // so the order goes to the free port and fails to connect.
  test::UseBase("https://127.0.0.1:" + std::to_string(testing::FreePort()));
  UnifyOutcome out;
  auto st = channel->Unify(Order(), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("127.0.0.1"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(out.Ext || out.Ext2);
}

// The three answers are written out again because those in the channel's source are local to it; a
// change to either copy makes the table fail. Rows with an unreadable amount expect the sign error
// answer but an error text that quotes the amount.
TEST_F(VivoPayTest, Verify) {
  constexpr std::string_view kOk = R"({"respCode":200,"msg":"ok"})";
  constexpr std::string_view kSignErr = R"({"respCode":621,"msg":"sign err"})";
  constexpr std::string_view kStatusErr = R"({"respCode":621,"msg":"pay status fail"})";
  const std::vector<test::VerifyCase> cases = {
      {"good", Fixture("vivo_good.form"), "", kOk, "600"},
      {"whole yuan", Fixture("vivo_whole.form"), "", kOk, "600"},
      // yuan read exactly
      {"half yuan", Fixture("vivo_half_yuan.form"), "", kOk, "650"},
      {"a cent", Fixture("vivo_cent.form"), "", kOk, "1"},
      {"648 yuan", Fixture("vivo_648.form"), "", kOk, "64800"},
      {"exponent", Fixture("vivo_1e9.form"), "amount \"1e9\" is not yuan with at most two decimals",
       kSignErr},
      {"negative", Fixture("vivo_minus.form"),
       "amount \"-6\" is not yuan with at most two decimals", kSignErr},
      // no amount: refused, the order untouched
      {"amount no number", Fixture("vivo_not_number.form"),
       "amount \"six\" is not yuan with at most two decimals", kSignErr},
      {"amount out of range", Fixture("vivo_huge.form"),
       "amount \"1e30\" is not yuan with at most two decimals", kSignErr},
      {"amount beyond a float", Fixture("vivo_overflow.form"),
       "amount \"1e40\" is not yuan with at most two decimals", kSignErr},
      {"bad sign", Fixture("vivo_bad_sign.form"), "sign err", kSignErr},
      {"another order", Fixture("vivo_other_order.form"), "sign err", kSignErr},
      {"upper-case sign", Fixture("vivo_upper_sign.form"), "sign err", kSignErr},
      // empty fields are not signed
      {"empty fields signed", Fixture("vivo_empty_signed.form"), "sign err", kSignErr},
      {"not paid", Fixture("vivo_status_fail.form"), "pay status fail", kStatusErr},
      {"empty body", "", "sign err", kSignErr},
  };
  // The last argument is true for this channel, which answers in JSON, and false for those that
  // answer with plain words.
  test::RunVerifyTable(*channel, "vivo", cases, "2612211234567101", "vv1766357100000001", true);
}

// The same form passes when posted as the body, so the sign error comes only from where it was
// put: fields in the query string are not read.
TEST_F(VivoPayTest, FormInTheAddressIsNotRead) {
  http::Context ctx(test::QueryCallback("vivo", Fixture("vivo_good.form")));
  std::optional<VerifyResult> out;
  auto st = channel->Verify(VerifyOrder{&ctx}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sign err");
}

TEST_F(VivoPayTest, KeyStaysOutOfTheLog) {
  // Without level 3 the debug lines would be missing and the absence checks below would prove
  // nothing.
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(Order(), out));
  http::Context ctx(test::FormCallback("vivo", Fixture("vivo_good.form")));
  std::optional<VerifyResult> result;
  EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, result));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  // The sign text is shown without the key's digest.
  EXPECT_NE(printed.find("VIVO待签名串:appId=105012345&notifyUrl="), std::string::npos);
  // The logged text has to stop right after the last separator, with a line end where the digest
  // would otherwise follow.
  EXPECT_NE(printed.find("&version=1.0.0&\n"), std::string::npos) << printed;
  // The digest is searched for as well as the key, as it takes part in signing too.
  EXPECT_EQ(printed.find(test::kAppKey), std::string::npos);
  EXPECT_EQ(printed.find(VivoServer::Md5Hex(test::kAppKey)), std::string::npos);
}

}  // namespace
}  // namespace tillwork::payments::vivo
