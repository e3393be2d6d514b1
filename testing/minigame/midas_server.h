#pragma once

// A stand-in of the mini-game virtual-payment API over HTTPS with the test CA.
// It takes balance queries and deductions (production and sandbox paths),
// checks both signatures of each request by the provider's rule, and answers
// as the test asks:
//   sig    HMAC-SHA256 under the app key over the body's keys but sig, mp_sig
//          and access_token, in ascending order as k=v joined by '&', then
//          "&org_loc=<path>&method=POST&secret=<app key>";
//   mp_sig HMAC-SHA256 under the player's session key over
//          "access_token=<query token>&", the body's keys but mp_sig and
//          access_token (sig included) in ascending order, then
//          "&org_loc=<path>&method=POST&session_key=<session key>".
// The session key is the one registered for the body's openid.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class MidasServer {
 public:
  // One request as received.
  struct Call {
    std::string path;
    std::string access_token;  // of the query
    std::string content_type;
    std::string body;
    // The body's members: strings as they are, other values as JSON text.
    std::map<std::string, std::string> fields;
    // Empty when the body and both signatures were right, else what was wrong.
    std::string problem;
  };

  explicit MidasServer(std::string app_key);
  ~MidasServer();
  MidasServer(const MidasServer&) = delete;
  MidasServer& operator=(const MidasServer&) = delete;

  std::string BaseUrl() const;
  void SetSessionKey(std::string openid, std::string session_key);
  // The body answered to the next correctly signed requests; by default
  // {"errcode":0,"errmsg":"ok",...}. A badly signed request is answered with
  // errcode 90009, one of an unknown openid with 90010.
  void SetAnswer(std::string body);
  std::vector<Call> Calls() const;
  // Coins of a player, kept apart for production and the sandbox. A correctly
  // signed deduction for a player with a balance takes "amt" coins from the
  // balance of its path's side: more than the balance is answered 90013, a
  // bill number already deducted 90012 (nothing taken again). Setting a
  // balance forgets the bills deducted so far.
  void SetBalance(std::string openid, bool sandbox, int64_t coins);
  int64_t Balance(const std::string& openid, bool sandbox) const;

  static std::string HmacSha256Hex(std::string_view key, std::string_view text);

 private:
  HttpResponse Handle(const HttpRequest& req);

  const std::string app_key_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> session_keys_;
  std::map<std::pair<std::string, bool>, int64_t> balances_;  // (openid, sandbox)
  std::map<std::pair<std::string, bool>, bool> bills_;        // (bill_no, sandbox) deducted
  std::string answer_;
  std::vector<Call> calls_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
