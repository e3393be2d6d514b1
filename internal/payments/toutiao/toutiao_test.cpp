#include "internal/payments/toutiao/toutiao.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/dao/dao.h"
#include "internal/payments/callback_peer.h"
#include "internal/payments/toutiao/toutiao_test_env.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"

namespace tillwork::payments::toutiao {
namespace {

using test::Fixture;
using test::FormCallback;
using test::RunVerify;

// app_id is a JSON number here and a JSON string in the Settings test; newDouYin accepts both. The
// secret is the one the Douyin fixtures were signed with, so the good form verifies.
const std::string kDouyinSettings =
    R"({"app_id":1001,"app_secrect":")" + std::string(test::kDouyinSecret) + R"("})";

// The settings of the app whose client id the fixtures carry.
constexpr std::string_view kToutiaoSettings = R"({"client_key":"tt8a2c1d","pub_key":"ignored"})";

http::Request Platform(std::string_view fixture) {
  return test::PlatformCallback("toutiao", Fixture(fixture));
}

TEST(ToutiaoTest, Verify) {
  test::UseSettings();
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;  // empty: paid
    std::string order = "", amount = "", transaction = "";
    std::string answer = "fail";
  } cases[] = {
      // Signed over the six fields only.
      {"good", Platform("toutiao_good.form"), "", "2612211234567001", "600", "TT20261221000042"},
      {"1 fen", Platform("toutiao_1fen.form"), "", "2612211234567001", "1", "TT20261221000042"},
      {"no trade status", Platform("toutiao_no_status.form"), "", "2612211234567001", "600",
       "TT20261221000042"},
      // A genuine notice of a closed trade is acknowledged and pays nothing.
      {"closed trade", Platform("toutiao_closed.form"), "trade status TRADE_CLOSED", "", "", "",
       "success"},
      // Signed by the platform's one key, but for another app.
      {"another app's client_id", Platform("toutiao_other_client.form"),
       "client_id of another app"},
      // An empty notify_type is not signed; this notice carries no client_id.
      {"empty field left out", Platform("toutiao_partial.form"), "client_id of another app"},
      {"no amount nor trade number", Platform("toutiao_no_amount.form"),
       R"(amount "" is not whole fen)"},
      {"amount not in fen", Platform("toutiao_yuan.form"), R"(amount "6.00" is not whole fen)"},
      {"bad signature", Platform("toutiao_bad_sign.form"), "sign err"},
      // Fields outside the six never count.
      {"signed over every field", Platform("toutiao_all_fields.form"), "sign err"},
      {"nothing signed", Platform("toutiao_nothing_signed.form"), "sign err"},
      {"signature not Base64", Platform("toutiao_not_base64.form"), "sign err"},
      {"empty body", test::PlatformCallback("toutiao", ""), "sign err"},
      // Query-string fields are not read.
      {"fields in the query", test::QueryCallback("toutiao", Fixture("toutiao_good.form")),
       "sign err"},
  };
  PaymentPtr channel = newToutiao(kToutiaoSettings);
  ASSERT_TRUE(channel);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = RunVerify(*channel, std::move(c.request));
    EXPECT_EQ(v.error, c.error);
    ASSERT_TRUE(v.out);
    VerifyResult want = {{"response_text", c.answer}};
    if (c.error.empty()) {
      want = {{"order_id", c.order},
              {"amount", c.amount},
              {"transaction_id", c.transaction},
              {"response_text", "success"}};
    }
    EXPECT_EQ(*v.out, want);
  }
}

// The amount and the status are not signed: a notice from anywhere but the
// platform's networks is refused before anything in it is read.
TEST(ToutiaoTest, OnlyItsNetworksMayCall) {
  test::UseSettings();
  PaymentPtr channel = newToutiao(kToutiaoSettings);
  ASSERT_TRUE(channel);
  const std::string_view forgeries[] = {
      "toutiao_fee_rewritten.form",  // a 1-fen notice with total_fee rewritten to 648 yuan
      "toutiao_no_status.form",      // a closed trade with its status removed
      "toutiao_good.form",           // genuine, but replayed from elsewhere
  };
  for (std::string_view name : forgeries) {
    SCOPED_TRACE(name);
    http::Request r = FormCallback("toutiao", Fixture(name));
    r.remote_addr = "127.0.0.2:40000";
    auto v = RunVerify(*channel, std::move(r));
    EXPECT_EQ(v.error, "callback peer refused: not in the callback networks");
    EXPECT_EQ(*v.out, (VerifyResult{{"response_text", "fail"}}));  // names no order
  }

  // No networks: every callback refused, and the start-up warns.
  ::unsetenv("TILLWORK_CALLBACK_NETWORKS_TOUTIAO");
  ASSERT_TRUE(configs::LoadDeploySettings());
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  auto none = RunVerify(*channel, Platform("toutiao_good.form"));
  std::vector<dao::Payments> rows(1);
  rows[0].PayType = "toutiao";
  const auto warned = WarnCallbackNetworks(rows);
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  test::UseSettings();
  EXPECT_EQ(none.error, "callback peer refused: no callback networks set");
  EXPECT_EQ(warned, (std::vector<std::string>{"toutiao"}));
  EXPECT_NE(printed.find("toutiao callbacks are all refused: TILLWORK_CALLBACK_NETWORKS_TOUTIAO "
                         "is not set"),
            std::string::npos)
      << printed;
}

