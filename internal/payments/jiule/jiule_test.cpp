#include "internal/payments/jiule/jiule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/mongo/database.h"
#include "platform/redis/client.h"
#include "testing/env.h"
#include "testing/fixtures.h"
#include "testing/http/http_server.h"
#include "testing/jiule/partner_server.h"
#include "testing/mongo/mongo_server.h"

namespace tillwork::payments::jiule {
namespace {

using testing::PartnerOrderServer;

// As in testdata/jiule/sign.py.
constexpr std::string_view kJiuleKey = "jl-test-key-4b1d9e";
// Ends the text LeHai signs and must appear neither in the log nor in the request as such.
constexpr std::string_view kLehaiSecret = "lh-test-secret-7c20aa";
constexpr std::string_view kLehaiKey = "lh-app-1";
// Stored in the configuration record by UseRecord and expected again at the front of LeHai's
// payBackUrl.
constexpr std::string_view kNotifyDomain = "https://pay.example.test";
// Stored in Redis only. The MongoDB record holds a different token, so a request shows which of
// the two stores was read.
constexpr std::string_view kToken = "LH_ACCESS_TOKEN_3kf9";

std::string Fixture(std::string_view name) { return testing::ReadFixture(JIULE_TESTDATA, name); }

// Replaces the client's default CA file and the whole configuration record for the process, not
// just for one test.
void UseRecord() {
  httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = kNotifyDomain;
  configs::setConfig(std::move(record));
}

// The order number is fixed so that expected texts can be written out. The goods name holds spaces
// and '&', which puts both the joining of signed text and the escaping of form values to the test.
// The price is in fen.
UnifiedOrder Order(uint32_t price, std::map<std::string, std::string> ext) {
  UnifiedOrder o;
  o.OrderNo = "2612211234567001";
  o.OrderPrice = price;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems & more");
  o.Params.set_goodstag("gems_60");
  o.Params.set_clientip("203.0.113.7");
  for (auto& [k, v] : ext) (*o.Params.mutable_ext())[k] = v;
  return o;
}

// Keeps error and result side by side because Verify can fail and still supply an answer for the
// platform. An empty error means success.
struct Verified {
  std::string error;
  std::optional<VerifyResult> out;
};
// VerifyOrder only points to ctx, so the context has to outlive the call; what is returned is held
// by value.
Verified RunVerify(Payment& channel, http::Request request) {
  http::Context ctx(std::move(request));
  Verified v;
  auto st = channel.Verify(VerifyOrder{&ctx}, v.out);
  if (!st) v.error = st.error().Text();
  return v;
}

http::Request JsonCallback(std::string body) {
  http::Request r;
  r.method = "POST";
  r.target = "/callback/lehai/1001";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Covers two ways to fail: text that is not JSON, and valid JSON with an object where a string
// belongs. The valid settings name only the keys needed to get an instance.
TEST(JiuLeLeHaiSettings, UndecodableTextGivesNoInstance) {
  EXPECT_EQ(newJiule("{not json"), nullptr);
  EXPECT_EQ(newLeHai(R"({"app_key": {}})"), nullptr);
  auto jiule = newJiule(R"({"app_key":"k"})");
  auto lehai = newLeHai(R"({"app_key":"k","app_secret":"s"})");
  ASSERT_TRUE(jiule && lehai);
  EXPECT_EQ(jiule->Query("1").error().Text(), "Unrealized");
  EXPECT_EQ(lehai->Query("1").error().Text(), "Unrealized");
}

// The servers are members, so each test gets new ones and starts with empty request lists.
class JiuLeChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    UseRecord();
    // Only games 0 and 1 get an address. The servers are already running here, since they are
    // built as members before SetUp asks for their BaseUrl.
    channel_ = newJiule(R"({"app_key":")" + std::string(kJiuleKey) +
                        R"(","third_id":"T77","game_id_0":")" + game0_.BaseUrl() +
                        R"(","game_id_1":")" + game1_.BaseUrl() + R"("})");
    ASSERT_TRUE(channel_);
    // Gives the servers the channel's own key, so that they can check the signature of an order
    // themselves.
    game0_.CheckJiuLeSign(std::string(kJiuleKey));
    game1_.CheckJiuLeSign(std::string(kJiuleKey));
  }

  PartnerOrderServer game0_{true};
  PartnerOrderServer game1_{false};
  PaymentPtr channel_;
};

