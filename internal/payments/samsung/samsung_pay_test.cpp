/*
 * Tests the Samsung channel against a local payment server that records each order and checks its
 * signature with the merchant's public key. The fixture writes the server's address into the
 * deploy settings and builds the channel with the matching private key; some tests then change the
 * address or the server's reply. Unify is judged by the recorded form and the map handed back,
 * Verify by stored callback forms. The settings are global and take effect on the next call, so a
 * test can switch them while keeping its channel.
 */
#include <gtest/gtest.h>

#include "internal/payments/samsung/samsung.h"
#include "internal/payments/samsung/samsung_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/httpclient/client.h"
#include "testing/env.h"
#include "testing/http/http_server.h"
#include "testing/samsung/samsung_server.h"

namespace tillwork::payments::samsung {
namespace {

using test::Fixture;
using testing::SamsungServer;

// Only the private key varies; the public key, which checks callbacks, is the same in all settings
// made here.
std::string Settings(std::string_view pri_key) {
  return R"({"appid":"3000123456","priKey":")" + std::string(pri_key) + R"(","pubKey":")" +
         Fixture("samsung_public.b64") + R"("})";
}

// The default entries give a numeric waresid and a user id; tests pass their own map to see what
// happens without them.
UnifiedOrder Order(uint32_t price, std::map<std::string, std::string> ext = {
                                       {"waresid", "12"}, {"userid", "u100010"}}) {
  UnifiedOrder o;
  o.OrderNo = "2612211234567005";
  o.OrderPrice = price;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  for (auto& [k, v] : ext) (*o.Params.mutable_ext())[k] = v;
  return o;
}

class SamsungTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
    test::UseSettings(test::kNotifyDomain, server.Host());
    channel = newSamsung(Settings(Fixture("merchant_private.b64")));
    ASSERT_TRUE(channel);
  }

  // As a member it exists before SetUp runs, which asks for its address.
  SamsungServer server{Fixture("merchant_public.pem")};
  PaymentPtr channel;
};

TEST_F(SamsungTest, PlacesTheOrder) {
  // "&" and "<" of the notify address stay as they are in the JSON text.
  test::UseSettings("https://pay.example.test/?a=1&b=<2>", server.Host());
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(600), out));
  const auto orders = server.Orders();
  // Asserted because the next line takes the first entry.
  ASSERT_EQ(orders.size(), 1u);
  const auto& o = orders[0];
  EXPECT_EQ(o.problem, "");  // signed over the whole text, line feed included
  EXPECT_EQ(o.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(o.values.size(), 3u);
  EXPECT_EQ(o.values.at("signtype"), "RSA");
  // Compared as text, since member order, number format and the final line feed are all covered by
  // the signature. The price is 600 / 100 = 6, with no decimal point.
  EXPECT_EQ(o.values.at("transdata"),
            R"({"appid":"3000123456","waresid":12,"cporderid":"2612211234567005","price":6,)"
            R"("currency":"RMB","appuserid":"u100010","cpprivateinfo":"brovin",)"
            R"("notifyurl":"https://pay.example.test/?a=1&b=<2>/callback/samsung/1001"})"
            "\n");

  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  // The members of the answer's transdata come back as texts.
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"transid", "32011612211234567"},
                                  {"cporderid", "2612211234567005"},
                                  {"result", "0"},
                                  {"money", "6"}}));
}

