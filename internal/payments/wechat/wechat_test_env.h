#pragma once

// Test setup shared by the WeChat Pay channel tests: the configuration record
// and deployment settings the channels read, the test CA, and callback
// requests built from fixture files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/payment.h"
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

inline constexpr std::string_view kNoticeOk =
    "<xml><return_code>SUCCESS</return_code><return_msg>OK</return_msg></xml>";
inline constexpr std::string_view kNoticeFail =
    "<xml><return_code>FAIL</return_code><return_msg>FAIL</return_msg></xml>";

// One notification of a table.
struct NoticeCase {
  std::string_view name;
  std::string body;
  std::string_view error;   // empty: paid
  std::string_view answer;  // empty: no result at all
};

// Verifies the notice posted to path and checks the error and the answer; only
// a payment names the order (2612211234567001, paid 600 fen). The result, for
// the caller's own checks.
inline std::optional<VerifyResult> ExpectNotice(Payment& channel, const std::string& path,
                                                const NoticeCase& c) {
  SCOPED_TRACE(c.name);
  http::Context ctx(Callback(path, c.body));
  std::optional<VerifyResult> out;
  auto st = channel.Verify(VerifyOrder{&ctx}, out);
  if (c.error.empty()) {
    EXPECT_TRUE(st) << st.error().Text();
  } else {
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  if (c.answer.empty()) {
    EXPECT_FALSE(out);
    return out;
  }
  EXPECT_TRUE(out);
  if (!out) return out;
  auto& m = *out;
  EXPECT_EQ(m["content_type"], "application/xml; charset=utf-8");
  EXPECT_EQ(m["response_text"], c.answer);
  // Only a payment names an order: nothing else changes one.
  EXPECT_EQ(m.count("order_id"), c.error.empty() ? 1u : 0u);
  EXPECT_EQ(m.count("amount"), c.error.empty() ? 1u : 0u);
  if (c.error.empty()) {
    EXPECT_EQ(m["order_id"], "2612211234567001");
    EXPECT_EQ(m["transaction_id"], "4200001234202612211234567890");
    EXPECT_EQ(m["amount"], "600");
  }
  return out;
}

}  // namespace tillwork::payments::wechat::test
