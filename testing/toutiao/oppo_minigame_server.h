#pragma once

// A stand-in of Oppo's mini-game payment API over HTTPS with the test CA: the
// pre-order at "/jitsopen/api/pay/v1.0/preOrder" (a JSON body signed RSA-SHA256
// over its members but "sign" as key=value in key order). It checks each
// pre-order's signature with the public key it was given, records what it got
// and answers as the test asks.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class OppoMinigameServer {
 public:
  // One pre-order as received.
  struct Request {
    std::string path;
    std::string content_type;
    std::string body;
    std::string sign_text;  // what the signature should cover
    // Empty when the signature was right, else what was wrong.
    std::string problem;
  };

  // public_key_der: the service's RSA public key, DER SubjectPublicKeyInfo.
  explicit OppoMinigameServer(std::string public_key_der);
  ~OppoMinigameServer();
  OppoMinigameServer(const OppoMinigameServer&) = delete;
  OppoMinigameServer& operator=(const OppoMinigameServer&) = delete;

  std::string BaseUrl() const;
  // The answer to every pre-order; by default {"code":200,"msg":"ok",...}.
  void SetReply(int status, std::string body);
  std::vector<Request> Requests() const;

 private:
  HttpResponse Handle(const HttpRequest& req);

  std::string public_key_der_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Request> requests_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
