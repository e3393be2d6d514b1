#pragma once

// Test setup shared by the Baidu and Midas channel tests: the keys the
// fixtures were signed with and callback requests built from fixture files.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/http/context.h"
#include "testing/fixtures.h"

namespace tillwork::payments::baidu::test {

// The keys sign.py signed the fixtures with.
inline constexpr std::string_view kBaiduSecret = "bd-secret-5e2a9c71";
inline constexpr std::string_view kNewBaiduSecret = "nbd-secret-3f81c0d4";
inline constexpr std::string_view kMidasKey = "midas-key-9a7d2e10";
inline constexpr std::string_view kMidasHost = "pay.public.example";

// A fixture file without its final line feed.
inline std::string Fixture(std::string_view name) {
  return testing::ReadFixture(BAIDU_TESTDATA, name);
}

// A GET callback carrying query in its address.
inline http::Request QueryCallback(std::string_view word, std::string_view query) {
  http::Request r;
  r.method = "GET";
  r.target = "/callback/" + std::string(word) + "/1001?" + std::string(query);
  return r;
}

using testing::FormCallback;

}  // namespace tillwork::payments::baidu::test
