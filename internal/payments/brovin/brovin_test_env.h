#pragma once

// Test setup shared by the Brovin and Lorlor channel tests: the notify domain,
// the secrets sign.py signed the fixtures with, and order and callback builders.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/payment.h"
#include "platform/http/context.h"
#include "testing/fixtures.h"

namespace tillwork::payments::brovin::test {

inline constexpr std::string_view kNotifyDomain = "https://pay.example.test";
inline constexpr std::string_view kBrovinSecret = "bv-test-secret-7f3a";
inline constexpr std::string_view kLorlorKey = "ll-key-1001";
inline constexpr std::string_view kLorlorSecret = "ll-test-secret-91c2";

inline std::string Fixture(std::string_view name) {
  return testing::ReadFixture(BROVIN_TESTDATA, name);
}

// Sets the notify domain and the Lorlor order base address.
inline void UseSettings(const std::string& lorlor_base) {
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = kNotifyDomain;
  configs::setConfig(std::move(record));
  ::setenv("TILLWORK_LORLOR_ORDER_BASE", lorlor_base.c_str(), 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

inline UnifiedOrder Order(uint32_t price, const std::map<std::string, std::string>& ext) {
  UnifiedOrder o;
  o.OrderNo = "2612211234567001";
  o.OrderPrice = price;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname("60 gems");
  for (const auto& [k, v] : ext) (*o.Params.mutable_ext())[k] = v;
  return o;
}

}  // namespace tillwork::payments::brovin::test
