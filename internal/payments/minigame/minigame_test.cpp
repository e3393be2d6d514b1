/*
 * Drives the coin channel built by newMinigame through its Unify, Verify and Query calls, with a
 * Redis process, a MySQL test database, and local servers playing the document store and the
 * payment provider. The fixture points the process-wide configuration and store handles at these
 * servers and saves four orders before each test. A test then sends a request and compares the
 * provider's last recorded call, the result maps and, for deductions, the coins left. Since the
 * handles are global, they must be set before the channel is used and cleared before the servers
 * go away.
 */
#include "internal/payments/minigame/minigame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "db/db.h"
#include "internal/dao/dao.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/mongo/database.h"
#include "platform/mysql/pool.h"
#include "platform/redis/client.h"
#include "testing/env.h"
#include "testing/http/http_server.h"
#include "testing/minigame/midas_server.h"
#include "testing/mongo/mongo_server.h"

namespace tillwork::payments::minigame {
namespace {

using testing::MidasServer;

constexpr std::string_view kAppKey = "zNWkRDcsgMSOQv1iECvP6e1iZjSPmu1s";
constexpr std::string_view kSessionKey = "8Q2nRb9bWvNQ5e0v1k3xYw==";
// Differs from kSessionKey, so a signature that verifies with it shows that the player document
// was read and not Redis.
constexpr std::string_view kMongoSessionKey = "Tk4yWm9wR1JhbmRvbUtleQ==";
constexpr std::string_view kToken = "ACCESS_TOKEN_31_v2x8";
constexpr std::string_view kOpenID = "o4_Ks5Tm0Jv1q2W3e4R5t6Y7u8I";
// The app key is the one the provider server is built with, so both sides compute "sig" from the
// same value. offer_id is a JSON number here while the requests carry it as text. "secret" is
// present so that the log test can search the output for it.
const std::string kSettings = R"({"appid":"wx1234567890abcdef","secret":"s3cr3t-not-read",)"
                              R"("app_secret":")" +
                              std::string(kAppKey) + R"(","offer_id":1450012345})";

// Another player, with a session key and coins of her own.
constexpr std::string_view kOtherOpenID = "o4_Ks5Tm0Jv1q2W3e4R5t6Y7zzzz";
// Differs from kSessionKey, so a request signed for the wrong player cannot pass the provider's
// mp_sig check.
constexpr std::string_view kOtherSessionKey = "b3RoZXItcGxheWVyLXNlc3Npb24=";

// An unpaid-looking order row whose id serves as both OrderID and OutTradeNo. The price is in fen
// and is repeated as RealMoney. openid receives the game's user id, such as "1001", and not the
// provider's open id.
dao::Orders StoredOrder(std::string id, uint32_t price, std::string openid,
                        std::string pay_type = "minigame") {
  dao::Orders o;
  o.OrderID = id;
  o.OutTradeNo = id;
  o.AppID = "1001";
  o.PayType = std::move(pay_type);
  o.MchID = "m1";
  o.GoodsTag = "g1";
  o.Price = price;
  o.GoodsName = "coins";
  o.OpenID = std::move(openid);
  o.StartTime = "2026-12-21 10:00:00";
  o.EndTime = "0000-01-01 00:00:00";
  o.Date = "2026-12-21";
  o.RealMoney = price;
  return o;
}

