#pragma once

// Test setup shared by the WeChat Pay channel tests: the configuration record
// and deployment settings the channels read, the test CA, and callback
// requests built from fixture files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "testing/fixtures.h"
#include "testing/http/http_server.h"

namespace tillwork::payments::wechat::test {

inline constexpr std::string_view kNotifyDomain = "https://pay.example.test";
inline constexpr std::string_view kServiceIP = "10.1.2.3";
inline constexpr std::string_view kSiteURL = "https://game.example.test";
inline constexpr std::string_view kSiteName = "Tillwork Games";

// Points the channels at a merchant API base address and a fresh record.
inline void UseSettings(const std::string& pay_base) {
  httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = kNotifyDomain;
  record.Pay->SpbillCreateIP = kServiceIP;
  configs::setConfig(std::move(record));
  ::setenv("TILLWORK_WECHATPAY_BASE", pay_base.c_str(), 1);
  ::setenv("TILLWORK_WECHAT_H5_SITE_URL", std::string(kSiteURL).c_str(), 1);
  ::setenv("TILLWORK_WECHAT_H5_SITE_NAME", std::string(kSiteName).c_str(), 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

inline std::string Fixture(std::string_view name) {
  return testing::ReadFixture(WECHAT_TESTDATA, name);
}

inline http::Request Callback(std::string target, std::string body) {
  http::Request r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers = {{"Content-Type", "text/xml"}};
  r.body = std::move(body);
  return r;
}

}  // namespace tillwork::payments::wechat::test
