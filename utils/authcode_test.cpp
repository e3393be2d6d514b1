#include "utils/authcode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <vector>

#include "platform/base/stdlog.h"
#include "testing/clock.h"

namespace tillwork::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A clock standing at a Unix time.
class FixedClock : public testing::ManualClock {
 public:
  explicit FixedClock(int64_t unix_seconds)
      : ManualClock(base::TimePoint(std::chrono::seconds(unix_seconds))) {}
};

constexpr int64_t kT = 1766361600;  // the fixtures' encoding time
const std::string kKey = "k3y-for-tests";

// Tokens made once by a separate implementation of the scheme in Python 3
// (hashlib, base64 and a hand-written RC4), encoding at Unix time kT with kKey.
struct Fixture {
  std::string plain;
  int64_t expiry;
  int64_t check;
  std::string token;
};
const std::string kLong = [] {
  std::string s;
  char buf[32];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(buf, sizeof buf, "line %03d of a long text;", i);
    s += buf;
  }
  return s;
}();
const Fixture kFixtures[] = {
    {"hello 世界", 0, 10, "239da8327fHe7tguBZDA/BT/DgD2lwmmXwsKPVrFbW4Rxour6ayUsQBoczAuM"},
    {"order=2512220001&price=600", 3600, 4,
     "327fVn6ZU+qRaduvFVS80+zzBZVpzvCJaS1FmeaB3R1Gi1ZuP5zYURRI2OUTq5mIYGCPj6MqJg"},
    {"fixed", 0, 0, "1LzSZdRuBoeNZsO2KyGyrvxCkMpK8XNtg2n0PRu6mw"},
    {kLong, 0, 32,
     "59e4a90c2c75e3ed9b3955239da8327fTby6WEGoJ5N3buJ/wUD/k/"
     "agt3ZoUCzhLSswpX3MdedBcBUrU01IOe0TfFGgljGgV2WmqNv1/"
     "CTlSFjMMw4L2UuF7AlB4jjOrcjz9L9Ydcym+"
     "XuBRSGccplSS1Vu12I4mo81fQu8kucDrj5mLVFkcPvOO06P7BH9jpKhLly/JibPk/"
     "0tcToINQfPeWwAB2LLtGUOIuRJaDiXmMRVMWguEfBoqjP3/"
     "2iMswlb5yBuczzw3ExnLJsiv1jToPeUsmWkZEUb0AbPNQ4Kc4h3Vki2VVWUHssWRRaXV0DhyjGGeVWoaNyLtfMRwQK855"
     "bV/"
     "s8TgYxr9xyvHFz3kVyOGgOG8R88+EPC7+mQRLeQ3IdELlp3Ixx2HQsoDHymC94+"
     "v5sxcRoZ9mU9tIVd0l2n66pb7xP16K5crcKtfWLSl9FkpMRgcC67tFMrcUYRxlF0pa2YEqrceQxxB/"
     "geP89WpO1VvvOsP8vIDCIxJXBzz8ygYvAs6kDpd9nPRb9zuLAvcUs3C0yrThm6opSzLOfb6u1kMe+"
     "bIBi2eYiWWQn5aXXxLqCdvSsCEyoLR0AzNg//OFVk3ar2Y7OZqmnDNNpYxFiBNNK+B8xi+rz2u46/"
     "EKHS0LR5tDw2CznfJWCDJeNq/zEKyMzDP8b+QlI7dCBEWFQnzLJimOL2V8/QzJk"},
};
// Same tool, key "dflt-key-123", check key 10, no expiry.
const std::string kDefaultKeyToken = "239da8327f20ykFWHxqyWS+faYIiz9Kt+z9A9SUAJ136O6WToqgVJSwpHX4A";

// "YYYY/MM/DD HH:MM:SS " at the start.
bool HasTimePrefix(std::string_view e) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (e.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(e[i])) : e[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// Collects the diagnostic entries written during the test.
class AuthcodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::stdlog::SetSink([this](std::string_view e) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(e);
    });
    SetAuthcodeDefaultKey("");
  }
  void TearDown() override {
    base::stdlog::SetSink({});
    SetAuthcodeDefaultKey("");
    // No entry ever shows a key or a token's content.
    for (const auto& e : entries_) {
      EXPECT_THAT(e, Not(HasSubstr(kKey)));
      EXPECT_THAT(e, Not(HasSubstr("hello")));
      EXPECT_THAT(e, Not(HasSubstr("order=")));
    }
  }
  // The entries without their time prefix, which must be well formed.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      EXPECT_TRUE(HasTimePrefix(e)) << e;
      EXPECT_TRUE(e.ends_with('\n')) << e;
      out.push_back(e.substr(20, e.size() - 21));
    }
    entries_.clear();
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST_F(AuthcodeTest, EncodesExactlyAsTheIndependentImplementation) {
  FixedClock at(kT);
  for (const Fixture& f : kFixtures) {
    const AuthcodeParam params[] = {true, kKey, f.expiry, f.check};
    EXPECT_EQ(Authcode(f.plain, params, at), f.token) << f.plain.substr(0, 20);
  }
  EXPECT_THAT(Messages(), ElementsAre());
}

