/*
 * Tests the trade API channel and the client-signed channel side by side, since both take the same
 * settings and verify callbacks the same way. The fixture builds both on one local VivoServer:
 * orders of the first are judged by the form the server recorded, orders of the second by the
 * returned parameters and by the server having seen nothing. Callback tests send stored forms
 * through Verify. The log tests raise the log level, capture stdout around the calls and lower the
 * level again, in that order.
 */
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

const std::string kSettings = R"({"storeId":"20261221002","appId":"105012345","app_key":")" +
                              std::string(test::kTradeKey) + R"("})";

// Every test gets its own instance, so the server's request list starts empty and its reply
// setting does not carry over from another test.
class NewVivoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseBase(server.BaseUrl());
    channel = newNewVivo(kSettings);
    client_signed = newNewVivo2(kSettings);
    ASSERT_TRUE(channel && client_signed);
  }

  // The first key has to be the one in kSettings, or the server would find fault with the
  // signatures of placed orders.
  VivoServer server{std::string(test::kTradeKey), std::string(test::kH5Secret)};
  PaymentPtr channel, client_signed;
};

TEST_F(NewVivoTest, PlacesTheOrder) {
  constexpr std::string_view kCallback = "https://pay.example.test/callback/newVivo/1001";
  UnifyOutcome out;
  // The ampersand in the goods name checks the form escaping: unescaped, it would split the field
  // and change the count of pairs below.
  ASSERT_TRUE(channel->Unify(Order(1000000, "gems & more"), out));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/vcoin/trade");
  EXPECT_EQ(r.problem, "");
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
  // Ten signed fields plus signMethod and signature.
  EXPECT_EQ(r.pairs.size(), 12u);
  auto v = r.values;
  EXPECT_EQ(v["appId"], "105012345");
  EXPECT_EQ(v["cpId"], "20261221002");
  EXPECT_EQ(v["cpOrderNumber"], "2612211234567101");
  EXPECT_EQ(v["extInfo"], "brovin_newVivo");
  EXPECT_EQ(v["notifyUrl"], kCallback);
  // Checked as text, since the signature is made over these characters: a million fen is sent as
  // 1e+06.
  EXPECT_EQ(v["orderAmount"], "1e+06");
  EXPECT_EQ(v["orderDesc"], "gems & more");
  EXPECT_EQ(v["orderTitle"], "gems & more");
  EXPECT_EQ(v["orderTime"].size(), 14u);
  EXPECT_EQ(v["version"], "1.0.0");
  EXPECT_EQ(v["signMethod"], "MD5");

  ASSERT_TRUE(out.Ext && out.Ext2);
  EXPECT_EQ(*out.Ext, (UnifyExt{{"callbackurl", std::string(kCallback)}}));
  EXPECT_EQ(out.Ext2->at("orderNumber"), VivoServer::kVivoOrder);
  // The channel itself never reads this field. Finding it here shows that Vivo's whole answer is
  // handed on.
  EXPECT_EQ(out.Ext2->at("accessKey"), "ak-1f2e3d");
}

// NumberOk sends the code as a JSON number, which must count as the text 200 does. The other
// replies share one error text, including the one that is no JSON.
TEST_F(NewVivoTest, RefusedOrders) {
  struct Case {
    VivoServer::Reply reply;
    bool placed;
  } cases[] = {
      {VivoServer::Reply::NumberOk, true},
      {VivoServer::Reply::Refused, false},
      {VivoServer::Reply::NoCode, false},
      {VivoServer::Reply::OtherCode, false},
      // an answer that is no JSON counts as empty
      {VivoServer::Reply::NotJson, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    server.SetReply(c.reply);
    UnifyOutcome out;
    auto st = channel->Unify(Order(), out);
    if (c.placed) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(out.Ext && out.Ext2);
      continue;
    }
    // Has to stop the test on an unexpected success, because the next line reads an error that
    // would not exist.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "新VIVO下单失败！");
    EXPECT_FALSE(out.Ext || out.Ext2);
  }
}

