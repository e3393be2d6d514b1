#pragma once

// Test setup shared by the Oppo, Meizu and Qihu 360 channel tests: fixture
// files, callback requests built from them, and the callback domain.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "configs/configs.h"
#include "internal/payments/payment.h"
#include "platform/http/context.h"
#include "testing/fixtures.h"

namespace tillwork::payments::oppo::test {

// The secrets sign.py signed the fixtures with.
inline constexpr std::string_view kMeizuSecret = "mz-3b8e41c07a9d25f6";
inline constexpr std::string_view kQihuSecret = "qh-9d02e6b471c58a3f";

// A fixture file without its final line feed.
inline std::string Fixture(std::string_view name) {
  return testing::ReadFixture(OPPO_TESTDATA, name);
}

using testing::FormCallback;

// What Verify gave for one callback.
struct Outcome {
  base::Status status;
  VerifyResult result;
};

// Verify of a channel built by make from settings, on one callback request.
inline Outcome VerifyWith(PaymentPtr (*make)(std::string_view), std::string_view settings,
                          http::Request request) {
  PaymentPtr channel = make(settings);
  EXPECT_TRUE(channel);
  http::Context ctx(std::move(request));
  std::optional<VerifyResult> out;
  auto st = channel->Verify(VerifyOrder{&ctx}, out);
  EXPECT_TRUE(out);
  return {st, out.value_or(VerifyResult{})};
}

// A callback carrying query in its address.
inline http::Request QueryCallback(std::string_view word, std::string_view query) {
  http::Request r;
  r.method = "GET";
  r.target = "/callback/" + std::string(word) + "/1001?" + std::string(query);
  return r;
}

inline void UseNotifyDomain(std::string domain) {
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = std::move(domain);
  configs::setConfig(std::move(record));
}

}  // namespace tillwork::payments::oppo::test
