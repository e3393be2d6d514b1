/*
 * Drives the JD channel through its public interface against a local HTTPS server, with a manual
 * clock and header fixtures signed in advance. Each JdTest case loads the deployment settings,
 * builds the channel, tells the server what to answer, and then checks both the channel's result
 * and the requests that the server recorded. Callbacks go through the same server, because Verify
 * sends its own query before it accepts a payment. Deployment settings live in environment
 * variables and take effect only after a reload, so a test that changes them must reload, and must
 * undo what SetUp does not set again. The Facebook channel is checked at the end without a server.
 */
#include "internal/payments/jd/jd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "configs/deploy.h"
#include "logs/logs.h"
#include "logs/logs_testing.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "testing/clock.h"
#include "testing/http/http_server.h"
#include "testing/jd/jd_server.h"

namespace tillwork::payments::jd {
namespace {

using testing::JdServer;

// The local server checks ordinary orders with this key, and formal.txt verifies only against it.
// A change here means signing the fixtures anew.
constexpr std::string_view kFormalKey = "6f1d0c8e2b7a4953a1e0d4c7b9f28e31";
constexpr std::string_view kTestKey = "0a9b8c7d6e5f40312233445566778899";
constexpr std::string_view kTestHost = "test-pay.example.test";
constexpr std::string_view kHost = "pay.example.test";
constexpr std::string_view kOrderNo = "2612211234567001";
// The vendor "V1", then "jdvk", then the order number padded to 28 digits: the 16 digits of
// kOrderNo get 12 zeros in front.
constexpr std::string_view kUuid = "V1jdvk0000000000002612211234567001";

// The sku is sent as the text "42" although the channel keeps an integer; the order body expected
// below shows it decoded to the number 42.
std::string Settings(const JdServer& server) {
  return R"({"version":"1.0","vender_id":"V1","sku":"42","test_url":")" + server.TestOrderUrl() +
         R"(","formal_url":")" + server.OrderUrl() + R"(","test_key":")" + std::string(kTestKey) +
         R"(","formal_key":")" + std::string(kFormalKey) + R"("})";
}

// May be called again in the middle of a test to move the query address: the channel reads the
// deployment settings on each call, so an existing channel follows. The order address is part of
// the channel's own settings and does not move.
void UseDeploy(const std::string& query_base) {
  httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
  ::setenv("TILLWORK_JD_QUERY_BASE", query_base.c_str(), 1);
  ::setenv("TILLWORK_JD_TEST_HOST", std::string(kTestHost).c_str(), 1);
  // The variables must be set before this load. A failure here ends only this helper, not the test
  // that called it, since ASSERT returns from the current function.
  ASSERT_TRUE(configs::LoadDeploySettings());
}

// The instant of a wall-clock time of the platform (China, UTC+8).
base::TimePoint PlatformTime(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // The platform's wall clock is 8 hours ahead of UTC, so 22:45:01 there on 21 December is the
  // instant 14:45:01 UTC.
  return time_point_cast<base::TimePoint::duration>(sys_days(year(y) / month(mo) / day(d)) +
                                                    hours(h) + minutes(mi) + seconds(s) - hours(8));
}

