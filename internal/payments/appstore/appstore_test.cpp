/*
 * Runs the channel against a local verification server and a MySQL test database, and calls its
 * token, receipt and start-up helpers directly. The AppStoreChannel fixture sets up configuration,
 * endpoints, canned replies, order rows, clock and channel; Call then wraps headers and form in a
 * request and hands it to Verify. A receipt's text is the name of the reply the server gives, and
 * server_.Requests() keeps what was sent, in order. Configuration, endpoints and database handle
 * are process-wide, so the fixture sets them anew for each test.
 */
#include "internal/payments/appstore/appstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "db/db.h"
#include "internal/dao/dao.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/mysql/pool.h"
#include "testing/appstore/appstore_server.h"
#include "testing/clock.h"
#include "testing/env.h"
#include "testing/http/http_server.h"
#include "utils/authcode.h"

namespace tillwork::payments::appstore {
namespace {

using testing::AppStoreServer;
using ::testing::HasSubstr;

// UseEndpoints installs these three values and Token builds its key from them, so both sides of a
// token agree.
constexpr std::string_view kTokenAppID = "4821";
constexpr std::string_view kBrandKey1 = "k7Qw2LmN9xR4tYb6Vc8Zp1Hs3Jd5Fg0A";
// Differs from the first key so that a token made for one brand can be shown to fail under the
// other.
constexpr std::string_view kBrandKey2 = "Zx9Cv8Bn7Mm6Ll5Kk4Jj3Hh2Gg1Ff0Dd";

// Orders of December 2026; the stored price is never what is paid.
constexpr std::string_view kOrder = "2612150000000001";
// Its row has isdebug 1, which sends it to the sandbox address; the row of kOrder has 0.
constexpr std::string_view kDebugOrder = "2612150000000002";

// EXPECT is used because ASSERT cannot return from a function with a value. A missing file is
// reported, and the caller goes on with an empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name is also the receipt text that brings this reply, as SetUp registers each fixture under
// its file's name.
std::string Fixture(std::string_view name) {
  return ReadFile(std::string(APPSTORE_TESTDATA) + "/" + std::string(name) + ".json");
}

// A Data token as the game client sends it: the keyed token of the query text,
// with '/' and '+' written as '-' and ','.
std::string Token(std::string_view query, std::string_view brand_key, int64_t at_second = 0) {
  // Must have the layout that AuchCodeParser builds: app id, brand key, app id again. A change on
  // one side alone makes the token cases fail.
  const std::string key =
      std::string(kTokenAppID) + std::string(brand_key) + std::string(kTokenAppID);
  const std::array<utils::AuthcodeParam, 2> params{true, key};
  // The token's check part follows the second it was made in.
  const testing::ManualClock clock(at_second == 0
                                       ? std::chrono::system_clock::now()
                                       : base::TimePoint(std::chrono::seconds(at_second)));
  // With at_second 0 the clock stands at the present time. A given second makes the token
  // repeatable, and TokenDecoding varies it to get different tokens.
  std::string t = utils::Authcode(query, params, clock);
  // The reverse of the replacement at the start of AuchCodeParser.
  for (char& ch : t) {
    if (ch == '/') ch = '-';
    if (ch == '+') ch = ',';
  }
  return t;
}

// Replaces the whole configuration. The notify domain becomes the start of Unify's callback
// address, sandbox can send orders to the sandbox endpoint, and brand picks the token key.
void UseConfig(bool sandbox, int64_t brand) {
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = "https://pay.example.test";
  record.SandBox = sandbox;
  record.Brand = brand;
  configs::setConfig(std::move(record));
}

// Tests call this again to move the endpoints in the middle of a run; the token settings are
// written afresh each time and stay the same.
void UseEndpoints(const std::string& production, const std::string& sandbox) {
  ::setenv("TILLWORK_APPSTORE_VERIFY_URL", production.c_str(), 1);
  ::setenv("TILLWORK_APPSTORE_SANDBOX_URL", sandbox.c_str(), 1);
  ::setenv("TILLWORK_APPSTORE_TOKEN_APPID", std::string(kTokenAppID).c_str(), 1);
  ::setenv("TILLWORK_APPSTORE_BRAND_KEY1", std::string(kBrandKey1).c_str(), 1);
  ::setenv("TILLWORK_APPSTORE_BRAND_KEY2", std::string(kBrandKey2).c_str(), 1);
  // The variables take effect through this load, so it has to follow the setenv calls. A failed
  // ASSERT leaves this helper alone, not the test that called it.
  ASSERT_TRUE(configs::LoadDeploySettings());
}

class AppStoreChannel : public ::testing::Test {
 protected:
  // The order matters in places: the schema must exist before the rows, and the database handle
  // must be stored before a test calls Verify.
  void SetUp() override {
    httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
    UseConfig(false, 1);
    UseEndpoints(server_.VerifyUrl(), server_.SandboxUrl());
    // A fixture missing from this list has no registered reply, so a new case with a new receipt
    // needs its name added here.
    for (const char* name :
         {"three_purchases", "newest_used", "current", "current_used", "unknown_product",
          "no_dates", "refused", "other_bundle", "current_other_bundle", "no_bundle",
          "legacy_current", "legacy_other_bid", "two_bundles"}) {
      server_.SetReply(name, Fixture(name));
    }

    db_.Exec(ReadFile(TW_DAO_SCHEMA));
    // The stored price is 1, so an amount of 600 or 3000 can only come from the goods table.
    // com.game.gems60 costs 600 for m1 but 1 for m2, which shows a look-up that ignores the
    // merchant. The two rows with status 5 hold platform ids, and these make the transactions of
    // the used receipts count as spent.
    db_.Exec(
        "INSERT INTO appstore_goods (appstore_tag,price,mchid) VALUES "
        "('com.game.gems60',600,'m1'),('com.game.gems300',3000,'m1'),('com.game.gems60',1,'m2');\n"
        "INSERT INTO order_2612 (orderid,mchid,price,isdebug,status) VALUES "
        "('2612150000000001','m1',1,0,0),('2612150000000002','m1',1,1,0);\n"
        "INSERT INTO order_2612 (orderid,platform_id,mchid,price,status) VALUES "
        "('2612010000000098','3000000009','m1',3000,5),"
        "('2612010000000099','2000000009','m1',600,5);\n");
    const auto& mysql_server = testing::TestMysql();
    // The pool opens the fixture's own database. DATABASE() in paidAnotherOrder therefore names
    // this schema, and the search sees the order tables made here.
    auto pool = mysql::Pool::Open({.host = mysql_server.host,
                                   .port = mysql_server.port,
                                   .user = mysql_server.user,
                                   .password = mysql_server.password,
                                   .database = db_.Name()});
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    db::Obj.store(std::make_shared<const db::Database>(db::Database{"", *pool}));
    // Noon on 15 December 2026, within the month of the orders in order_2612.
    clock_.Set(testing::LocalTime(2026, 12, 15, 12));
    dao::SetClockForTest(&clock_);
    // Has to be the bundle named by the receipts that are meant to pay. A test may replace
    // channel_ with one of other settings.
    channel_ = newAppstore(R"({"bundle_id":"com.game.demo"})");
    ASSERT_TRUE(channel_);
  }
  // The clock is a member, so the pointer handed to the dao must be withdrawn before the fixture
  // is destroyed.
  void TearDown() override {
    dao::SetClockForTest(nullptr);
    db::Obj.store(nullptr);
  }

