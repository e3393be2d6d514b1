/*
 * Checks how the factory maps pay types to constructors and how constructors treat their settings.
 * A stub channel registered for one test shows exact matching, the null instance and the settings
 * being passed through. The other tests run the real constructors, for two pay types that share
 * one and for the channels that must not be built without their key.
 */
#include "internal/payments/factory.h"

#include <gtest/gtest.h>

namespace tillwork::payments {
namespace {

// Hands its settings text back from OrderNo, which lets a test see through the Payment interface
// what the constructor received. The other methods return empty successes only to satisfy that
// interface.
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
  // The factory's tables outlive the test, so this row stays registered until the removal at the
  // end of the test.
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
    // Asserted before the dereference below: a result holding an error has no pointer to compare.
    // A null instance still passes here, since the result and the pointer are separate answers.
    ASSERT_TRUE(got) << c.pay_type;  // the error is always absent
    EXPECT_EQ(*got != nullptr, c.instance) << c.pay_type << " " << c.settings;
  }
  auto built = NewPayment("stubpay", "{\"k\":1}");
  // Three steps are unwrapped: the result, the shared pointer, then the result of OrderNo.
  EXPECT_EQ(*(*built)->OrderNo(), "{\"k\":1}");
  // A null constructor removes the row, after which the same pay type and settings that built an
  // instance above give none.
  SetConstructorForTest("stubpay", nullptr);
  EXPECT_EQ(*NewPayment("stubpay", "{}"), nullptr);
}

TEST(Factory, TwoPayTypesShareOneConstructor) {
  // Both names have their own row in the table with the same constructor, so the same settings
  // must build an instance under either.
  for (const char* pay_type : {"mi", "ximizn"}) {
    auto got = NewPayment(pay_type, R"({"AppID":"1","AppSecret":"k"})");
    ASSERT_TRUE(got);
    EXPECT_NE(*got, nullptr) << pay_type;
  }
}

// Every channel whose callback check uses a key builds with the key and
// refuses to build without it, so no callback is checked against an empty key.
TEST(Factory, KeyedChannelsRefuseAnEmptyKey) {
  // One row tests one key. A channel that needs two keys has two rows, each leaving the other key
  // filled in: mih5 is listed once for AppSecret and once for AppKey.
  struct Case {
    const char* pay_type;
    const char* key;     // the settings name of the key
    const char* others;  // the other settings, JSON members
  } cases[] = {
      {"wechat", "app_key", R"("app_id":"wx1","mch_id":"m1")"},
      {"wechatpc", "app_key", R"("app_id":"wx1","mch_id":"m1")"},
      {"wxpub", "app_key", R"("app_id":"wx1","mch_id":"m1")"},
      {"wechath5", "key", R"("app_id":"wx1","mch_id":"m1")"},
      {"mi", "AppSecret", R"("AppID":"1")"},
      {"ximizn", "AppSecret", R"("AppID":"1")"},
      {"mih5", "AppSecret", R"("AppKey":"ak","AppID":"1")"},
      {"mih5", "AppKey", R"("AppSecret":"s","AppID":"1")"},
      {"miweb", "SecretKey", R"("AppID":"1")"},
      {"vivo", "app_key", R"("app_id":"1","store_id":"2")"},
      {"newvivo", "app_key", R"("app_id":"1")"},
      {"newvivo2", "app_key", R"("app_id":"1")"},
      {"vivoh5", "app_secret", R"("package_name":"p")"},
      {"baidu", "secret_key", R"("app_id":"1")"},
      {"newbaidu", "secret_key", R"("app_id":"1")"},
      {"baidunet", "secret_key", R"("app_id":"1")"},
      {"ysdk", "appkey", R"("appid":"1")"},
      {"midas", "appkey", R"("appid":"1")"},
      {"meizu", "app_secret", R"("app_id":"1")"},
      {"360", "app_secret", R"("app_id":"1")"},
      {"haixin", "md5_key", R"("app_id":"1")"},
      {"douyin", "app_secrect", R"("app_id":"1")"},
      {"laiyouxi", "app_secret", R"("app_id":"1")"},
      {"letu", "app_secret", R"("app_id":"1")"},
      {"brovin", "secret", R"("app_id":"1","url":"https://b.test")"},
      {"lorlor", "app_secret", R"("app_key":"ak")"},
      {"jiule", "app_key", R"("third_id":"1")"},
      {"lehai", "app_secret", R"("app_key":"ak")"},
      {"minigame", "app_secret", R"("appid":"wx1","offer_id":"o")"},
      {"minigame_friend", "app_secret", R"("appid":"wx1","offer_id":"o")"},
      {"qqminigame", "app_secret", R"("appid":"1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pay_type) + " " + c.key);
    // For meizu this gives {"app_id":"1","app_secret":"k-1"}. The next two texts differ from it
    // only in the key, empty in one and left out in the other, so a null instance there can only
    // be due to the key.
    const std::string with = std::string("{") + c.others + ",\"" + c.key + "\":\"k-1\"}";
    const std::string without = std::string("{") + c.others + ",\"" + c.key + "\":\"\"}";
    const std::string absent = std::string("{") + c.others + "}";
    // The positive check matters as much as the two below: without it a row with a misspelt
    // setting would pass because nothing could be built.
    EXPECT_NE(*NewPayment(c.pay_type, with), nullptr);
    EXPECT_EQ(*NewPayment(c.pay_type, without), nullptr);
    EXPECT_EQ(*NewPayment(c.pay_type, absent), nullptr);
  }
}

}  // namespace
}  // namespace tillwork::payments