// The process's time zone for one scope.
class ZoneScope {
 public:
  // tzset makes the C library take up the new zone. The scope changes the whole process, so
  // nothing else may depend on local time while it lives.
  explicit ZoneScope(const char* tz) {
    // Copied into a string, because the pointer from getenv need not stay valid once setenv
    // replaces the variable.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A TZ that was unset is removed again and not set to an empty text, which the C library treats
  // differently from no TZ.
  ~ZoneScope() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> saved_;
};

// "name: value" lines of a fixture file.
http::Values FixtureHeaders(std::string_view name) {
  std::ifstream in(std::string(JD_TESTDATA) + "/" + std::string(name));
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // missing file is reported here and then gives no headers.
  EXPECT_TRUE(in) << name;
  http::Values out;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first ": " only, so a value may contain another one. Lines without it are
    // skipped.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return out;
}

// The price of 600 fen is what turns up as "|600" in the extend texts. ext stays empty, so a test
// that needs userPin or currency adds them itself.
UnifiedOrder Order(std::string order_no, uint32_t is_debug = 0) {
  UnifiedOrder o;
  o.OrderNo = std::move(order_no);
  o.OrderPrice = 600;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  o.Params.set_isdebug(is_debug);
  return o;
}

// The name of a header exactly as sent, empty when absent.
std::string SentName(const JdServer::Call& call, std::string_view name) {
  // Call::Header finds a name in any case, so it cannot show how the name was spelled; this search
  // returns the spelling itself.
  for (const auto& [k, v] : call.headers) {
    // The sizes are compared first because strncasecmp looks at name.size() characters only and
    // would also accept a longer header that begins with the name.
    if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return k;
  }
  return "";
}

// Members are built in the order declared and destroyed in reverse. The channel keeps a reference
// to the clock, so the clock must stay declared before it.
class JdTest : public ::testing::Test {
 protected:
  // Runs before each test and points the query address at this test's own server, which undoes an
  // address left by an earlier test.
  void SetUp() override {
    UseDeploy(server.BaseUrl());
    channel = detail::newJD(Settings(server), clock);
    ASSERT_TRUE(channel);
  }

  // The formal key comes first, then the test key. The server checks the signature of each request
  // and records what is wrong in Call::problem.
  JdServer server{std::string(kFormalKey), std::string(kTestKey)};
  // The fixtures' headers are signed at 2026-12-21 22:45:01 platform time.
  testing::ManualClock clock{PlatformTime(2026, 12, 21, 22, 45, 1)};
  PaymentPtr channel;
};

// Covers the whole outbound order: address, key, body and the exact spelling of the header names.
TEST_F(JdTest, OrderGoesToTheFormalAddress) {
  UnifiedOrder order = Order(std::string(kOrderNo));
  (*order.Params.mutable_ext())["userPin"] = "jd_pin<1>";
  (*order.Params.mutable_ext())["currency"] = "1";
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(order, out));
  ASSERT_TRUE(out.Ext);
  // The payment page is the only thing handed to the client, under the name "ext".
  EXPECT_EQ(*out.Ext, (UnifyExt{{"ext", server.PageUrl()}}));
  EXPECT_FALSE(out.Ext2);

  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.problem, "");  // complete headers signed with the formal key
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.path, "/h5game/order");
  EXPECT_EQ(
      c.body,
      R"({"userPin":"jd_pin\u003c1\u003e","currency":1,"amount":600,"sku":42,"sname":"60 gems","extend":"2612211234567001|600"})");
  EXPECT_EQ(c.Header("uuid"), kUuid);
  // The manual clock's 14:45:01 UTC written in platform time.
  EXPECT_EQ(c.Header("timestamp"), "20261221224501");
  EXPECT_EQ(c.Header("version"), "1.0");
  EXPECT_EQ(c.Header("venderId"), "V1");
  for (std::string_view name :
       {"Content-Type", "Version", "Author", "Venderid", "Uuid", "Timestamp"}) {
    EXPECT_EQ(SentName(c, name), name);
  }
}

TEST_F(JdTest, TestOrderGoesToTheTestAddressWithTheTestKey) {
  // Not a decimal order number: the uuid counts it as 0; no userPin, no currency.
  UnifyOutcome out;
  // An isdebug of 1 selects the test address and the test key together.
  ASSERT_TRUE(channel->Unify(Order("26ab", 1), out));
  const auto c = server.Calls().at(0);
  EXPECT_EQ(c.path, "/h5game/test/order");
  EXPECT_EQ(c.problem, "");  // the stand-in checks this path with the test key
  EXPECT_EQ(c.Header("uuid"), "V1jdvk" + std::string(28, '0'));
  EXPECT_EQ(
      c.body,
      R"({"userPin":"","currency":0,"amount":600,"sku":42,"sname":"60 gems","extend":"26ab|600"})");
  // Signs the same values with the formal key and expects another result, so a channel that took
  // the test address but kept the formal key would fail.
  EXPECT_NE(c.Header("author"),
            JdServer::Author(kFormalKey, "V1", c.Header("uuid"), c.Header("timestamp"), "1.0"));
}

