#pragma once

// Test setup shared by the Samsung and HaiXin channel tests: the record and
// deployment settings the channels read, the keys sign.py made, and callback
// requests built from fixture files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "platform/http/context.h"
#include "testing/fixtures.h"

namespace tillwork::payments::samsung::test {

inline constexpr std::string_view kNotifyDomain = "https://pay.example.test";
inline constexpr std::string_view kPayee = "payee@example.test";
// The MD5 key sign.py signed the HaiXin fixtures with.
inline constexpr std::string_view kHaiXinKey = "hx-5e2b7c91d04a3f68";

// A fixture file without its final line feed.
inline std::string Fixture(std::string_view name) {
  return testing::ReadFixture(SAMSUNG_TESTDATA, name);
}

// Sets the notify domain and the two deployment settings.
inline void UseSettings(std::string_view domain, const std::string& samsung_host) {
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = domain;
  configs::setConfig(std::move(record));
  ::setenv("TILLWORK_SAMSUNG_PAY_HOST", samsung_host.c_str(), 1);
  ::setenv("TILLWORK_HAIXIN_PAYEE", std::string(kPayee).c_str(), 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

using testing::FormCallback;

}  // namespace tillwork::payments::samsung::test
