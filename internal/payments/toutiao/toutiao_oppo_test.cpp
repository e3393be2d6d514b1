/*
 * Exercises the Oppo mini-game channel against a local server that plays Oppo's pre-order endpoint
 * and records what it receives. The fixture points the service settings at that server before each
 * test, then Unify is judged by the recorded request, the returned Ext and the log. Replies are
 * swapped to provoke refusals, and bad keys or an unreachable address must leave the outcome
 * empty. Verify needs no server: it runs fixture forms through one channel and compares the whole
 * result.
 */
#include <gtest/gtest.h>

#include "internal/payments/toutiao/toutiao.h"
#include "internal/payments/toutiao/toutiao_test_env.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/crypto/crypto.h"
#include "testing/toutiao/oppo_minigame_server.h"

namespace tillwork::payments::toutiao {
namespace {

using test::Fixture;
using test::FormCallback;

// The private key is a parameter so that tests can supply a broken one. The text is pasted into
// the JSON without escaping.
std::string Settings(std::string_view private_key) {
  return R"({"appid":"30123456","appkey":"oppo-app-key","pub_key":")" +
         Fixture("oppo_platform.pub") + R"(","pri_key":")" + std::string(private_key) + R"("})";
}

class OppoMinigameTest : public ::testing::Test {
 protected:
  // server_ is a member, so it is constructed before SetUp runs and its address is already known
  // here.
  void SetUp() override { test::UseSettings(server_.BaseUrl()); }

  // Without ext the order lacks openId, count and both versions, which shows the values Unify
  // falls back to.
  static UnifiedOrder Order(bool with_ext) {
    UnifiedOrder o = test::Order(600);
    if (with_ext) {
      (*o.Params.mutable_ext())["openId"] = "op-1";
      (*o.Params.mutable_ext())["count"] = "2";
      (*o.Params.mutable_ext())["appVersion"] = "1.2.0";
      (*o.Params.mutable_ext())["engineVersion"] = "1070";
    }
    return o;
  }

  // Built with the public half of the key the channel signs with, which the pre-order's signature
  // is made to match.
  testing::OppoMinigameServer server_{*crypto::Base64Decode(Fixture("service.pub"))};
};

TEST_F(OppoMinigameTest, UnifyPlacesASignedPreOrder) {
  PaymentPtr channel = newOppoMinigame(Settings(Fixture("service.pkcs8")));
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(true), out));
  ASSERT_TRUE(out.Ext);
  UnifyExt ext = *out.Ext;
  // The timestamp comes from the clock, so the expected texts are built from the value Unify
  // returned. That also shows that the game gets the very timestamp that was signed.
  const std::string ts = ext["timestamp"];
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].problem, "");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].sign_text,
            "appId=30123456&appVersion=1.2.0"
            "&callBackUrl=https://pay.example.test/callback/oppominigame/1001&count=2"
            "&cpOrderId=2612211234567001&currency=CNY&engineVersion=1070&openId=op-1&price=600"
            "&productDesc=60 gems&productName=60 gems&timestamp=" +
                ts);
  // Numbers travel as JSON numbers.
  EXPECT_NE(got[0].body.find(R"("count":2,)"), std::string::npos) << got[0].body;
  // The missing quotes around 600 are the point: text would appear as "600" and not match.
  EXPECT_NE(got[0].body.find(R"("price":600,)"), std::string::npos) << got[0].body;
  // The closing brace is part of the match because timestamp sorts after sign and ends the object.
  EXPECT_NE(got[0].body.find(R"("timestamp":)" + ts + "}"), std::string::npos) << got[0].body;

  EXPECT_EQ(ext["orderNo"], "OPPO0001");
  EXPECT_EQ(ext["code"], "200");
  EXPECT_EQ(ext["oppoMsg"], "ok");
  // Pins the exact set, so an extra member handed to the game fails the test.
  EXPECT_EQ(ext.size(), 5u);
  // Verified with the public key instead of compared with a stored signature, since the timestamp
  // changes on each run.
  EXPECT_TRUE(
      pkg::RsaVerySignWithSha256Base64("appKey=oppo-app-key&orderNo=OPPO0001&timestamp=" + ts,
                                       ext["paySign"], Fixture("service.pub")));
  EXPECT_FALSE(out.Ext2);
}

TEST_F(OppoMinigameTest, TheAppKeyStaysOutOfTheLog) {
  PaymentPtr channel = newOppoMinigame(Settings(Fixture("service.pkcs8")));
  ASSERT_TRUE(channel);
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  UnifyOutcome out;
  auto st = channel->Unify(Order(true), out);
  const std::string printed = tillwork::logs::CapturedStdout();
  // Restored before the assertions that follow, because a failing ASSERT returns at once and would
  // leave the changed log settings to later tests.
  logs::Init("", "", 0, false);
  ASSERT_TRUE(st);
  // Shows that the line was captured at all; otherwise the search for the app key would also pass
  // on empty output.
  EXPECT_NE(printed.find("paySign:orderNo=OPPO0001&timestamp="), std::string::npos) << printed;
  EXPECT_EQ(printed.find("oppo-app-key"), std::string::npos) << printed;
}