// Also holds one accepted order, answered with HTTP status 500, to show that only the code in the
// body decides.
TEST_F(JdTest, RefusedOrders) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    // A readable refusal sets an empty Ext. An answer that cannot be decoded returns earlier and
    // leaves Ext unset, as Unify cleared it at the start.
    bool empty_ext;  // an empty Ext, else none
  } cases[] = {
      // The platform refuses: the error is its msg.
      {200, R"({"code":500,"msg":"busy"})", "busy", true},
      // The HTTP status is not looked at.
      {502, R"({"code":500,"msg":"busy"})", "busy", true},
      {500, R"({"code":200,"url":"https://jd.example.test/pay"})", "", false},
      // An answer that is not JSON.
      {200, "<html>busy</html>", "invalid JSON at offset 1: invalid literal; last read: '<'",
       false},
      // A code of the wrong kind.
      {200, R"({"code":"200","url":"u"})", "json: cannot decode string into integer", false},
  };
  for (const auto& c : cases) {
    // Stays in force until it is set again, so each case sets its own.
    server.SetOrderAnswer(c.status, c.body);
    UnifyOutcome out;
    auto st = channel->Unify(Order(std::string(kOrderNo)), out);
    // An empty want marks the accepted order, whose page address must reach Ext in spite of the
    // HTTP status.
    if (c.want.empty()) {
      ASSERT_TRUE(st) << c.body;
      EXPECT_EQ(out.Ext->at("ext"), "https://jd.example.test/pay");
      continue;
    }
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().Text(), c.want);
    // In the last case the url was decoded, since decodeRsp goes on after a bad member, yet its
    // error still keeps Ext unset.
    EXPECT_EQ(out.Ext.has_value(), c.empty_ext) << c.body;
    if (c.empty_ext) {
      EXPECT_TRUE(out.Ext->empty());
    }
    EXPECT_FALSE(out.Ext2);
  }
}