TEST_F(JiuLeChannel, UnifySendsSignedMultipartOrder) {
  // The status is a JSON number here and is expected as the string "1" below, because the answer
  // is flattened to a map of strings.
  game1_.SetReply(200, R"({"status":1,"orderid":"YL1","url":"https://pay.example/yl"})");
  UnifyOutcome out;
  auto st = channel_->Unify(Order(600, {{"jl_game_id", "1"}, {"jl_uid", "88001"}}), out);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  EXPECT_EQ(*out.Ext2,
            (UnifyExt2{{"status", "1"}, {"orderid", "YL1"}, {"url", "https://pay.example/yl"}}));

  auto got = game1_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& req = got[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/Thirdapi/getmarketorderby");
  EXPECT_EQ(req.problem, "");
  auto parts = req.parts;
  // Nine order fields and the signature make ten; the app key would be an eleventh.
  ASSERT_EQ(parts.size(), 10u);
  EXPECT_FALSE(parts.contains("appkey"));
  EXPECT_EQ(parts["uid"], "88001");
  EXPECT_EQ(parts["mid"], "gems_60");
  EXPECT_EQ(parts["name"], "60 gems & more");
  EXPECT_EQ(parts["price"], "600");
  EXPECT_EQ(parts["third_orderid"], "2612211234567001");
  EXPECT_EQ(parts["game_id"], "1");
  EXPECT_EQ(parts["ip"], "203.0.113.7");
  EXPECT_EQ(parts["thirdid"], "T77");
  // The value comes from the clock, so only its form can be checked: 32 lower-case hex digits. The
  // received value is then put into the expected text to recompute the signature.
  EXPECT_TRUE(std::regex_match(parts["randstr"], std::regex("[0-9a-f]{32}"))) << parts["randstr"];
  // The signature covers the app key, which is never sent.
  const std::string text =
      "appkey=" + std::string(kJiuleKey) + "&game_id=1&ip=203.0.113.7" +
      "&mid=gems_60&name=60 gems & more&price=600&randstr=" + parts["randstr"] +
      "&third_orderid=2612211234567001&thirdid=T77&uid=88001";
  EXPECT_EQ(parts["sign"], pkg::GetMD5ToLow(text));
  // Searches the raw body too, which would reveal the key under another part name or inside a
  // value.
  EXPECT_EQ(req.body.find(kJiuleKey), std::string::npos);
}

// Sends one order per game id and checks which server it reaches, or that it reaches neither.
TEST_F(JiuLeChannel, GameChoosesBaseAddress) {
  struct Case {
    std::string game_id;
    int server;  // 0 or 1; -1: no base address
    std::string sent_game_id;
  } cases[] = {
      {"-1", 0, "1"},                 // -1 goes to game 0 and is sent as 1
      {"1", 1, "1"},  {"0", -1, ""},  // 0 chooses nothing
      {"10", -1, ""},                 // only one digit counts
      {"", -1, ""},                   // absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game_id);
    // The servers live through all the cases, so the counts are taken before each order and
    // compared as differences.
    const size_t before0 = game0_.Requests().size(), before1 = game1_.Requests().size();
    UnifyOutcome out;
    std::map<std::string, std::string> ext = {{"jl_uid", "88001"}};
    if (!c.game_id.empty()) ext["jl_game_id"] = c.game_id;
    // No reply has been set, so the cases with a server rely on its default answer being one that
    // Unify accepts.
    auto st = channel_->Unify(Order(600, ext), out);
    if (c.server < 0) {
      EXPECT_FALSE(out.Ext || out.Ext2);
      // No address: a transport failure, nothing reaches a game.
      ASSERT_FALSE(st);
      // rfind from position 0 tests for a prefix only; the transport's own wording after it is
      // left open. The quoted URL is the bare path, as no base address was put before it.
      EXPECT_EQ(st.error().Text().rfind(R"(Post "/Thirdapi/getmarketorderby": )", 0), 0u)
          << st.error().Text();
      EXPECT_EQ(game0_.Requests().size(), before0);
      EXPECT_EQ(game1_.Requests().size(), before1);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    auto got = (c.server == 0 ? game0_ : game1_).Requests();
    ASSERT_EQ(got.size(), (c.server == 0 ? before0 : before1) + 1);
    EXPECT_EQ(got.back().parts["game_id"], c.sent_game_id);
  }
}

// Shows how the body alone decides: a status of 1, as number or string, is accepted, while true, a
// missing status, HTML and a JSON array all give the same error.
TEST_F(JiuLeChannel, UnifyAnswers) {
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {
      {R"({"status":1})", true},     {R"({"status":"1"})", true},
      {R"({"status":0})", false},    {R"({"status":"0"})", false},
      {R"({"status":true})", false}, {R"({"msg":"no status"})", false},
      {"<html>busy</html>", false},  {R"([1])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Every case is sent with HTTP 500, so the accepted ones also show that the HTTP status plays
    // no part.
    game1_.SetReply(500, c.answer);
    UnifyOutcome out;
    auto st = channel_->Unify(Order(600, {{"jl_game_id", "1"}}), out);
    EXPECT_FALSE(out.Ext);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_TRUE(out.Ext2);
      EXPECT_EQ(out.Ext2->at("status"), "1");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "下单失败");
      EXPECT_FALSE(out.Ext2);
    }
  }
}

TEST_F(JiuLeChannel, VerifyCallbacks) {
  struct Case {
    std::string fixture;
    std::string error;  // empty: genuine
  } cases[] = {
      {"jiule_good.form", ""},
      {"jiule_no_status.form", ""},  // the platform's shape: no status
      {"jiule_bad_sign.form", "sign err"},
      {"jiule_no_appkey.form", "sign err"},  // signed without the app key
      {"jiule_other_key.form", "sign err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto v = RunVerify(*channel_, testing::FormCallback("jiule", Fixture(c.fixture)));
    EXPECT_EQ(v.error, c.error);
    ASSERT_TRUE(v.out);
    EXPECT_FALSE(v.out->contains("content_type"));
    if (c.error.empty()) {
      EXPECT_EQ(*v.out, (VerifyResult{{"response_text", "ok"},
                                      {"order_id", "2612211234567001"},
                                      {"transaction_id", ""},
                                      {"amount", "600"}}));
    } else {
      EXPECT_EQ(*v.out, (VerifyResult{{"response_text", "error"}}));
    }
  }
  // A genuine notice of a failed payment is acknowledged and pays nothing.
  auto unpaid = RunVerify(*channel_, testing::FormCallback("jiule", Fixture("jiule_unpaid.form")));
  EXPECT_EQ(unpaid.error, "status err");
  EXPECT_EQ(unpaid.out, (VerifyResult{{"response_text", "ok"}}));
}

// Runs both an order and a callback, because Unify and Verify each log a signed text of their own.
TEST_F(JiuLeChannel, AppKeyStaysOutOfTheLog) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  ASSERT_TRUE(channel_->Unify(Order(600, {{"jl_game_id", "1"}}), out));
  EXPECT_EQ(RunVerify(*channel_, testing::FormCallback("jiule", Fixture("jiule_good.form"))).error,
            "");
  const std::string printed = tillwork::logs::CapturedStdout();
  // Logging is turned down again before the checks, so a failing one does not leave debug output
  // on for later tests.
  logs::Init("", "", 0, false);
  // "appkey=&" proves that the signed text was logged with the value blanked; without these two
  // checks the test would also pass if nothing had been logged at all.
  EXPECT_NE(printed.find("永乐签名源串:appkey=&game_id=1&"), std::string::npos) << printed;
  EXPECT_NE(printed.find("久乐签名源串:amount=600&appkey=&ext=&"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kJiuleKey), std::string::npos) << printed;
}

TEST_F(JiuLeChannel, VerifyReadsTheFormOnly) {
  // The good fields in the query string and an empty body.
  http::Request r = testing::FormCallback("jiule", "");
  // The request carries a correctly signed set of fields, only in the wrong place. Verify reads
  // the posted form alone, finds no signature and refuses.
  r.target += "?" + Fixture("jiule_good.form");
  auto v = RunVerify(*channel_, std::move(r));
  EXPECT_EQ(v.error, "sign err");
}

// LeHai needs more around it than JiuLe: the player's token comes from Redis, the open id from
// MongoDB and the base addresses from the deploy settings.
class LeHaiChannel : public ::testing::Test {
 protected:
  // One Redis process serves the whole suite; the FLUSHALL in SetUp is what keeps the tests apart.
  static void SetUpTestSuite() { redis_ = new testing::RedisProcess(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    UseRecord();
    ::setenv("TILLWORK_LEHAI_BASE", production_.BaseUrl().c_str(), 1);
    ::setenv("TILLWORK_LEHAI_TEST_BASE", test_.BaseUrl().c_str(), 1);
    // Has to follow the two setenv calls, since it is this load that takes up the addresses of
    // this test's servers.
    ASSERT_TRUE(configs::LoadDeploySettings());

    redis::Options options;
    options.addr = redis_->Addr();
    options.db = 2;
    db2_ = std::make_shared<redis::Client>(options);
    ASSERT_TRUE(db2_->Do({"FLUSHALL"}));
    // The key is "user_" and the user id, so only player 1001 has a token.
    ASSERT_TRUE(db2_->HSet("user_1001", "lh_token", kToken));
    configs::RedisClient2.store(db2_);

    // The token in this record is a decoy that must not show up in a request, while lh_openid is
    // stored nowhere else.
    mongo_.Insert("players", "user_redis",
                  R"({"_id": "1001", "lh_token": "mongo-token", "lh_openid": "OPEN-1001"})");
    auto handle = mongo::Database::Dial({.Addrs = {mongo_.Addr()},
                                         .Database = "players",
                                         .User = "",
                                         .Password = "",
                                         .PoolLimit = 2,
                                         .Timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(handle.has_value()) << handle.error().Text();
    configs::MongoUser.store(*handle);

    channel_ = newLeHai(R"({"app_key":")" + std::string(kLehaiKey) + R"(","app_secret":")" +
                        std::string(kLehaiSecret) + R"("})");
    ASSERT_TRUE(channel_);
    production_.CheckLeHaiSign(std::string(kLehaiKey), std::string(kLehaiSecret));
    test_.CheckLeHaiSign(std::string(kLehaiKey), std::string(kLehaiSecret));
  }

  // Drops the global handles while the MongoDB server and the Redis client of this test still
  // exist, because the members are destroyed only after TearDown.
  void TearDown() override {
    configs::RedisClient2.store(nullptr);
    configs::MongoUser.store(nullptr);
  }

  // The default user is the one with stored values, and is_debug 0 sends the order to the
  // production address.
  static UnifiedOrder LeHaiOrder(uint32_t price, uint32_t is_debug = 0, std::string user = "1001") {
    UnifiedOrder o = Order(price, {{"userid", std::move(user)}});
    o.Params.set_isdebug(is_debug);
    return o;
  }

  static testing::RedisProcess* redis_;
  std::shared_ptr<redis::Client> db2_;
  testing::MongoServer mongo_;
  PartnerOrderServer production_{true};
  PartnerOrderServer test_{false};
  PaymentPtr channel_;
};

testing::RedisProcess* LeHaiChannel::redis_ = nullptr;

TEST_F(LeHaiChannel, UnifySendsSignedForm) {
  production_.SetReply(200, R"({"code":0,"data":{"payUrl":"https://lh.example/p"}})");
  UnifyOutcome out;
  // A price with fen cannot be paid in whole yuan: refused before the order is
  // stored, never cut.
  auto carried = channel_->Carries(1999);
  // The same refusal is expected twice: from Carries, which can be asked beforehand, and from
  // Unify itself, which must give up before anything is posted.
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().Text(), "price 1999 fen is not a whole number of yuan");
  EXPECT_TRUE(channel_->Carries(1900));
  auto refused = channel_->Unify(LeHaiOrder(1999), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "price 1999 fen is not a whole number of yuan");
  EXPECT_TRUE(production_.Requests().empty());
  auto st = channel_->Unify(LeHaiOrder(1900), out);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  // A nested object does not stay JSON in the map of strings; it is expected as the text
  // "map[payUrl:...]".
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"code", "0"}, {"data", "map[payUrl:https://lh.example/p]"}}));

  auto got = production_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& req = got[0];
  EXPECT_EQ(req.path, "/order/v1/generate");
  EXPECT_EQ(req.content_type, "application/x-www-form-urlencoded");
  // Token from Redis, open id from MongoDB; 1900 fen is 19 whole yuan.
  const std::string cb = std::string(kNotifyDomain) + "/callback/lehai/1001";
  // The fields stand in name order and are form-escaped: the '|' in custom becomes %7C, a space
  // becomes '+' and '&' becomes %26.
  EXPECT_EQ(req.body, "accessToken=" + std::string(kToken) +
                          "&custom=2612211234567001%7C1900&description=60+gems+%26+more"
                          "&feeType=1&money=19&openId=OPEN-1001&orderNo=2612211234567001"
                          "&payBackUrl=" +
                          httpclient::QueryEscape(cb) + "&payType=1");
  // The app key, time, nonce and signature travel as headers and are not part of the form body.
  EXPECT_EQ(req.Header("AppKey"), kLehaiKey);
  const std::string stamp = req.Header("Timestamp");
  const std::string nonce = req.Header("Nonce");
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stamp;
  // This is the form of a random UUID: the third group begins with 4 and the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(
      nonce, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << nonce;
  // The signed text joins the unescaped form values in field order with nothing between them, then
  // app key, timestamp, nonce and secret. So "1900" runs straight into "60 gems & more", and "119"
  // is feeType 1 followed by money 19.
  const std::string text = std::string(kToken) + "2612211234567001|190060 gems & more" + "119" +
                           "OPEN-1001" + "2612211234567001" + cb + "1" + std::string(kLehaiKey) +
                           stamp + nonce + std::string(kLehaiSecret);
  EXPECT_EQ(req.Header("Sign"), pkg::GetMD5ToLow(text));
}

