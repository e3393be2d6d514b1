#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/friendpay.h"
#include "internal/payments/qq/qq.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/redis/client.h"
#include "testing/env.h"
#include "testing/http/http_server.h"
#include "testing/minigame/midas_server.h"

namespace tillwork::payments::qq {
namespace {

using testing::MidasServer;

constexpr std::string_view kAppId = "wx1234567890abcdef";
constexpr std::string_view kAppKey = "fRiEnDpAyAppKey0123456789abcdefg";
constexpr std::string_view kOfferId = "1450012345";
constexpr std::string_view kToken = "ACCESS_TOKEN_friend_77";
constexpr std::string_view kSessionKey = "ZnJpZW5kU2Vzc2lvbktleQ==";
constexpr std::string_view kOpenID = "o4_Ks5Tm0Jv1q2W3e4R5t6Y7u8I";
constexpr std::string_view kOtherOpenID = "o4_Ks5Tm0Jv1q2W3e4R5t6Y7zzzz";
constexpr std::string_view kOrderNo = "2612211234567001";
// "secret" and "app_secret" hold different values, and the server is built with the second. A
// channel that keyed its signatures with the wrong member would fail the checks on call.problem.
const std::string kSettings = R"({"appid":")" + std::string(kAppId) +
                              R"(","secret":"not-read","app_secret":")" + std::string(kAppKey) +
                              R"(","offer_id":")" + std::string(kOfferId) + R"("})";

// Truncated to whole seconds, like the channel's timestamps, so a reading before and one after a
// call bound the value in between without any tolerance.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// md5 of kOrderNo.
constexpr std::string_view kOrderNonce = "1ec6004cd19aba65549cbadd187b0bb6";