// Whole seconds, the unit of "ts". Tests take it before and after a call and expect before <= ts
// <= after, which holds even when the second changes in between.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The variable is set first because the reload is what brings it into the settings. A failed
// ASSERT leaves this function only, and the caller goes on running.
void UseApiBase(const std::string& base) {
  ::setenv("TILLWORK_WECHAT_API_BASE", base.c_str(), 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

// One Redis process serves the whole suite, while the document server, the provider, the database
// and the channel are members and therefore new for each test. The members are constructed before
// SetUp runs, which is why SetUp can already ask them for their addresses.
class MiniGameChannel : public ::testing::Test {
 protected:
  // Started once and kept in a static pointer. Keys written by one test are still there for the
  // next, so SetUp has to flush them.
  static void SetUpTestSuite() { redis_ = new testing::RedisProcess(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    // Lets the HTTPS client accept the test certificate; it has to be in place before the first
    // call to the provider.
    httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
    configs::confHost record;
    record.Pay = std::make_shared<configs::payConfig>();
    // The start of the callbackurl that Unify returns: this domain followed by
    // /callback/minigame/1001.
    record.Pay->NotifyDomain = "https://pay.example.test";
    configs::setConfig(std::move(record));
    UseApiBase(midas_.BaseUrl());

    redis::Options options;
    options.addr = redis_->Addr();
    options.db = 8;
    db8_ = std::make_shared<redis::Client>(options);
    options.db = 2;
    db2_ = std::make_shared<redis::Client>(options);
    // FLUSHALL empties every database of the server, so this one call on database 8 also clears
    // the session keys in database 2. It must come before the two seeds below.
    ASSERT_TRUE(db8_->Do({"FLUSHALL"}));
    ASSERT_TRUE(db8_->Do({"SET", "wx1234567890abcdef", std::string(kToken)}));
    ASSERT_TRUE(db2_->HSet("user_1001", "min_session_key", kSessionKey));
    configs::RedisClient.store(db8_);
    configs::RedisClient2.store(db2_);

    // Player 2002 exists only here, 1001 and 4004 only in Redis, and 3003 in neither store.
    // Together they cover each outcome of the session key lookup.
    mongo_.Insert(
        "players", "user_redis",
        R"({"_id": "2002", "min_session_key": ")" + std::string(kMongoSessionKey) + R"("})");
    auto handle = mongo::Database::Dial({.Addrs = {mongo_.Addr()},
                                         .Database = "players",
                                         .User = "",
                                         .Password = "",
                                         .PoolLimit = 2,
                                         .Timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(handle.has_value()) << handle.error().Text();
    configs::MongoUser.store(*handle);

    // The provider's own view of the players: mp_sig is checked with the key registered for the
    // open id in the request, whichever key the channel signed with.
    midas_.SetSessionKey(std::string(kOpenID), std::string(kSessionKey));
    midas_.SetSessionKey(std::string(kOtherOpenID), std::string(kOtherSessionKey));
    ASSERT_TRUE(db2_->HSet("user_4004", "min_session_key", kOtherSessionKey));
    channel_ = newMinigame(kSettings);
    ASSERT_TRUE(channel_);

    // Stored orders: 120 fen (12 coins) of our player, 50 fen of the other
    // player, and one of another pay type.
    std::ifstream in(MINIGAME_SCHEMA);
    std::stringstream schema;
    schema << in.rdbuf();
    db_.Exec(schema.str());
    const auto& server = testing::TestMysql();
    auto pool = mysql::Pool::Open({.host = server.host,
                                   .port = server.port,
                                   .user = server.user,
                                   .password = server.password,
                                   .database = db_.Name()});
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    // Published before the saves below, which take no database argument and depend on this global
    // handle.
    db::Obj.store(std::make_shared<const db::Database>(db::Database{"", *pool}));
    // The stored player is the user id that names the session key.
    ASSERT_TRUE(dao::SaveOrder(StoredOrder("2612211234567001", 120, "1001")));
    // 50 fen are 5 coins. It belongs to player 4004, so a post by 1001 naming this order must be
    // refused.
    ASSERT_TRUE(dao::SaveOrder(StoredOrder("2612211234567002", 50, "4004")));
    // Same player and price as the first order, so the pay type is the only thing that can get it
    // refused.
    ASSERT_TRUE(dao::SaveOrder(StoredOrder("2612211234567003", 120, "1001", "wechat")));
    // Its player has no session key in either store, which lets a deduction pass the order checks
    // and then stop at the key lookup.
    ASSERT_TRUE(dao::SaveOrder(StoredOrder("2612211234567004", 120, "3003")));
  }

  // Test mode (sand_box) of the deployment.
  static void UseSandBox(bool on) {
    // The whole configuration is replaced and not just the flag, so the notify domain has to be
    // filled in again.
    configs::confHost record;
    record.Pay = std::make_shared<configs::payConfig>();
    record.Pay->NotifyDomain = "https://pay.example.test";
    record.SandBox = on;
    configs::setConfig(std::move(record));
  }

  void TearDown() override {
    // Runs before the members are destroyed, so no global handle is left pointing at a database or
    // server that is about to disappear.
    db::Obj.store(nullptr);
    configs::RedisClient.store(nullptr);
    configs::RedisClient2.store(nullptr);
    configs::MongoUser.store(nullptr);
  }

  // A balance request for the first stored order. The price of 600 differs from the stored 120 and
  // has no effect on the query, which carries no amount. "1001" is the app id here, while in Ext
  // the same text is the player's user id.
  static UnifiedOrder Order(std::map<std::string, std::string> ext) {
    UnifiedOrder o;
    o.OrderNo = "2612211234567001";
    o.OrderPrice = 600;
    o.Params.set_tradeno(o.OrderNo);
    o.Params.set_appid("1001");
    for (auto& [k, v] : ext) (*o.Params.mutable_ext())[k] = v;
    return o;
  }

  // The client's fields for player 1001. The default "0" selects the production path; tests change
  // or erase single entries.
  static std::map<std::string, std::string> Ext(std::string env = "0") {
    return {{"env", env},
            {"openid", std::string(kOpenID)},
            {"zone_id", "1"},
            {"appid", "wx1234567890abcdef"},
            {"offer_id", "1450012345"},
            {"userid", "1001"}};
  }

  // Verify of a posted form.
  base::Status Post(std::string form, std::optional<VerifyResult>& out) {
    // The request is built by hand and given straight to Verify, so neither routing nor the
    // service's own order handling takes part.
    http::Request r;
    r.method = "POST";
    r.target = "/callback/minigame/1001";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = std::move(form);
    // VerifyOrder holds only a pointer to the context, so ctx has to live until Verify has
    // returned.
    http::Context ctx(std::move(r));
    return channel_->Verify(VerifyOrder{&ctx}, out);
  }

  static inline testing::RedisProcess* redis_ = nullptr;
  std::shared_ptr<redis::Client> db8_, db2_;
  testing::MongoServer mongo_;
  MidasServer midas_{std::string(kAppKey)};
  testing::TestDatabase db_;
  PaymentPtr channel_;
};

TEST_F(MiniGameChannel, BalanceQueryPerEnvironment) {
  // "00" is there to show that env is compared as text: as a number it would equal 0 and pick
  // production. Empty and absent values also lead to the sandbox.
  struct Case {
    std::optional<std::string> env;  // absent: no "env" in Ext
    std::string_view path;
  } cases[] = {
      {"0", "/cgi-bin/midas/getbalance"},
      {"00", "/cgi-bin/midas/sandbox/getbalance"},
      {"", "/cgi-bin/midas/sandbox/getbalance"},
      {"1", "/cgi-bin/midas/sandbox/getbalance"},
      {std::nullopt, "/cgi-bin/midas/sandbox/getbalance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(absent)"));
    auto ext = Ext();
    if (c.env) {
      ext["env"] = *c.env;
    } else {
      ext.erase("env");
    }
    const int64_t before = NowSeconds();
    UnifyOutcome out;
    ASSERT_TRUE(channel_->Unify(Order(ext), out));
    const int64_t after = NowSeconds();
    const auto call = midas_.Calls().back();
    EXPECT_EQ(call.problem, "");  // both signatures over this path as org_loc
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(call.access_token, kToken);
    EXPECT_EQ(call.content_type, "application/json;charset=UTF-8");
    const std::map<std::string, std::string> want_keys = {{"appid", "wx1234567890abcdef"},
                                                          {"offer_id", "1450012345"},
                                                          {"openid", std::string(kOpenID)},
                                                          {"pf", "android"},
                                                          {"zone_id", "1"}};
    for (const auto& [k, v] : want_keys) EXPECT_EQ(call.fields.at(k), v) << k;
    EXPECT_GE(std::stoll(call.fields.at("ts")), before);
    EXPECT_LE(std::stoll(call.fields.at("ts")), after);
    // Nothing else: empty fields are left out, the token travels in the query.
    EXPECT_EQ(call.fields.size(), want_keys.size() + 3);        // ts, sig, mp_sig
    // A quoted ts would mean it was sent as text. The deduction call does the opposite and sends
    // its ts as text.
    EXPECT_EQ(call.body.find("\"ts\":\""), std::string::npos);  // ts is a number

    ASSERT_TRUE(out.Ext);
    EXPECT_EQ(*out.Ext,
              (UnifyExt{{"callbackurl", "https://pay.example.test/callback/minigame/1001"}}));
    ASSERT_TRUE(out.Ext2);
    // The provider's whole answer with each value turned into text: the number 100 becomes "100"
    // and the boolean becomes "true".
    EXPECT_EQ(*out.Ext2, (UnifyExt2{{"balance", "100"},
                                    {"errcode", "0"},
                                    {"errmsg", "ok"},
                                    {"first_save", "true"},
                                    {"gen_balance", "0"}}));
  }
}

// The app id in "sig" comes from the request and the one in "mp_sig" from the settings. With equal
// ids the two could not be told apart, so this test makes them differ.
TEST_F(MiniGameChannel, MpSigSignsTheSettingsAppId) {
  auto ext = Ext();
  ext["appid"] = "wxother0000000000";  // the request's mini-game id differs from the settings'
  UnifyOutcome out;
  // The stand-in signs the body's app id into mp_sig and refuses; the two
  // signatures are checked here.
  (void)channel_->Unify(Order(ext), out);
  const auto call = midas_.Calls().back();
  EXPECT_EQ(call.problem, "mp_sig mismatch");
  const auto& f = call.fields;
  EXPECT_EQ(f.at("appid"), "wxother0000000000");
  const std::string tail = "&org_loc=/cgi-bin/midas/getbalance&method=POST&";
  // The text under "sig": the sent fields in ascending key order, then org_loc, method and the app
  // key. The app key is thus both the HMAC key and the end of the signed text.
  const std::string a =
      "appid=wxother0000000000&offer_id=1450012345&openid=" + std::string(kOpenID) +
      "&pf=android&ts=" + f.at("ts") + "&zone_id=1" + tail + "secret=" + std::string(kAppKey);
  EXPECT_EQ(f.at("sig"), MidasServer::HmacSha256Hex(kAppKey, a));
  // The text under "mp_sig" also contains the access token and the finished "sig", so "sig" has to
  // be computed first. Its app id is the settings' one, although the body carries the other.
  const std::string b =
      "access_token=" + std::string(kToken) +
      "&appid=wx1234567890abcdef&offer_id=1450012345&openid=" + std::string(kOpenID) +
      "&pf=android&sig=" + f.at("sig") + "&ts=" + f.at("ts") + "&zone_id=1" + tail +
      "session_key=" + std::string(kSessionKey);
  EXPECT_EQ(f.at("mp_sig"), MidasServer::HmacSha256Hex(kSessionKey, b));
}

TEST_F(MiniGameChannel, SessionKeySources) {
  // Redis has none for user 2002: the player document's key is used.
  midas_.SetSessionKey(std::string(kOpenID), std::string(kMongoSessionKey));
  auto ext = Ext();
  ext["userid"] = "2002";
  UnifyOutcome out;
  ASSERT_TRUE(channel_->Unify(Order(ext), out));
  // The provider now expects the document's key for this open id, so an empty problem proves that
  // the channel signed with that key.
  EXPECT_EQ(midas_.Calls().back().problem, "");

  // Neither store has one: no call at all.
  ext["userid"] = "3003";
  UnifyOutcome none;
  auto st = channel_->Unify(Order(ext), none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sessionKey is empty");
  EXPECT_FALSE(none.Ext);
  EXPECT_FALSE(none.Ext2);
  // Still the single call made for player 2002: the missing key stopped the request before
  // anything was sent.
  EXPECT_EQ(midas_.Calls().size(), 1u);

  std::optional<VerifyResult> result;
  // This order belongs to 3003 and costs 120 fen, or 12 coins, so user id and amount both match
  // and the session key is the first thing missing.
  st = Post("userid=3003&openid=" + std::string(kOpenID) + "&amt=12&bill_no=2612211234567004&ts=1",
            result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "min_session_key is nil");
  // This refusal leaves no result at all, unlike those for a wrong user or amount, which come with
  // a response text for the client.
  EXPECT_FALSE(result);
  EXPECT_EQ(midas_.Calls().size(), 1u);
}

// An unreadable token is not an error for the channel: it sends and signs the empty text, and the
// signatures still verify because both sides use the same empty value.
TEST_F(MiniGameChannel, MissingAccessTokenStillCalls) {
  ASSERT_TRUE(db8_->Del({"wx1234567890abcdef"}));
  UnifyOutcome out;
  ASSERT_TRUE(channel_->Unify(Order(Ext()), out));
  const auto call = midas_.Calls().back();
  EXPECT_EQ(call.access_token, "");
  EXPECT_EQ(call.problem, "");
}

TEST_F(MiniGameChannel, RefusedBalanceQueries) {
  struct Case {
    std::string answer;
    // Three outcomes are told apart: no map, an empty map, and a map with errcode. Only 90009 and
    // 90010 reach the caller as errcode.
    std::optional<UnifyExt> ext;  // nothing: no maps at all
    std::string error;
  } cases[] = {
      // Session key refused: its code goes to the caller.
      {R"({"errcode":90010,"errmsg":"session key invalid"})", UnifyExt{{"errcode", "90010"}},
       "session key invalid"},
      {R"({"errcode":90009,"errmsg":"mp_sig invalid"})", UnifyExt{{"errcode", "90009"}},
       "mp_sig invalid"},
      // Any other code: no errcode for the caller.
      {R"({"errcode":1,"errmsg":"system error"})", UnifyExt{}, "system error"},
      // No errmsg: an empty error text.
      {R"({"errcode":-1})", UnifyExt{}, ""},
      // Not a JSON object: no maps, the decoding error.
      {R"([1,2])", std::nullopt, "json: cannot decode array into map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    midas_.SetAnswer(c.answer);
    UnifyOutcome out;
    auto st = channel_->Unify(Order(Ext()), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(out.Ext, c.ext);
    // Ext2 is set exactly when Ext is: any decoded JSON object fills both, and an answer that is
    // no object fills neither.
    EXPECT_EQ(out.Ext2.has_value(), c.ext.has_value());  // the whole answer
  }
}

TEST_F(MiniGameChannel, UnreachableProvider) {
  // Nothing listens on a free port, so the connection itself fails and no provider answer exists.
  const std::string base = "https://127.0.0.1:" + std::to_string(testing::FreePort());
  UseApiBase(base);
  UnifyOutcome out;
  auto st = channel_->Unify(Order(Ext()), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Post \"" + base + "/cgi-bin/midas/getbalance\""),
            std::string::npos);
  // The access token travels in the URL's query, so the error may name the address and path but
  // must leave the query out.
  EXPECT_EQ(st.error().Text().find(kToken), std::string::npos);
  EXPECT_FALSE(out.Ext);

  std::optional<VerifyResult> result;
  st = Post("userid=1001&openid=" + std::string(kOpenID) + "&amt=12&bill_no=2612211234567001&ts=1",
            result);
  ASSERT_FALSE(st);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 1u);  // no content_type
  // The wording of a transport failure depends on the system, so the expected text borrows it from
  // the returned error: everything after the quote, colon and space that close the URL, hence the
  // 3 added to the position.
  const std::string text = result->at("response_text");
  // The transport error's text, quoted as a JSON string.
  EXPECT_EQ(text, "{\"status\":621,\"msg\":\"Post \\\"" + base + "/cgi-bin/midas/pay\\\": " +
                      st.error().Text().substr(st.error().Text().find("\": ") + 3) + "\"}");
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_F(MiniGameChannel, DeductionRequest) {
  const int64_t before = NowSeconds();
  std::optional<VerifyResult> result;
  // The post repeats openid and carries a pf, a ts and a sign of the client's own, to show which
  // of them survive into the provider call.
  ASSERT_TRUE(Post("userid=1001&env=0&openid=" + std::string(kOpenID) +
                       "&appid=wx1234567890abcdef&offer_id=1450012345&ts=1&zone_id=1&pf=ios"
                       "&amt=12&bill_no=2612211234567001&sign=clientsign&openid=second",
                   result));
  const int64_t after = NowSeconds();
  const auto call = midas_.Calls().back();
  EXPECT_EQ(call.problem, "");
  EXPECT_EQ(call.path, "/cgi-bin/midas/pay");
  EXPECT_EQ(call.content_type, "application/json");
  EXPECT_EQ(call.access_token, kToken);
  const auto& f = call.fields;
  EXPECT_EQ(f.at("access_token"), kToken);
  EXPECT_EQ(f.at("pf"), "android");    // replaced
  EXPECT_EQ(f.at("openid"), kOpenID);  // the first of a repeated key
  EXPECT_EQ(f.at("amt"), "12");
  EXPECT_GE(std::stoll(f.at("ts")), before);  // the posted 1 is replaced
  EXPECT_LE(std::stoll(f.at("ts")), after);
  EXPECT_FALSE(f.contains("sign"));
  EXPECT_FALSE(f.contains("env"));
  EXPECT_FALSE(f.contains("userid"));
  // Eleven different keys are posted; dropping userid, env and sign leaves eight, and the three
  // added ones bring it back to eleven.
  EXPECT_EQ(f.size(), 11u);  // 8 posted + sig, mp_sig, access_token
  // Keys in ascending order, every value a text.
  EXPECT_TRUE(call.body.starts_with(R"({"access_token":"ACCESS_TOKEN_31_v2x8","amt":"12",)"))
      << call.body;
  EXPECT_EQ(call.body.find("\"ts\":1"), std::string::npos);

  ASSERT_TRUE(result);
  // The amount is in fen: 12 coins at 10 fen each give 120. The openid is the posted one, not the
  // user id stored with the order.
  EXPECT_EQ(*result, (VerifyResult{{"content_type", "application/json; charset=utf-8"},
                                   {"response_text", R"({"status":0,"msg":"done"})"},
                                   {"amount", "120"},
                                   {"order_id", "2612211234567001"},
                                   {"openid", std::string(kOpenID)}}));
}

TEST_F(MiniGameChannel, DeductionOutcomes) {
  // Carries no amt, so the cases that use it unchanged rely on the channel working out 120 / 10 =
  // 12 coins from the stored order.
  const std::string good = "userid=1001&openid=" + std::string(kOpenID) +
                           "&appid=wx1234567890abcdef&offer_id=1450012345&ts=1&zone_id=1"
                           "&pf=ios&bill_no=2612211234567001";
  struct Case {
    std::string_view name;
    std::string form;
    std::string answer;  // empty: the stand-in's default success
    std::string response;
    std::string error;  // empty: success
  } cases[] = {
      {"coins of the order", good + "&amt=12", "", R"({"status":0,"msg":"done"})", ""},
      // The order's price in coins when the client posts none.
      {"no amt posted", good, "", R"({"status":0,"msg":"done"})", ""},
      {"mp_sig refused", good, R"({"errcode":90009,"errmsg":"mp_sig invalid"})",
       R"({"status":90009,"msg":"mpSign err"})", "mp_sig invalid"},
      // This order's own bill was deducted before: its payment.
      {"already deducted", good, R"({"errcode":90012,"errmsg":"bill_no repeated"})",
       R"({"status":122,"msg":"充值已经到账，请到游戏背包确认！"})", ""},
      {"balance too low", good, R"({"errcode":90013,"errmsg":"balance not enough"})",
       R"({"status":121,"msg":"扣除余额失败，虚拟币余额不足！"})", "balance not enough"},
      {"session key refused", good, R"({"errcode":90010,"errmsg":"bad session"})",
       R"({"status":90010,"msg":"sessiongKey err"})", "bad session"},
      // Another code: its errmsg, quoted as a JSON string.
      {"other code", good, R"({"errcode":-1,"errmsg":"system \"busy\""})",
       R"({"status":621,"msg":"system \"busy\""})", "system \"busy\""},
      // A code as a text counts as well.
      {"code as text", good, R"({"errcode":"0"})", R"({"status":0,"msg":"done"})", ""},
      // No errcode or errmsg at all: their default form is <nil>.
      {"no code", good, R"({})", R"({"status":621,"msg":"<nil>"})", "<nil>"},
      // Without a posted ts the replaced one is not signed, which the provider refuses.
      {"ts not posted",
       "userid=1001&openid=" + std::string(kOpenID) + "&amt=12&bill_no=2612211234567001", "",
       R"({"status":90009,"msg":"mpSign err"})", "sig mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prepared answer is given only to a correctly signed request: the last case also prepares
    // a success here and still gets "sig mismatch".
    midas_.SetAnswer(c.answer.empty() ? R"({"errcode":0,"errmsg":"ok","balance":88})" : c.answer);
    std::optional<VerifyResult> result;
    auto st = Post(c.form, result);
    const auto call = midas_.Calls().back();
    EXPECT_EQ(call.path, "/cgi-bin/midas/pay");
    // Holds for each case, whether the client posted 12 or nothing.
    EXPECT_EQ(call.fields.at("amt"), "12");
    if (c.name != "ts not posted") {
      EXPECT_EQ(call.problem, "");
    }
    // A refused deduction returns an error and a result together: the error for the service, the
    // response text for the client.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("content_type"), "application/json; charset=utf-8");
    EXPECT_EQ(result->at("response_text"), c.response);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(result->at("amount"), "120");
      EXPECT_EQ(result->at("order_id"), "2612211234567001");
      EXPECT_FALSE(result->contains("transaction_id"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // Without amount and order_id the result of a refusal names no payment. The "already
      // deducted" case is a success and does carry both.
      EXPECT_FALSE(result->contains("amount"));
      EXPECT_FALSE(result->contains("order_id"));
    }
  }
}

// Deductions against the stand-in's balances: a client can only have the
// stored order's own player pay the order's own price, on the deployment's side.
TEST_F(MiniGameChannel, DeductionsAreBoundToTheOrder) {
  const std::string me = std::string(kOpenID), other = std::string(kOtherOpenID);
  // extra is appended as it stands, so it has to begin with "&" or be empty.
  auto form = [](std::string userid, std::string openid, std::string bill, std::string extra) {
    return "userid=" + userid + "&openid=" + openid +
           "&appid=wx1234567890abcdef&offer_id=1450012345&ts=1&zone_id=1&pf=ios&bill_no=" + bill +
           extra;
  };
  struct Case {
    std::string_view name;
    std::string form;
    bool sandbox_deployment = false;
    std::string error;                                     // empty: paid
    // The defaults equal the balances set before each case, so a case that gives no numbers
    // expects that nothing was taken. A paid order leaves 100 - 12 = 88.
    int64_t mine = 100, others = 100, mine_sandbox = 100;  // coins left
  } cases[] = {
      {"genuine", form("1001", me, "2612211234567001", "&amt=12"), false, "", 88},
      // Another player's user id on my order: refused before any deduction.
      {"other player's user id", form("4004", other, "2612211234567001", "&amt=12"), false,
       "userid is not the order's"},
      {"other player's user id, my openid", form("4004", me, "2612211234567001", "&amt=12"), false,
       "userid is not the order's"},
      // Another player's openid: signed with my session key, so the provider refuses it.
      {"other player's openid", form("1001", other, "2612211234567001", "&amt=12"), false,
       "mp_sig mismatch"},
      // No user id posted: the order's own player still signs.
      {"no user id",
       "openid=" + me +
           "&appid=wx1234567890abcdef&offer_id=1450012345&ts=1&pf=ios&zone_id=1&bill_no="
           "2612211234567001",
       false, "", 88},
      {"altered amount", form("1001", me, "2612211234567001", "&amt=1"), false,
       "amt is not the order's"},
      // My deduction replayed for the other player's order.
      {"replay for another order", form("1001", me, "2612211234567002", "&amt=12"), false,
       "userid is not the order's"},
      // The other player's order, posted with her id and my openid: her session key
      // signs, the provider refuses my openid.
      {"her order, my openid", form("4004", me, "2612211234567002", ""), false, "mp_sig mismatch"},
      {"order of another pay type", form("1001", me, "2612211234567003", ""), false,
       "order of another pay type"},
      {"no such order", form("1001", me, "2612219999999999", ""), false, "order not found"},
      {"no order number", "userid=1001&openid=" + me + "&amt=12", false, "order not found"},
      // The client's env never chooses the sandbox of a production deployment.
      {"client env 1 on production", form("1001", me, "2612211234567001", "&env=1"), false, "", 88},
      // Test mode deducts from the sandbox, whatever the client says.
      {"sandbox deployment", form("1001", me, "2612211234567001", "&env=0"), true, "", 100, 100,
       88},
      {"over the balance", form("1001", me, "2612211234567001", ""), false, "balance not enough",
       5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 5 coins are fewer than the 12 the order costs, and the refusal has to leave all 5 in place.
    midas_.SetBalance(me, false, c.name == "over the balance" ? 5 : 100);
    midas_.SetBalance(me, true, 100);
    midas_.SetBalance(other, false, 100);
    UseSandBox(c.sandbox_deployment);
    std::optional<VerifyResult> result;
    auto st = Post(c.form, result);
    // Switched back before the checks, because a failed ASSERT returns at once and would skip it.
    UseSandBox(false);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(result->at("order_id"), "2612211234567001");
      EXPECT_EQ(result->at("amount"), "120");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->contains("order_id"));
    }
    // All three balances are compared in each case, so coins taken from the wrong player or the
    // wrong environment show up even when the answer looks right.
    EXPECT_EQ(midas_.Balance(me, false), c.mine);
    EXPECT_EQ(midas_.Balance(other, false), c.others);
    EXPECT_EQ(midas_.Balance(me, true), c.mine_sandbox);
  }
}

// A deduction posted again (its first answer lost, or the core failed after
// it) is the order's payment and takes no coins twice; what the client changes
// in it is refused before any deduction.
TEST_F(MiniGameChannel, RepostedDeductionIsTheOrdersPayment) {
  const std::string me = std::string(kOpenID);
  midas_.SetBalance(me, false, 100);
  const std::string form = "userid=1001&openid=" + me +
                           "&appid=wx1234567890abcdef&offer_id=1450012345&ts=1&zone_id=1"
                           "&pf=ios&bill_no=2612211234567001";
  // The cases depend on their order: the first one takes the coins, and the later ones meet a bill
  // number the provider already knows.
  struct Case {
    std::string_view name;
    std::string form;
    std::string response, error;  // error empty: paid
  } cases[] = {
      {"first", form + "&amt=12", R"({"status":0,"msg":"done"})", ""},
      {"again", form + "&amt=12", R"({"status":122,"msg":"充值已经到账，请到游戏背包确认！"})", ""},
      {"again, no amt", form, R"({"status":122,"msg":"充值已经到账，请到游戏背包确认！"})", ""},
      {"again, other amount", form + "&amt=1", R"({"status":621,"msg":"amt is not the order's"})",
       "amt is not the order's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VerifyResult> result;
    auto st = Post(c.form, result);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("response_text"), c.response);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(result->at("order_id"), "2612211234567001");
      EXPECT_EQ(result->at("amount"), "120");
      EXPECT_EQ(result->at("openid"), me);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_FALSE(result->contains("order_id"));
    }
    // The balance is not reset between cases, so 88 after each of them means the 12 coins left the
    // account once.
    EXPECT_EQ(midas_.Balance(me, false), 88);
  }
}

TEST_F(MiniGameChannel, ConstructorAndQuery) {
  // appid must be text; an object in its place makes the constructor return an empty pointer, as
  // does input that is not JSON.
  EXPECT_FALSE(newMinigame(R"({"appid":{}})"));
  EXPECT_FALSE(newMinigame("not json"));
  // The order is stored, so the error comes from Query itself and not from a failed lookup.
  auto q = channel_->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

TEST_F(MiniGameChannel, KeysNeverOnStandardOutput) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  // EXPECT and not ASSERT while the output is captured: a return at this point would leave the
  // capture on and the log level raised for later tests.
  EXPECT_TRUE(channel_->Unify(Order(Ext()), out));
  std::optional<VerifyResult> result;
  const std::string form = "userid=1001&openid=" + std::string(kOpenID) +
                           "&appid=wx1234567890abcdef&offer_id=1450012345&ts=1&pf=ios&zone_id=1"
                           "&amt=12&bill_no=2612211234567001";
  EXPECT_TRUE(Post(form, result));
  // Adds a refusal to the output, since its log line prints the order's information and could
  // carry a key along.
  midas_.SetAnswer(R"({"errcode":90013,"errmsg":"balance not enough"})");
  EXPECT_FALSE(Post(form, result));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  // These three lines prove that signing and refusal were really logged. Without them an empty
  // capture would pass the search for secrets below.
  EXPECT_NE(printed.find("小游戏下单待签名串A："), std::string::npos);
  EXPECT_NE(printed.find("米大师待签名串B:"), std::string::npos);
  EXPECT_NE(printed.find("虚拟币余额不足,订单信息:"), std::string::npos);
  for (std::string_view secret :
       {kAppKey, kSessionKey, kToken, std::string_view("s3cr3t-not-read")}) {
    // The message prints the secret on failure; the values are test constants of this file.
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tillwork::payments::minigame