// Checks the two lines that come closest to the secrets: the request parameters, logged with an
// empty accessToken, and the signed text, which begins at the order number because the token
// before it is left out.
TEST_F(LeHaiChannel, TokenAndSecretStayOutOfTheLog) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  ASSERT_TRUE(channel_->Unify(LeHaiOrder(1900), out));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  EXPECT_NE(printed.find("乐海请求参数:accessToken=&custom="), std::string::npos) << printed;
  EXPECT_NE(printed.find("乐海待签名源串:2612211234567001|1900"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kToken), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kLehaiSecret), std::string::npos) << printed;
}

// Only the value 1 selects the test address; 2 goes to production just like 0.
TEST_F(LeHaiChannel, DebugOrdersGoToTestAddress) {
  struct Case {
    uint32_t is_debug;
    bool test;
  } cases[] = {{1, true}, {0, false}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.is_debug);
    const size_t prod = production_.Requests().size(), test = test_.Requests().size();
    UnifyOutcome out;
    ASSERT_TRUE(channel_->Unify(LeHaiOrder(600, c.is_debug), out));
    EXPECT_EQ(production_.Requests().size(), prod + (c.test ? 0 : 1));
    EXPECT_EQ(test_.Requests().size(), test + (c.test ? 1 : 0));
  }
}

