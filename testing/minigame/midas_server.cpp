/*
 * Answers balance queries and deductions over HTTPS, accepting a request only when its two HMAC
 * signatures fit its body. Handle does the work: it turns the JSON body into text fields, rebuilds
 * the signed strings with Joined, compares the digests, then books a deduction or gives the preset
 * answer. A request that passes the method and path check is recorded along with the problem
 * found. The setters and readers share keys, balances, bills and calls with Handle under one
 * mutex, so a test can change them between requests.
 */
#include "testing/minigame/midas_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

namespace tillwork::testing {
namespace {

const std::set<std::string, std::less<>> kPaths = {
    "/cgi-bin/midas/getbalance", "/cgi-bin/midas/sandbox/getbalance", "/cgi-bin/midas/pay",
    "/cgi-bin/midas/sandbox/pay"};

// The map iterates in ascending key order, which is the order the signature needs. With sig
// skipped, the fields amt=5, openid=u and sig=x give "amt=5&openid=u"; with nothing left the
// result is empty.
std::string Joined(const std::map<std::string, std::string>& fields,
                   const std::set<std::string>& skip) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (skip.contains(k)) continue;
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

HttpResponse Json(std::string body) {
  return {200, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body)};
}

}  // namespace

std::string MidasServer::HmacSha256Hex(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 sets n to 32, so the result has 64 lower-case digits; a byte 0xaf becomes 'a', then
  // 'f'.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

MidasServer::MidasServer(std::string app_key)
    : app_key_(std::move(app_key)),
      answer_(R"({"errcode":0,"errmsg":"ok","balance":100,"gen_balance":0,"first_save":true})") {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = true});
}

MidasServer::~MidasServer() { server_->Stop(); }

std::string MidasServer::BaseUrl() const { return server_->BaseUrl(); }

void MidasServer::SetSessionKey(std::string openid, std::string session_key) {
  std::lock_guard lock(mu_);
  session_keys_[std::move(openid)] = std::move(session_key);
}

void MidasServer::SetAnswer(std::string body) {
  std::lock_guard lock(mu_);
  answer_ = std::move(body);
}

void MidasServer::SetBalance(std::string openid, bool sandbox, int64_t coins) {
  std::lock_guard lock(mu_);
  balances_[{std::move(openid), sandbox}] = coins;
  // This forgets the bills of all players on both sides, not just those of this player.
  bills_.clear();
}

int64_t MidasServer::Balance(const std::string& openid, bool sandbox) const {
  std::lock_guard lock(mu_);
  auto it = balances_.find({openid, sandbox});
  return it == balances_.end() ? 0 : it->second;
}

std::vector<MidasServer::Call> MidasServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

HttpResponse MidasServer::Handle(const HttpRequest& req) {
  // Returns before anything is recorded, so Calls does not show these requests.
  if (req.method != "POST" || !kPaths.contains(req.path)) return {404, {}, "not found"};
  Call call;
  call.path = req.path;
  call.access_token = req.Query("access_token").value_or("");
  call.content_type = req.Header("Content-Type");
  call.body = req.body;

  // With exceptions off, unparsable text gives a discarded value, which is no object and so takes
  // the same branch as an array or a number.
  auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (!doc.is_object()) {
    call.problem = "body is not a JSON object";
  } else {
    for (const auto& [k, v] : doc.items()) {
      call.fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
  }

  // Held to the end, so that testing the bill, testing the balance and deducting are one step when
  // requests run at the same time.
  std::lock_guard lock(mu_);
  std::string answer = answer_;
  if (call.problem.empty()) {
    const std::string tail = "&org_loc=" + call.path + "&method=POST&";
    const std::string a =
        Joined(call.fields, {"sig", "mp_sig", "access_token"}) + tail + "secret=" + app_key_;
    auto session = session_keys_.find(call.fields["openid"]);
    // A missing sig reads as an empty string, which cannot equal a 64-digit digest.
    if (call.fields["sig"] != HmacSha256Hex(app_key_, a)) {
      call.problem = "sig mismatch";
      answer = R"({"errcode":90009,"errmsg":"sig mismatch"})";
    } else if (session == session_keys_.end()) {
      call.problem = "unknown openid";
      answer = R"({"errcode":90010,"errmsg":"session key invalid"})";
    } else {
      const std::string b = "access_token=" + call.access_token + "&" +
                            Joined(call.fields, {"mp_sig", "access_token"}) + tail +
                            "session_key=" + session->second;
      if (call.fields["mp_sig"] != HmacSha256Hex(session->second, b)) {
        call.problem = "mp_sig mismatch";
        answer = R"({"errcode":90009,"errmsg":"mp_sig mismatch"})";
      } else if (call.path.ends_with("/pay")) {
        const bool sandbox = call.path.find("/sandbox/") != std::string::npos;
        auto balance = balances_.find({call.fields["openid"], sandbox});
        if (balance != balances_.end()) {
          // Text that does not start with a number gives 0, which is refused below.
          const int64_t amt = std::atoll(call.fields["amt"].c_str());
          // Tested before the balance, so a repeated bill is told apart even when the coins have
          // run out. From 100 coins, amt 30 leaves 70; the same bill again gets 90012 and still
          // leaves 70.
          if (bills_.contains({call.fields["bill_no"], sandbox})) {
            answer = R"({"errcode":90012,"errmsg":"bill already paid"})";
          } else if (amt <= 0 || amt > balance->second) {
            answer = R"({"errcode":90013,"errmsg":"balance not enough"})";
          } else {
            balance->second -= amt;
            bills_[{call.fields["bill_no"], sandbox}] = true;
            answer =
                R"({"errcode":0,"errmsg":"ok","balance":)" + std::to_string(balance->second) + "}";
          }
        }
      }
    }
  }
  calls_.push_back(std::move(call));
  return Json(std::move(answer));
}

}  // namespace tillwork::testing
