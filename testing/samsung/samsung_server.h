#pragma once

// A stand-in of Samsung's payment service over plain HTTP or TLS: the order at
// "/payapi/order", a form of transdata, sign (RSA PKCS#1 v1.5 over MD5,
// Base64) and signtype. It checks the signature with the merchant's public key,
// records what it got and answers as the test asks.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class SamsungServer {
 public:
  enum class Reply {
    Ok,            // transdata with transid, signed
    Refused,       // transdata with code and errmsg, no transid
    EmptyTransid,  // transdata whose transid is empty, with errmsg
    NoTransdata,   // a form without transdata
    NotJson,       // transdata that is not JSON, status 502
  };

  // One order as received.
  struct Request {
    std::string content_type;
    std::string body;                           // as sent
    std::map<std::string, std::string> values;  // the decoded form, first values
    // Empty when the signature over transdata was right, else what was wrong.
    std::string problem;
  };

  // merchant_public_pem verifies the orders' signatures.
  // With tls it serves the test certificates (TestCertificates::Get()).
  explicit SamsungServer(std::string merchant_public_pem, bool tls = false);
  ~SamsungServer();
  SamsungServer(const SamsungServer&) = delete;
  SamsungServer& operator=(const SamsungServer&) = delete;

  // "127.0.0.1:<port>", the host setting of the channel.
  std::string Host() const;
  // "https://127.0.0.1:<port>" (or http), the address form of the setting.
  std::string BaseUrl() const;
  void SetReply(Reply reply);
  std::vector<Request> Orders() const;

  // The transdata of the Ok answer.
  static constexpr std::string_view kOkTransdata =
      R"({"transid":"32011612211234567","cporderid":"2612211234567005","result":0,"money":6})";
  // The errmsg of the Refused answer.
  static constexpr std::string_view kRefusedMsg = "appid not found & more";

 private:
  HttpResponse Handle(const HttpRequest& req);

  const std::string public_pem_;
  mutable std::mutex mu_;
  Reply reply_ = Reply::Ok;
  std::vector<Request> orders_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