// Covers the values most easily written wrongly. 4294967200 is the highest whole-yuan price that a
// 32-bit count of fen can hold, and it must come out as 42949672 and not in exponent form.
TEST_F(SamsungTest, PriceAndWares) {
  struct Case {
    std::string_view name;
    uint32_t price;
    std::map<std::string, std::string> ext;
    std::string_view head;  // the transdata up to "currency"
  } cases[] = {
      {"no waresid: written as 0",
       600,
       {},
       R"({"appid":"3000123456","waresid":0,)"
       R"("cporderid":"2612211234567005","price":6,)"},
      {"waresid not a number",
       100,
       {{"waresid", "7a"}},
       R"({"appid":"3000123456","waresid":0,"cporderid":"2612211234567005","price":1,)"},
      {"large price as a plain number",
       4294967200u,
       {{"waresid", "1"}},
       R"({"appid":"3000123456","waresid":1,"cporderid":"2612211234567005","price":42949672,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnifyOutcome out;
    ASSERT_TRUE(channel->Unify(Order(c.price, c.ext), out));
    // The server keeps the orders of all rows, so the latest one belongs to this row.
    const auto o = server.Orders().back();
    EXPECT_EQ(o.problem, "");
    const std::string& data = o.values.at("transdata");
    EXPECT_EQ(data.substr(0, c.head.size()), c.head);
    // 17 is the length of the expected piece, quotes and comma included, and it must follow
    // directly after the price.
    EXPECT_EQ(data.substr(c.head.size(), 17), R"("currency":"RMB",)");
    // No "appuserid" without a user id.
    EXPECT_EQ(data.find("appuserid") != std::string::npos, c.ext.contains("userid"));
  }
}

// The limits are tried from both sides: 99 and 1 would become 0 yuan when divided, and 4294967295
// would lose 95 fen.
TEST_F(SamsungTest, OnlyWholeYuan) {
  struct Case {
    uint32_t price;
    std::string_view error;  // empty: carried
  } cases[] = {
      {600, ""},
      {100, ""},
      {650, "price 650 fen is not a whole number of yuan"},
      {99, "price 99 fen is not a whole number of yuan"},
      {1, "price 1 fen is not a whole number of yuan"},
      {4294967295u, "price 4294967295 fen is not a whole number of yuan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    auto st = channel->Carries(c.price);
    UnifyOutcome out;
    auto unified = channel->Unify(Order(c.price), out);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(unified);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // Unify refuses it too, before Samsung is asked.
      ASSERT_FALSE(unified);
      EXPECT_EQ(unified.error().Text(), c.error);
    }
  }
  // Of the six prices only 600 and 100 reached the server, so the refusals happened before any
  // call.
  EXPECT_EQ(server.Orders().size(), 2u);
}

// An https address in the setting: the order goes over TLS, its certificate checked.
TEST_F(SamsungTest, HttpsHost) {
  // The second argument makes this server speak TLS; the fixture's plain one stays unused here.
  SamsungServer tls{Fixture("merchant_public.pem"), true};
  test::UseSettings(test::kNotifyDomain, tls.BaseUrl());
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(600), out));
  ASSERT_EQ(tls.Orders().size(), 1u);
  EXPECT_EQ(tls.Orders()[0].problem, "");
  EXPECT_TRUE(out.Ext2);
  // The same server under a plain address is not reached.
  test::UseSettings(test::kNotifyDomain, tls.Host());
  // Without a scheme the order goes out as plain HTTP, which a TLS port cannot answer. The
  // recorded count stays at 1.
  EXPECT_FALSE(channel->Unify(Order(600), out));
  EXPECT_EQ(tls.Orders().size(), 1u);
}

// The user id tries to bring in a second sign and signtype. As "&" and "=" are escaped in the
// body, the server still sees three fields and finds the id unchanged inside the transdata.
TEST_F(SamsungTest, ValuesCannotAddFields) {
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(600, {{"userid", "u1&sign=x&signtype=MD5"}}), out));
  const auto o = server.Orders().back();
  EXPECT_EQ(o.problem, "");
  EXPECT_EQ(o.values.size(), 3u);
  EXPECT_NE(o.values.at("transdata").find(R"("appuserid":"u1&sign=x&signtype=MD5")"),
            std::string::npos);
}

