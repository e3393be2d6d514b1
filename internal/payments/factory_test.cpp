#include "internal/payments/factory.h"

#include <gtest/gtest.h>

namespace tillwork::payments {
namespace {

class Stub : public Payment {
 public:
  explicit Stub(std::string settings) : settings_(std::move(settings)) {}
  base::Result<std::string> OrderNo() override { return settings_; }
  base::Result<QueryOutcome> Query(std::string_view) override { return QueryOutcome{}; }
  base::Status Unify(const UnifiedOrder&, UnifyOutcome&) override { return {}; }
  base::Status Verify(const VerifyOrder&, std::optional<VerifyResult>&) override { return {}; }

 private:
  std::string settings_;
};

TEST(Factory, PayTypesMatchExactlyAndUnknownOnesGiveNoInstance) {
  SetConstructorForTest("stubpay", [](std::string_view s) -> PaymentPtr {
    if (s.empty()) return nullptr;  // a constructor refusing its settings
    return std::make_shared<Stub>(std::string(s));
  });
  struct Case {
    const char* pay_type;
    const char* settings;
    bool instance;
  } cases[] = {
      {"stubpay", "{}", true},
      {"StubPay", "{}", false},     // not lower case: outside the table
      {"bywechath5", "{}", false},  // the refused-order pay type
      {"stubpay", "", false},       // the constructor failed
  };
  for (const auto& c : cases) {
    auto got = NewPayment(c.pay_type, c.settings);
    ASSERT_TRUE(got) << c.pay_type;  // the error is always absent
    EXPECT_EQ(*got != nullptr, c.instance) << c.pay_type << " " << c.settings;
  }
  auto built = NewPayment("stubpay", "{\"k\":1}");
  EXPECT_EQ(*(*built)->OrderNo(), "{\"k\":1}");
  SetConstructorForTest("stubpay", nullptr);
  EXPECT_EQ(*NewPayment("stubpay", "{}"), nullptr);
}

TEST(Factory, TwoPayTypesShareOneConstructor) {
  for (const char* pay_type : {"mi", "ximizn"}) {
    auto got = NewPayment(pay_type, R"({"AppID":"1","AppSecret":"k"})");
    ASSERT_TRUE(got);
    EXPECT_NE(*got, nullptr) << pay_type;
  }
}

}  // namespace
}  // namespace tillwork::payments
