#pragma once

// Test setup shared by the partner channel tests: the configuration record and
// deployment settings the channels read, the test CA, fixture files and
// callback requests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/payment.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "testing/fixtures.h"
#include "testing/http/http_server.h"

namespace tillwork::payments::toutiao::test {

inline constexpr std::string_view kNotifyDomain = "https://pay.example.test";
// The secret sign.py signed the Douyin fixtures with.
inline constexpr std::string_view kDouyinSecret = "dy-secret-5e0c7a19b2d4";

// A fixture file without its final line feed.
inline std::string Fixture(std::string_view name) {
  return testing::ReadFixture(TOUTIAO_TESTDATA, name);
}

// A fresh record and the deployment settings the channels read.
inline void UseSettings(const std::string& oppo_base = "",
                        const std::string& toutiao_key = Fixture("toutiao_platform.pub")) {
  httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = kNotifyDomain;
  configs::setConfig(std::move(record));
  ::setenv("TILLWORK_OPPO_MINIGAME_BASE", oppo_base.c_str(), 1);
  ::setenv("TILLWORK_TOUTIAO_VERIFY_KEY", toutiao_key.c_str(), 1);
  // Toutiao callbacks come only from its networks: here the loopback address
  // of PlatformCallback.
  ::setenv("TILLWORK_CALLBACK_NETWORKS_TOUTIAO", "127.0.0.1/32", 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

using testing::FormCallback;

inline constexpr std::string_view kPlatformPeer = "127.0.0.1:40000";

// A form callback from the platform's network.
inline http::Request PlatformCallback(std::string_view word, std::string body) {
  http::Request r = FormCallback(word, std::move(body));
  r.remote_addr = kPlatformPeer;
  return r;
}

// A callback carrying its fields in the query string only.
inline http::Request QueryCallback(std::string_view word, std::string_view query) {
  http::Request r;
  r.method = "GET";
  r.target = "/callback/" + std::string(word) + "/1001?" + std::string(query);
  r.remote_addr = kPlatformPeer;
  return r;
}

// Runs Verify on request; the error text (empty when none) and the result.
struct Verified {
  std::string error;
  std::optional<VerifyResult> out;
};
inline Verified RunVerify(Payment& channel, http::Request request) {
  http::Context ctx(std::move(request));
  Verified v;
  auto st = channel.Verify(VerifyOrder{&ctx}, v.out);
  if (!st) v.error = st.error().Text();
  return v;
}

inline UnifiedOrder Order(uint32_t price, std::string order_no = "2612211234567001") {
  UnifiedOrder o;
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  o.Params.set_tradeno(order_no);
  o.OrderNo = std::move(order_no);
  o.OrderPrice = price;
  return o;
}

}  // namespace tillwork::payments::toutiao::test
