#pragma once

// A stand-in of Vivo's payment API over HTTPS with the test CA: the
// order-number API at "/vivoPay/getVivoOrderNum", the trade API at
// "/vcoin/trade" (both signed with the app key) and the H5 order API at
// "/vivopay/order/request" (signed with the H5 secret). Each takes an MD5-signed
// form; the stand-in checks the signature (and that the order-number API gets
// its amount as yuan with two places), records what it got and answers as the
// test asks.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class VivoServer {
 public:
  enum class Reply {
    Ok,         // {"respCode":"200",...}
    NumberOk,   // {"respCode":200,...}
    Refused,    // {"respCode":"400",...}
    NoCode,     // {"respMsg":"ok"}
    NotJson,    // an HTML page with status 502
    OtherCode,  // {"respCode":"2000",...}
  };

  // One request as received.
  struct Request {
    std::string path;
    std::string content_type;
    std::string body;
    // Decoded form pairs in the order sent.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> values;
    // Empty when the signature was right, else what was wrong.
    std::string problem;
  };

  VivoServer(std::string app_key, std::string h5_secret);
  ~VivoServer();
  VivoServer(const VivoServer&) = delete;
  VivoServer& operator=(const VivoServer&) = delete;

  std::string BaseUrl() const;
  void SetReply(Reply reply);
  std::vector<Request> Requests() const;

  // The orderNumber of the Ok answers.
  static constexpr std::string_view kVivoOrder = "vo2026122100000001";

  // Lower-case hexadecimal MD5.
  static std::string Md5Hex(std::string_view text);
  // Vivo's signature: name=value& for the pairs in ascending name order, then
  // the MD5 of the key, all through MD5.
  static std::string Sign(std::map<std::string, std::string> values, std::string_view key);

 private:
  HttpResponse Handle(const HttpRequest& req);

  const std::string app_key_, h5_secret_;
  mutable std::mutex mu_;
  Reply reply_ = Reply::Ok;
  std::vector<Request> requests_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
