#include "internal/payments/vivo/vivo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include "internal/payments/vivo/vivo_common.h"
#include "internal/payments/vivo/vivo_test_env.h"
#include "testing/vivo/vivo_server.h"

namespace tillwork::payments::vivo {
namespace {

TEST(VivoAmounts, ThirtyTwoBitForms) {
  struct Case {
    std::string (*convert)(uint32_t);
    uint32_t fen;
    std::string_view text;
  } cases[] = {
      // fen as a float: exponent form from a million on
      {vivo::Fen, 600, "600"},
      {vivo::Fen, 999999, "999999"},
      {vivo::Fen, 1000000, "1e+06"},
      {vivo::Fen, 1234567, "1.234567e+06"},
      // a float quotient rounds back to the short forms
      {vivo::YuanByQuotient, 600, "6"},
      {vivo::YuanByQuotient, 10, "0.1"},
      {vivo::YuanByQuotient, 1, "0.01"},
      {vivo::YuanByQuotient, 123456789, "1.2345679e+06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.convert(c.fen), c.text) << c.fen;
  }
}

TEST(VivoOrderTime, FourteenDigits) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 3;
  tm.tm_hour = 5;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // mktime reads the fields as local time, and -1 lets it work out daylight saving, so the
  // expected digits hold in other time zones only while GetCurYMDSMS formats local time.
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(vivo::GetCurYMDSMS(t), "20261203050709");
  EXPECT_EQ(vivo::GetCurYMDSMS().size(), 14u);
}

TEST(VivoSignature, CallbackRule) {
  // Empty values and the two signature fields stay out; the rest is signed
  // whatever its name.
  vivo::Params params = {{"b", "2"}, {"a", "1"}, {"empty", ""}, {"signMethod", "MD5"}};
  const std::string expected = testing::VivoServer::Sign({{"a", "1"}, {"b", "2"}}, "key");
  params["signature"] = expected;
  EXPECT_TRUE(vivo::CheckSignature(params, "key"));
  EXPECT_EQ(params, (vivo::Params{{"a", "1"}, {"b", "2"}, {"empty", ""}}));

  // CheckSignature took the signature out of params above, so a new map is needed. Its digest is
  // right but in upper case, which must be refused.
  vivo::Params upper = {{"a", "1"}, {"b", "2"}, {"signature", expected}};
  for (char& ch : upper["signature"]) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(vivo::CheckSignature(upper, "key"));
  vivo::Params none = {{"a", "1"}};
  EXPECT_FALSE(vivo::CheckSignature(none, "key"));
}

TEST(VivoSettings, Constructors) {
  struct Case {
    std::string_view name;
    PaymentPtr (*make)(std::string_view);
    std::string good, keyless;
  } cases[] = {
      {"vivo", newVivo, R"({"storeId":"s","appId":"a","app_key":"k"})",
       R"({"storeId":"s","appId":"a"})"},
      {"newvivo", newNewVivo, R"({"storeId":"s","appId":"a","app_key":"k"})",
       R"({"storeId":"s","appId":"a","appKey":"k"})"},
      {"newvivo2", newNewVivo2, R"({"appId":"a","app_key":"k"})", R"({"appId":"a"})"},
      {"vivoh5", newVivoH5, R"({"package_name":"p","app_secret":"k"})",
       R"({"package_name":"p","app_key":"k"})"},
  };
  // Each keyless row is valid JSON without the key name its constructor needs: newNewVivo does not
  // take appKey for app_key, and newVivoH5 does not take app_key for app_secret.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = c.make(c.good);
    ASSERT_TRUE(channel);
    // Without its key anyone could sign a callback.
    EXPECT_FALSE(c.make(c.keyless));
    EXPECT_FALSE(c.make("{"));
    auto q = channel->Query("2612211234567101");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), "Unrealized");
  }
}

}  // namespace
}  // namespace tillwork::payments::vivo