// Redis is shared by the suite, while the server, clients and channel belong to one test, as gtest
// builds a new fixture object for each.
class FriendPayChannel : public ::testing::Test {
 protected:
  // Started once for all tests because SetUp flushes it, which gives each test empty databases
  // without a new process.
  static void SetUpTestSuite() { redis_ = new testing::RedisProcess(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    // Has to precede the first call, since the client checks the local server's certificate
    // against this CA.
    httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
    UseApiBase(midas_.BaseUrl());
    redis::Options options;
    options.addr = redis_->Addr();
    // Two databases are in play: 8 holds the access token under the app id, 2 holds the players'
    // hashes with their session keys.
    options.db = 8;
    db8_ = std::make_shared<redis::Client>(options);
    options.db = 2;
    db2_ = std::make_shared<redis::Client>(options);
    // FLUSHALL empties all databases of the server, not just number 8, so it must run before
    // either one is seeded.
    ASSERT_TRUE(db8_->Do({"FLUSHALL"}));
    ASSERT_TRUE(db8_->Do({"SET", std::string(kAppId), std::string(kToken)}));
    // Only player 1001 gets a session key. The failure tests use player 3003 precisely because no
    // such hash exists.
    ASSERT_TRUE(db2_->HSet("user_1001", "min_session_key", kSessionKey));
    configs::RedisClient.store(db8_);
    configs::RedisClient2.store(db2_);
    midas_.SetSessionKey(std::string(kOpenID), std::string(kSessionKey));
    // The second player's key differs from kSessionKey, so a call that names this openid but is
    // signed with player 1001's key cannot match.
    midas_.SetSessionKey(std::string(kOtherOpenID), "b3RoZXItcGxheWVyLXNlc3Npb24=");
    channel_ = newMinigameFriend(kSettings);
    ASSERT_TRUE(channel_);
  }

  void TearDown() override {
    // The clients are globals, so they are cleared here to keep a later test from using this
    // one's. The API base needs no reset, as SetUp points it at the new server each time.
    configs::RedisClient.store(nullptr);
    configs::RedisClient2.store(nullptr);
  }

  // Test mode (sand_box) of the deployment.
  static void UseSandBox(bool on) {
    // Builds a whole new record, so fields not set here take their defaults rather than the values
    // of the previous configuration.
    configs::confHost record;
    record.Pay = std::make_shared<configs::payConfig>();
    record.Pay->NotifyDomain = "https://pay.example.test";
    record.SandBox = on;
    configs::setConfig(std::move(record));
  }

  static void UseApiBase(const std::string& base) {
    ::setenv("TILLWORK_WECHAT_API_BASE", base.c_str(), 1);
    // The variable only counts once the settings are loaded again, hence the order. A failed
    // ASSERT leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(configs::LoadDeploySettings());
  }

  // The price is in fen. userid selects the session key in Redis, and env selects the provider's
  // side: "0" for production, "1" for the sandbox.
  static UnifiedOrder Order(uint32_t price, std::string userid = "1001", std::string env = "0") {
    UnifiedOrder o;
    o.OrderNo = std::string(kOrderNo);
    o.OrderPrice = price;
    o.Params.set_tradeno(o.OrderNo);
    o.Params.set_appid("1001");
    auto& ext = *o.Params.mutable_ext();
    ext["env"] = env;
    ext["openid"] = std::string(kOpenID);
    ext["zone_id"] = "1";
    ext["appid"] = std::string(kAppId);
    ext["offer_id"] = std::string(kOfferId);
    ext["userid"] = userid;
    return o;
  }

  // Verify on a copy bound to one push of an order of player 1001.
  base::Status Deliver(std::string amount, std::string env, std::optional<VerifyResult>& out,
                       std::string user = "1001", std::string openid = std::string(kOpenID)) {
    // The stored order is fixed at 600 fen, so a test forges a push by passing another amount.
    // OpenID takes the player's id here, such as "1001", while the provider's openid travels in
    // the push.
    dao::Orders order;
    order.OrderID = std::string(kOrderNo);
    order.OpenID = std::move(user);
    order.Price = 600;
    WXBusiDeliverCallbackData push;
    auto& p = push.MiniGame.BusiDeliverCallbackData;
    p.OutTradeNo = std::string(kOrderNo);
    p.Openid = std::move(openid);
    p.Amount = std::move(amount);
    p.ZoneId = "1";
    p.Env = std::move(env);
    // SetParm belongs to FriendPayBinder and not to the general payment interface, so the channel
    // has to be cast first.
    auto binder = std::dynamic_pointer_cast<FriendPayBinder>(channel_);
    EXPECT_TRUE(binder);
    PaymentPtr copy = binder->SetParm(order, push);
    // channel_ stands for the instance shared between requests. Binding must give another object,
    // or one player's push could be verified for another.
    EXPECT_NE(copy, channel_);
    // The argument is empty on purpose: what Verify needs was already bound by SetParm.
    return copy->Verify(VerifyOrder{}, out);
  }

  static inline testing::RedisProcess* redis_ = nullptr;
  std::shared_ptr<redis::Client> db8_, db2_;
  // Built with the app key, which lets it check signatures for itself and report a mismatch in a
  // call's problem text.
  MidasServer midas_{std::string(kAppKey)};
  PaymentPtr channel_;
};

TEST_F(FriendPayChannel, UnifySignsTheFriendPayParameters) {
  const int64_t before = NowSeconds();
  UnifyOutcome out;
  // 605 is not a multiple of 10 on purpose: it shows that Unify drops the remainder, 605 / 10 = 60
  // coins. Refusing such prices is left to Carries.
  ASSERT_TRUE(channel_->Unify(Order(605), out));
  const int64_t after = NowSeconds();
  ASSERT_TRUE(out.Ext2);
  const UnifyExt2& p = *out.Ext2;
  std::vector<std::string> keys;
  for (const auto& [k, v] : p) keys.push_back(k);
  // The keys come in map order, so the expected list has to stay sorted by bytes.
  EXPECT_EQ(keys, (std::vector<std::string>{"buyQuantity", "currencyType", "env", "mode",
                                            "nonceStr", "outTradeNo", "platform", "signature",
                                            "timeStamp", "zoneId"}));
  EXPECT_EQ(p.at("mode"), "game");
  EXPECT_EQ(p.at("env"), "0");
  EXPECT_EQ(p.at("currencyType"), "CNY");
  EXPECT_EQ(p.at("platform"), "android");
  EXPECT_EQ(p.at("buyQuantity"), "60");  // 605 fen: 60 coins
  EXPECT_EQ(p.at("zoneId"), "1");
  EXPECT_EQ(p.at("outTradeNo"), kOrderNo);
  // The nonce depends on the order number alone, so a repeated Unify of the same order yields the
  // same one.
  EXPECT_EQ(p.at("nonceStr"), kOrderNonce);
  const int64_t ts = std::stoll(p.at("timeStamp"));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // The eleven texts sorted as texts: "0" < "1" < "1450012345" < "1766..." <
  // "2612..." < "60" < "CNY" < nonce (hex digits first) ... < "android" < "game" < app id.
  std::vector<std::string> texts{std::string(kAppId),
                                 "game",
                                 "0",
                                 std::string(kOfferId),
                                 "CNY",
                                 "60",
                                 "android",
                                 "1",
                                 std::string(kOrderNo),
                                 p.at("nonceStr"),
                                 p.at("timeStamp")};
  // Values are sorted without their names and joined without separators. The eleven are the ten
  // returned entries less the signature, plus the app id and offer id, which are signed but not
  // returned.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  // Keyed with the player's session key, not with the app key.
  EXPECT_EQ(p.at("signature"), MidasServer::HmacSha256Hex(kSessionKey, joined));

  // The balance query as the coin channel makes it, here in production.
  const auto call = midas_.Calls().back();
  EXPECT_EQ(call.problem, "");
  EXPECT_EQ(call.path, "/cgi-bin/midas/getbalance");
  EXPECT_EQ(call.access_token, kToken);
  ASSERT_TRUE(out.Ext);
  // The provider's answer is handed on with its numbers turned into text, hence the quotes.
  EXPECT_EQ(out.Ext->at("errcode"), "0");
  EXPECT_EQ(out.Ext->at("balance"), "100");
}

TEST_F(FriendPayChannel, UnifyFailures) {
  {
    SCOPED_TRACE("no session key: no call");
    UnifyOutcome out;
    auto st = channel_->Unify(Order(600, "3003"), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "sessionKey is empty");
    // Holds only while this block comes first, as the later blocks share the same server and its
    // list of calls.
    EXPECT_TRUE(midas_.Calls().empty());
    EXPECT_FALSE(out.Ext2);
  }
  {
    SCOPED_TRACE("refused: both maps travel with the errmsg");
    midas_.SetAnswer(R"({"errcode":90010,"errmsg":"session key expired"})");
    UnifyOutcome out;
    // env "1" moves the query to the sandbox path, checked below.
    auto st = channel_->Unify(Order(600, "1001", "1"), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "session key expired");
    EXPECT_EQ(midas_.Calls().back().path, "/cgi-bin/midas/sandbox/getbalance");
    ASSERT_TRUE(out.Ext);
    EXPECT_EQ(out.Ext->at("errcode"), "90010");
    ASSERT_TRUE(out.Ext2);
    // The same ten entries as on success: a refusal by the provider still leaves the signed
    // parameters for the caller.
    EXPECT_EQ(out.Ext2->size(), 10u);
  }
  {
    SCOPED_TRACE("unreachable: no maps");
    // Nothing is expected to listen on port 1, so the connection fails. This block must stay last,
    // because the base no longer points at midas_.
    UseApiBase("https://127.0.0.1:1");
    UnifyOutcome out;
    auto st = channel_->Unify(Order(600), out);
    ASSERT_FALSE(st);
    EXPECT_FALSE(out.Ext);
    EXPECT_FALSE(out.Ext2);
  }
}

TEST_F(FriendPayChannel, VerifyDeductsTheCoins) {
  const int64_t before = NowSeconds();
  std::optional<VerifyResult> out;
  auto st = Deliver("600", "0", out);
  ASSERT_TRUE(st) << st.error().Text();
  const auto call = midas_.Calls().back();
  EXPECT_EQ(call.problem, "");  // sig and mp_sig over this path
  EXPECT_EQ(call.path, "/cgi-bin/midas/pay");
  EXPECT_EQ(call.access_token, kToken);
  // The push says 600 fen and the provider is charged in coins: 600 / 10 = 60.
  EXPECT_EQ(call.fields.at("amt"), "60");
  EXPECT_EQ(call.fields.at("appid"), kAppId);
  EXPECT_EQ(call.fields.at("bill_no"), kOrderNo);
  EXPECT_EQ(call.fields.at("offer_id"), kOfferId);
  EXPECT_EQ(call.fields.at("openid"), kOpenID);
  EXPECT_EQ(call.fields.at("pf"), "android");
  EXPECT_EQ(call.fields.at("zone_id"), "1");
  EXPECT_GE(std::stoll(call.fields.at("ts")), before);
  ASSERT_TRUE(out);
  // Compares the whole map, so an extra entry fails the test as well. The amount is reported in
  // fen again, not in coins.
  EXPECT_EQ(*out, (VerifyResult{{"amount", "600"},
                                {"order_id", std::string(kOrderNo)},
                                {"content_type", "application/json; charset=utf-8"},
                                {"response_text", R"({"status":0,"msg":"done"})"}}));
}

// The push is not signed: it is held to the stored order (600 fen of player
// 1001) and to the deployment's side.
TEST_F(FriendPayChannel, ForgedPushes) {
  struct Case {
    std::string_view name;
    std::string amount, env, openid;
    bool sandbox_deployment;
    std::string error;  // empty: paid
    // Balances in coins expected afterwards. The defaults mean nothing was deducted; a paid order
    // takes 60 from 100 and leaves 40 on the side it was paid on.
    int64_t mine = 100, others = 100, mine_sandbox = 100;
  } cases[] = {
      {"genuine", "600", "0", std::string(kOpenID), false, "", 40},
      {"altered amount", "6000", "0", std::string(kOpenID), false, "amount is not the order's"},
      // 605 would deduct 600 and strand the order.
      {"remainder", "605", "0", std::string(kOpenID), false, "amount is not the order's"},
      {"no number", "6x", "0", std::string(kOpenID), false, "amount is not the order's"},
      {"sandbox push on production", "600", "1", std::string(kOpenID), false,
       "sandbox push on a production deployment"},
      {"test deployment", "600", "1", std::string(kOpenID), true, "", 100, 100, 40},
      // Another player's openid: signed with the order player's session key,
      // which the provider refuses.
      {"another player's openid", "600", "0", std::string(kOtherOpenID), false, "mp_sig mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since a paid one leaves 40 coins and the next would start from the
    // wrong balance.
    midas_.SetBalance(std::string(kOpenID), false, 100);
    midas_.SetBalance(std::string(kOpenID), true, 100);
    midas_.SetBalance(std::string(kOtherOpenID), false, 100);
    UseSandBox(c.sandbox_deployment);
    std::optional<VerifyResult> out;
    auto st = Deliver(c.amount, c.env, out, "1001", c.openid);
    // Switched back before the first ASSERT, which may leave the test and would otherwise pass
    // sandbox mode on to later tests.
    UseSandBox(false);
    // Verify fills the result for refusals too, because the provider has to be answered either
    // way.
    ASSERT_TRUE(out);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(out->at("amount"), "600");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // A refused push must not name an order, or the caller could take it for a paid one.
      EXPECT_FALSE(out->contains("order_id"));
    }
    // The error text alone would not show that no coins moved, so all three balances are compared
    // in every case.
    EXPECT_EQ(midas_.Balance(std::string(kOpenID), false), c.mine);
    EXPECT_EQ(midas_.Balance(std::string(kOtherOpenID), false), c.others);
    EXPECT_EQ(midas_.Balance(std::string(kOpenID), true), c.mine_sandbox);
  }
}

// A push sent again after the coins were taken (the core failed after the
// first) is the order's payment and takes no coins twice; a push altered
// after it is refused before any deduction.
TEST_F(FriendPayChannel, ResentPushIsTheOrdersPayment) {
  midas_.SetBalance(std::string(kOpenID), false, 100);
  const VerifyResult paid{{"amount", "600"},
                          {"order_id", std::string(kOrderNo)},
                          {"content_type", "application/json; charset=utf-8"},
                          {"response_text", R"({"status":0,"msg":"done"})"}};
  for (const char* name : {"first", "again"}) {
    SCOPED_TRACE(name);
    std::optional<VerifyResult> out;
    auto st = Deliver("600", "0", out);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(out, paid);
    EXPECT_EQ(midas_.Balance(std::string(kOpenID), false), 40);
  }
  EXPECT_EQ(midas_.Calls().back().problem, "");
  std::optional<VerifyResult> out;
  auto st = Deliver("6000", "0", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "amount is not the order's");
  EXPECT_EQ(midas_.Balance(std::string(kOpenID), false), 40);
}

TEST_F(FriendPayChannel, PricesAreWholeCoins) {
  // 600 / 10 leaves nothing over, while 605 leaves 5 fen that no number of coins can cover.
  EXPECT_TRUE(channel_->Carries(600));
  auto st = channel_->Carries(605);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "price 605 fen is not a whole number of coins of 10 fen");
}

