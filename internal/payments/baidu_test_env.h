#pragma once

// Test setup shared by the Baidu and Midas channel tests: the keys the
// fixtures were signed with and callback requests built from fixture files.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace tillwork::payments::baidutest {

// The keys sign.py signed the fixtures with.
inline constexpr std::string_view kBaiduSecret = "bd-secret-5e2a9c71";
inline constexpr std::string_view kNewBaiduSecret = "nbd-secret-3f81c0d4";
inline constexpr std::string_view kMidasKey = "midas-key-9a7d2e10";
inline constexpr std::string_view kMidasHost = "pay.public.example";

// A fixture file without its final line feed.
inline std::string Fixture(std::string_view name) {
  std::ifstream in(std::string(BAIDU_TESTDATA) + "/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A GET callback carrying query in its address.
inline http::Request QueryCallback(std::string_view word, std::string_view query) {
  http::Request r;
  r.method = "GET";
  r.target = "/callback/" + std::string(word) + "/1001?" + std::string(query);
  return r;
}

// A callback posting a form.
inline http::Request FormCallback(std::string_view word, std::string body) {
  http::Request r;
  r.method = "POST";
  r.target = "/callback/" + std::string(word) + "/1001";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = std::move(body);
  return r;
}

}  // namespace tillwork::payments::baidutest
