/*
 * Runs the H5 channel against a local VivoServer that records what it receives. The fixture is
 * rebuilt for every test, so each one starts with a new server and a channel made from kSettings.
 * Order tests call Unify and compare the recorded request and the returned outcome or error;
 * callback tests pass signed forms to Verify and compare the answer and the fen amount. The base
 * address has to point at the server before an order goes out, and UnreachableApi relies on being
 * able to move it after the channel exists.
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

const std::string kSettings =
    R"({"app_id":"105012346","cp_id":"c1","package_name":"com.brovin.h5game","app_secret":")" +
    std::string(test::kH5Secret) + R"("})";

class VivoH5Test : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps gtest from running the test body, so no test calls through a
  // null channel.
  void SetUp() override {
    test::UseBase(server.BaseUrl());
    channel = newVivoH5(kSettings);
    ASSERT_TRUE(channel);
  }

  // The app key is another one: the H5 API is signed with the secret.
  VivoServer server{std::string(test::kTradeKey), std::string(test::kH5Secret)};
  PaymentPtr channel;
};

TEST_F(VivoH5Test, PlacesTheOrder) {
  constexpr std::string_view kCallback = "https://pay.example.test/callback/vivoh5/1001";
  struct Case {
    uint32_t fen;
    // Yuan text expected for the fen beside it, without padding zeros: 10 fen is 0.1, not 0.10.
    std::string_view amount;
  } cases[] = {{600, "6"}, {10, "0.1"}, {1, "0.01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fen);
    UnifyOutcome out;
    ASSERT_TRUE(channel->Unify(Order(c.fen), out));
    // The server keeps the requests of earlier cases, so the newest one belongs to this case.
    const auto r = server.Requests().back();
    EXPECT_EQ(r.path, "/vivopay/order/request");
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
    // Nine of the ten fields are read below; the exact count also catches a field too many.
    EXPECT_EQ(r.pairs.size(), 10u);
    auto v = r.values;
    EXPECT_EQ(v["cpOrderNumber"], "2612211234567101");
    EXPECT_EQ(v["notifyUrl"], kCallback);
    EXPECT_EQ(v["orderAmount"], c.amount);
    EXPECT_EQ(v["orderDesc"], "60 gems");
    EXPECT_EQ(v["orderTitle"], "60 gems");
    EXPECT_EQ(v["orderTime"].size(), 14u);
    EXPECT_EQ(v["packageName"], "com.brovin.h5game");
    EXPECT_EQ(v["version"], "1.0.0");
    EXPECT_EQ(v["signMethod"], "MD5");
    ASSERT_TRUE(out.Ext && out.Ext2);
    EXPECT_EQ(*out.Ext, (UnifyExt{{"callbackurl", std::string(kCallback)}}));
    EXPECT_EQ(out.Ext2->at("orderNumber"), VivoServer::kVivoOrder);
  }
}

// All four replies end in one and the same error text, and a refused order must leave both halves
// of the outcome unset.
TEST_F(VivoH5Test, RefusedOrders) {
  for (auto reply : {VivoServer::Reply::Refused, VivoServer::Reply::NoCode,
                     VivoServer::Reply::OtherCode, VivoServer::Reply::NotJson}) {
    SCOPED_TRACE(static_cast<int>(reply));
    server.SetReply(reply);
    UnifyOutcome out;
    auto st = channel->Unify(Order(), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "VIVOH5下单失败！");
    EXPECT_FALSE(out.Ext || out.Ext2);
  }
}

TEST_F(VivoH5Test, UnreachableApi) {
  test::UseBase("https://127.0.0.1:" + std::to_string(testing::FreePort()));
  UnifyOutcome out;
  auto st = channel->Unify(Order(), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("127.0.0.1"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(out.Ext || out.Ext2);
}

// The form carries yuan but the result is in fen, which is why the half-yuan row expects 50. Rows
// that fail give no amount.
TEST_F(VivoH5Test, Verify) {
  const std::vector<test::VerifyCase> cases = {
      {"good", Fixture("vivoh5_good.form"), "", "success", "600"},
      // yuan read exactly
      {"decimal amount", Fixture("vivoh5_decimal.form"), "", "success", "600"},
      {"half yuan", Fixture("vivoh5_half.form"), "", "success", "50"},
      {"bad sign", Fixture("vivoh5_bad_sign.form"), "sign err", "fail"},
      {"app key", Fixture("vivoh5_app_key.form"), "sign err", "fail"},
      {"refused", Fixture("vivoh5_refused.form"), "pay status fail", "fail"},
      {"empty body", "", "sign err", "fail"},
  };
  test::RunVerifyTable(*channel, "vivoh5", cases, "2612211234567103", "vh1766357300000003", false);
}

TEST_F(VivoH5Test, SecretStaysOutOfTheLog) {
  // Level 3 lets the debug lines out. The search for the order line below proves that they were
  // captured; without it the two absence checks would also pass on empty output.
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(Order(), out));
  http::Context ctx(test::FormCallback("vivoh5", Fixture("vivoh5_good.form")));
  std::optional<VerifyResult> result;
  EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, result));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  EXPECT_NE(printed.find("vivoh5下单:cpOrderNumber=2612211234567101&"), std::string::npos);
  EXPECT_EQ(printed.find(test::kH5Secret), std::string::npos);
  EXPECT_EQ(printed.find(VivoServer::Md5Hex(test::kH5Secret)), std::string::npos);
}

}  // namespace
}  // namespace tillwork::payments::vivo