TEST(ToutiaoTest, VerifyKeyUnusable) {
  // A key that is not an RSA public key fails every callback the same way.
  test::UseSettings("", "bm90IGEga2V5");
  PaymentPtr channel = newToutiao(kToutiaoSettings);
  ASSERT_TRUE(channel);
  auto v = RunVerify(*channel, Platform("toutiao_good.form"));
  EXPECT_EQ(v.error, "sign err");
  EXPECT_EQ(*v.out, (VerifyResult{{"response_text", "fail"}}));
}

TEST(ToutiaoTest, NothingToUnifyNorQuery) {
  PaymentPtr channel = newToutiao(kToutiaoSettings);
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  EXPECT_TRUE(channel->Unify(test::Order(600), out));
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
  EXPECT_FALSE(newToutiao("not json"));
  // Without its client id no notice can be told from another app's.
  EXPECT_FALSE(newToutiao("{}"));
}

// An empty error does not mean paid here: "status 3" and "no status" succeed with response_text
// alone. A caller has to look for order_id to tell a payment from a plain acknowledgement.
TEST(DouYinTest, Verify) {
  test::UseSettings();
  // Douyin's answers are upper case where Toutiao's are lower case, and the maps are compared
  // exactly.
  const VerifyResult kAck = {{"response_text", "SUCCESS"}};
  const VerifyResult kFail = {{"response_text", "FAIL"}};
  const VerifyResult kPaid = {{"order_id", "26121234567"},
                              {"transaction_id", "DY9900112233"},
                              {"amount", "600"},
                              {"response_text", "SUCCESS"}};
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;
    VerifyResult want;
  } cases[] = {
      // The empty "extra" is signed as "extra=".
      {"good", FormCallback("douyin", Fixture("douyin_good.form")), "", kPaid},
      {"signed without the empty field",
       FormCallback("douyin", Fixture("douyin_without_empty.form")), "sign error", kFail},
      // Acknowledged, names no order.
      {"status 3", FormCallback("douyin", Fixture("douyin_status3.form")), "", kAck},
      {"no status", FormCallback("douyin", Fixture("douyin_no_status.form")), "", kAck},
      {"bad signature", FormCallback("douyin", Fixture("douyin_bad_sign.form")), "sign error",
       kFail},
      {"hexadecimal signature", FormCallback("douyin", Fixture("douyin_hex.form")), "sign error",
       kFail},
      {"pairs not in key order", FormCallback("douyin", Fixture("douyin_unsorted.form")),
       "sign error", kFail},
      {"empty body", FormCallback("douyin", ""), "sign error", kFail},
      {"fields in the query", test::QueryCallback("douyin", Fixture("douyin_good.form")),
       "sign error", kFail},
      {"amount not in fen", FormCallback("douyin", Fixture("douyin_yuan.form")),
       R"(amount "6.00" is not whole fen)", kFail},
  };
  PaymentPtr channel = newDouYin(kDouyinSettings);
  ASSERT_TRUE(channel);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = RunVerify(*channel, std::move(c.request));
    EXPECT_EQ(v.error, c.error);
    ASSERT_TRUE(v.out);
    EXPECT_EQ(*v.out, c.want);
  }
}

// Runs a refused callback with logging on and searches the output for the right signature and the
// secret.
TEST(DouYinTest, TheExpectedSignatureStaysOutOfTheLog) {
  test::UseSettings();
  PaymentPtr channel = newDouYin(kDouyinSettings);
  ASSERT_TRUE(channel);
  // The good fixture's signature, made by sign.py with the test secret.
  std::string expected;
  for (const auto& [k, v] : http::ParseQuery(Fixture("douyin_good.form"))) {
    if (k == "sign") expected = v;
  }
  // Searching for an empty string succeeds at position 0, so a fixture without "sign" would fail
  // the later check for the wrong reason.
  ASSERT_FALSE(expected.empty());
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  auto v = RunVerify(*channel, FormCallback("douyin", Fixture("douyin_bad_sign.form")));
  // The output is collected before the second Init puts the log settings back.
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  EXPECT_EQ(v.error, "sign error");
  // With nothing printed, the two searches below would pass and prove nothing.
  EXPECT_FALSE(printed.empty());
  EXPECT_EQ(printed.find(expected), std::string::npos) << printed;
  EXPECT_EQ(printed.find(test::kDouyinSecret), std::string::npos) << printed;
}

// The address joins the NotifyDomain from UseSettings, the word "douyin" and app id 1001. The
// price of 600 fen does not appear in what Unify returns.
TEST(DouYinTest, UnifyGivesTheCallbackAddress) {
  test::UseSettings();
  PaymentPtr channel = newDouYin(kDouyinSettings);
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(test::Order(600), out));
  EXPECT_EQ(out.Ext, (UnifyExt{{"callbackurl", "https://pay.example.test/callback/douyin/1001"}}));
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("26121234567");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

TEST(DouYinTest, Settings) {
  EXPECT_TRUE(newDouYin(R"({"app_id":"1001","app_secrect":"s"})"));
  EXPECT_FALSE(newDouYin("not json"));
  // Without a secret anyone could sign a callback.
  EXPECT_FALSE(newDouYin(R"({"app_id":1001})"));
}

}  // namespace
}  // namespace tillwork::payments::toutiao