  // Verify of a POST to target with the headers and, when form is given, a
  // form body.
  base::Status Call(std::string target, http::Values headers, std::string form,
                    std::optional<VerifyResult>& out) {
    http::Request r;
    r.method = "POST";
    r.target = std::move(target);
    r.headers = std::move(headers);
    // An empty form sends neither body nor content type, which leaves the headers and the token as
    // the sources of parameters.
    if (!form.empty()) {
      r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      r.body = std::move(form);
    }
    // Verify gets a pointer to this context, so it must live until the call returns.
    http::Context c(std::move(r));
    return channel_->Verify(VerifyOrder{&c}, out);
  }

  AppStoreServer server_;
  testing::TestDatabase db_;
  testing::ManualClock clock_;
  PaymentPtr channel_;
};

// Checks the address handed to the client: the notify domain, then callback, the channel and the
// app id.
TEST_F(AppStoreChannel, UnifyNamesTheCallback) {
  UnifiedOrder o;
  o.OrderNo = std::string(kOrder);
  o.Params.set_appid("1001");
  UnifyOutcome out;
  ASSERT_TRUE(channel_->Unify(o, out));
  ASSERT_TRUE(out.Ext);
  EXPECT_EQ(*out.Ext,
            (UnifyExt{{"callbackurl", "https://pay.example.test/callback/appstore/1001"}}));
  EXPECT_FALSE(out.Ext2);
  // Unify builds its answer locally, so the verification server must not have been asked.
  EXPECT_TRUE(server_.Requests().empty());

  auto q = channel_->Query(kOrder);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

// Needs no fixture, as the constructor only decodes a text. A null pointer is its sign of settings
// that do not decode.
TEST(AppStoreSettings, Constructor) {
  EXPECT_TRUE(newAppstore(""));                                  // no settings at all
  EXPECT_TRUE(newAppstore(R"({"app_id":123,"receipt":null})"));  // lenient texts
  EXPECT_TRUE(newAppstore("[]"));                                // an array reads as {}
  EXPECT_FALSE(newAppstore(R"({"app_id":{"x":1}})"));            // not a text
  EXPECT_FALSE(newAppstore("{"));                                // not JSON
}

// All cases share one database. Verify itself marks no order as paid, so the same order and
// transaction can be verified in case after case without becoming a repeat.
TEST_F(AppStoreChannel, Verify) {
  // The two paths differ in one respect here: the Data token is read under payback and ignored
  // under callback.
  const std::string cb = "/callback/appstore/1001";
  const std::string pb = "/payback/appstore/1001";
  const std::string order(kOrder);
  // The refusal text ends with the endpoint asked, which for this order is the production address.
  const std::string refused_at = "支付凭证验证不通过！" + server_.VerifyUrl();
  // error is compared as a prefix and, when empty, means that the case must succeed. receipts_sent
  // lists the receipts in sending order, and an empty list demands that no request is made. path
  // defaults to the production endpoint.
  struct Case {
    const char* name;
    std::string target;
    http::Values headers;
    std::string form;
    std::string error;          // empty: verified
    bool has_result;            // whether a VerifyResult comes back
    std::string response_text;  // when has_result
    std::string transaction;    // when verified
    std::string amount;         // when verified
    std::vector<std::string> receipts_sent;
    std::string path = "/verifyReceipt";
  } cases[] = {
      // Headers: the newest of three purchases (100, 300, 200) is priced from the
      // goods table, new-form answer.
      {"headers",
       cb,
       {{"orderid", order}, {"receipt", "three_purchases"}},
       "",
       "",
       true,
       R"({"code":0,"info":"success"})",
       "1000000003",
       "3000",
       {"three_purchases"}},
      // The same from a form only: old-form answer.
      {"form",
       cb,
       {},
       "orderid=" + order + "&receipt=three_purchases",
       "",
       true,
       R"({"status":0,"msg":"success"})",
       "1000000003",
       "3000",
       {"three_purchases"}},
      // Header names in any case.
      {"header case",
       cb,
       {{"OrderID", order}, {"RECEIPT", "three_purchases"}},
       "",
       "",
       true,
       R"({"code":0,"info":"success"})",
       "1000000003",
       "3000",
       {"three_purchases"}},
      // On the payback path the token stands in for the headers.
      {"token",
       pb,
       {{"orderid", "2612150000000404"},
        {"receipt", "refused"},
        {"Data", Token("orderid=" + order + "&receipt=three_purchases", kBrandKey1)}},
       "",
       "",
       true,
       R"({"code":0,"info":"success"})",
       "1000000003",
       "3000",
       {"three_purchases"}},
      // On the callback path the token is ignored.
      {"token ignored",
       cb,
       {{"Data", Token("orderid=" + std::string(kDebugOrder) + "&receipt=refused", kBrandKey1)}},
       "orderid=" + order + "&receipt=three_purchases",
       "",
       true,
       R"({"status":0,"msg":"success"})",
       "1000000003",
       "3000",
       {"three_purchases"}},
      // A token without '&' is refused; the form is read next.
      {"token without pairs",
       pb,
       {{"Data", Token("orderid=" + std::string(kDebugOrder), kBrandKey1)}},
       "orderid=" + order + "&receipt=three_purchases",
       "",
       true,
       R"({"status":0,"msg":"success"})",
       "1000000003",
       "3000",
       {"three_purchases"}},
      // A token under the other brand's key decodes to nothing; the headers follow.
      {"token of another brand",
       pb,
       {{"orderid", order},
        {"receipt", "three_purchases"},
        {"Data", Token("orderid=" + std::string(kDebugOrder) + "&receipt=refused", kBrandKey2)}},
       "",
       "",
       true,
       R"({"status":0,"msg":"success"})",
       "1000000003",
       "3000",
       {"three_purchases"}},
      // A test order is verified at the sandbox.
      {"sandbox order",
       cb,
       {{"orderid", std::string(kDebugOrder)}, {"receipt", "three_purchases"}},
       "",
       "",
       true,
       R"({"code":0,"info":"success"})",
       "1000000003",
       "3000",
       {"three_purchases"},
       "/sandbox/verifyReceipt"},
      // The current receipt's own purchase.
      {"current receipt",
       cb,
       {{"orderid", order}, {"curReceipt", "current"}, {"receipt", "newest_used"}},
       "",
       "",
       true,
       R"({"code":0,"info":"success"})",
       "2000000001",
       "600",
       {"current"}},
      // A legacy transaction receipt names its bundle bid.
      {"legacy current receipt",
       cb,
       {{"orderid", order}, {"curReceipt", "legacy_current"}},
       "",
       "",
       true,
       R"({"code":0,"info":"success"})",
       "2000000021",
       "600",
       {"legacy_current"}},
      // A used current purchase gives way to the receipt's newest, unused one.
      {"used current, fresh receipt",
       cb,
       {{"orderid", order}, {"curReceipt", "current_used"}, {"receipt", "three_purchases"}},
       "",
       "",
       true,
       R"({"code":0,"info":"success"})",
       "1000000003",
       "3000",
       {"current_used", "three_purchases"}},
      // Both used: refused, answered as a success to the client.
      {"used current, used receipt",
       cb,
       {{"orderid", order}, {"curReceipt", "current_used"}, {"receipt", "newest_used"}},
       "",
       "appstore transactionid repeat",
       true,
       R"({"code":0,"info":"success"})",
       "",
       "",
       {"current_used", "newest_used"}},
      // A used current purchase without a receipt pays nothing more.
      {"used current alone",
       cb,
       {{"orderid", order}, {"curReceipt", "current_used"}},
       "",
       "appstore transactionid repeat",
       true,
       R"({"code":0,"info":"success"})",
       "",
       "",
       {"current_used"}},
      // A receipt whose newest purchase paid an order pays no other.
      {"used receipt",
       cb,
       {{"orderid", order}, {"receipt", "newest_used"}},
       "",
       "appstore transactionid repeat",
       true,
       R"({"code":0,"info":"success"})",
       "",
       "",
       {"newest_used"}},
      {"unknown order",
       cb,
       {{"orderid", "2612150000000404"}, {"receipt", "three_purchases"}},
       "",
       "order not find",
       true,
       R"({"code":-600,"info":"order not find"})",
       "",
       "",
       {}},
      {"order number not of a month",
       cb,
       {{"orderid", "x"}, {"receipt", "three_purchases"}},
       "",
       "order not find",
       true,
       R"({"code":-600,"info":"order not find"})",
       "",
       "",
       {}},
      {"no order number",
       cb,
       {},
       "",
       "order not find",
       true,
       R"({"status":-600,"msg":"order not find"})",
       "",
       "",
       {}},
      {"refused receipt",
       cb,
       {{"orderid", order}, {"receipt", "refused"}},
       "",
       "sign err",
       true,
       R"({"code":-600,"info":")" + refused_at + R"("})",
       "",
       "",
       {"refused"}},
      {"no purchase with a time",
       cb,
       {{"orderid", order}, {"receipt", "no_dates"}},
       "",
       "transactionid is nil",
       false,
       "",
       "",
       "",
       {"no_dates"}},
      {"product not sold",
       cb,
       {{"orderid", order}, {"receipt", "unknown_product"}},
       "",
       "mch goods not found:",
       false,
       "",
       "",
       "",
       {"unknown_product"}},
      // Another app's genuine receipt with a product id of ours pays nothing.
      {"receipt of another bundle",
       cb,
       {{"orderid", order}, {"receipt", "other_bundle"}},
       "",
       "appstore bundle_id mismatch",
       true,
       R"({"code":-600,"info":"支付凭证验证不通过！"})",
       "",
       "",
       {"other_bundle"}},
      {"current receipt of another bundle",
       cb,
       {{"orderid", order}, {"curReceipt", "current_other_bundle"}, {"receipt", "three_purchases"}},
       "",
       "appstore bundle_id mismatch",
       true,
       R"({"code":-600,"info":"支付凭证验证不通过！"})",
       "",
       "",
       {"current_other_bundle"}},
      // A used current purchase whose stand-in receipt is another app's.
      {"used current, receipt of another bundle",
       cb,
       {{"orderid", order}, {"curReceipt", "current_used"}, {"receipt", "other_bundle"}},
       "",
       "appstore bundle_id mismatch",
       true,
       R"({"code":-600,"info":"支付凭证验证不通过！"})",
       "",
       "",
       {"current_used", "other_bundle"}},
      {"legacy receipt of another bundle",
       cb,
       {{"orderid", order}, {"curReceipt", "legacy_other_bid"}},
       "",
       "appstore bundle_id mismatch",
       true,
       R"({"code":-600,"info":"支付凭证验证不通过！"})",
       "",
       "",
       {"legacy_other_bid"}},
      // Ours under one name, another app's under the other.
      {"receipt of two bundles",
       cb,
       {{"orderid", order}, {"curReceipt", "two_bundles"}},
       "",
       "appstore bundle_id mismatch",
       true,
       R"({"code":-600,"info":"支付凭证验证不通过！"})",
       "",
       "",
       {"two_bundles"}},
      {"receipt without a bundle",
       cb,
       {{"orderid", order}, {"receipt", "no_bundle"}},
       "",
       "appstore bundle_id mismatch",
       true,
       R"({"code":-600,"info":"支付凭证验证不通过！"})",
       "",
       "",
       {"no_bundle"}},
      // The receipt travels as a JSON text, quotes and all.
      {"receipt with quotes",
       cb,
       {{"orderid", order}, {"receipt", R"(a","x":"b)"}},
       "",
       "sign err",
       true,
       R"({"code":-600,"info":")" + refused_at + R"("})",
       "",
       "",
       {R"(a","x":"b)"}},
  };
  // The server's list grows over all cases, and seen marks where the current case begins. The
  // first ten cases send one receipt each, so "used current, fresh receipt" starts with seen at
  // 10, must bring the list to 12 and finds its own requests at 10 and 11.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VerifyResult> out;
    auto st = Call(c.target, c.headers, c.form, out);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // A prefix is enough because the goods look-up puts more text after "mch goods not found:".
      EXPECT_THAT(st.error().Text(), ::testing::StartsWith(c.error));
    }
    // Asserted and not just expected, since the checks below are chosen by out. Receipts without a
    // dated purchase and products not sold must leave it empty.
    ASSERT_EQ(out.has_value(), c.has_result);
    if (out) {
      EXPECT_EQ((*out)["response_text"], c.response_text);
      // This channel sets neither key in its results, neither on success nor on refusal.
      EXPECT_FALSE(out->contains("content_type"));
      EXPECT_FALSE(out->contains("openid"));
      if (c.error.empty()) {
        // In this table the debug order is the one verified at the sandbox, so the expected path
        // also tells which order must come back.
        EXPECT_EQ((*out)["order_id"],
                  c.path == "/verifyReceipt" ? std::string(kOrder) : std::string(kDebugOrder));
        EXPECT_EQ((*out)["transaction_id"], c.transaction);
        EXPECT_EQ((*out)["amount"], c.amount);
      } else {
        // A refusal may answer the client but must not name an order or an amount.
        EXPECT_FALSE(out->contains("order_id"));
        EXPECT_FALSE(out->contains("amount"));
      }
    }
    const auto requests = server_.Requests();
    // The exact count catches a request too many as well as one too few, and it keeps the indexes
    // in the loop below within the list.
    ASSERT_EQ(requests.size(), seen + c.receipts_sent.size());
    for (size_t i = 0; i < c.receipts_sent.size(); ++i) {
      const auto& r = requests[seen + i];
      EXPECT_EQ(r.problem, "");
      // The server reports the receipt after reading the JSON. In the case with quotes, equality
      // shows that the text arrived as one string and added no member to the request.
      EXPECT_EQ(r.receipt, c.receipts_sent[i]);
      EXPECT_EQ(r.path, c.path);
    }
    seen = requests.size();
  }
}

// Three calls show the reach of the repeat search: it crosses months, leaves out the order being
// paid, and fails as a whole when a table cannot be queried.
TEST_F(AppStoreChannel, TransactionOfAnyMonthAndUnreadableTables) {
  // January: the transaction that paid a December order pays no January one.
  db_.Exec(
      "CREATE TABLE IF NOT EXISTS order_2701 LIKE order_2612;\n"
      "INSERT INTO order_2701 (orderid,mchid,price,isdebug,status) VALUES "
      "('2701050000000001','m1',1,0,0)");
  // Moves the clock into January 2027, the month of the new order.
  clock_.Set(testing::LocalTime(2027, 1, 5, 12));
  std::optional<VerifyResult> out;
  auto st = Call("/callback/appstore/1001",
                 {{"orderid", "2701050000000001"}, {"receipt", "newest_used"}}, "", out);
  ASSERT_FALSE(st);
  // The transaction is recorded in order_2612 while the order lies in order_2701, so a search of
  // the order's own month would miss it.
  EXPECT_EQ(st.error().Text(), "appstore transactionid repeat");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->contains("order_id"));