// The client's error must come back to the caller and leave no outcome.
TEST_F(JdTest, PlatformUnreachable) {
  auto unreachable = detail::newJD(
      R"({"version":"1.0","vender_id":"V1","formal_url":"https://127.0.0.1:1/h5game/order"})",
      clock);
  ASSERT_TRUE(unreachable);
  UnifyOutcome out;
  auto st = unreachable->Unify(Order(std::string(kOrderNo)), out);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. Only the method and address are fixed; the rest is
  // the system's reason for the failed connection.
  EXPECT_EQ(st.error().Text().rfind(R"(Post "https://127.0.0.1:1/h5game/order": )", 0), 0u)
      << st.error().Text();
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
}

// The host is a parameter only so that a case can show that it has no influence on the choice of
// key.
http::Request CallbackRequest(http::Values headers, std::string body,
                              std::string_view host = kHost) {
  http::Request r;
  r.method = "POST";
  r.target = "/callback/jd/1001";
  r.host = std::string(host);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Each case runs one callback through Verify. Its checks come in the order author, time, status
// and extend, uuid, amount, platform's answer, and a case must pass the earlier ones to reach the
// one it is about.
TEST_F(JdTest, Callbacks) {
  // The callback body, and in many cases also the query answer. The code in a callback body is not
  // looked at; the status must be 1.
  const std::string paid = R"({"code":200,"status":1,"extend":"2612211234567001|600"})";
  // What the query answers about a paid order: code 200 and the order's extend.
  const std::string answered = R"({"code":200,"msg":"ok","extend":"2612211234567001|600"})";
  const VerifyResult not_paid{{"content_type", "application/xml; charset=utf-8"},
                              {"response_text", R"({"code":600})"}};
  // The core's failure answer: the platform sends the callback again.
  const VerifyResult retry{{"content_type", "text/html; charset=utf-8"}, {"response_text", "fail"}};
  struct Case {
    const char* name;
    std::string fixture;
    std::string_view host;
    std::string body;
    // Matters only for cases that get as far as the query. "another amount" has the body claim 1
    // fen while this answer says 600.
    std::string query;       // the platform's answer about the order
    std::string want_error;  // empty: verified
    // When unset, the result is covered only by the general checks after the call.
    std::optional<VerifyResult> want;
  } cases[] = {
      {"paid", "formal.txt", kHost, paid, paid, "",
       VerifyResult{{"content_type", "application/xml; charset=utf-8"},
                    {"order_id", "2612211234567001"},
                    {"amount", "600"},
                    {"transaction_id", std::string(kUuid)},
                    {"response_text", R"({"code":200})"}}},
      {"header names in any case", "upper_names.txt", kHost, paid, paid, "", std::nullopt},
      {"lower-case header names", "lower_names.txt", kHost, paid, paid, "", std::nullopt},
      {"timestamp 10 minutes ahead", "edge.txt", kHost, paid, paid, "", std::nullopt},
      // A production deployment checks with the formal key whatever the Host says.
      {"test key, Host the test host", "test.txt", kTestHost, paid, paid, "无效的订单",
       std::nullopt},
      {"test key elsewhere", "test.txt", kHost, paid, paid, "无效的订单", std::nullopt},
      {"wrong author", "bad_author.txt", kHost, paid, paid, "无效的订单", std::nullopt},
      {"author in upper case", "upper_author.txt", kHost, paid, paid, "无效的订单", std::nullopt},
      // A re-send keeps its first time; the platform's answer proves the payment.
      {"re-sent after the window", "stale.txt", kHost, paid, answered, "", std::nullopt},
      // The headers of an old notice with a body for another order.
      {"old headers, another order", "stale.txt", kHost,
       R"({"status":1,"extend":"2612211234567002|600"})", answered, "无效的订单", not_paid},
      {"timestamp in the future", "future.txt", kHost, paid, paid, "无效的订单", std::nullopt},
      {"timestamp not a date", "no_date.txt", kHost, paid, paid, "无效的订单", std::nullopt},
      {"extend without a bar", "formal.txt", kHost, R"({"status":1,"extend":"2612211234567001"})",
       paid, "error", not_paid},
      {"not paid", "formal.txt", kHost, R"({"status":2,"extend":"2612211234567001|600"})", paid,
       "error", not_paid},
      {"not JSON", "formal.txt", kHost, "status=1", paid, "error", std::nullopt},
      {"8 MiB", "formal.txt", kHost, std::string(8 << 20, '{'), paid, "error", std::nullopt},
      // A member of the wrong kind leaves only its own field unset.
      {"code of the wrong kind", "formal.txt", kHost,
       R"({"code":"x","status":1,"extend":"2612211234567001|600|x"})", paid, "", std::nullopt},
      // The unsigned body names an order other than the signed uuid.
      {"another order", "formal.txt", kHost, R"({"status":1,"extend":"2612211234567002|600"})",
       paid, "无效的订单", not_paid},
      {"amount not fen", "formal.txt", kHost, R"({"status":1,"extend":"2612211234567001|6.00"})",
       R"({"code":200,"status":1,"extend":"2612211234567001|6.00"})", "error", not_paid},
      {"the query's own answer", "formal.txt", kHost, paid, answered, "", std::nullopt},
      // The unsigned body claims what the platform does not confirm.
      {"platform: refused", "formal.txt", kHost, paid,
       R"({"code":500,"msg":"no order","extend":"2612211234567001|600"})",
       "jd payment not confirmed", not_paid},
      {"platform: nothing known", "formal.txt", kHost, paid, R"({"code":200,"msg":"ok"})",
       "jd payment not confirmed", not_paid},
      {"platform: another amount", "formal.txt", kHost,
       R"({"status":1,"extend":"2612211234567001|1"})", paid, "jd payment not confirmed", not_paid},
      {"platform: another order", "formal.txt", kHost, paid,
       R"({"code":200,"status":1,"extend":"2612211234567002|600"})", "jd payment not confirmed",
       not_paid},
      // No answer to read: the platform is asked to send again, the order untouched.
      {"query answer not JSON", "formal.txt", kHost, paid, "<html>busy</html>",
       "the provider did not confirm the callback", retry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetQueryAnswer(c.query);
    // VerifyOrder holds just a pointer to the context, so the context must outlive the call.
    http::Context ctx(CallbackRequest(FixtureHeaders(c.fixture), c.body, c.host));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_TRUE(out);
      // Applies to each accepted case, since they all name the same order. "600|x" also gives 600,
      // because splitExtend stops at the second bar.
      EXPECT_EQ(out->at("order_id"), "2612211234567001");
      EXPECT_EQ(out->at("amount"), "600");
      EXPECT_EQ(out->at("transaction_id"), kUuid);
      EXPECT_EQ(out->at("response_text"), R"({"code":200})");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_error);
      // A refusal may still carry an answer for the platform, but never an order to credit.
      if (out) {
        EXPECT_FALSE(out->contains("order_id"));
      }
    }
    // A wrong author or time is refused before the body is read, and no answer is prepared. The
    // uuid mismatch has the same error text but answers code 600, so those cases set want.
    if (c.want_error == "无效的订单" && !c.want) {
      EXPECT_FALSE(out);
    }
    if (c.want) {
      EXPECT_EQ(out, c.want);
    }
    // Includes the bodies that are not JSON: the decoding error is only logged, status stays 0,
    // and the callback ends as not paid.
    if (c.want_error == "error") {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->at("response_text"), R"({"code":600})");
    }
  }
  // Confirmation queries must carry complete headers signed with the formal key. Cases refused
  // earlier send none.
  for (const auto& call : server.Calls()) EXPECT_EQ(call.problem, "");
}

// Such headers pass the author, time and uuid checks, as the service signs its requests with the
// same key and scheme. Only the query can tell that nothing was paid.
TEST_F(JdTest, OwnRequestHeadersDoNotPay) {
  // The headers of the service's own order request, replayed as a callback
  // that claims the order paid.
  UnifyOutcome placed;
  ASSERT_TRUE(channel->Unify(Order(std::string(kOrderNo)), placed));
  const auto calls = server.Calls();
  ASSERT_FALSE(calls.empty());
  http::Values sent;
  for (const auto& [k, v] : calls.back().headers) {
    // Leaves out the headers that belong to the transport; CallbackRequest adds its own
    // Content-Type.
    if (k != "Content-Type" && k != "Content-Length" && k != "Host") sent.emplace_back(k, v);
  }
  http::Context ctx(CallbackRequest(sent, R"({"status":1,"extend":"2612211234567001|600"})"));
  std::optional<VerifyResult> out;
  auto st = channel->Verify(VerifyOrder{&ctx}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "jd payment not confirmed");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->contains("order_id"));
}