// The first two replies hold readable JSON, so their errmsg is the error; the last two fail in the
// JSON parser, whose own message is passed on.
TEST_F(SamsungTest, RefusedOrders) {
  struct Case {
    SamsungServer::Reply reply;
    std::string_view error;
  } cases[] = {
      {SamsungServer::Reply::Refused, SamsungServer::kRefusedMsg},
      // An empty transid is no order.
      {SamsungServer::Reply::EmptyTransid, "busy"},
      {SamsungServer::Reply::NoTransdata,
       "invalid JSON at offset 1: unexpected end of input; expected '[', '{', or a literal"},
      {SamsungServer::Reply::NotJson, "invalid JSON at offset 1: invalid literal; last read: '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The reply stays set until it is changed, so each row sets its own.
    server.SetReply(c.reply);
    UnifyOutcome out;
    auto st = channel->Unify(Order(600), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_FALSE(out.Ext || out.Ext2);
  }
}

TEST_F(SamsungTest, UnusableKeyOrHost) {
  UnifyOutcome out;
  // The channel is created although the key is unusable; the error appears when the order is
  // signed, and the server therefore sees no order.
  auto bad = newSamsung(Settings("bm90IGEga2V5"));
  ASSERT_TRUE(bad);
  auto st = bad->Unify(Order(600), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rsa: failed to parse PKCS#8 private key");
  EXPECT_TRUE(server.Orders().empty());

  // A port that was just found free has nobody listening, so the connection fails.
  const std::string host = "127.0.0.1:" + std::to_string(testing::FreePort());
  test::UseSettings(test::kNotifyDomain, host);
  st = channel->Unify(Order(600), out);
  ASSERT_FALSE(st);
  // Only the address is looked for, as the rest of the message is not fixed by this test.
  EXPECT_NE(st.error().Text().find("127.0.0.1"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(out.Ext || out.Ext2);
}

// Error and answer are separate columns because they do not go together: a signed callback with
// another result is an error for the caller, yet Samsung is answered SUCCESS. Rows about money
// need a valid signature and result 0, as those checks come first.
TEST_F(SamsungTest, Verify) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view error;  // empty: paid
    std::string_view answer;
    std::string_view amount = "600";
  } cases[] = {
      // money 6.5 yuan pays 650 fen.
      {"good", Fixture("samsung_good.form"), "", "SUCCESS", "650"},
      {"bad sign", Fixture("samsung_bad_sign.form"), "sign err", "FAILURE"},
      {"another order", Fixture("samsung_other_order.form"), "sign err", "FAILURE"},
      {"sign not Base64", Fixture("samsung_bad_base64.form"), "sign err", "FAILURE"},
      {"no fields", "", "sign err", "FAILURE"},
      {"result 1", Fixture("samsung_result_one.form"), "status err", "SUCCESS"},
      // The text "0" counts as 0; money may be a text too.
      {"result as text", Fixture("samsung_result_text.form"), "", "SUCCESS"},
      // no amount: refused, the order untouched
      {"money not a number", Fixture("samsung_money_text.form"),
       "amount \"six\" is not yuan with at most two decimals", "FAILURE"},
      // 1000000 prints as 1e+06 and still reads back.
      {"money of a million", Fixture("samsung_money_big.form"), "", "SUCCESS", "100000000"},
      {"a cent", Fixture("samsung_money_cent.form"), "", "SUCCESS", "1"},
      {"648 yuan", Fixture("samsung_money_648.form"), "", "SUCCESS", "64800"},
      {"exponent", Fixture("samsung_money_exp.form"),
       "amount \"1e9\" is not yuan with at most two decimals", "FAILURE"},
      {"negative", Fixture("samsung_money_minus.form"),
       "amount \"-6\" is not yuan with at most two decimals", "FAILURE"},
      // Signed, but no JSON: no result.
      {"transdata not JSON", Fixture("samsung_not_json.form"), "status err", "SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx(test::FormCallback("samsung", c.body));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    // Holds for refusals as well, in contrast to the HaiXin channel, whose result then stays
    // empty.
    ASSERT_TRUE(out);
    // A copy, so that reading with [] can add missing entries without touching the result.
    auto m = *out;
    EXPECT_EQ(m["response_text"], c.answer);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // A refusal carries the response text alone, so no order id or amount can be picked up from
      // it.
      EXPECT_EQ(m.size(), 1u);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(m["order_id"], "2612211234567005");
    EXPECT_EQ(m["transaction_id"], "32011612211234567");
    EXPECT_EQ(m["amount"], c.amount);
    // The three values above and the response text, nothing else.
    EXPECT_EQ(m.size(), 4u);
  }
}

// Moves a genuine form into the address and leaves the body empty. Verify reads the posted form
// only, so it finds no transdata and refuses.
TEST_F(SamsungTest, QueryStringIsNotRead) {
  http::Request r = test::FormCallback("samsung", "");
  r.target += "?" + Fixture("samsung_good.form");
  http::Context ctx(std::move(r));
  std::optional<VerifyResult> out;
  auto st = channel->Verify(VerifyOrder{&ctx}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sign err");
}

// The debug level must be on during Unify, since the answer map is logged at that level.
TEST_F(SamsungTest, PrivateKeyStaysOutOfTheLog) {
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(Order(600), out));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  // Proves that debug lines were captured; otherwise the next check would pass on an empty log.
  EXPECT_NE(printed.find("32011612211234567"), std::string::npos);  // the answer map
  // Searches for a 40-character slice from inside the key, so even a partly printed or shortened
  // key would be found.
  EXPECT_EQ(printed.find(Fixture("merchant_private.b64").substr(40, 40)), std::string::npos);
}

TEST_F(SamsungTest, QueryAndSettings) {
  auto q = channel->Query("2612211234567005");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
  EXPECT_FALSE(newSamsung("{"));
}

}  // namespace
}  // namespace tillwork::payments::samsung