// Player 5005 has neither a Redis entry nor a MongoDB record. Both fields must still be sent, with
// empty values, and the order must succeed.
TEST_F(LeHaiChannel, PlayerWithoutStoredValuesIsStillOrdered) {
  UnifyOutcome out;
  ASSERT_TRUE(channel_->Unify(LeHaiOrder(600, 0, "5005"), out));
  auto got = production_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.rfind("accessToken=&custom=", 0), 0u) << got[0].body;
  EXPECT_NE(got[0].body.find("&openId=&"), std::string::npos) << got[0].body;
}

TEST_F(LeHaiChannel, UnifyFailures) {
  UnifyOutcome out;
  production_.SetReply(200, "<html>busy</html>");
  auto st = channel_->Unify(LeHaiOrder(600), out);
  ASSERT_FALSE(st);
  // Compares with the parser's own error, so the test demands that it be passed on unchanged
  // without fixing its wording.
  EXPECT_EQ(st.error().Text(), pkg::ParserByteToMapString("<html>busy</html>").error().Text());
  EXPECT_FALSE(out.Ext || out.Ext2);

  // Whatever a JSON answer says, the order is handed on.
  production_.SetReply(500, R"({"code":500,"msg":"bad token"})");
  st = channel_->Unify(LeHaiOrder(600), out);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"code", "500"}, {"msg", "bad token"}}));

  ::setenv("TILLWORK_LEHAI_BASE", "http://127.0.0.1:1", 1);
  // The channel was made before this reload and must still follow the new address, so the base
  // address may not be fixed when the channel is built.
  ASSERT_TRUE(configs::LoadDeploySettings());
  // A new outcome is needed, as out still holds the answer of the accepted order above.
  UnifyOutcome none;
  EXPECT_FALSE(channel_->Unify(LeHaiOrder(600), none));
  EXPECT_FALSE(none.Ext || none.Ext2);
}