TEST_F(OppoMinigameTest, UnifyWithoutExt) {
  PaymentPtr channel = newOppoMinigame(Settings(Fixture("service.pkcs8")));
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(false), out));
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].problem, "");
  // A missing count is sent and signed as 0, and a missing openId stays in the text with an empty
  // value instead of being dropped.
  EXPECT_NE(got[0].sign_text.find("&count=0&"), std::string::npos) << got[0].sign_text;
  EXPECT_NE(got[0].sign_text.find("&openId=&"), std::string::npos) << got[0].sign_text;
  EXPECT_NE(got[0].body.find(R"("count":0,)"), std::string::npos) << got[0].body;
}

// Each reply here must be refused, whatever its HTTP status. A reply with no code or msg to read
// reports both as <nil>.
TEST_F(OppoMinigameTest, UnifyAnswers) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    UnifyExt want;
  } cases[] = {
      // A refused pre-order fails the order; the game still reads "code".
      {"refused",
       200,
       R"({"code":500,"msg":"bad sign"})",
       {{"code", "500"}, {"oppoMsg", "bad sign"}}},
      {"not JSON", 502, "<html>bad gateway</html>", {{"code", "<nil>"}, {"oppoMsg", "<nil>"}}},
      {"code as text, no data",
       200,
       R"({"code":"200","msg":"ok"})",
       {{"code", "200"}, {"oppoMsg", "ok"}}},
      {"data not an object",
       200,
       R"({"code":200,"msg":"ok","data":"OPPO0001"})",
       {{"code", "200"}, {"oppoMsg", "ok"}}},
      {"a JSON array", 200, "[1,2]", {{"code", "<nil>"}, {"oppoMsg", "<nil>"}}},
  };
  PaymentPtr channel = newOppoMinigame(Settings(Fixture("service.pkcs8")));
  ASSERT_TRUE(channel);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each call, as the server and the channel are shared by all the cases.
    server_.SetReply(c.status, c.body);
    UnifyOutcome out;
    auto st = channel->Unify(Order(true), out);
    ASSERT_FALSE(st);
    // The error repeats the code and message that Ext carries, so both are derived from want.
    EXPECT_EQ(st.error().Text(),
              "oppominigame pre-order refused: code " + c.want["code"] + " " + c.want["oppoMsg"]);
    EXPECT_EQ(out.Ext, c.want);
  }
}

TEST_F(OppoMinigameTest, UnifyWithAKeyThatDoesNotParse) {
  // No pre-order goes out unsigned: the order fails with the key's error.
  for (const char* key : {"bm90IGEga2V5", "not base64!"}) {
    SCOPED_TRACE(key);
    // The constructor takes either key text; the failure belongs to Unify.
    PaymentPtr channel = newOppoMinigame(Settings(key));
    ASSERT_TRUE(channel);
    UnifyOutcome out;
    auto st = channel->Unify(Order(true), out);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().Text().empty());
    EXPECT_FALSE(out.Ext || out.Ext2);
  }
  // Checked after both keys have been tried, so it covers each of them.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(OppoMinigameTest, UnifyCallFails) {
  // Nobody listens on port 1.
  test::UseSettings("https://127.0.0.1:1");
  // Made after UseSettings replaced the address from SetUp, so the call goes to the closed port
  // and not to server_.
  PaymentPtr channel = newOppoMinigame(Settings(Fixture("service.pkcs8")));
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  auto st = channel->Unify(Order(true), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("127.0.0.1"), std::string::npos) << st.error().Text();
  // With no answer from Oppo there is no code to report, unlike a refused pre-order, which fills
  // Ext.
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
}

TEST_F(OppoMinigameTest, Verify) {
  const VerifyResult kFail = {{"response_text", "result=FAIL&resultMsg=fail"}};
  // Also expected for the form without userId, since that field has no part in the signature or
  // the result.
  const VerifyResult kPaid = {{"order_id", "2612211234567001"},
                              {"transaction_id", "GC202612210001"},
                              {"amount", "600"},
                              {"response_text", "result=OK&resultMsg=success"}};
  // An empty error means the notice was accepted. The lower-case case is refused for its status,
  // the other failing ones for their signature.
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;
    VerifyResult want;
  } cases[] = {
      // userId is posted but not signed.
      {"good", FormCallback("oppominigame", Fixture("oppo_good.form")), "", kPaid},
      {"without userId", FormCallback("oppominigame", Fixture("oppo_no_user.form")), "", kPaid},
      {"lower-case ok", FormCallback("oppominigame", Fixture("oppo_lower_ok.form")), "支付状态错误",
       kFail},
      {"bad signature", FormCallback("oppominigame", Fixture("oppo_bad_sign.form")),
       "rsa: verification error", kFail},
      {"signed over SHA-1", FormCallback("oppominigame", Fixture("oppo_sha1.form")),
       "rsa: verification error", kFail},
      {"fields in the query", test::QueryCallback("oppominigame", Fixture("oppo_good.form")),
       "rsa: verification error", kFail},
  };
  PaymentPtr channel = newOppoMinigame(Settings(Fixture("service.pkcs8")));
  ASSERT_TRUE(channel);
  // Not const, because each request is moved out of its case. Fields sent in the query leave the
  // body form empty, so there is no signature to match.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = test::RunVerify(*channel, std::move(c.request));
    EXPECT_EQ(v.error, c.error);
    ASSERT_TRUE(v.out);
    EXPECT_EQ(*v.out, c.want);
  }
  // Query has no implementation for this channel and must say so with an error, not an empty
  // outcome.
  auto q = channel->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
  EXPECT_FALSE(newOppoMinigame("not json"));
}

}  // namespace
}  // namespace tillwork::payments::toutiao