  // The same order's own transaction is no repeat: the core answers duplicates.
  db_.Exec("UPDATE order_2612 SET platform_id='1000000003' WHERE orderid='2612150000000001'");
  // out is used for several calls; clearing it keeps an earlier result from passing for the next
  // one.
  out.reset();
  ASSERT_TRUE(Call("/callback/appstore/1001",
                   {{"orderid", std::string(kOrder)}, {"receipt", "three_purchases"}}, "", out));
  // The transaction is now stored on kOrder itself, and the condition orderid<>? passes over that
  // row.
  EXPECT_EQ((*out)["transaction_id"], "1000000003");

  // A month table that cannot be searched: the check fails, nothing is paid.
  db_.Exec("CREATE TABLE order_2611 (id INT)");
  // order_2611 fits the name pattern of a month table but has just an id column. Its query
  // therefore ends in an error and not in an empty result.
  out.reset();
  st = Call("/callback/appstore/1001",
            {{"orderid", "2701050000000001"}, {"receipt", "three_purchases"}}, "", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "appstore transaction check failed");
  ASSERT_TRUE(out);
  // Code 601 and not -600: the receipt was not refused, the check for an earlier use could not be
  // made.
  EXPECT_EQ((*out)["response_text"], R"({"code":601,"info":"request is err"})");
  EXPECT_FALSE(out->contains("order_id"));
}

