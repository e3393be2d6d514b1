#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/qq/qq.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/mongo/database.h"
#include "platform/redis/client.h"
#include "testing/env.h"
#include "testing/http/http_server.h"
#include "testing/mongo/mongo_server.h"
#include "testing/qq/qq_server.h"

namespace tillwork::payments::qq {
namespace {

using testing::QQServer;

constexpr std::string_view kAppId = "1110797565";
constexpr std::string_view kAppSecret = "qq-test-app-secret-7Hn2";  // as in testdata/qq/sign.py
constexpr std::string_view kToken = "QQ_ACCESS_TOKEN_9f3k";
constexpr std::string_view kSessionKey = "cXFTZXNzaW9uS2V5MTAwMQ==";
// Differs from kSessionKey, so a signature shows which of the two stores the key was read from.
constexpr std::string_view kMongoSessionKey = "cXFNb25nb1Nlc3Npb25LZXk=";
constexpr std::string_view kOpenID = "4A1B7C9D2E";
// Head of the text signed for a pre-pay: the method, then the path with each slash written as %2F.
// The sorted fields and the session key follow it.
constexpr std::string_view kPrePaySigning = "POST&%2Fapi%2Fjson%2FopenApiPay%2FGamePrePay&";

// Trailing line feeds are cut so that the body is the bare JSON text. A file that cannot be opened
// reads as an empty string without an error here.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QQ_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  std::string body = s.str();
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// The address travels through the environment, so the settings must be loaded again for it to take
// effect. A failed ASSERT in this helper leaves the helper alone; the calling test goes on.
void UseApiBase(const std::string& base) {
  ::setenv("TILLWORK_QQ_MINIGAME_BASE", base.c_str(), 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

class QQMiniGameChannel : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so a process that serves the whole suite has
  // to hang on a static member.
  static void SetUpTestSuite() { redis_ = new testing::RedisProcess(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
    UseApiBase(qq_.BaseUrl());

    redis::Options options;
    options.addr = redis_->Addr();
    options.db = 2;
    db2_ = std::make_shared<redis::Client>(options);
    // The Redis process outlives a single test; without the flush, keys of an earlier test would
    // still be there.
    ASSERT_TRUE(db2_->Do({"FLUSHALL"}));
    ASSERT_TRUE(db2_->HSet("user_1001", "min_session_key", kSessionKey));
    configs::RedisClient2.store(db2_);

    // Player 2002 has no hash in Redis, so this document is the one place its key can come from.
    // Player 1001 is the reverse case: in Redis, not here.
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

    qq_.SetSessionKey(std::string(kOpenID), std::string(kSessionKey));
    channel_ = newQQminigame(R"({"appid":")" + std::string(kAppId) + R"(","app_secret":")" +
                             std::string(kAppSecret) + R"("})");
    ASSERT_TRUE(channel_);
  }

  void TearDown() override {
    configs::RedisClient2.store(nullptr);
    configs::MongoUser.store(nullptr);
  }

  // The default of 600 fen makes 60 coins at 10 fen each, which is the amt that the signing texts
  // below expect.
  static UnifiedOrder Order(std::map<std::string, std::string> ext, uint32_t price = 600) {
    UnifiedOrder o;
    o.OrderNo = "2612211234567001";
    o.OrderPrice = price;
    o.Params.set_tradeno(o.OrderNo);
    o.Params.set_appid("7");
    for (auto& [k, v] : ext) (*o.Params.mutable_ext())[k] = v;
    return o;
  }

  static std::map<std::string, std::string> Ext() {
    return {{"openid", std::string(kOpenID)},
            {"appid", std::string(kAppId)},
            {"ts", "1766361600"},
            {"zone_id", "1"},
            {"goodsid", "coins_60"},
            {"userid", "1001"}};
  }

  // The pre-pay calls the stand-in received.
  std::vector<QQServer::Call> PrePays() const {
    std::vector<QQServer::Call> out;
    for (auto& c : qq_.Calls()) {
      // Token calls land in the same record, so they are filtered out here; back() on the result
      // is then the latest pre-pay.
      if (c.path == "/api/json/openApiPay/GamePrePay") out.push_back(c);
    }
    return out;
  }

  // The path becomes the request target because the callback signature covers it: the same body
  // under another path is refused.
  base::Status Notify(std::string path, std::string body, std::optional<VerifyResult>& out) {
    http::Request r;
    r.method = "POST";
    r.target = std::move(path);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    http::Context ctx(std::move(r));
    return channel_->Verify(VerifyOrder{&ctx}, out);
  }

  static inline testing::RedisProcess* redis_ = nullptr;
  std::shared_ptr<redis::Client> db2_;
  testing::MongoServer mongo_;
  // Built with the same app id and secret as the channel's settings, and with the token that its
  // default answer hands out.
  QQServer qq_{std::string(kAppId), std::string(kAppSecret), std::string(kToken)};
  PaymentPtr channel_;
};

TEST_F(QQMiniGameChannel, PrePayRequest) {
  UnifyOutcome out;
  // Unify is called directly here and does not refuse 605 fen: the whole-coin rule sits in
  // Carries. The division 605 / 10 gives 60 and drops the rest.
  ASSERT_TRUE(channel_->Unify(Order(Ext(), 605), out));
  const auto calls = qq_.Calls();
  // The size must be asserted, not just expected, since the next lines index both entries.
  ASSERT_EQ(calls.size(), 2u);
  // A fresh token first, with the app's credentials.
  EXPECT_EQ(calls[0].path, "/api/getToken");
  EXPECT_EQ(calls[0].problem, "");
  const auto& call = calls[1];
  EXPECT_EQ(call.problem, "");
  EXPECT_EQ(call.query, "access_token=" + std::string(kToken));
  EXPECT_EQ(call.content_type, "application/json;charset=UTF-8");
  // The fields in the record's order; 605 fen are 60 coins.
  EXPECT_EQ(call.body,
            R"({"openid":"4A1B7C9D2E","appid":"1110797565","ts":1766361600,"zone_id":"1",)"
            R"("pf":"qq_m_qq-2001-android-2011","amt":60,"bill_no":"2612211234567001",)"
            R"("goodid":"coins_60","good_num":1,"app_remark":"pay","sig":")" +
                call.fields.at("sig") + R"("})");
  // The signed text sorts the fields by byte order, unlike the body: "_" comes before "i", so
  // app_remark precedes appid and good_num precedes goodid. The session key is added after the
  // sorted fields, and the access token is not signed.
  const std::string signing =
      std::string(kPrePaySigning) +
      "amt=60&app_remark=pay&appid=1110797565&bill_no=2612211234567001&good_num=1&"
      "goodid=coins_60&openid=4A1B7C9D2E&pf=qq_m_qq-2001-android-2011&ts=1766361600&zone_id=1"
      "&session_key=" +
      std::string(kSessionKey);
  // The session key enters twice, as the key of the HMAC and as the tail of the signed text.
  EXPECT_EQ(call.fields.at("sig"), QQServer::HmacSha256Hex(kSessionKey, signing));

  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"balance", "100"}, {"errcode", "0"}, {"errmsg", "ok"}}));
}

