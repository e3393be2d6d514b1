/*
 * Checks the routes, the CORS layer and the reading of deployment settings without calling Start,
 * so no configuration or database is needed. The route tests send real requests to a server on the
 * loopback address, run on a second thread. The settings tests call ServingFrom directly, and the
 * last one puts its options into a running server to see the body limits applied.
 */
#include "internal/start.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"

namespace tillwork::internal {
namespace {

class RoutesTest : public ::testing::Test {
 protected:
  // Adds a route that throws beside the real ones. Port 0 lets the system choose a free port,
  // which Do reads back through Port(); Serve blocks, hence the thread.
  void SetUp() override {
    BuildRouter(router_);
    router_.GET("/boom", [](http::Context&) { throw std::runtime_error("boom"); });
    server_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Shutdown has to come first: Serve returns only after it, and join would otherwise wait for
    // good.
    server_->Shutdown();
    serving_.join();
  }
  httpclient::Response Do(const std::string& method, const std::string& path) {
    httpclient::Client client;
    auto rsp = client.Do(httpclient::Request{
        .method = method, .url = base::Sprintf("http://127.0.0.1:%d%s", server_->Port(), path)});
    EXPECT_TRUE(rsp) << rsp.error().Text();
    // A failed request is recorded above, and an empty response goes back so that the caller never
    // reads a missing value.
    return rsp ? *rsp : httpclient::Response{};
  }
  // The header values are written out again here, blanks included, so a change in Cors must be
  // repeated in this method.
  void ExpectCors(const httpclient::Response& rsp) {
    EXPECT_EQ(rsp.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(rsp.Header("Access-Control-Allow-Headers"),
              "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,Orderid");
    EXPECT_EQ(rsp.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, PATCH, DELETE");
    EXPECT_EQ(
        rsp.Header("Access-Control-Expose-Headers"),
        "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
    EXPECT_EQ(rsp.Header("Access-Control-Allow-Credentials"), "true");
  }

  // Declared before server_, which was given a reference to it, so that it is destroyed after the
  // server.
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(RoutesTest, OptionsAnswered204OnAnyPathWithoutAHandler) {
  // The second path has no route, which shows that the CORS layer answers OPTIONS whether or not a
  // route matches.
  for (const char* path : {"/order/list", "/no/such/path"}) {
    auto rsp = Do("OPTIONS", path);
    EXPECT_EQ(rsp.status, 204) << path;
    EXPECT_TRUE(rsp.body.empty());
    ExpectCors(rsp);
  }
}

TEST_F(RoutesTest, UnroutedMethodGets404WithTheHeaders) {
  // The /payback path is registered for POST alone, so a GET finds no route; the headers are there
  // because Cors sets them before passing on.
  auto rsp = Do("GET", "/payback/wechat/app1");
  EXPECT_EQ(rsp.status, 404);
  ExpectCors(rsp);
}

TEST_F(RoutesTest, FailedHandlerAnswers500AndTheServerGoesOn) {
  EXPECT_EQ(Do("GET", "/boom").status, 500);
  // A second request shows that the exception ended neither the serving thread nor the process.
  EXPECT_EQ(Do("OPTIONS", "/order/list").status, 204);
}

TEST(ServingTest, DeploymentSettingsShapeTheServer) {
  using std::chrono::seconds;
  // With every setting empty the defaults must come through: 1u << 20 is 1048576 bytes, and the
  // App Store limit is eight times that.
  configs::DeploySettings none;
  auto d = ServingFrom(none);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->server.body_limit, 1u << 20);
  EXPECT_EQ(d->appstore_body_limit, 8u << 20);
  EXPECT_EQ(d->body_log_limit, 4096u);
  EXPECT_EQ(d->server.header_timeout, seconds(10));
  EXPECT_EQ(d->server.body_timeout, seconds(30));
  EXPECT_EQ(d->server.idle_timeout, seconds(60));
  EXPECT_EQ(d->server.max_connections_per_address, 256u);
  EXPECT_EQ(d->rpc.MaxConns, 0u);  // the server's own default

  // The three "0" values are for settings that accept 0. The proxy list mixes a network with a
  // single address and has a blank after the comma, yet gives two entries.
  configs::DeploySettings set;
  set.HttpWorkers = "3";
  set.HttpQueue = "0";
  set.HttpHeaderTimeout = "2";
  set.HttpShutdownTimeout = "5";
  set.HttpBodyLimit = "100";
  set.HttpAppstoreBodyLimit = "200";
  set.BodyLogLimit = "0";
  set.HttpMaxConnectionsPerAddress = "0";
  set.RpcMaxConnections = "500";
  set.TrustedProxies = "10.0.0.0/8, 192.0.2.7";
  auto got = ServingFrom(set);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->server.workers, 3u);
  EXPECT_EQ(got->server.queue, 0u);
  EXPECT_EQ(got->server.header_timeout, seconds(2));
  EXPECT_EQ(got->server.shutdown_timeout, seconds(5));
  EXPECT_EQ(got->server.body_limit, 100u);
  EXPECT_EQ(got->body_log_limit, 0u);
  EXPECT_EQ(got->server.max_connections_per_address, 0u);
  EXPECT_EQ(got->rpc.MaxConns, 500u);
  EXPECT_EQ(got->server.trusted_proxies.size(), 2u);

  // A limit of 200 marks an App Store callback route; nullopt means that the general limit of 100
  // applies.
  struct Route {
    const char* path;
    std::optional<uint64_t> limit;
  } routes[] = {
      {"/callback/appstore/app1", 200},
      {"/callback/AppStore/app1", 200},  // the pay type in any case
      {"/payback/appstore/app1", 200},
      {"/callback/wechat/app1", std::nullopt},
      {"/repair/appstore/app1", std::nullopt},
      {"/callback/appstore", std::nullopt},
  };
  for (const auto& r : routes) EXPECT_EQ(got->server.body_limit_for(r.path), r.limit) << r.path;

  // Each row sets one field of fresh settings through a member pointer, so the error can come from
  // that field alone. "-1" fails because an unsigned read takes no minus sign, and "/33" because
  // an IPv4 prefix has at most 32 bits.
  struct Bad {
    std::string configs::DeploySettings::*field;
    const char* text;
    const char* error;
  } bad[] = {
      {&configs::DeploySettings::HttpWorkers, "0",
       "deployment settings: http_workers is not a positive whole number"},
      {&configs::DeploySettings::HttpBodyLimit, "1MiB",
       "deployment settings: http_body_limit is not a positive whole number"},
      {&configs::DeploySettings::HttpIdleTimeout, "-1",
       "deployment settings: http_idle_timeout is not a positive whole number"},
      {&configs::DeploySettings::BodyLogLimit, "x",
       "deployment settings: body_log_limit is not a non-negative whole number"},
      {&configs::DeploySettings::RpcMaxConnections, "0",
       "deployment settings: rpc_max_connections is not a positive whole number"},
      {&configs::DeploySettings::TrustedProxies, "10.0.0.0/33",
       "deployment settings: trusted_proxies does not read"},
  };
  for (const auto& b : bad) {
    configs::DeploySettings s;
    s.*b.field = b.text;
    auto r = ServingFrom(s);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Text(), b.error);
  }
}

// The callback routes take bodies up to their limit: the App Store's is larger.
TEST(ServingTest, CallbackBodiesOverTheirLimitGet413) {
  http::Router router;
  BuildRouter(router);
  configs::DeploySettings settings;
  settings.HttpBodyLimit = "1000";
  settings.HttpAppstoreBodyLimit = "4000";
  auto serving = ServingFrom(settings);
  ASSERT_TRUE(serving);
  http::Server server(router, serving->server);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread serve([&] { (void)server.Serve(); });
  // Sizes are one byte over a limit: 1001 exceeds the general 1000 but fits the App Store's 4000,
  // which 4001 then exceeds.
  struct Case {
    const char* path;
    size_t size;
    int status;
  } cases[] = {
      {"/callback/wechat/app1", 1001, 413},
      {"/callback/AppStore/app1", 1001, 500},  // reaches the handler, which has no database here
      {"/callback/appstore/app1", 4001, 413},
      {"/repair/wechat/app1", 1001, 413},
  };
  for (const auto& c : cases) {
    auto rsp =
        httpclient::Client().Post(base::Sprintf("http://127.0.0.1:%d%s", server.Port(), c.path),
                                  "text/plain", std::string(c.size, 'x'));
    ASSERT_TRUE(rsp) << rsp.error().Text();
    EXPECT_EQ(rsp->status, c.status) << c.path << " " << c.size;
  }
  // The thread uses server by reference, so it is stopped and joined before the locals go.
  server.Shutdown();
  serve.join();
}

}  // namespace
}  // namespace tillwork::internal
