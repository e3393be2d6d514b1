/*
 * Runs the web-game channel against a local platform server that records the orders it gets and
 * can be told to answer wrongly. The Unify tests compare the recorded form fields with the order
 * and check that failures leave the outcome empty. Verify goes through a table of JSON
 * notifications, checking the error for the caller and the answer for the platform separately. A
 * last group covers what reaches the log and which settings are accepted.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/payments/xiaomi/xiaomi.h"
#include "internal/payments/xiaomi/xiaomi_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "testing/env.h"
#include "testing/xiaomi/xiaomi_server.h"

namespace tillwork::payments::xiaomi {
namespace {

using test::Fixture;
using testing::XiaomiServer;

// The secret is the one the local server is built with, so the server can recompute the MD5 of an
// order.
const std::string kSettings = R"({"AppId":"2882303761517411002","GameId":"g100","SecretKey":")" +
                              std::string(test::kWebSecret) + R"("})";
constexpr std::string_view kToken = "player-token-5d41402abc4b2a76";

// The goods name is the one free text here, so a test can put form syntax into it.
UnifiedOrder Order(std::string goods = "60 gems") {
  UnifiedOrder o;
  o.OrderNo = "2612211234567003";
  o.OrderPrice = 600;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname(goods);
  (*o.Params.mutable_ext())["mitoken"] = std::string(kToken);
  return o;
}

// Milliseconds, the unit of the "timeStamp" field, so the two can be compared directly.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class MiWebTest : public ::testing::Test {
 protected:
  // The base address is shared state that UnreachablePlatform changes, so it is set again before
  // each test. No Mongo server is needed, as this channel looks up no stored session.
  void SetUp() override {
    test::UseBase(server.BaseUrl());
    channel = newMiWeb(kSettings);
    ASSERT_TRUE(channel);
  }

  XiaomiServer server{std::string(test::kH5Secret), std::string(test::kWebSecret)};
  PaymentPtr channel;
};

TEST_F(MiWebTest, PlacesTheOrder) {
  // The channel reads the clock itself, so the test can only bracket its timestamp between two
  // readings of its own.
  const int64_t before = NowMs();
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(), out));
  const int64_t after = NowMs();
  const auto orders = server.Orders();
  ASSERT_EQ(orders.size(), 1u);
  const auto& o = orders[0];
  EXPECT_EQ(o.problem, "");  // MD5 over the sorted fields and the secret
  EXPECT_EQ(o.content_type, "application/x-www-form-urlencoded");
  auto v = o.values;
  // Nine order values plus "sign".
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(v["token"], kToken);
  EXPECT_EQ(v["appId"], "2882303761517411002");
  EXPECT_EQ(v["gameId"], "g100");
  EXPECT_EQ(v["currency"], "1");
  EXPECT_EQ(v["amount"], "1");
  EXPECT_EQ(v["price"], "600");
  EXPECT_EQ(v["sname"], "60 gems");
  EXPECT_EQ(v["extend"], "2612211234567003|600");
  EXPECT_GE(std::stoll(v["timeStamp"]), before);
  EXPECT_LE(std::stoll(v["timeStamp"]), after);

  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  // Everything in the platform's "data" is passed on, not just the order id.
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"orderId", std::string(XiaomiServer::kWebOrderId)},
                                  {"payUrl", "https://pay.example.test/m"}}));
}

TEST_F(MiWebTest, ValuesCannotAddFields) {
  UnifyOutcome out;
  // Without encoding, this name would split into "sname", "more" and a second "price". The ten
  // fields and the price of 600 show that it stayed one value.
  ASSERT_TRUE(channel->Unify(Order("gems & more=1&price=1"), out));
  const auto o = server.Orders().back();
  EXPECT_EQ(o.problem, "");
  EXPECT_EQ(o.values.size(), 10u);
  EXPECT_EQ(o.values.at("sname"), "gems & more=1&price=1");
  EXPECT_EQ(o.values.at("price"), "600");
}

TEST_F(MiWebTest, RefusedOrders) {
  struct Case {
    XiaomiServer::OrderReply reply;
    std::string_view error;
  } cases[] = {
      {XiaomiServer::OrderReply::NoOrderId, "miWeb返回的orderId为空!"},
      {XiaomiServer::OrderReply::Refused, "miWeb下单Code！=200"},
      // "data" must hold texts only.
      {XiaomiServer::OrderReply::DataNotText, "json: cannot decode number into string"},
      {XiaomiServer::OrderReply::NotJson,
       "invalid JSON at offset 1: invalid literal; last read: '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The server is shared by the cases, so the reply is set before each order.
    server.SetOrderReply(c.reply);
    UnifyOutcome out;
    auto st = channel->Unify(Order(), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // Even where the platform answered with code 200 but no order id, nothing may be handed out.
    EXPECT_FALSE(out.Ext || out.Ext2);
  }
}

TEST_F(MiWebTest, UnreachablePlatform) {
  test::UseBase("https://127.0.0.1:" + std::to_string(testing::FreePort()));
  UnifyOutcome out;
  auto st = channel->Unify(Order(), out);
  ASSERT_FALSE(st);
  // Unlike a failed session check in the H5 channel, the transport error is passed through, so the
  // address shows up in its text.
  EXPECT_NE(st.error().Text().find("127.0.0.1"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(out.Ext || out.Ext2);
}

TEST_F(MiWebTest, Verify) {
  constexpr std::string_view kOk = R"({"code": 200})";
  constexpr std::string_view kBad = R"({"code": 400})";
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view error;   // empty: paid
    std::string_view answer;  // empty: no result at all
    // Defaults for the paid cases, which share one order. Refused cases do not read them.
    std::string_view order_id = "2612211234567003";
    std::string_view amount = "600";
  } cases[] = {
      {"good", Fixture("miweb_good.json"), "", kOk},
      {"bad sign", Fixture("miweb_bad_sign.json"), "miWeb 签名验证错误！", kBad},
      // 6.00 is signed as written.
      {"decimal price", Fixture("miweb_decimal.json"), "", kOk},
      // true, false and null are signed as those words, null as <nil>.
      {"literals", Fixture("miweb_literals.json"), "", kOk},
      {"not paid", Fixture("miweb_refused.json"), "返回的status不成功！", kOk},
      {"extend without a bar", Fixture("miweb_no_bar.json"), "订单信息获取不全！", kOk},
      {"extend of three parts", Fixture("miweb_three_parts.json"), "", kOk},
      {"price in extend not fen", Fixture("miweb_amount_text.json"),
       R"(amount "6.00" is not whole fen)", kOk},
      {"negative price in extend", Fixture("miweb_amount_minus.json"),
       R"(amount "-600" is not whole fen)", kOk},
      // "&price=1" in a member is plain text in the sorted text.
      {"value holding &", Fixture("miweb_ambiguous.json"), "", kOk},
      // A second "extend" after the signed one is refused, not taken.
      {"member twice", Fixture("miweb_twice.json"), "error decode", ""},
      {"no sign", R"({"status":"TRADE_SUCCESS","extend":"1|2"})", "miWeb 签名验证错误！", kBad},
      {"not JSON", "status=TRADE_SUCCESS", "error decode", ""},
      {"a list", "[1,2]", "error decode", ""},
      {"empty body", "", "error decode", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx(test::BodyCallback("miweb", "application/json", c.body));
    std::optional<VerifyResult> out;
    // Verify prints decode errors to standard output; capturing and dropping that text keeps the
    // test output readable.
    tillwork::logs::CaptureStdout();
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    tillwork::logs::CapturedStdout();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    if (c.answer.empty()) {
      // A body that cannot be decoded gives no result at all, in contrast to a bad signature,
      // which still brings an answer with code 400.
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    auto m = *out;
    EXPECT_EQ(m["content_type"], "application/json; charset=utf-8");
    EXPECT_EQ(m["response_text"], c.answer);
    if (c.error.empty()) {
      EXPECT_EQ(m["order_id"], c.order_id);
      EXPECT_EQ(m["amount"], c.amount);
      EXPECT_EQ(m["transaction_id"], "mw20261221000001");
      // Content type, answer, order id, amount and transaction id.
      EXPECT_EQ(m.size(), 5u);
    } else {
      // Only content type and answer: a refused notification must not carry an order id or amount.
      EXPECT_EQ(m.size(), 2u);
    }
  }
}

TEST_F(MiWebTest, TokenAndSecretStayOutOfTheLog) {
  // The log lines under test must really be printed here; the last Init call puts the logger to
  // other settings before the checks.
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(Order(), out));
  http::Context ctx(test::BodyCallback("miweb", "application/json", Fixture("miweb_good.json")));
  std::optional<VerifyResult> result;
  EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, result));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  // These two finds prove that the signing text was logged, with the token blanked. Without them,
  // the absence checks below would also pass on an empty log.
  EXPECT_NE(printed.find("miWeb待签名串:"), std::string::npos);
  EXPECT_NE(printed.find("token=&"), std::string::npos);
  EXPECT_EQ(printed.find(kToken), std::string::npos);
  EXPECT_EQ(printed.find(test::kWebSecret), std::string::npos);
}

TEST_F(MiWebTest, Settings) {
  // The secret comes from "SecretKey"; "AppSecret" is not its key.
  EXPECT_FALSE(newMiWeb(R"({"AppId":"1","GameId":"g","AppSecret":"s"})"));
  // Settings that do not parse give a null channel instead of a half-filled one.
  EXPECT_FALSE(newMiWeb("{"));
  auto q = channel->Query("2612211234567003");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

}  // namespace
}  // namespace tillwork::payments::xiaomi
