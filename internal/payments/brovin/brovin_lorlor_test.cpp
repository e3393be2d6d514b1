/*
 * Drives the Lorlor channel from both ends: orders go to a local platform server whose recorded
 * requests are compared field by field, and callbacks are built from one signed fixture and passed
 * straight to Verify. The fixture's signature covers a fixed nonce, timestamp and path, so the
 * tests vary the path, body, peer address or clock around it. The clock is set by hand, which
 * keeps the fixture's timestamp inside the accepted window whenever the tests run.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "internal/payments/brovin/brovin.h"
#include "internal/payments/brovin/brovin_test_env.h"
#include "internal/pkg/pkg.h"
#include "testing/brovin/platform_server.h"
#include "testing/clock.h"
#include "testing/env.h"

namespace tillwork::payments::brovin {
namespace {

using test::Fixture;
using test::Order;

// Each test gets its own server, clock and channel. The order address and the callback networks
// are settings outside the fixture object, so SetUp writes them again for every test.
class LorlorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TILLWORK_CALLBACK_NETWORKS_LORLOR", "127.0.0.1/32", 1);
    // Points the channel's order address at the local server; the order path is appended to it on
    // each Unify.
    test::UseSettings(server.BaseUrl());
    channel = newLorlorAt(R"({"app_key":")" + std::string(test::kLorlorKey) +
                              R"(","app_secret":")" + std::string(test::kLorlorSecret) + R"("})",
                          clock);
    // A fatal failure here keeps the test body from running and using a null channel.
    ASSERT_TRUE(channel);
    server.CheckSignature("X-ZN-AppKey", std::string(test::kLorlorSecret));
  }
  // The environment belongs to the whole process, so the network must not stay allowed for tests
  // that run later.
  void TearDown() override { ::unsetenv("TILLWORK_CALLBACK_NETWORKS_LORLOR"); }

  // A callback to target carrying the signed headers of the fixture.
  http::Request Callback(const std::string& target, const std::string& body,
                         const std::string& signature = "") {
    // The fixture holds nonce, timestamp and signature in that order, separated by white space.
    std::istringstream in(Fixture("lorlor_callback.headers"));
    std::string nonce, ts, sig;
    in >> nonce >> ts >> sig;
    http::Request r = testing::FormCallback("lorlor", body);
    r.remote_addr = "127.0.0.1:40000";
    // Changing the target does not sign the request anew: the fixture's signature still stands for
    // its own path, which is what makes the "other path" case fail.
    r.target = target;
    r.headers.push_back({"X-Zn-Nonce", nonce});
    r.headers.push_back({"X-Zn-Timestamp", ts});
    // An empty signature argument means the fixture's own; a case passes text only to replace it.
    r.headers.push_back({"X-Zn-Signature", signature.empty() ? sig : signature});
    return r;
  }

  // The fixture's timestamp.
  testing::ManualClock clock{std::chrono::system_clock::from_time_t(1766361600)};
  testing::CardPlatformServer server;
  // Declared after the clock because the channel holds a reference to it: members are destroyed in
  // reverse order, so the channel goes first.
  PaymentPtr channel;
};

TEST_F(LorlorTest, PostsSignedFormOrder) {
  server.SetReply(200, R"({"errCode":0,"data":{"url":"u"},"amount":1999})");
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(Order(1999, {{"feeType", "1"}}), out));
  EXPECT_FALSE(out.Ext);
  ASSERT_TRUE(out.Ext2);
  // Every value arrives as text: the number 1999 becomes "1999" and the nested object is flattened
  // to "map[url:u]".
  EXPECT_EQ(*out.Ext2, (UnifyExt2{{"errCode", "0"}, {"data", "map[url:u]"}, {"amount", "1999"}}));

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/index.php?action=platform.orders");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  // "feeType" is not read by this channel: the price goes in fen.
  EXPECT_EQ(r.body,
            "appKey=ll-key-1001&body=60+gems&outTradeNo=2612211234567001&attach=1999"
            "&totalFee=1999&feeType=&notifyUrl=https%3A%2F%2Fpay.example.test%2Fcallback%2Florlor%"
            "2F1001");

  const std::string ts = r.Header("X-ZN-Timestamp");
  const std::string nonce = r.Header("X-ZN-Nonce");
  EXPECT_EQ(r.Header("X-ZN-AppKey"), test::kLorlorKey);
  // Ten digits are seconds; milliseconds would make thirteen.
  EXPECT_EQ(ts.size(), 10u);
  ASSERT_EQ(nonce.size(), 36u);
  EXPECT_EQ(nonce[8], '-');
  // Place 14 is the first character after the second dash, where a version-4 UUID carries its
  // version.
  EXPECT_EQ(nonce[14], '4');
  EXPECT_EQ(nonce[23], '-');
  // Nonce and timestamp differ on each run, so the expected signature is worked out from the
  // headers the server received. The signed path includes its query string.
  EXPECT_EQ(r.Header("X-ZN-Signature"),
            pkg::GetMD5("POSTX-ZN-AppKey:ll-key-1001X-ZN-Nonce:" + nonce + "X-ZN-Timestamp:" + ts +
                        "/index.php?action=platform.orders" + std::string(test::kLorlorSecret)));
}

// The charged fee and the price part ways here: 1999 fen go out as totalFee 199, while attach
// keeps 1999. In the goods name "&" becomes %26 and "=" becomes %3D, so the body still has seven
// fields.
TEST_F(LorlorTest, FeeTypeAndAnEscapedGoodsName) {
  auto o = Order(1999, {{"fee_type", "1"}});
  o.Params.set_goodsname("a&b=c");
  UnifyOutcome out;
  ASSERT_TRUE(channel->Unify(o, out));
  EXPECT_EQ(server.Requests().back().body,
            "appKey=ll-key-1001&body=a%26b%3Dc&outTradeNo=2612211234567001&attach=1999"
            "&totalFee=199&feeType=1&notifyUrl=https%3A%2F%2Fpay.example.test%2Fcallback%2Florlor%"
            "2F1001");
}

// fee_type "1" charges tenths of a yuan and the callback pays attach's fen:
// only that unit refuses a price with fen.
TEST_F(LorlorTest, APriceWithFenIsCarriedOnlyInFen) {
  auto carried = channel->CarriesOrder(Order(1999, {{"fee_type", "1"}}));
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().Text(), "price 1999 fen is not a whole number of tenths of a yuan");
  // 1990 is a multiple of ten, so it passes even in tenths. The two orders after it have no
  // fee_type, the last because "feeType" is a different key.
  EXPECT_TRUE(channel->CarriesOrder(Order(1990, {{"fee_type", "1"}})));
  EXPECT_TRUE(channel->CarriesOrder(Order(1999, {})));
  EXPECT_TRUE(channel->CarriesOrder(Order(1999, {{"feeType", "1"}})));
}

TEST_F(LorlorTest, AnswerThatIsNoJsonObjectFails) {
  // The first reply is no JSON at all; the second is valid JSON but an array, which has no keys to
  // hand over.
  const std::pair<std::string, std::string> cases[] = {
      {"busy", "invalid JSON at offset 1"},
      {"[1,2]", "json: cannot decode array into map"},
  };
  for (const auto& [reply, error] : cases) {
    server.SetReply(200, reply);
    UnifyOutcome out;
    auto st = channel->Unify(Order(100, {}), out);
    ASSERT_FALSE(st) << reply;
    EXPECT_NE(st.error().Text().find(error), std::string::npos) << st.error().Text();
    EXPECT_FALSE(out.Ext2) << reply;
  }
}

TEST_F(LorlorTest, TransportFailureFails) {
  // Replaces the address set in SetUp with a port where nothing should be listening. The channel
  // already exists, so this works because Unify reads the address at each call.
  test::UseSettings("http://127.0.0.1:" + std::to_string(testing::FreePort()));
  UnifyOutcome out;
  auto st = channel->Unify(Order(100, {}), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("connect"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(out.Ext2);
}

TEST_F(LorlorTest, VerifiesCallbackHeaders) {
  const std::string paid = "succeed=1&outTradeNo=2612211234567001&attach=1999";
  // The whole result is compared with want, so a key too many fails a case just as a missing one
  // does.
  struct Case {
    std::string name;
    http::Request request;
    std::string error;
    VerifyResult want;
  } cases[] = {
      {"paid",
       Callback("/callback/lorlor/1001", paid),
       "",
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"errCode":0,"errDesc":"success"})"},
        {"order_id", "2612211234567001"},
        {"amount", "1999"}}},
      {"query string not signed",
       Callback("/callback/lorlor/1001?x=1", paid),
       "",
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"errCode":0,"errDesc":"success"})"},
        {"order_id", "2612211234567001"},
        {"amount", "1999"}}},
      {"other path",
       Callback("/callback/lorlor/1002", paid),
       "sign err",
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"errCode":2,"errDesc":"fail"})"}}},
      {"lower-case signature",
       Callback("/callback/lorlor/1001", paid, "221b637d3fbe18f31884e2c5168c4673"),
       "sign err",
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"errCode":2,"errDesc":"fail"})"}}},
      {"not paid",
       Callback("/callback/lorlor/1001", "succeed=0&outTradeNo=1&attach=1"),
       "status err",
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"errCode":1,"errDesc":"fail"})"}}},
      // Signed as POST whatever the method; a GET carries no form, so it is unpaid.
      {"GET",
       Callback("/callback/lorlor/1001", paid),
       "status err",
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"errCode":1,"errDesc":"fail"})"}}},
  };
  // The index counts from the top of the table: "GET" is the sixth entry, and a case inserted
  // before it would move the change to another request.
  cases[5].request.method = "GET";
  const VerifyResult bad_sign{{"content_type", "application/json; charset=utf-8"},
                              {"response_text", R"({"errCode":2,"errDesc":"fail"})"}};
  // The same genuine callback from outside the platform's networks.
  http::Request elsewhere = Callback("/callback/lorlor/1001", paid);
  // Headers, path and body stay genuine, so the peer address alone causes the refusal.
  elsewhere.remote_addr = "192.0.2.10:40000";
  // late is how far the clock stands past the fixture's timestamp: positive makes the callback
  // old, negative dates it ahead.
  struct Refused {
    std::string name;
    http::Request request;
    std::chrono::seconds late;
    std::string error;
    VerifyResult want;
  } refused[] = {
      {"another network", std::move(elsewhere), std::chrono::seconds(0),
       "callback peer refused: not in the callback networks", bad_sign},
      {"replayed after 10 minutes", Callback("/callback/lorlor/1001", paid),
       std::chrono::seconds(601), "timestamp err", bad_sign},
      {"dated 10 minutes ahead", Callback("/callback/lorlor/1001", paid),
       std::chrono::seconds(-601), "timestamp err", bad_sign},
      {"amount no whole fen",
       Callback("/callback/lorlor/1001", "succeed=1&outTradeNo=2612211234567001&attach=19.99"),
       std::chrono::seconds(0),
       R"(amount "19.99" is not whole fen)",
       {{"content_type", "application/json; charset=utf-8"},
        {"response_text", R"({"errCode":1,"errDesc":"fail"})"}}},
  };
  for (auto& c : refused) {
    // With 601 the oldest accepted second is 1766361601, one past the fixture's timestamp; with
    // -601 the newest accepted is 1766361599, one before it.
    clock.Set(std::chrono::system_clock::from_time_t(1766361600) + c.late);
    // The request is moved out of the table, so each entry can be used only once.
    http::Context ctx(std::move(c.request));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{.Context = &ctx}, out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
    // A refused callback still needs an answer for the platform, so out must be filled although
    // Verify failed.
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
  // Within the window.
  clock.Set(std::chrono::system_clock::from_time_t(1766361600) + std::chrono::seconds(599));
  // At 599 seconds the window reaches back to 1766361599, so the timestamp passes and each case is
  // decided by its signature or its fields.
  for (auto& c : cases) {
    http::Context ctx(std::move(c.request));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{.Context = &ctx}, out);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST_F(LorlorTest, QueryIsUnrealized) {
  // The channel offers no order lookup, so any order number gets this error and no request is
  // needed.
  auto q = channel->Query("1");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

}  // namespace
}  // namespace tillwork::payments::brovin
