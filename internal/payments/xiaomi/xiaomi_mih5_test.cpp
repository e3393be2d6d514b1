/*
 * Runs the H5 channel against a local Xiaomi server and a local Mongo server that holds one player
 * with a stored session. The Unify tests vary the account, session and player, then look at both
 * the returned parameters and the requests the Xiaomi server recorded, which shows whether the
 * remote check took place. The Verify test feeds recorded query strings through one table and
 * compares the error for the caller with the answer for Xiaomi. Base address and Mongo handle are
 * shared process state, so SetUp must set them before a test uses the channel.
 */
#include <gtest/gtest.h>

#include "configs/configs.h"
#include "internal/payments/xiaomi/xiaomi.h"
#include "internal/payments/xiaomi/xiaomi_test_env.h"
#include "platform/mongo/database.h"
#include "testing/env.h"
#include "testing/mongo/mongo_server.h"
#include "testing/xiaomi/xiaomi_server.h"

namespace tillwork::payments::xiaomi {
namespace {

using test::Fixture;
using testing::XiaomiServer;

constexpr std::string_view kAppKey = "h5-appkey-3b0e51d7";
// The secret is the one the local server is built with, so signatures made by the channel can be
// checked there.
const std::string kSettings = R"({"AppId":"2882303761517411001","AppKey":")" +
                              std::string(kAppKey) + R"(","AppSecret":")" +
                              std::string(test::kH5Secret) + R"("})";
constexpr std::string_view kStoredSession = "stored-session-77001";

// The default user is the player SetUp stores. An empty account leaves its key out altogether,
// while an empty session is still written, so the two calls in MissingParameters cover an absent
// and an empty value.
UnifiedOrder Order(std::string account, std::string session, std::string user = "77001") {
  UnifiedOrder o;
  o.OrderNo = "2612211234567002";
  o.OrderPrice = 600;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  auto& ext = *o.Params.mutable_ext();
  if (!account.empty()) ext["appAccountId"] = account;
  ext["session"] = session;
  ext["userid"] = user;
  return o;
}

class MiH5Test : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes gtest skip the test body, so the tests can use channel without a
  // null check.
  void SetUp() override {
    test::UseBase(server.BaseUrl());
    // The _id equals the default user of Order, and the field name is the one Unify looks up.
    mongo.Insert("players", "user_redis",
                 R"({"_id": "77001", "miH5_session": ")" + std::string(kStoredSession) + R"("})");
    mongo::DialInfo info;
    info.Addrs = {mongo.Addr()};
    info.Database = "players";
    auto handle = mongo::Database::Dial(info);
    ASSERT_TRUE(handle.has_value()) << handle.error().Text();
    configs::MongoUser.store(*handle);
    channel = newMiH5(kSettings);
    ASSERT_TRUE(channel);
  }
  // Clears the shared handle while the Mongo server member still exists, so it does not linger
  // into later tests.
  void TearDown() override { configs::MongoUser.store(nullptr); }

  XiaomiServer server{std::string(test::kH5Secret), std::string(test::kWebSecret)};
  testing::MongoServer mongo;
  PaymentPtr channel;
};

TEST_F(MiH5Test, SignedOrderParameters) {
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order("acc-1", "sess-1"), out));
  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  auto m = *out.Ext2;
  // Seven order values plus "sign".
  EXPECT_EQ(m.size(), 8u);
  EXPECT_EQ(m["appId"], "2882303761517411001");
  EXPECT_EQ(m["appAccountId"], "acc-1");
  EXPECT_EQ(m["session"], "sess-1");
  EXPECT_EQ(m["cpOrderId"], "2612211234567002");
  EXPECT_EQ(m["cpUserInfo"], "brovin_mih5");
  EXPECT_EQ(m["displayName"], "60 gems");
  EXPECT_EQ(m["feeValue"], "600");
  // The expected text is spelled out to pin the order and the form: "appAccountId" sorts before
  // "appId" because 'A' precedes 'I', the space in "60 gems" is not escaped, and there is no
  // trailing '&'.
  EXPECT_EQ(m["sign"],
            XiaomiServer::HmacSha1Hex(kAppKey,
                                      "appAccountId=acc-1&appId=2882303761517411001&"
                                      "cpOrderId=2612211234567002&cpUserInfo=brovin_mih5&"
                                      "displayName=60 gems&feeValue=600&session=sess-1"));
  // The stored session differs, so Xiaomi was asked.
  const auto asked = server.Sessions();
  ASSERT_EQ(asked.size(), 1u);
  // An empty problem means the server had no objection to the request.
  EXPECT_EQ(asked[0].problem, "");
  EXPECT_EQ(asked[0].values.at("uid"), "acc-1");
  EXPECT_EQ(asked[0].values.at("appId"), "2882303761517411001");
  EXPECT_EQ(asked[0].values.at("session"), "sess-1");
}

TEST_F(MiH5Test, SessionValuesCannotAddParameters) {
  UnifyOutcome out;
  // Sent unescaped, "&uid=other" would become a second uid, and '+' could be read as a space. The
  // server must get the session back character for character.
  const std::string session = "a+b/c==&uid=other";
  ASSERT_TRUE(channel->Unify(Order("acc-1", session), out));
  const auto asked = server.Sessions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].problem, "");
  EXPECT_EQ(asked[0].values.at("session"), session);
  EXPECT_EQ(asked[0].values.at("uid"), "acc-1");
}

