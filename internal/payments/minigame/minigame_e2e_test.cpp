// Mini-game deductions through the service's callback route: the coins
// deducted at the stand-in, the order marked and the game server told.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "configs/deploy.h"
#include "internal/handler/served_test.h"
#include "testing/minigame/midas_server.h"

namespace tillwork::payments::minigame {
namespace {

constexpr std::string_view kAppKey = "zNLgAGgqsEWJOg1nFVaO5r7fAlIQxr1u";
constexpr std::string_view kSessionKey = "8Q2nRb9bWvNQ5e0v1k3xYw==";
constexpr std::string_view kToken = "ACCESS_TOKEN_31_v2x8";
constexpr std::string_view kOpenID = "o4_Ks5Tm0Jv1q2W3e4R5t6Y7u8I";
constexpr std::string_view kGameAppId = "wx1234567890abcdef";

class MiniGameEndToEnd : public handler::testsupport::RoutedCoreTest {
 protected:
  void SetUp() override {
    httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
    ::setenv("TILLWORK_WECHAT_API_BASE", midas_.BaseUrl().c_str(), 1);
    ASSERT_TRUE(configs::LoadDeploySettings());
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES (31,"
        "'{\"appid\":\"" +
        std::string(kGameAppId) + "\",\"app_secret\":\"" + std::string(kAppKey) +
        "\",\"offer_id\":\"1450012345\"}','minigame','',1);\n"
        "INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" +
        app_ + "',31)");
    auto db8 = configs::RedisClient.load();
    ASSERT_TRUE(db8->Do({"SET", std::string(kGameAppId), std::string(kToken)}));
    auto db2 =
        std::make_shared<redis::Client>(handler::testsupport::RedisOptions(redis_.Addr(), 2));
    // The game's user id names the player's session key.
    ASSERT_TRUE(db2->HSet("user_1001", "min_session_key", kSessionKey));
    configs::RedisClient2.store(db2);
    midas_.SetSessionKey(std::string(kOpenID), std::string(kSessionKey));
    midas_.SetBalance(std::string(kOpenID), false, 100);

    ServeRoutes();
  }

  void TearDown() override {
    RoutedCoreTest::TearDown();
    configs::RedisClient2.store(nullptr);
  }

  // An unpaid mini-game order of 12 coins; its open id is the game's user id.
  std::string AddMiniGameOrder() {
    const std::string order_no = NewOrderNo();
    AddOrderRow(order_no, {.pay_type = "minigame",
                           .price = 120,
                           .goods = "g120",
                           .goods_name = "coins",
                           .openid = "1001"});
    return order_no;
  }

  // The game client's deduction post.
  httpclient::Response Deduct(const std::string& order_no) {
    return PostCallback(
        CallbackPath("minigame"), "application/x-www-form-urlencoded",
        "userid=1001&openid=" + std::string(kOpenID) + "&appid=" + std::string(kGameAppId) +
            "&offer_id=1450012345&ts=1&zone_id=1&pf=android&amt=12&bill_no=" + order_no);
  }

  testing::MidasServer midas_{std::string(kAppKey)};
};

constexpr std::string_view kDelivered =
    R"({"status":122,"msg":"充值已经到账，请到游戏背包确认！"})";

// The coins are taken, then the core's own step fails: the client is asked to
// post again, and that post (the provider answering "already deducted") pays
// the order once, without taking the coins twice.
TEST_F(MiniGameEndToEnd, DeductionPostedAgainAfterAFailedCoreStepDeliversOnce) {
  const std::string order_no = AddMiniGameOrder();
  db_.Exec("RENAME TABLE order_paid TO order_paid_away");
  auto first = Deduct(order_no);
  db_.Exec("RENAME TABLE order_paid_away TO order_paid");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "fail");
  EXPECT_EQ(midas_.Balance(std::string(kOpenID), false), 88);
  EXPECT_EQ(StatusOf(order_no), 0);
  EXPECT_EQ(game_.Count(), 0u);

  for (const char* post : {"again", "once more"}) {
    SCOPED_TRACE(post);
    auto rsp = Deduct(order_no);
    EXPECT_EQ(rsp.status, 200);
    EXPECT_EQ(rsp.body, kDelivered);
    EXPECT_EQ(StatusOf(order_no), 5);
    EXPECT_EQ(game_.CountOf(order_no), 1u);
    EXPECT_EQ(midas_.Balance(std::string(kOpenID), false), 88);
  }
}

// The ordinary road: one post pays, a second one delivers nothing more.
TEST_F(MiniGameEndToEnd, DeductionDeliversOnce) {
  const std::string order_no = AddMiniGameOrder();
  auto rsp = Deduct(order_no);
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.body, R"({"status":0,"msg":"done"})");
  EXPECT_EQ(StatusOf(order_no), 5);
  EXPECT_EQ(Deduct(order_no).body, kDelivered);
  EXPECT_EQ(game_.CountOf(order_no), 1u);
  EXPECT_EQ(midas_.Balance(std::string(kOpenID), false), 88);
}

}  // namespace
}  // namespace tillwork::payments::minigame