// The channel was built in SetUp, before the switch, and still changes keys, because deploymentKey
// reads the settings at each use.
TEST_F(JdTest, TestDeploymentUsesTheTestKey) {
  ::setenv("TILLWORK_JD_TEST_DEPLOYMENT", "1", 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
  // The test platform checks the query with the test key too.
  server.SetQueryTestKey(true);
  server.SetQueryAnswer(R"({"code":200,"extend":"2612211234567001|600"})");
  // formal.txt now fails at the author check and so causes no query.
  for (auto [fixture, ok] : {std::pair{"test.txt", true}, std::pair{"formal.txt", false}}) {
    SCOPED_TRACE(fixture);
    http::Context ctx(CallbackRequest(FixtureHeaders(fixture),
                                      R"({"status":1,"extend":"2612211234567001|600"})"));
    std::optional<VerifyResult> out;
    EXPECT_EQ(static_cast<bool>(channel->Verify(VerifyOrder{&ctx}, out)), ok);
  }
  auto q = channel->Query(kOrderNo);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Price, 600);
  const auto calls = server.Calls();
  // One from the test.txt callback and one from Query; the refused formal.txt adds nothing.
  ASSERT_EQ(calls.size(), 2u);  // the confirmation and the query
  for (const auto& call : calls) EXPECT_EQ(call.problem, "") << call.path;
  ::unsetenv("TILLWORK_JD_TEST_DEPLOYMENT");
  // SetUp does not set this variable, so without the unset and reload the following tests would go
  // on with the test key.
  ASSERT_TRUE(configs::LoadDeploySettings());
}

