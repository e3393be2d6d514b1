#pragma once

// A stand-in of the merchant payment API over HTTPS with the test CA: it takes
// unified orders at "/pay/unifiedorder", checks each request's element order and
// MD5 signature under the merchant key it was given, and answers as the test
// asks. It also serves the mobile payment page at "/mweb", whose script holds
// the deep link.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class WechatPayServer {
 public:
  // How a request document is laid out and signed.
  enum class Form {
    // Root "WxPubCreateOrderReq", elements in a fixed order, signature over the
    // non-empty elements.
    Fixed,
    // Root "xml", elements in ascending name order with sign last, signature
    // over every element, empty ones included.
    Sorted,
  };

  // The answer to the next unified orders.
  enum class Reply {
    Success,     // return_code and result_code SUCCESS
    ResultFail,  // return_code SUCCESS, result_code FAIL (ORDERPAID)
    ReturnFail,  // return_code FAIL with a return_msg
    Http500,     // status 500, no document
    NotXml,      // status 200, a body that is not XML
  };

  // One unified order as received.
  struct Order {
    HttpHeaders headers;
    std::string body;
    std::string root;                                           // root element name
    std::vector<std::pair<std::string, std::string>> elements;  // in document order
    // Empty when the layout and the signature were right, else what was wrong.
    std::string problem;

    // The first value of an element; empty when absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
  };

  WechatPayServer(std::string key, Form form);
  ~WechatPayServer();
  WechatPayServer(const WechatPayServer&) = delete;
  WechatPayServer& operator=(const WechatPayServer&) = delete;

  std::string BaseUrl() const;
  void SetReply(Reply reply);
  // The page served at "/mweb"; by default one whose script sets url to
  // DeepLink().
  void SetPage(std::string body);
  static std::string DeepLink();

  std::vector<Order> Orders() const;
  // The Referer of every request for the payment page.
  std::vector<std::string> PageReferers() const;

  // The MD5 signature (upper-case hexadecimal) of name/value pairs, signed the
  // way the given form is.
  static std::string SignOf(const std::vector<std::pair<std::string, std::string>>& elements,
                            std::string_view key, Form form);

 private:
  HttpResponse Handle(const HttpRequest& req);
  HttpResponse HandleOrder(const HttpRequest& req);

  const std::string key_;
  const Form form_;
  mutable std::mutex mu_;
  Reply reply_ = Reply::Success;
  std::string page_;
  std::vector<Order> orders_;
  std::vector<std::string> referers_;
  int prepay_seq_ = 0;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