TEST_F(MiH5Test, StoredSessionSkipsTheRemoteCheck) {
  // The server would refuse the session if asked, so success can come only from the match with the
  // stored one.
  server.SetSessionReply(XiaomiServer::SessionReply::Refused);
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order("acc-1", std::string(kStoredSession)), out));
  EXPECT_TRUE(server.Sessions().empty());
  ASSERT_TRUE(out.Ext2);
  EXPECT_EQ(out.Ext2->at("session"), kStoredSession);
}

TEST_F(MiH5Test, SessionAnswers) {
  struct Case {
    XiaomiServer::SessionReply reply;
    // Errcode 200 counts as valid as a number or as text; a refusal, an answer without the code
    // and one that is not JSON do not.
    bool valid;
  } cases[] = {
      {XiaomiServer::SessionReply::NumberOk, true}, {XiaomiServer::SessionReply::TextOk, true},
      {XiaomiServer::SessionReply::Refused, false}, {XiaomiServer::SessionReply::NoCode, false},
      {XiaomiServer::SessionReply::NotJson, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    server.SetSessionReply(c.reply);
    UnifyOutcome out;
    // A player without a stored session.
    auto st = channel->Unify(Order("acc-2", "sess-2", "88002"), out);
    if (c.valid) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(out.Ext2);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "session 不合法!");
      // A refused session must leave no signed parameters behind.
      EXPECT_FALSE(out.Ext || out.Ext2);
    }
  }
}

TEST_F(MiH5Test, UnreachableSessionService) {
  // verifySession reads the base address at call time, so changing it after SetUp still takes
  // effect on the existing channel.
  test::UseBase("https://127.0.0.1:" + std::to_string(testing::FreePort()));
  UnifyOutcome out;
  auto st = channel->Unify(Order("acc-1", "sess-1"), out);
  ASSERT_FALSE(st);
  // The same text as for a refused session: the caller does not learn that the service was
  // unreachable.
  EXPECT_EQ(st.error().Text(), "session 不合法!");
}

TEST_F(MiH5Test, MissingParameters) {
  for (const auto& order : {Order("acc-1", ""), Order("", "sess-1")}) {
    UnifyOutcome out;
    auto st = channel->Unify(order, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "缺失参数！");
    EXPECT_FALSE(out.Ext || out.Ext2);
  }
  // The parameter check comes before the session check, so no request may have gone out for either
  // order.
  EXPECT_TRUE(server.Sessions().empty());
}

// The error and the answer are independent: a callback with a good signature but the wrong user,
// status or amount is an error for the caller, yet Xiaomi still gets the success body.
TEST_F(MiH5Test, Verify) {
  constexpr std::string_view kOk = R"({"errcode":200,"errMsg":"success"})";
  constexpr std::string_view kFail = R"({"status":621,"msg":"sign error"})";
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;  // empty: paid
    std::string_view answer;
  } cases[] = {
      {"good", test::QueryCallback("mih5", Fixture("mih5_good.query")), "", kOk},
      {"bad signature", test::QueryCallback("mih5", Fixture("mih5_bad_sign.query")), "sign err",
       kFail},
      {"signed with the in-app secret",
       test::QueryCallback("mih5", Fixture("mih5_in_app_key.query")), "sign err", kFail},
      {"only a signature", test::QueryCallback("mih5", Fixture("mih5_only_signature.query")),
       "sign err", kFail},
      {"other cpUserInfo", test::QueryCallback("mih5", Fixture("mih5_other_user.query")),
       "cpUserInfo error[not brovin_mih5]", kOk},
      {"refunded", test::QueryCallback("mih5", Fixture("mih5_refunded.query")),
       "orderStatus error[not TRADE_SUCCESS]", kOk},
      {"amount not fen", test::QueryCallback("mih5", Fixture("mih5_amount_abc.query")),
       R"(amount "abc" is not whole fen)", kOk},
      // "&cpOrderId=..." in a later field cannot be cut into the sorted text: plain text.
      {"value holding &", test::QueryCallback("mih5", Fixture("mih5_ambiguous.query")), "", kOk},
      // Parameters posted in the body are not seen.
      {"posted form",
       test::BodyCallback("mih5", "application/x-www-form-urlencoded", Fixture("mih5_good.query")),
       "sign err", kFail},
  };
  // The reference is not const because the request is moved into the context, so each case can run
  // once.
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
    // Refused callbacks must bring a result as well, since it holds the answer for Xiaomi.
    ASSERT_TRUE(out);
    auto m = *out;
    EXPECT_EQ(m["content_type"], "application/json; charset=utf-8");
    EXPECT_EQ(m["response_text"], c.answer);
    if (c.error.empty()) {
      EXPECT_EQ(m["order_id"], "2612211234567002");
      EXPECT_EQ(m["transaction_id"], "21140990160359583391");
      EXPECT_EQ(m["amount"], "600");
      // Content type, answer, order id, transaction id and amount.
      EXPECT_EQ(m.size(), 5u);
    } else {
      // Just the content type and the answer, so no order id or amount leaks out of a callback
      // that was not accepted.
      EXPECT_EQ(m.size(), 2u);
    }
  }
}

TEST_F(MiH5Test, Settings) {
  // Both keys are needed; the secret comes from "AppSecret".
  EXPECT_FALSE(newMiH5(R"({"AppId":"1","AppKey":"k","SecretKey":"s"})"));
  EXPECT_FALSE(newMiH5(R"({"AppId":"1","AppSecret":"s"})"));
  EXPECT_FALSE(newMiH5("[}"));
  auto q = channel->Query("2612211234567002");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

}  // namespace
}  // namespace tillwork::payments::xiaomi
