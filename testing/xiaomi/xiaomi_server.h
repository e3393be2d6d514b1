#pragma once

// A stand-in of Xiaomi's services over HTTPS with the test CA: the session
// check at "/api/biz/service/verifySession.do" (HMAC-SHA1 signed query) and the
// web-game platform's order at "/v2/platform/pay" (MD5-signed form). It checks
// each request's signature under the keys it was given, records what it got and
// answers as the test asks.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class XiaomiServer {
 public:
  enum class SessionReply {
    NumberOk,  // {"errcode":200}
    TextOk,    // {"errcode":"200"}
    Refused,   // {"errcode":1515}
    NoCode,    // {"msg":"ok"}
    NotJson,   // an HTML page
  };

  enum class OrderReply {
    Ok,           // code 200, data with orderId
    NoOrderId,    // code 200, data without orderId
    Refused,      // code 4001
    DataNotText,  // code 200, data holding a number
    NotJson,      // an HTML page with status 502
  };

  // One request as received: its decoded query or form values.
  struct Request {
    std::string query;  // undecoded
    std::string content_type;
    std::string body;
    std::map<std::string, std::string> values;
    // Empty when the signature was right, else what was wrong.
    std::string problem;
  };

  XiaomiServer(std::string session_secret, std::string web_secret);
  ~XiaomiServer();
  XiaomiServer(const XiaomiServer&) = delete;
  XiaomiServer& operator=(const XiaomiServer&) = delete;

  std::string BaseUrl() const;
  void SetSessionReply(SessionReply reply);
  void SetOrderReply(OrderReply reply);

  std::vector<Request> Sessions() const;
  std::vector<Request> Orders() const;

  // The orderId of the Ok order answer.
  static constexpr std::string_view kWebOrderId = "mw20261221000001";

  // Lower-case hexadecimal HMAC-SHA1 and MD5.
  static std::string HmacSha1Hex(std::string_view key, std::string_view text);
  static std::string Md5Hex(std::string_view text);

 private:
  HttpResponse Handle(const HttpRequest& req);

  const std::string session_secret_, web_secret_;
  mutable std::mutex mu_;
  SessionReply session_reply_ = SessionReply::NumberOk;
  OrderReply order_reply_ = OrderReply::Ok;
  std::vector<Request> sessions_, orders_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
