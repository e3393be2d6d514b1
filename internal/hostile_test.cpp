// Documents nested far deeper than any decoder's stack allows, posted to the
// callback routes of every pay type of the factory: each is a decoding error
// answered like any other, and the service goes on.

#include <thread>

#include "configs/deploy.h"
#include "internal/payments/factory.h"
#include "internal/handler/fixture_test.h"
#include "internal/start.h"
#include "platform/base/format.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"

namespace tillwork::internal {
namespace {

// Settings every channel constructor accepts.
constexpr const char* kSettings =
    R"({"app_id":"1","app_key":"1","app_secret":"1","app_secrect":"1","app_sercret":"1",)"
    R"("appid":"1","appkey":"1","secret":"1","secret_key":"1","secretkey":"1","key":"1",)"
    R"("cp_id":"1","mch_id":"1","package_name":"1","AppID":"1","AppKey":"1","AppSecret":"1",)"
    R"("SecretKey":"1","pay_key":"1","md5_key":"1","offer_id":"1","client_secret":"1",)"
    R"("client_key":"1"})";

// Levels of nesting in each document. The JSON objects come to 600001 bytes: 5 for each opening, 1
// for the value and 1 for each closing brace.
constexpr size_t kDepth = 100000;

// Reserves the full length first, so long documents are built without reallocating.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Gives one app a payment row for each pay type and serves the real routes, so that every callback
// address in the test names a configured channel.
class HostileBodiesTest : public handler::testsupport::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // As at start-up: the deployment settings are current before any request.
    ASSERT_TRUE(configs::LoadDeploySettings());
    int id = 100;
    for (const std::string& pay_type : payments::PayTypes()) {
      // Checked here because the posts cannot show it: a callback for a channel that was never
      // built could fail for that reason and not for its body.
      ASSERT_TRUE(*payments::NewPayment(pay_type, kSettings)) << pay_type;
      db_.Exec(base::Sprintf(
          "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES (%d,'%s','%s','',1)",
          id, kSettings, pay_type));
      // Ties the row just written to the test's app by the same id, which starts at 100 and grows
      // by one for each pay type.
      db_.Exec(base::Sprintf(
          "INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('%s',%d)", app_, id));
      ++id;
    }
    BuildRouter(router_);
    server_ = std::make_unique<http::Server>(router_);
    // Listening before the thread starts means the port is known when SetUp ends.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Shutdown lets Serve return so the join can finish, and both come before the base fixture
    // goes, so no request is left using it.
    server_->Shutdown();
    serving_.join();
    CoreTest::TearDown();
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// Eight posts for each pay type: two routes times four documents. The server runs in this process,
// so a decoder that overflowed its stack would end the whole test program, not just one request.
TEST_F(HostileBodiesTest, DeepDocumentsOnEveryCallbackRouteAreDecodingErrors) {
  struct Doc {
    const char* name;
    const char* content_type;
    std::string body;
  } docs[] = {
      {"json objects", "application/json", Repeat(R"({"a":)", kDepth) + "1" + Repeat("}", kDepth)},
      {"json arrays", "application/json", Repeat("[", kDepth) + Repeat("]", kDepth)},
      {"xml", "text/xml", Repeat("<a>", kDepth) + Repeat("</a>", kDepth)},
      {"xml unclosed", "application/xml", "<xml>" + Repeat("<a>", kDepth)},
  };
  httpclient::Client client;
  for (const std::string& pay_type : payments::PayTypes()) {
    for (const char* route : {"callback", "payback"}) {
      for (const auto& doc : docs) {
        auto rsp = client.Post(
            base::Sprintf("http://127.0.0.1:%d/%s/%s/%s", server_->Port(), route, pay_type, app_),
            doc.content_type, doc.body);
        // A missing response stops the test at once and names the pay type, route and document
        // that caused it.
        ASSERT_TRUE(rsp) << pay_type << " " << route << " " << doc.name << ": "
                         << rsp.error().Text();
        // Answered like a callback that does not verify.
        EXPECT_EQ(rsp->status, 200) << pay_type << " " << route << " " << doc.name;
      }
    }
  }
  // Still serving.
  auto rsp = client.Do({.method = "OPTIONS",
                        .url = base::Sprintf("http://127.0.0.1:%d/order/list", server_->Port())});
  // A different route, asked after all the posts, shows that the server outlived them.
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->status, 204);
}

}  // namespace
}  // namespace tillwork::internal