// A price that is no whole number of coins is refused before the order is
// stored: 605 fen would be paid as 600 and the order stranded.
TEST_F(QQMiniGameChannel, PricesAreWholeCoins) {
  // 600 is 60 coins of 10 fen with nothing left over; 605 leaves 5.
  EXPECT_TRUE(channel_->Carries(600));
  auto st = channel_->Carries(605);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "price 605 fen is not a whole number of coins of 10 fen");
}

// A missing entry is treated differently in two places: the body omits the member, yet the signed
// text still names it, as "ts=0" and "goodid=". Dropping it from the signed text too would break
// the signature.
TEST_F(QQMiniGameChannel, AbsentExtEntriesAreSignedEmptyOrZero) {
  auto ext = Ext();
  ext.erase("ts");
  ext.erase("goodsid");
  UnifyOutcome out;
  ASSERT_TRUE(channel_->Unify(Order(ext), out));
  const auto call = PrePays().back();
  EXPECT_EQ(call.problem, "");  // the stand-in signs ts=0 and goodid=
  EXPECT_FALSE(call.fields.contains("ts"));
  EXPECT_FALSE(call.fields.contains("goodid"));
  const std::string signing =
      std::string(kPrePaySigning) +
      "amt=60&app_remark=pay&appid=1110797565&bill_no=2612211234567001&good_num=1&"
      "goodid=&openid=4A1B7C9D2E&pf=qq_m_qq-2001-android-2011&ts=0&zone_id=1&session_key=" +
      std::string(kSessionKey);
  EXPECT_EQ(call.fields.at("sig"), QQServer::HmacSha256Hex(kSessionKey, signing));
}

TEST_F(QQMiniGameChannel, SessionKeyFromThePlayerDocument) {
  qq_.SetSessionKey(std::string(kOpenID), std::string(kMongoSessionKey));
  auto ext = Ext();
  ext["userid"] = "2002";  // none in Redis
  UnifyOutcome out;
  ASSERT_TRUE(channel_->Unify(Order(ext), out));
  EXPECT_EQ(PrePays().back().problem, "");
}

