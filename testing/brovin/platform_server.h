#pragma once

// A stand-in of the card-game platforms' order operation: it records every
// request as received and answers as the test asks.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class CardPlatformServer {
 public:
  CardPlatformServer();
  ~CardPlatformServer();
  CardPlatformServer(const CardPlatformServer&) = delete;
  CardPlatformServer& operator=(const CardPlatformServer&) = delete;

  // Plain HTTP, as the platforms serve it.
  std::string BaseUrl() const;
  // The answer to every request; by default 200 with {"code":0}.
  void SetReply(int status, std::string body);
  std::vector<HttpRequest> Requests() const;
  // From now on a request whose X-ZN-Signature is not the upper-case MD5 of
  // "POST", key_header ":" value, "X-ZN-Nonce:" nonce, "X-ZN-Timestamp:" time,
  // the path with its query and secret is answered 401 with kBadSignature.
  void CheckSignature(std::string key_header, std::string secret);
  static constexpr const char* kBadSignature =
      R"({"code":401,"errCode":401,"msg":"bad signature"})";

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"code":0})";
  std::vector<HttpRequest> requests_;
  std::string key_header_, secret_;  // no check while secret_ is empty
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