TEST_F(LeHaiChannel, VerifyCallbacks) {
  const VerifyResult refused = {{"content_type", "application/json; charset=utf-8"},
                                {"response_text", R"({"code":1})"}};
  const VerifyResult paid = {{"content_type", "application/json; charset=utf-8"},
                             {"response_text", R"({"code":0})"},
                             {"order_id", "2612211234567001"},
                             {"amount", "1900"}};
  struct Case {
    std::string fixture;
    std::string error;
    VerifyResult result;
  } cases[] = {
      {"lehai_no_money.json", "", paid},           // the platform's shape: no money field
      {"lehai_good.json", "", paid},               // money agrees with custom
      {"lehai_two_bars.json", "", paid},           // the middle piece is the amount
      {"lehai_other_appkey.json", "", paid},       // the callback's own app key is signed
      {"lehai_no_bar.json", "sign err", refused},  // signed, but no amount
      {"lehai_bad_sign.json", "sign err", refused},
      {"lehai_money_number.json", "", paid},
      {"lehai_money_decimal.json", "", paid},
      // A money field that differs from the signed price, or is no amount.
      {"lehai_paid_less.json", "money does not agree", refused},
      {"lehai_money_text.json", "money does not agree", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto v = RunVerify(*channel_, JsonCallback(Fixture(c.fixture)));
    EXPECT_EQ(v.error, c.error);
    ASSERT_TRUE(v.out);
    EXPECT_EQ(*v.out, c.result);
  }
}

// An empty body, form text and JSON with a number for a string all fail in decoding, before there
// is a signature to check. Unlike a refused signature, this leaves out empty.
TEST_F(LeHaiChannel, UndecodableCallbackHasNoAnswer) {
  for (const std::string body : {"", "appKey=lh-app-1", R"({"appKey":5})"}) {
    SCOPED_TRACE(body);
    auto v = RunVerify(*channel_, JsonCallback(body));
    EXPECT_FALSE(v.error.empty());
    EXPECT_NE(v.error, "sign err");
    EXPECT_FALSE(v.out);
  }
}

}  // namespace
}  // namespace tillwork::payments::jiule
