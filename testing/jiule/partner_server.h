#pragma once

// A stand-in of the JiuLe and LeHai order services: it records every request
// (multipart parts and form fields decoded) and answers as the test asks.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class PartnerOrderServer {
 public:
  // One request as received.
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    HttpHeaders headers;
    std::string body;
    // The parts of a multipart/form-data body, by name.
    std::map<std::string, std::string> parts;
    // Empty when the multipart body was well formed, else what was wrong.
    std::string problem;

    std::string Header(const std::string& name) const;
  };

  // tls: serve HTTPS with the test CA's server certificate.
  explicit PartnerOrderServer(bool tls);
  ~PartnerOrderServer();
  PartnerOrderServer(const PartnerOrderServer&) = delete;
  PartnerOrderServer& operator=(const PartnerOrderServer&) = delete;

  std::string BaseUrl() const;
  // The answer to every request; by default 200 with {"status":1}.
  void SetReply(int status, std::string body);
  std::vector<Request> Requests() const;
  // From now on a badly signed order is answered 401 with kBadSignature.
  // JiuLe: the multipart fields but "sign", with "appkey" = app_key, as
  // name=value in name order joined by "&"; lower-case MD5 in the part "sign".
  void CheckJiuLeSign(std::string app_key);
  // LeHai: the form values in name order, the AppKey, Timestamp and Nonce
  // headers and secret, joined; lower-case MD5 in the header Sign; the header
  // AppKey must be app_key.
  void CheckLeHaiSign(std::string app_key, std::string secret);
  static constexpr const char* kBadSignature = R"({"status":0,"code":401,"msg":"bad signature"})";

 private:
  HttpResponse Handle(const HttpRequest& req);

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"status":1})";
  std::vector<Request> requests_;
  enum class Check { kNone, kJiuLe, kLeHai } check_ = Check::kNone;
  std::string key_, secret_;
  std::unique_ptr<HttpServer> server_;
};

// Decodes a multipart/form-data body into its parts by name; an empty problem
// text means the body was well formed.
std::map<std::string, std::string> ParseMultipart(const std::string& content_type,
                                                  const std::string& body, std::string& problem);

}  // namespace tillwork::testing
