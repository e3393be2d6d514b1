#pragma once

// The service as a channel's end-to-end test meets it: the callback routes
// over HTTP and a game server over HTTP that keeps the deliveries
// (RoutedCoreTest); with them, the order method over RPC, found through a
// naming server (ServedCoreTest).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvel/client/client.h"
#include "corvel/registry/nacos/nacos.h"
#include "corvel/server.h"
#include "corvel/settings.h"
#include "corvel/test_support.h"
#include "internal/handler/fixture_test.h"
#include "internal/handler/notify.h"
#include "internal/handler/order.h"
#include "internal/start.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "testing/http/http_server.h"
#include "testing/nacos/naming_server.h"

namespace tillwork::handler::testsupport {

// A game server that keeps the deliveries it is sent and answers as the test
// says, accepting every one unless told otherwise.
class GameServer {
 public:
  GameServer()
      : server_([this](const tillwork::testing::HttpRequest& req) {
          std::lock_guard lock(mu_);
          bodies_.push_back(req.body);
          return tillwork::testing::HttpResponse{200, {}, answer_};
        }) {}
  std::string Url() const { return server_.BaseUrl() + "/deliver"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }
  // The deliveries of one order.
  size_t CountOf(const std::string& order_no) {
    size_t n = 0;
    for (const auto& b : Bodies()) n += b.find("\"" + order_no + "\"") != std::string::npos;
    return n;
  }
  void Answer(std::string body) {
    std::lock_guard lock(mu_);
    answer_ = std::move(body);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::string answer_ = R"({"status":0})";
  tillwork::testing::HttpServer server_;
};

// The service's HTTP routes, delivering to the game server.
class RoutedCoreTest : public CoreTest {
 protected:
  RoutedCoreTest() { notify_url_ = game_.Url(); }

  // Out of the sandbox, as the service runs in production.
  void configure(configs::confHost& cfg) override { cfg.SandBox = false; }

  // Serves the routes; called from SetUp once the rows the test needs are in.
  void ServeRoutes() {
    internal::BuildRouter(router_);
    http_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    http_serving_ = std::thread([this] { (void)http_->Serve(); });
  }

  // Stops serving the routes; once is enough.
  void StopRoutes() {
    if (http_) http_->Shutdown();
    if (http_serving_.joinable()) http_serving_.join();
    http_.reset();
  }

  void TearDown() override {
    StopRoutes();
    notifyMap.Clear();
    CoreTest::TearDown();
  }

  // The callback route of a pay type for the fixture's app.
  std::string CallbackPath(const std::string& word) const {
    return "/callback/" + word + "/" + app_;
  }

  // Sends a request to the routes; its url is the path.
  httpclient::Response Send(httpclient::Request req) {
    req.url = "http://127.0.0.1:" + std::to_string(http_->Port()) + req.url;
    httpclient::Client client;
    auto rsp = client.Do(req);
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }

  httpclient::Response PostCallback(const std::string& path, std::string_view content_type,
                                    const std::string& body) {
    return Send({.method = "POST",
                 .url = path,
                 .headers = {{"Content-Type", std::string(content_type)}},
                 .body = body});
  }

  GameServer game_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::thread http_serving_;
};

// The routes and, over RPC, the order method.
class ServedCoreTest : public RoutedCoreTest {
 protected:
  // Serves the order method and the routes; called from SetUp once the rows
  // the test needs are in.
  void StartServing() {
    auto registry = corvel::nacos::NewNacosRegistryWithDefaultConfig(
        "", naming_.Host(), static_cast<uint64_t>(naming_.Port()));
    ASSERT_TRUE(registry) << registry.error().Text();
    corvel::RegisterRegistry(*registry);
    corvel::RegisterTransporter(corvel::CurrentTransporterCreater(), [l = listener_] { return l; });
    auto server = corvel::NewServer("tillwork");
    ASSERT_TRUE(server) << server.error().Text();
    rpc_ = std::move(*server);
    ASSERT_TRUE(rpc_->Register(std::make_shared<TillDesk>()));
    const std::string addr = "127.0.0.1:" + std::to_string(tillwork::testing::FreePort());
    rpc_serving_ = std::thread([this, addr] { (void)rpc_->Serve("tcp", addr); });
    ASSERT_EQ(listener_->WaitListening(), addr);
    ASSERT_TRUE(naming_.WaitUntil([&] { return !naming_.Instances("tillwork").empty(); }));
    caller_ = corvel::NewClient();
    ServeRoutes();
  }

  void TearDown() override {
    StopRoutes();
    if (caller_) (void)caller_->Close();
    if (rpc_) (void)rpc_->Close();
    if (rpc_serving_.joinable()) rpc_serving_.join();
    RoutedCoreTest::TearDown();
  }

  base::Status CallOrder(const protocol::UnifiedOrder& req, protocol::ReplyOrder& reply) {
    return caller_->Call(corvel::Context::Background(), "tillwork.Order", &req, &reply);
  }

  tillwork::testing::NacosNamingServer naming_;
  corvel::testsupport::SettingsScope scope_;
  std::shared_ptr<corvel::testsupport::SignallingServerSocket> listener_ =
      std::make_shared<corvel::testsupport::SignallingServerSocket>();
  std::unique_ptr<corvel::Server> rpc_;
  std::thread rpc_serving_;
  std::shared_ptr<corvel::Client> caller_;
};

}  // namespace tillwork::handler::testsupport