// Both receipts are alike but for bundle and transaction number, so the bundle alone decides which
// one pays.
TEST_F(AppStoreChannel, OnlyTheAppsBundlePays) {
  struct Case {
    const char* bundle;
    bool pays;
  } cases[] = {{AppStoreServer::kBundle, true}, {AppStoreServer::kOtherBundle, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    // Gives 7000000001 and then 7000000002. Neither is stored with an order, so the repeat check
    // cannot be what refuses the second receipt.
    const std::string receipt =
        server_.Issue(c.bundle, "com.game.gems300", "700000000" + std::to_string(++n));
    std::optional<VerifyResult> out;
    auto st = Call("/callback/appstore/1001",
                   {{"orderid", std::string(kOrder)}, {"receipt", receipt}}, "", out);
    EXPECT_EQ(static_cast<bool>(st), c.pays);
    // Both outcomes bring a result with an answer for the client; the order id in it is the sign
    // of payment.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->count("order_id"), c.pays ? 1u : 0u);
  }
}

TEST_F(AppStoreChannel, NoBundleIdSetPaysNothing) {
  // Empty settings are accepted by the constructor, so the refusals below come from Unify and
  // Verify.
  channel_ = newAppstore("");
  // The order is refused with the reason, before the game client pays.
  UnifiedOrder o;
  o.OrderNo = std::string(kOrder);
  o.Params.set_appid("1001");
  UnifyOutcome placed;
  auto unified = channel_->Unify(o, placed);
  ASSERT_FALSE(unified);
  // Unify's text has the word "is", while Verify's error further down does not. They are separate
  // texts and are compared exactly.
  EXPECT_EQ(unified.error().Text(), "appstore bundle_id is not set");
  EXPECT_FALSE(placed.Ext);
  // An order made before still pays nothing.
  std::optional<VerifyResult> out;
  // The fixture's own channel accepts this order and receipt, so the missing bundle id is what
  // refuses them here.
  auto st = Call("/callback/appstore/1001",
                 {{"orderid", std::string(kOrder)}, {"receipt", "three_purchases"}}, "", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "appstore bundle_id not set");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->contains("order_id"));
}