TEST_F(NewVivoTest, UnreachableApi) {
  // The channel was built in SetUp with the server's address in place, so this works only while
  // the address is looked up at each order. The error must name the host, which shows that the
  // transport's own message reaches the caller.
  test::UseBase("https://127.0.0.1:" + std::to_string(testing::FreePort()));
  UnifyOutcome out;
  auto st = channel->Unify(Order(), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("127.0.0.1"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(out.Ext || out.Ext2);
}

// Checks the complete parameter map for an order with both texts and for one with neither.
TEST_F(NewVivoTest, ClientSignedOrder) {
  constexpr std::string_view kCallback = "https://pay.example.test/callback/newVivo2/1001";
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> ext;
    uint32_t fen;
    std::string_view amount;
  } cases[] = {
      {"named", {{"subject", "60 gems"}, {"body", "a bag & a box"}}, 600, "600"},
      // both signed as empty texts
      {"unnamed", {}, 1234567, "1.234567e+06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnifiedOrder order = Order(c.fen);
    for (const auto& [k, v] : c.ext) (*order.Params.mutable_ext())[k] = v;
    // Capturing starts and ends within each round, so printed holds the lines of this case alone.
    logs::Init("", "", 3, false);
    tillwork::logs::CaptureStdout();
    UnifyOutcome out;
    ASSERT_TRUE(client_signed->Unify(order, out));
    const std::string printed = tillwork::logs::CapturedStdout();
    logs::Init("", "", 0, false);
    ASSERT_TRUE(out.Ext && out.Ext2);
    EXPECT_EQ(*out.Ext, (UnifyExt{{"callbackurl", std::string(kCallback)}}));
    auto m = *out.Ext2;
    // Mirrors the channel's rule for a missing ext key: the parameter is present with an empty
    // text, not left out.
    const std::string subject = c.ext.contains("subject") ? c.ext.at("subject") : "";
    const std::string body = c.ext.contains("body") ? c.ext.at("body") : "";
    const std::map<std::string, std::string> signed_values = {
        {"appId", "105012345"},
        {"cpOrderNumber", "2612211234567101"},
        {"orderAmount", std::string(c.amount)},
        {"productName", subject},
        {"productDesc", body},
        {"notifyUrl", std::string(kCallback)}};
    auto expected = signed_values;
    // The server's own Sign works out the expected value from the six parameters before sign is
    // added, so the channel's signing is not compared with itself.
    expected["sign"] = VivoServer::Sign(signed_values, test::kTradeKey);
    // Comparing whole maps also catches a parameter too many.
    EXPECT_EQ(m, expected);
    // The signed text must show both empty values in key order, productDesc before productName.
    // Dropping them would give another signature.
    if (c.ext.empty()) {
      EXPECT_NE(printed.find("&productDesc=&productName=&"), std::string::npos) << printed;
    }
  }
  // Two orders were made and the server saw no request, so signing alone completes them.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(NewVivoTest, Verify) {
  const std::vector<test::VerifyCase> cases = {
      // with a field of another name and an empty one
      {"good", Fixture("newvivo_good.form"), "", "success", "600"},
      {"bad sign", Fixture("newvivo_bad_sign.form"), "sign err", "fail"},
      {"other key", Fixture("newvivo_h5_key.form"), "sign err", "fail"},
      // a value holding "&": the signed text is ambiguous
      {"ambiguous", Fixture("newvivo_ambiguous.form"), "sign err", "fail"},
      // a second amount after the signed one
      {"field twice", Fixture("newvivo_twice.form"), "sign err", "fail"},
      {"trade not done", Fixture("newvivo_trade_0001.form"), "pay status fail", "fail"},
      {"respCode 0200", Fixture("newvivo_resp_0200.form"), "pay status fail", "fail"},
      // whole fen only: anything else is refused, the order untouched
      {"decimal amount", Fixture("newvivo_decimal.form"), "amount \"6.00\" is not whole fen",
       "fail"},
      {"empty amount", Fixture("newvivo_empty_amount.form"), "amount \"\" is not whole fen",
       "fail"},
      {"empty body", "", "sign err", "fail"},
  };
  // Both channels hold the same key and hand the callback to the same check, so one table serves
  // both; only the callback word differs.
  for (const auto& [word, c] : {std::pair{"newVivo", channel}, {"newVivo2", client_signed}}) {
    SCOPED_TRACE(word);
    test::RunVerifyTable(*c, word, cases, "2612211234567102", "vt1766357200000002", false);
  }
}

// The form is the one that passes when posted as a body. Moved into the query string it must count
// as absent, and so end in a sign error like an empty body.
TEST_F(NewVivoTest, FormInTheAddressIsNotRead) {
  http::Context ctx(test::QueryCallback("newVivo", Fixture("newvivo_good.form")));
  std::optional<VerifyResult> out;
  auto st = channel->Verify(VerifyOrder{&ctx}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sign err");
  // A failed Verify still fills out, because the caller needs the text to answer Vivo with.
  EXPECT_EQ(out->at("response_text"), "fail");
}

TEST_F(NewVivoTest, KeyStaysOutOfTheLog) {
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(Order(), out));
  http::Context ctx(test::FormCallback("newVivo", Fixture("newvivo_good.form")));
  std::optional<VerifyResult> result;
  EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, result));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  // Proves that the debug output was captured, so the two searches for the key and its digest have
  // something to look through.
  EXPECT_NE(printed.find("新vivo下单待签名串:appId=105012345&cpId="), std::string::npos);
  EXPECT_EQ(printed.find(test::kTradeKey), std::string::npos);
  EXPECT_EQ(printed.find(VivoServer::Md5Hex(test::kTradeKey)), std::string::npos);
}

TEST_F(NewVivoTest, AFailedCheckLogsNoExpectedSignature) {
  // The bad-sign fixture differs from the genuine signature in its last digit;
  // the genuine one is the signature the second-amount fixture carries.
  const auto twice = http::ParseQuery(Fixture("newvivo_twice.form"));
  const std::string expected = *http::FirstValue(twice, "signature");
  // The value is copied into a string within the same expression, before the temporary parsed form
  // goes away.
  const std::string received =
      *http::FirstValue(http::ParseQuery(Fixture("newvivo_bad_sign.form")), "signature");
  // The checks on the log contradict each other if the two signatures are equal, so the fixtures
  // are compared first.
  ASSERT_NE(expected, received);
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  http::Context ctx(test::FormCallback("newVivo", Fixture("newvivo_bad_sign.form")));
  std::optional<VerifyResult> result;
  EXPECT_FALSE(channel->Verify(VerifyOrder{&ctx}, result));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  // The received signature is logged to help trace a mismatch; the one worked out from the key
  // must not appear.
  EXPECT_NE(printed.find("vivo sign mismatch, received: " + received), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find(expected), std::string::npos) << printed;
}

}  // namespace
}  // namespace tillwork::payments::vivo