// Each row stops Unify at a later step: the session key, the token, then the pre-pay answer. The
// row with errcode "00" shows that the code is compared as text, since read as a number it would
// equal 0 and pass.
TEST_F(QQMiniGameChannel, UnifyFailures) {
  struct Case {
    std::string_view name;
    std::string userid;
    std::string token_answer;   // empty: the default
    std::string prepay_answer;  // empty: the default
    std::string_view error;
    size_t prepays;
  } cases[] = {
      // No session key anywhere: no call at all.
      {"no session key", "3003", "", "", "sessionKey is empty", 0},
      // The token call reports an error: no pre-pay.
      {"token refused", "1001", R"({"errcode":40013,"errMsg":"invalid appid"})", "",
       "accessToken is nil", 0},
      {"token answer not JSON", "1001", "<html>", "", "accessToken is nil", 0},
      // The pre-pay answer's errmsg is the error.
      {"pre-pay refused", "1001", "", R"({"errcode":1004,"errmsg":"balance low"})", "balance low",
       1},
      {"pre-pay refused without message", "1001", "", R"({"errcode":"1"})", "", 1},
      {"pre-pay errcode 00 is not 0", "1001", "", R"({"errcode":"00"})", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qq_.SetTokenAnswer(c.token_answer.empty() ? R"({"access_token":")" + std::string(kToken) +
                                                    R"(","errcode":0,"expires_in":7200})"
                                              : c.token_answer);
    qq_.SetPrePayAnswer(c.prepay_answer.empty() ? R"({"errcode":0,"errmsg":"ok"})"
                                                : c.prepay_answer);
    const size_t before = PrePays().size();
    auto ext = Ext();
    ext["userid"] = c.userid;
    UnifyOutcome out;
    auto st = channel_->Unify(Order(ext), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(PrePays().size() - before, c.prepays);
    // A refusal fills neither output, even when QQ did answer the pre-pay.
    EXPECT_FALSE(out.Ext);
    EXPECT_FALSE(out.Ext2);
  }
}

TEST_F(QQMiniGameChannel, UnreachableApi) {
  // The channel was already built in SetUp, so this failure shows that the address is taken from
  // the settings at call time. The next SetUp restores it.
  UseApiBase("https://127.0.0.1:1");
  UnifyOutcome out;
  auto st = channel_->Unify(Order(Ext()), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "accessToken is nil");
}

TEST_F(QQMiniGameChannel, QueryIsUnrealized) {
  auto q = channel_->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

// Signature, JSON and type errors share one outcome, "sign error", so the row name from
// SCOPED_TRACE is what tells failing rows apart. An accepted amt counts coins and becomes fen: 60
// gives "600".
TEST_F(QQMiniGameChannel, Verify) {
  constexpr std::string_view kPath = "/callback/qqminigame/7";
  constexpr std::string_view kFail = R"({"code":-1,"msg":"sign error!"})";
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view amount;  // empty: refused with "sign error"
  } cases[] = {
      // amt 60 and a ten-digit ts signed in plain digits.
      {"good", Fixture("good.json"), "600"},
      // An empty text member is left out of the signature.
      {"empty member", Fixture("empty_member.json"), "600"},
      // Genuine, but 60.5 is no integer: 0 fen.
      {"fractional amt", Fixture("fractional_amt.json"), "0"},
      {"bad signature", Fixture("bad_sign.json"), ""},
      // Signatures are compared with their case.
      {"upper-case signature", Fixture("upper_sign.json"), ""},
      {"no signature", Fixture("no_sig.json"), ""},
      // "amt" must be a number.
      {"amt as text", Fixture("text_amt.json"), ""},
      // The request's own path is signed.
      {"signed for another path", Fixture("other_path.json"), ""},
      {"not JSON", "amt=60&sig=x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VerifyResult> out;
    auto st = Notify(std::string(kPath), c.body, out);
    // The result is set on a refusal too, because it carries the response text for the peer.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at("content_type"), "application/json; charset=utf-8");
    if (c.amount.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "sign error");
      // Comparing the whole map also proves that a refused callback hands out neither an amount
      // nor an order id.
      EXPECT_EQ(*out, (VerifyResult{{"content_type", "application/json; charset=utf-8"},
                                    {"response_text", std::string(kFail)}}));
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(*out, (VerifyResult{{"amount", std::string(c.amount)},
                                    {"order_id", "2612211234567001"},
                                    {"content_type", "application/json; charset=utf-8"},
                                    {"response_text", R"({"code":0,"msg":"successs"})"}}));
    }
  }
}

TEST_F(QQMiniGameChannel, LogsCarryNoSecrets) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  // The outcomes are kept and checked after the capture ends, so a gtest failure message is not
  // swallowed by it.
  const bool unified = channel_->Unify(Order(Ext()), out).has_value();
  std::optional<VerifyResult> result;
  const bool verified = Notify("/callback/qqminigame/7", Fixture("good.json"), result).has_value();
  const std::string logged = tillwork::logs::CapturedStdout();
  // The logger is process-wide, so the level is put back for the tests that follow.
  logs::Init("", "", 2, false);
  EXPECT_TRUE(unified);
  EXPECT_TRUE(verified);
  // Without this check the search for secrets would also pass on an empty log.
  EXPECT_NE(logged.find("QQ小游戏签名:"), std::string::npos);  // the debug lines were written
  for (std::string_view secret : {kAppSecret, kToken, kSessionKey}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tillwork::payments::qq
