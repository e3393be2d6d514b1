#pragma once

// Test setup shared by the Vivo channel tests: the configuration record and
// deployment setting the channels read, the test CA, the keys the fixtures are
// signed with, and callback requests built from fixture files.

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

namespace tillwork::payments::vivo::test {

// The keys sign.py signed the fixtures with.
inline constexpr std::string_view kAppKey = "vk-3b9f1c07e2d84a65";
inline constexpr std::string_view kTradeKey = "vt-8e21d4c9a0f3b576";
inline constexpr std::string_view kH5Secret = "vh5-51c0e7a2b94d3f68";

inline constexpr std::string_view kNotifyDomain = "https://pay.example.test";

// Points the channels at a Vivo base address and a fresh record.
inline void UseBase(const std::string& base) {
  httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
  configs::confHost record;
  record.Pay = std::make_shared<configs::payConfig>();
  record.Pay->NotifyDomain = kNotifyDomain;
  configs::setConfig(std::move(record));
  ::setenv("TILLWORK_VIVO_PAY_BASE", base.c_str(), 1);
  ASSERT_TRUE(configs::LoadDeploySettings());
}

// A fixture file without its final line feed.
inline std::string Fixture(std::string_view name) {
  return testing::ReadFixture(VIVO_TESTDATA, name);
}

using testing::FormCallback;

// A callback carrying form in its address instead.
inline http::Request QueryCallback(std::string_view word, std::string_view form) {
  http::Request r;
  r.method = "POST";
  r.target = "/callback/" + std::string(word) + "/1001?" + std::string(form);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  return r;
}

// The order every Unify test places.
inline UnifiedOrder Order(uint32_t price = 600, std::string goods = "60 gems") {
  UnifiedOrder o;
  o.OrderNo = "2612211234567101";
  o.OrderPrice = price;
  o.Params.set_tradeno(o.OrderNo);
  o.Params.set_appid("1001");
  o.Params.set_goodsname(std::move(goods));
  return o;
}

// One row of a callback table.
struct VerifyCase {
  std::string_view name;
  std::string form;
  std::string_view error;   // empty: paid
  std::string_view answer;  // "response_text"
  std::string_view amount = "";
};

// Runs the table against channel; ids: the expected "order_id" and
// "transaction_id" of a paid callback; with_ids_on_status_fail: whether a
// failed status still carries them.
inline void RunVerifyTable(Payment& channel, std::string_view word,
                           const std::vector<VerifyCase>& cases, std::string_view order_id,
                           std::string_view transaction_id, bool with_ids_on_status_fail) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx(FormCallback(word, c.form));
    std::optional<VerifyResult> out;
    auto st = channel.Verify(VerifyOrder{&ctx}, out);
    ASSERT_TRUE(out);
    auto m = *out;
    EXPECT_EQ(m["response_text"], c.answer);
    EXPECT_FALSE(m.contains("content_type"));
    EXPECT_FALSE(m.contains("openid"));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(m["order_id"], order_id);
      EXPECT_EQ(m["transaction_id"], transaction_id);
      EXPECT_EQ(m["amount"], c.amount);
      EXPECT_EQ(m.size(), 4u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    if (c.error == "pay status fail" && with_ids_on_status_fail) {
      EXPECT_EQ(m["order_id"], order_id);
      EXPECT_EQ(m["transaction_id"], transaction_id);
      EXPECT_EQ(m.size(), 3u);
    } else {
      EXPECT_EQ(m.size(), 1u);
    }
  }
}

}  // namespace tillwork::payments::vivo::test