// A signed time read in the service's zone would lie far ahead: 22:45:01 taken as UTC is 8 hours
// after the clock, well past the 600 seconds allowed, and the callback would be refused.
TEST_F(JdTest, PlatformTimeWhateverTheServiceZone) {
  server.SetQueryAnswer(R"({"code":200,"extend":"2612211234567001|600"})");
  for (const char* zone : {"UTC0", "PST8PDT", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    SCOPED_TRACE(zone);
    // Restores the former zone at the end of each round, even when an ASSERT leaves the test
    // early.
    ZoneScope scope(zone);
    http::Context ctx(CallbackRequest(FixtureHeaders("formal.txt"),
                                      R"({"status":1,"extend":"2612211234567001|600"})"));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(out->at("order_id"), kOrderNo);
    // Outbound calls are dated in the platform's time as well.
    UnifyOutcome placed;
    ASSERT_TRUE(channel->Unify(Order(std::string(kOrderNo)), placed));
    // back() is the order: the query made by Verify was recorded before it.
    EXPECT_EQ(server.Calls().back().Header("timestamp"), "20261221224501");
  }
}

// When the query gives no readable answer, the callback must be neither accepted nor turned down
// for good.
TEST_F(JdTest, FailedQueryAsksForTheCallbackAgain) {
  const std::string body = R"({"status":1,"extend":"2612211234567001|600"})";
  const VerifyResult retry{{"content_type", "text/html; charset=utf-8"}, {"response_text", "fail"}};
  // The lambda returns nothing, so ASSERT is allowed in it, but it leaves only the lambda.
  auto expectRetry = [&] {
    http::Context ctx(CallbackRequest(FixtureHeaders("formal.txt"), body));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrUnconfirmed())) << st.error().Text();
    EXPECT_EQ(out, retry);
  };
  // A server error of the platform.
  server.SetQueryAnswer(R"({"code":200,"extend":"2612211234567001|600"})", 502);
  // The body would confirm the payment; the status of 502 alone must stop it. Orders differ here,
  // as Unify ignores the HTTP status.
  expectRetry();
  // No platform at all.
  UseDeploy("https://127.0.0.1:1");
  expectRetry();
}

// Uses future.txt, signed 601 seconds ahead of the clock, to see the setting take effect on an
// existing channel.
TEST_F(JdTest, WindowIsASetting) {
  server.SetQueryAnswer(R"({"code":200,"extend":"2612211234567001|600"})");
  auto verify = [&](const char* fixture) {
    http::Context ctx(CallbackRequest(FixtureHeaders(fixture),
                                      R"({"status":1,"extend":"2612211234567001|600"})"));
    std::optional<VerifyResult> out;
    return static_cast<bool>(channel->Verify(VerifyOrder{&ctx}, out));
  };
  // Ten minutes and a second ahead: outside the default window, inside 1200 s.
  EXPECT_FALSE(verify("future.txt"));
  ::setenv("TILLWORK_JD_TIMESTAMP_WINDOW", "1200", 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
  EXPECT_TRUE(CheckTimestampWindow());
  // 601 seconds ahead is within 1200, so the same headers now pass.
  EXPECT_TRUE(verify("future.txt"));
  // A setting that is no positive whole number stops the start.
  for (const char* bad : {"0", "-5", "10m", "1e3", " 60"}) {
    SCOPED_TRACE(bad);
    ::setenv("TILLWORK_JD_TIMESTAMP_WINDOW", bad, 1);
    // Loading takes the text as it is; the refusal comes from CheckTimestampWindow.
    ASSERT_TRUE(configs::LoadDeploySettings());
    auto st = CheckTimestampWindow();
    // "0" and "-5" are read as numbers but are not positive. "10m" and "1e3" stop after the first
    // digits with text left over, and " 60" fails because from_chars skips no blanks.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "deployment settings: jd_timestamp_window is not a positive whole number");
  }
  ::unsetenv("TILLWORK_JD_TIMESTAMP_WINDOW");
  ASSERT_TRUE(configs::LoadDeploySettings());
  EXPECT_TRUE(CheckTimestampWindow());
  // An empty text counts as unset.
  EXPECT_EQ(*TimestampWindow(""), std::chrono::seconds(600));
}

// The author values must stay out even the debug log, since they could be sent back as a
// callback's signature.
TEST_F(JdTest, SignedValuesNeverLogged) {
  logs::Init("", "", 3, false);  // debug lines to standard output
  tillwork::logs::CaptureStdout();
  UnifyOutcome placed;
  // EXPECT and not ASSERT up to the end of the capture, so that a failure still reaches the lines
  // that stop it and reset the logger.
  EXPECT_TRUE(channel->Unify(Order(std::string(kOrderNo)), placed));
  server.SetQueryAnswer(R"({"code":200,"status":1,"extend":"2612211234567001|600"})");
  http::Context ctx(CallbackRequest(FixtureHeaders("formal.txt"),
                                    R"({"status":1,"extend":"2612211234567001|600"})"));
  std::optional<VerifyResult> out;
  EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, out));
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  for (const auto& call : server.Calls()) {
    // Covers the order and the confirmation query. A request without an author would fail too,
    // since an empty text is found at position 0.
    EXPECT_EQ(printed.find(call.Header("Author")), std::string::npos);
  }
  for (const auto& [k, v] : FixtureHeaders("formal.txt")) {
    // Compared exactly, so the check depends on formal.txt spelling the name in lower case.
    if (k == "author") {
      EXPECT_EQ(printed.find(v), std::string::npos);
    }
  }
}

