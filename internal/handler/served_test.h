/*
 * Gives an end-to-end test a full running service. GameServer records the deliveries it is sent.
 * StartServing brings up the RPC side first, waits until the naming server lists it, then makes
 * the RPC client and starts the HTTP routes. CallOrder and PostCallback use what StartServing
 * made, so they come after it. TearDown stops both sides and joins their threads before the base
 * fixture is taken down.
 */
#pragma once

// The service as a channel's end-to-end test meets it: the order method over
// RPC, found through a naming server, the callback routes over HTTP, and a game
// server over HTTP that accepts every delivery.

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

// A game server that accepts every delivery and keeps the bodies.
class GameServer {
 public:
  GameServer()
      : server_([this](const tillwork::testing::HttpRequest& req) {
          // The handler does not run on the test's thread, so the list is shared under the lock.
          std::lock_guard lock(mu_);
          bodies_.push_back(req.body);
          return tillwork::testing::HttpResponse{200, {}, R"({"status":0})"};
        }) {}
  std::string Url() const { return server_.BaseUrl() + "/deliver"; }
  // Returns a copy made under the lock, so the caller can read it while deliveries go on.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  // Declared last: the mutex and the list exist before the handler can run, and outlive the server
  // that calls it.
  tillwork::testing::HttpServer server_;
};

class ServedCoreTest : public CoreTest {
 protected:
  // Set in the constructor, so the address is known before any SetUp writes rows with it.
  ServedCoreTest() { notify_url_ = game_.Url(); }

  // Serves the order method and the routes; called from SetUp once the rows
  // the test needs are in.
  void StartServing() {
    auto registry = corvel::nacos::NewNacosRegistryWithDefaultConfig(
        "", naming_.Host(), static_cast<uint64_t>(naming_.Port()));
    ASSERT_TRUE(registry) << registry.error().Text();
    corvel::RegisterRegistry(*registry);
    // The factory hands out the fixture's own listener, which lets the test wait on the very
    // socket the server opens.
    corvel::RegisterTransporter(corvel::CurrentTransporterCreater(), [l = listener_] { return l; });
    auto server = corvel::NewServer("tillwork");
    ASSERT_TRUE(server) << server.error().Text();
    rpc_ = std::move(*server);
    ASSERT_TRUE(rpc_->Register(std::make_shared<TillDesk>()));
    // The port is picked before serving, so the address that WaitListening reports can be compared
    // with it.
    const std::string addr = "127.0.0.1:" + std::to_string(tillwork::testing::FreePort());
    rpc_serving_ = std::thread([this, addr] { (void)rpc_->Serve("tcp", addr); });
    ASSERT_EQ(listener_->WaitListening(), addr);
    // Listening is not enough: the client finds the service by name, so its instance must be
    // registered before the first call.
    ASSERT_TRUE(naming_.WaitUntil([&] { return !naming_.Instances("tillwork").empty(); }));
    caller_ = corvel::NewClient();

    internal::BuildRouter(router_);
    http_ = std::make_unique<http::Server>(router_);
    // Port 0 lets the system choose; PostCallback asks the server for the result. Listening comes
    // before the thread, so the port is known once this returns.
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    http_serving_ = std::thread([this] { (void)http_->Serve(); });
  }

  void TearDown() override {
    // Each step is guarded, because a failed ASSERT in StartServing leaves the later members
    // unset. Closing a server lets its serving thread end; a std::thread still joinable at
    // destruction would end the process.
    if (http_) http_->Shutdown();
    if (http_serving_.joinable()) http_serving_.join();
    if (caller_) (void)caller_->Close();
    if (rpc_) (void)rpc_->Close();
    if (rpc_serving_.joinable()) rpc_serving_.join();
    notifyMap.Clear();
    CoreTest::TearDown();
  }

  base::Status CallOrder(const protocol::UnifiedOrder& req, protocol::ReplyOrder& reply) {
    return caller_->Call(corvel::Context::Background(), "tillwork.Order", &req, &reply);
  }

  httpclient::Response PostCallback(const std::string& path, std::string_view content_type,
                                    const std::string& body) {
    httpclient::Client client;
    auto rsp =
        client.Post("http://127.0.0.1:" + std::to_string(http_->Port()) + path, content_type, body);
    // A transport failure is recorded without stopping the test, and an empty response is
    // returned.
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }

  GameServer game_;
  tillwork::testing::NacosNamingServer naming_;
  corvel::testsupport::SettingsScope scope_;
  std::shared_ptr<corvel::testsupport::SignallingServerSocket> listener_ =
      std::make_shared<corvel::testsupport::SignallingServerSocket>();
  std::unique_ptr<corvel::Server> rpc_;
  std::thread rpc_serving_;
  std::shared_ptr<corvel::Client> caller_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::thread http_serving_;
};

}  // namespace tillwork::handler::testsupport