// Covers a channel with a bundle id, one without, one with empty settings, and one of another
// payment type that must not be reported.
TEST_F(AppStoreChannel, StartUpWarnsPerAppWithoutBundleId) {
  db_.Exec(
      "INSERT INTO payment (id,payment,pay_type) VALUES "
      "(1,'{\"bundle_id\":\"com.game.demo\"}','appstore'),(2,'{\"app_id\":\"x\"}','appstore'),"
      "(3,'','appstore'),(4,'{}','wechat');\n"
      "INSERT INTO apps_payment_relation (appid,paymentid) VALUES "
      "('1001',1),('1002',2),('1003',3),('1004',4),('1005',2);\n");
  // The warnings are checked in the printed log, so logging to standard output is turned on before
  // the capture starts.
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  const auto apps = WarnMissingBundleIds();
  const std::string printed = tillwork::logs::CapturedStdout();
  // Put back before the first check, so a failing one cannot leave the log level raised for later
  // tests.
  logs::Init("", "", 0, false);
  // Apps 1002 and 1005 share channel 2 and are listed separately. The order is fixed, because the
  // ids pass through a sorted set.
  EXPECT_EQ(apps, (std::vector<std::string>{"1002", "1003", "1005"}));
  for (const char* app : {"1002", "1003", "1005"}) {
    EXPECT_THAT(printed, HasSubstr(std::string("appstore orders of app ") + app +
                                   " are all refused: its channel has no bundle_id"));
  }
  // The space after the number keeps the text from matching a longer app id that starts with the
  // same digits.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("app 1001 ")));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("app 1004 ")));
}

