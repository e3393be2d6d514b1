#pragma once

// A stand-in of the QQ mini-game open API over HTTPS with the test CA. It hands
// out access tokens for one app id and secret, and takes pre-pay requests,
// checking the token of the query and the "sig" of the body by the provider's
// rule: HMAC-SHA256 under the player's session key (registered per openid) over
//   "POST&%2Fapi%2Fjson%2FopenApiPay%2FGamePrePay&" + k=v joined by '&' for
//   amt, app_remark, appid, bill_no, good_num, goodid, openid, pf, ts and
//   zone_id (an absent text empty, an absent number 0) + "&session_key=" + key.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class QQServer {
 public:
  struct Call {
    std::string path;
    std::string query;  // undecoded
    std::string content_type;
    std::string body;
    // The body's members: strings as they are, other values as JSON text.
    std::map<std::string, std::string> fields;
    // Empty when the token and the signature were right, else what was wrong.
    std::string problem;
  };

  QQServer(std::string app_id, std::string secret, std::string token);
  ~QQServer();
  QQServer(const QQServer&) = delete;
  QQServer& operator=(const QQServer&) = delete;

  std::string BaseUrl() const;
  void SetSessionKey(std::string openid, std::string session_key);
  // The body answered to token requests with the right app id and secret; by
  // default {"access_token":<token>,"errcode":0,"errMsg":"ok","expires_in":7200}.
  // Wrong credentials get {"errcode":40013,"errMsg":"invalid appid"}.
  void SetTokenAnswer(std::string body);
  // The body answered to correctly signed pre-pay requests; by default
  // {"errcode":0,"errmsg":"ok","balance":100}. A bad token is answered with
  // errcode 40001, a bad signature with 90009.
  void SetPrePayAnswer(std::string body);
  std::vector<Call> Calls() const;

  static std::string HmacSha256Hex(std::string_view key, std::string_view text);

 private:
  HttpResponse Handle(const HttpRequest& req);

  const std::string app_id_, secret_, token_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> session_keys_;
  std::string token_answer_, prepay_answer_;
  std::vector<Call> calls_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