TEST_F(AuthcodeTest, DecodesTheIndependentTokens) {
  FixedClock before_expiry(kT + 3599);
  for (const Fixture& f : kFixtures) {
    const AuthcodeParam params[] = {false, kKey, int64_t{0}, f.check};
    EXPECT_EQ(Authcode(f.token, params, before_expiry), f.plain) << f.token.substr(0, 20);
  }
  // Without an expiry a token stays valid on the real clock; absent
  // parameters mean decode with a check key of 10.
  EXPECT_EQ(Authcode(kFixtures[0].token, false, kKey), "hello 世界");
  EXPECT_THAT(Messages(), ElementsAre());
}

TEST_F(AuthcodeTest, ExpiresAtTheVerySecondGiven) {
  const Fixture& f = kFixtures[1];  // one hour from kT
  const AuthcodeParam params[] = {false, kKey, int64_t{0}, f.check};
  EXPECT_EQ(Authcode(f.token, params, FixedClock(kT + 3599)), f.plain);
  EXPECT_EQ(Authcode(f.token, params, FixedClock(kT + 3600)), "");
  EXPECT_THAT(Messages(), ElementsAre(R"(authcode error:"the token has expired")"));
}

TEST_F(AuthcodeTest, RoundTrips) {
  struct Case {
    int64_t expiry;
    int64_t check;
    size_t prefix;  // keyC length in the token
  };
  const Case cases[] = {
      {0, 10, 10},   // no expiry
      {60, 10, 10},  // with expiry
      {-5, 4, 4},    // expiry below 1: none
      {0, 0, 0},     // no check key
      {30, 32, 32},  // the longest check key
      {0, 40, 32},   // held to 32
      {0, -3, 0},    // held to 0
  };
  for (const Case& tc : cases) {
    const std::string plain = "payload with ünïcode & symbols =+/";
    std::string token = Authcode(plain, true, kKey, tc.expiry, tc.check);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token.find('='), std::string::npos) << token;
    EXPECT_EQ(Authcode(token, false, kKey, int64_t{0}, tc.check), plain)
        << tc.expiry << " " << tc.check;
    if (tc.prefix == 0) {
      // Without keyC the token depends on nothing but text and key.
      EXPECT_EQ(Authcode(plain, true, kKey, int64_t{0}, tc.check), token);
    } else {
      EXPECT_EQ(Authcode(token.substr(tc.prefix), false, kKey, int64_t{0}, int64_t{0}), "");
    }
  }
  EXPECT_EQ(Authcode("x", true, kKey), Authcode("x", true, kKey, int64_t{0}, int64_t{10}));
}

TEST_F(AuthcodeTest, FailuresGiveEmptyTextAndOneEntry) {
  FixedClock at(kT);
  const std::string& token = kFixtures[0].token;
  std::string forged = token;
  // Alters the enciphered content (the ten expiry digits are not covered by the check).
  const size_t at_content = forged.size() - 6;
  forged[at_content] = forged[at_content] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string text;
    std::vector<AuthcodeParam> params;
    std::string entry;
  };
  const Case cases[] = {
      {"wrong key",
       token,
       {false, std::string("another-key")},
       R"(authcode error:"the token does not match the key")"},
      {"forged body",
       forged,
       {false, kKey},
       R"(authcode error:"the token does not match the key")"},
      {"empty text",
       "",
       {false, kKey},
       R"(authcode error:"the text is shorter than the check key")"},
      {"empty text, no check key",
       "",
       {false, kKey, int64_t{0}, int64_t{0}},
       R"(authcode error:"no data")"},
      {"short output",
       "0123456789QUJD",
       {false, kKey},
       R"(authcode error:"the token is too short")"},
      {"not Base64", "0123456789***", {false, kKey}, R"(authcode error:"no data")"},
      {"flag of another type",
       token,
       {std::string("false"), kKey},
       R"(authcode error:"the operation parameter must be a flag")"},
      {"key of another type",
       token,
       {false, int64_t{1}},
       R"(authcode error:"the key parameter must be a text")"},
      {"expiry of another type",
       token,
       {true, kKey, std::string("60")},
       R"(authcode error:"the expiry parameter must be an integer")"},
      {"check length of another type",
       token,
       {true, kKey, int64_t{0}, true},
       R"(authcode error:"the check-key length parameter must be an integer")"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Authcode(tc.text, tc.params, at), "") << tc.name;
    EXPECT_THAT(Messages(), ElementsAre(tc.entry)) << tc.name;
  }
}

TEST_F(AuthcodeTest, DefaultKeyIsASetting) {
  // Unset: every call that needs it fails.
  EXPECT_EQ(Authcode("x", true), "");
  EXPECT_EQ(Authcode(kDefaultKeyToken), "");
  EXPECT_THAT(Messages(), ElementsAre(R"(authcode error:"no default key is set")",
                                      R"(authcode error:"no default key is set")"));

  SetAuthcodeDefaultKey("dflt-key-123");
  EXPECT_EQ(Authcode(kDefaultKeyToken), "default key");
  EXPECT_EQ(Authcode(kDefaultKeyToken, false, std::string()), "default key");
  EXPECT_EQ(Authcode(Authcode("y", true, std::string()), false), "y");
  // An explicit key still wins over the default.
  EXPECT_EQ(Authcode(kFixtures[0].token, false, kKey), "hello 世界");
  EXPECT_THAT(Messages(), ElementsAre());
}

}  // namespace
}  // namespace tillwork::utils
