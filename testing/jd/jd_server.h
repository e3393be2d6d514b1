#pragma once

// A stand-in of the JD game platform's H5 payment API over HTTPS with the test
// CA. It takes orders at OrderUrl() (signed with the formal key) and
// TestOrderUrl() (signed with the test key) and queries at
// "/h5game/query/" (the formal key, or the test key as a test platform),
// checks the five signed headers of every call, and answers as the test asks.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class JdServer {
 public:
  // One call as received.
  struct Call {
    std::string method;
    std::string path;
    std::string query;
    HttpHeaders headers;
    std::string body;
    // Empty when the headers were complete and signed with the path's key,
    // else what was wrong.
    std::string problem;

    // First value, matched case-insensitively; empty when absent.
    std::string Header(std::string_view name) const;
  };

  JdServer(std::string formal_key, std::string test_key);
  ~JdServer();
  JdServer(const JdServer&) = delete;
  JdServer& operator=(const JdServer&) = delete;

  std::string BaseUrl() const;
  std::string OrderUrl() const;
  std::string TestOrderUrl() const;
  // The payment page address the default order answer carries.
  std::string PageUrl() const;

  // The answer to the next orders; by default status 200 with code 200 and
  // PageUrl().
  void SetOrderAnswer(int status, std::string body);
  // The answer to the next queries; by default HTTP 200 with code 200 and no extend.
  void SetQueryAnswer(std::string body, int status = 200);
  // Whether queries are signed with the test key (the test platform).
  void SetQueryTestKey(bool test);

  std::vector<Call> Calls() const;

  // HMAC-SHA256 in lower-case hexadecimal over venderId, uuid, timestamp and
  // version, as the platform signs its headers.
  static std::string Author(std::string_view key, std::string_view vender_id, std::string_view uuid,
                            std::string_view timestamp, std::string_view version);

 private:
  HttpResponse Handle(const HttpRequest& req);

  const std::string formal_key_;
  const std::string test_key_;
  mutable std::mutex mu_;
  int order_status_ = 200;
  std::string order_body_;
  int query_status_ = 200;
  std::string query_body_ = R"({"code":200,"msg":"ok"})";
  bool query_test_key_ = false;
  std::vector<Call> calls_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