TEST_F(FriendPayChannel, VerifyFailures) {
  const std::string json = "application/json; charset=utf-8";
  {
    SCOPED_TRACE("the deduction is refused");
    // The escaped quotes check that the message is decoded for the error text and escaped again in
    // response_text, which would otherwise be broken JSON.
    midas_.SetAnswer(R"({"errcode":90013,"errmsg":"balance \"low\""})");
    std::optional<VerifyResult> out;
    auto st = Deliver("600", "0", out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "balance \"low\"");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (VerifyResult{{"content_type", json},
                                  {"response_text", R"({"status":621,"msg":"balance \"low\""})"}}));
  }
  {
    SCOPED_TRACE("the player has no session key: no call");
    // The block above has already made a call, so the count is compared rather than expected to be
    // zero.
    const size_t calls = midas_.Calls().size();
    std::optional<VerifyResult> out;
    auto st = Deliver("600", "0", out, "3003");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "sessionKey is empty");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              (VerifyResult{{"content_type", json},
                            {"response_text", R"({"status":621,"msg":"sessionKey is empty"})"}}));
    EXPECT_EQ(midas_.Calls().size(), calls);
  }
  {
    SCOPED_TRACE("unreachable: the error's text, no content type");
    UseApiBase("https://127.0.0.1:1");
    std::optional<VerifyResult> out;
    auto st = Deliver("600", "0", out);
    ASSERT_FALSE(st);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->contains("content_type"));
    // Only the start is compared, since the rest is the transport's own error text.
    EXPECT_TRUE(out->at("response_text").starts_with(R"({"status":621,"msg":")"));
  }
  {
    SCOPED_TRACE("the cached instance carries no push");
    std::optional<VerifyResult> out;
    // channel_ itself never went through SetParm. The base is still unreachable here, so this
    // exact error also shows that the check comes before any call.
    auto st = channel_->Verify(VerifyOrder{}, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "no deliver push");
  }
}

TEST_F(FriendPayChannel, QueryIsUnrealized) {
  auto q = channel_->Query(kOrderNo);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

TEST_F(FriendPayChannel, LogsCarryNoSecrets) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  UnifyOutcome unified;
  // Results are kept and checked after the capture ends, so that gtest's own failure messages do
  // not land in the captured text.
  const bool ordered = channel_->Unify(Order(600), unified).has_value();
  std::optional<VerifyResult> out;
  const bool paid = Deliver("600", "0", out).has_value();
  const std::string logged = tillwork::logs::CapturedStdout();
  // Restores the quieter level for the tests that follow.
  logs::Init("", "", 2, false);
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(paid);
  // Without this check an empty log would pass the loop below and prove nothing.
  EXPECT_NE(logged.find("米大师待签名串A: "), std::string::npos);  // the debug lines were written
  for (std::string_view secret : {kAppKey, kToken, kSessionKey}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tillwork::payments::qq