TEST_F(JdTest, QueryOfAPaidOrder) {
  server.SetQueryAnswer(R"({"code":200,"msg":"ok","extend":"2612211234567001|600"})");
  auto q = channel->Query(kOrderNo);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Price, 600);
  // The answer holds no transaction number of its own; Query reports the uuid instead.
  EXPECT_EQ(q->TransactionID, kUuid);
  const auto c = server.Calls().at(0);
  EXPECT_EQ(c.problem, "");  // signed with the formal key
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.path, "/h5game/query/");
  // Neither the address nor a body names the order; the uuid header alone does.
  EXPECT_EQ(c.query, "");
  EXPECT_EQ(c.body, "");
  EXPECT_EQ(c.Header("uuid"), kUuid);
}

// Query reports each of these as a success with price 0 and no transaction. Unlike Verify, it does
// not tell a failed request from an unpaid order.
TEST_F(JdTest, QueryAnswersNothingPaid) {
  const std::string answers[] = {
      R"({"code":500,"status":1,"extend":"2612211234567001|600"})",
      // Paid, but another order.
      R"({"code":200,"status":1,"extend":"2612211234567002|600"})",
      R"({"code":200,"status":1,"extend":"2612211234567001"})",
      "not json",
  };
  for (const auto& a : answers) {
    server.SetQueryAnswer(a);
    auto q = channel->Query(kOrderNo);
    ASSERT_TRUE(q) << a;
    EXPECT_EQ(q->Price, 0) << a;
    EXPECT_EQ(q->TransactionID, "") << a;
  }
  // No answer at all gives the same empty outcome.
  UseDeploy("https://127.0.0.1:1");
  auto q = channel->Query(kOrderNo);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Price, 0);
  EXPECT_EQ(q->TransactionID, "");
}

// Decoding is lenient about scalars: a text such as "12.7" is accepted for the integer sku and a
// number for the text vender_id. An object in place of a number, or settings that are not JSON,
// give no channel.
TEST(JdConstructor, RefusesUndecodableSettings) {
  EXPECT_FALSE(newJD(R"({"sku":{"a":1}})"));
  EXPECT_FALSE(newJD("not json"));
  EXPECT_TRUE(newJD(R"({"sku":"12.7","vender_id":5})"));
}

// Orders and callbacks succeed without any result, while a query is an error.
TEST(FaceBook, DoesNothing) {
  EXPECT_FALSE(newFaceBook(R"({"app_id":{}})"));
  auto channel = newFaceBook(R"({"app_id":123,"app_key":"k","app_secret":"s"})");
  ASSERT_TRUE(channel);

  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(std::string(kOrderNo)), out));
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);

  for (std::string body : {"", "{\"status\":1}", "<xml/>"}) {
    http::Request r;
    r.method = "POST";
    r.body = body;
    http::Context ctx(std::move(r));
    // Filled beforehand to show that Verify clears what the caller passed in.
    std::optional<VerifyResult> result = VerifyResult{{"stale", "x"}};
    EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, result)) << body;
    // Success with no result: the caller must not take a true status alone as a paid order.
    EXPECT_FALSE(result) << body;
  }

  auto q = channel->Query(kOrderNo);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

}  // namespace
}  // namespace tillwork::payments::jd