// The token names the receipt before the order number, which shows that values are found by name
// and not by position.
TEST_F(AppStoreChannel, PaysTheGatheredOrder) {
  std::optional<VerifyResult> out;
  ASSERT_TRUE(Call(
      "/payback/appstore/1001",
      {{"Data", Token("receipt=three_purchases&orderid=" + std::string(kDebugOrder), kBrandKey1)}},
      "", out));
  EXPECT_EQ((*out)["order_id"], kDebugOrder);
  // The sandbox is chosen from the stored row of the order in the token, since the configuration
  // has sandbox off here.
  EXPECT_EQ(server_.Requests().back().path, "/sandbox/verifyReceipt");
}

// One call tests both settings: the sandbox switch by the path asked, the brand by whether the
// token can be read.
TEST_F(AppStoreChannel, ConfigurationChoosesSandboxAndBrand) {
  UseConfig(true, 2);
  std::optional<VerifyResult> out;
  ASSERT_TRUE(Call(
      "/payback/appstore/1001",
      {{"Data", Token("orderid=" + std::string(kOrder) + "&receipt=three_purchases", kBrandKey2)}},
      "", out));
  // No header or form gives an order number, so this value proves that the token was decoded with
  // the second brand key.
  EXPECT_EQ((*out)["order_id"], kOrder);
  EXPECT_EQ((*out)["response_text"], R"({"code":0,"info":"success"})");
  // The row of kOrder has isdebug 0, so the configuration alone sends it to the sandbox.
  EXPECT_EQ(server_.Requests().back().path, "/sandbox/verifyReceipt");
}

