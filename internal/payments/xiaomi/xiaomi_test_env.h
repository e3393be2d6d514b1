#pragma once

// Test setup shared by the Xiaomi channel tests: the deployment settings the
// channels read, the test CA, and callback requests built from fixture files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "configs/deploy.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "testing/fixtures.h"
#include "testing/http/http_server.h"

namespace tillwork::payments::xiaomi::test {

// The keys sign.py signed the fixtures with.
inline constexpr std::string_view kMiSecret = "Tq3xT0vP2mNfW8bKcY6sRz==";
inline constexpr std::string_view kH5Secret = "h5-7c1e9a40d2b35f68";
inline constexpr std::string_view kWebSecret = "web-4f8d2c6a91e0b753";

// Points both Xiaomi base addresses at base.
inline void UseBase(const std::string& base) {
  httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
  ::setenv("TILLWORK_XIAOMI_SESSION_BASE", base.c_str(), 1);
  ::setenv("TILLWORK_XIAOMI_WEBGAME_BASE", base.c_str(), 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

// A fixture file without its final line feed.
inline std::string Fixture(std::string_view name) {
  return testing::ReadFixture(XIAOMI_TESTDATA, name);
}

// A callback carrying query in its address.
inline http::Request QueryCallback(std::string_view word, std::string_view query) {
  http::Request r;
  r.method = "GET";
  r.target = "/callback/" + std::string(word) + "/1001?" + std::string(query);
  return r;
}

// A callback posting body.
inline http::Request BodyCallback(std::string_view word, std::string content_type,
                                  std::string body) {
  http::Request r;
  r.method = "POST";
  r.target = "/callback/" + std::string(word) + "/1001";
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

}  // namespace tillwork::payments::xiaomi::test
