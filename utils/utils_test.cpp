/*
 * Checks the shared helpers against fixed inputs and results, mostly as tables whose failures
 * print the offending text. The edge cases are the point: the limits of 64-bit integers, damaged
 * Base64, empty ranges and record fields without a tag. The random draws cannot be compared with
 * fixed values, so those tests check bounds and the absence of repeats instead. Notify exists only
 * to give XMLStructToMap one field of each kind it must handle.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace tillwork::utils {
namespace {

TEST(Md5Sum, LowerCaseHex) {
  EXPECT_EQ(Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Atoi, ParsesSignAndDigitsElseDefault) {
  struct Case {
    std::string_view text;
    // The table holds 64-bit limits, so it needs a platform where long is 64 bits wide.
    long want;
  };
  const Case cases[] = {
      {"12a", 0},                           // trailing garbage
      {"-5", -5},                           // sign
      {"+42", 42},                          // plus sign
      {"", 0},                              // empty
      {"-", 0},                             // sign alone
      {" 1", 0},                            // no blanks
      {"9223372036854775807", INT64_MAX},   // largest
      {"-9223372036854775808", INT64_MIN},  // smallest
      {"9223372036854775808", 0},           // overflow
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Atoi(tc.text), tc.want) << tc.text;
    EXPECT_EQ(Atoi64(tc.text), tc.want) << tc.text;
  }
  // A failed parse gives the caller's default, and a good one ignores it.
  EXPECT_EQ(Atoi("12a", 7), 7);
  EXPECT_EQ(Atoi("8", 7), 8);
  EXPECT_EQ(Atoi64("x", -1), -1);
}

TEST(Conversions, DecimalTexts) {
  EXPECT_EQ(Itoa(-12), "-12");
  EXPECT_EQ(I64toA(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Ui32toA(4294967295u), "4294967295");
}

TEST(Base64Decode, RestoresPaddingAndKeepsPartialOutput) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"QUI", "AB"},             // two bytes, "=" stripped
      {"QQ", "A"},               // one byte, "==" stripped
      {"QUI=", "AB"},            // padding kept
      {"QUJD", "ABC"},           // no padding needed
      {"QUJDR", "ABC"},          // 4k+1: the last character is dropped
      {"QUJD*UJD", "ABC"},       // bad character: the bytes before it
      {"QUI=QUJD", "AB"},        // nothing after padding
      {"QU\r\nJD", "ABC"},       // line breaks are skipped
      {"", ""},                  // empty
      {"////", "\xff\xff\xff"},  // the whole alphabet's top
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Base64Decode(tc.text), tc.want) << tc.text;
  }
  EXPECT_EQ(Base64Encode("AB"), "QUI=");
  // The explicit length is needed because the text starts with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(Base64Decode(Base64Encode(std::string("\0\x01\xfe", 3))), std::string("\0\x01\xfe", 3));
}

TEST(UrlEncode, QueryComponent) {
  EXPECT_EQ(UrlEncode("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(UrlEncode("-_.~AZaz09"), "-_.~AZaz09");
  // The last character is three bytes in UTF-8, and each is escaped on its own.
  EXPECT_EQ(UrlEncode("/?%+中"), "%2F%3F%25%2B%E4%B8%AD");
}

TEST(Range, HalfOpen) {
  EXPECT_TRUE(Range(3, 3).empty());
  EXPECT_TRUE(Range(5, 3).empty());
  auto r = Range(0, 256);
  ASSERT_EQ(r.size(), 256u);
  EXPECT_EQ(r.front(), 0);
  EXPECT_EQ(r.back(), 255);
  EXPECT_EQ(Range(-2, 1), (std::vector<int>{-2, -1, 0}));
}

TEST(Rand64, StaysInRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    int64_t v = Rand64(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen.insert(v);
  }
  // 200 draws from five values being all alike is too unlikely to matter, so a single value means
  // a stuck generator.
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(Rand64(1), 0);
  EXPECT_EQ(Rand64(0), 0);  // no range to draw from
}

// 16000 draws from nearly 2^63 values collide by chance about once in 10^11 runs, so a repeat
// points to threads sharing a seed or a state.
TEST(Rand64, ThreadsDrawingTogetherNeverRepeatADraw) {
  constexpr int kThreads = 8, kDraws = 2000;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  // Holds the threads back until all are started, so that their first draws, and with them the
  // seeding, overlap.
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kDraws; ++i) {
        // Each thread appends only to its own vector, and the outer one is sized beforehand, so no
        // lock is needed.
        drawn[static_cast<size_t>(t)].push_back(Rand64(std::numeric_limits<int64_t>::max()));
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<int64_t> seen;
  for (const auto& d : drawn) seen.insert(d.begin(), d.end());
  // The set drops duplicates, so one repeated draw makes the count fall short.
  EXPECT_EQ(seen.size(), size_t{kThreads * kDraws});
}

// Covers a plain tag, a tag with an option, a field with only a json tag and one with no tag at
// all.
struct Notify {
  std::string AppID;
  int64_t TotalFee = 0;
  std::string Sign;
  bool Flag = false;
  uint32_t Untagged = 0;
  std::string AlsoUntagged;
  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("AppID", &Notify::AppID, R"(xml:"appid" json:"app_id")"),
        base::Field("TotalFee", &Notify::TotalFee, R"(xml:"total_fee,omitempty")"),
        base::Field("Sign", &Notify::Sign, R"(xml:"sign")"),
        base::Field("Flag", &Notify::Flag, R"(xml:"flag")"),
        base::Field("Untagged", &Notify::Untagged, R"(json:"u")"),
        base::Field("AlsoUntagged", &Notify::AlsoUntagged));
  }
};

TEST(XMLStructToMap, KeysByWholeTagAndKeepsTypes) {
  Notify n{"wx1", 600, "ABC", true, 9, "last"};
  auto m = XMLStructToMap(&n);
  // Six fields give five keys, since the two without an XML tag fall together.
  ASSERT_EQ(m.size(), 5u);
  ASSERT_TRUE(m.contains("appid"));
  EXPECT_EQ(*m.at("appid").As<std::string>(), "wx1");
  // The options stay part of the key, and the value keeps its type.
  ASSERT_TRUE(m.contains("total_fee,omitempty"));
  EXPECT_EQ(*m.at("total_fee,omitempty").As<int64_t>(), 600);
  // Asking for another type gives null rather than a conversion.
  EXPECT_EQ(m.at("total_fee,omitempty").As<std::string>(), nullptr);
  EXPECT_EQ(m.at("flag").String(), "true");
  // Fields without an XML tag share the empty key; the last one wins.
  EXPECT_EQ(*m.at("").As<std::string>(), "last");
  EXPECT_EQ(base::Sprintf("%v", m.at("total_fee,omitempty")), "600");

  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_TRUE(XMLStructToMap<Notify>(nullptr).empty());
}

}  // namespace
}  // namespace tillwork::utils