// A loopback listener that accepts connections and closes them unanswered.
class Dropper {
 public:
  Dropper() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure leaves the port at 0, which asks the system for a free one; getsockname
    // reads the chosen port back after the bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is already listening and the port is known.
    thread_ = std::thread([this] {
      while (!stop_) {
        // Waits at most 20 milliseconds at a time. A plain blocking accept would not notice stop_,
        // and the join in the destructor would hang.
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted before the close, so a client that has seen its connection end finds it included
        // in Accepted().
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~Dropper() {
    // The thread must end before the descriptor is closed, or it could go on polling a number that
    // no longer belongs to this socket.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/verifyReceipt";
  }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // The flag and the counter are atomic because the test and the listening thread both use them.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The receipt is judged by the status inside the JSON body. An HTTP 500 with a readable, accepted
// receipt therefore still pays.
TEST_F(AppStoreChannel, ReplyStatusIsNotRead) {
  server_.SetStatus(500);
  std::optional<VerifyResult> out;
  auto st = Call("/callback/appstore/1001",
                 {{"orderid", std::string(kOrder)}, {"receipt", "three_purchases"}}, "", out);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*out)["transaction_id"], "1000000003");
}

TEST_F(AppStoreChannel, ThreeAttempts) {
  Dropper dropper;
  // Both addresses point at the dropper, so the result does not depend on the choice between
  // production and sandbox.
  UseEndpoints(dropper.Url(), dropper.Url());
  std::optional<VerifyResult> out;
  auto st = Call("/callback/appstore/1001",
                 {{"orderid", std::string(kOrder)}, {"receipt", "three_purchases"}}, "", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "send to apple err！");
  EXPECT_EQ((*out)["response_text"], R"({"code":601,"info":"send to apple err！"})");
  // Connections are counted where they arrive: each attempt finds its connection closed and has to
  // open another, so three attempts give 3.
  EXPECT_EQ(dropper.Accepted(), 3);
}

TEST_F(AppStoreChannel, UnreadableReplies) {
  // The server answers, but with a body that is no JSON. The transport has worked, so the failure
  // comes from decoding.
  server_.SetNotJson(true);
  std::optional<VerifyResult> out;
  auto st =
      Call("/callback/appstore/1001", {}, "orderid=" + std::string(kOrder) + "&receipt=x", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "request is nil");
  // The order number came from the form, hence the status and msg names; the calls below use
  // headers and get code and info.
  EXPECT_EQ((*out)["response_text"], R"({"status":601,"msg":"request is err"})");
  EXPECT_EQ(server_.Requests().size(), 1u);  // an answer ends the attempts

  // Nobody listening: three attempts, then the transport failure answer.
  const std::string closed =
      "https://127.0.0.1:" + std::to_string(testing::FreePort()) + "/verifyReceipt";
  // Taken from a free port with no listener, so the attempts fail at connecting and not while
  // waiting for an answer.
  UseEndpoints(closed, closed);
  out.reset();
  st = Call("/callback/appstore/1001", {{"orderid", std::string(kOrder)}, {"receipt", "x"}}, "",
            out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "send to apple err！");
  EXPECT_EQ((*out)["response_text"], R"({"code":601,"info":"send to apple err！"})");

  // An unset address builds no request.
  UseEndpoints("", "");
  out.reset();
  st = Call("/callback/appstore/1001", {{"orderid", std::string(kOrder)}, {"receipt", "x"}}, "",
            out);
  ASSERT_FALSE(st);
  // An unset address ends in the same error as failed attempts, though no connection is tried.
  EXPECT_EQ(st.error().Text(), "send to apple err！");
}

TEST_F(AppStoreChannel, TokenDecoding) {
  // Tokens travel with '-' and ',' for '/' and '+'; draw until both occur.
  std::string token;
  // Each draw moves the clock by one second from a fixed start, which changes the token and gives
  // the same series in every run. The two assertions after the loop report a series of 200 without
  // both characters.
  for (int i = 0;
       i < 200 && (token.find('-') == std::string::npos || token.find(',') == std::string::npos);
       ++i) {
    // The '+' and %2F here belong to the query, not to the token's spelling. They are read after
    // decoding, as a space and a slash, and turn a+b%2Fc into "a b/c".
    token = Token("orderid=" + std::string(kOrder) + "&receipt=a+b%2Fc&orderid=second", kBrandKey1,
                  1'800'000'000 + i);
  }
  ASSERT_NE(token.find('-'), std::string::npos);
  ASSERT_NE(token.find(','), std::string::npos);
  // app_id is put in beforehand and is not named by the token, so it must still be there
  // afterwards.
  std::map<std::string, std::string> params = {{"app_id", std::string(kTokenAppID)}};
  ASSERT_TRUE(AuchCodeParser(token, params, kBrandKey1));
  EXPECT_EQ(params, (std::map<std::string, std::string>{
                        {"app_id", std::string(kTokenAppID)},
                        {"orderid", std::string(kOrder)},  // the first of a repeated name
                        {"receipt", "a b/c"}}));

  // The first error text stands for a token without two pairs, the second for a decoded text that
  // is no proper query.
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: no error
  } cases[] = {
      {"empty token", "", ""},
      {"forged", "bm90IGEgdG9rZW4", "参数解析失败!"},
      {"no pairs", Token("orderid=1", kBrandKey1), "参数解析失败!"},
      {"malformed escape", Token("orderid=1&receipt=%zz", kBrandKey1), "参数解析转换失败!"},
      {"semicolon", Token("orderid=1&a=b;c", kBrandKey1), "参数解析转换失败!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty and must end empty. In the semicolon case the first pair is well formed, yet it
    // must not be handed over either.
    std::map<std::string, std::string> p;
    auto st = AuchCodeParser(c.token, p, kBrandKey1);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_TRUE(p.empty());
  }

  // Without the brand key set no token is taken.
  std::map<std::string, std::string> p;
  // The token is made with the same unset brand key that the parser is given, so the parser's
  // check of its settings is what must turn it down.
  auto st = AuchCodeParser(Token("orderid=1&receipt=2", ""), p, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "参数解析失败!");
}

TEST_F(AppStoreChannel, LogsNeverShowTheKey) {
  logs::Init("", "", 3, false);  // every level to standard output
  tillwork::logs::CaptureStdout();
  std::optional<VerifyResult> out;
  auto st = Call(
      "/payback/appstore/1001",
      {{"Data", Token("orderid=" + std::string(kOrder) + "&receipt=three_purchases", kBrandKey1)}},
      "", out);
  // Capturing ends before the first assertion, so a failing call does not leave standard output
  // redirected.
  const std::string printed = tillwork::logs::CapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  // Proves that the log was captured at all; with an empty text the two checks below would pass
  // without meaning anything.
  EXPECT_THAT(printed, HasSubstr("苹果支付验证成功！"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr(kBrandKey1)));
  // Looks for the first 12 characters too, which finds a key that was logged shortened.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr(kBrandKey1.substr(0, 12))));
}

TEST(AppStoreReceipt, NewestPurchase) {
  // Builds a reply whose purchases are numbered from 1 in the order of the times: the second time
  // belongs to t2 and p2. The ids returned thus tell which position was picked.
  auto rsp = [](std::vector<std::string> times) {
    RspApple r;
    int n = 0;
    for (auto& t : times) {
      ++n;
      r.Receipt.InApps.push_back({.TransactionId = "t" + std::to_string(n),
                                  .OriginalTransactionId = "",
                                  .ProductId = "p" + std::to_string(n),
                                  .PurchaseDateMs = t});
    }
    return r;
  };
  struct Case {
    std::vector<std::string> times;
    std::string transaction;
  } cases[] = {
      {{"100", "300", "200"}, "t2"},     // the newest
      {{"300", "300"}, "t1"},            // ties: the first
      {{"x", "0", ""}, ""},              // nothing above 0
      {{}, ""},                          // no purchase
      {{"12abc", "5"}, "t2"},            // a text that is not a number counts 0
      {{"1608000000000", "999"}, "t1"},  // milliseconds past 32 bits
  };
  for (const auto& c : cases) {
    auto [product, transaction] = detailReceipt(rsp(c.times));
    EXPECT_EQ(transaction, c.transaction);
    // "t2" gives the expected product "p2", so the test fails if product and transaction are taken
    // from different purchases. When none is picked, both must be empty.
    EXPECT_EQ(product, c.transaction.empty() ? "" : "p" + c.transaction.substr(1));
  }
}

}  // namespace
}  // namespace tillwork::payments::appstore
