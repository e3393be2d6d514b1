#pragma once

// Fixture files and channel callback requests for tests.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace tillwork::testing {

// A fixture file of a folder, without its final line feed.
inline std::string ReadFixture(std::string_view dir, std::string_view name) {
  std::ifstream in(std::string(dir) + "/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A channel callback posting body as a form to "/callback/<word>/1001".
inline http::Request FormCallback(std::string_view word, std::string body) {
  http::Request r;
  r.method = "POST";
  r.target = "/callback/" + std::string(word) + "/1001";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = std::move(body);
  return r;
}

}  // namespace tillwork::testing
