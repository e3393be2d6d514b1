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
  void SetUp() override {
    BuildRouter(router_);
    router_.GET("/boom", [](http::Context&) { throw std::runtime_error("boom"); });
    server_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
  }
  httpclient::Response Do(const std::string& method, const std::string& path) {
    httpclient::Client client;
    auto rsp = client.Do(httpclient::Request{
        .method = method, .url = base::Sprintf("http://127.0.0.1:%d%s", server_->Port(), path)});
    EXPECT_TRUE(rsp) << rsp.error().Text();
    return rsp ? *rsp : httpclient::Response{};
  }
  void ExpectCors(const httpclient::Response& rsp) {
    EXPECT_EQ(rsp.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(rsp.Header("Access-Control-Allow-Headers"),
              "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,Orderid");
    EXPECT_EQ(rsp.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, PATCH, DELETE");
    EXPECT_EQ(rsp.Header("Access-Control-Expose-Headers"),
              "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
    EXPECT_EQ(rsp.Header("Access-Control-Allow-Credentials"), "true");
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(RoutesTest, OptionsAnswered204OnAnyPathWithoutAHandler) {
  for (const char* path : {"/order/list", "/no/such/path"}) {
    auto rsp = Do("OPTIONS", path);
    EXPECT_EQ(rsp.status, 204) << path;
    EXPECT_TRUE(rsp.body.empty());
    ExpectCors(rsp);
  }
}

TEST_F(RoutesTest, UnroutedMethodGets404WithTheHeaders) {
  auto rsp = Do("GET", "/payback/wechat/app1");
  EXPECT_EQ(rsp.status, 404);
  ExpectCors(rsp);
}

TEST_F(RoutesTest, FailedHandlerAnswers500AndTheServerGoesOn) {
  EXPECT_EQ(Do("GET", "/boom").status, 500);
  EXPECT_EQ(Do("OPTIONS", "/order/list").status, 204);
}

}  // namespace
}  // namespace tillwork::internal
