/*
 * Answers token and pre-pay requests from memory and keeps a record of them for a test to read.
 * The server passes each request to Handle, which holds the mutex that the setters and Calls()
 * also take, so answers can be changed while requests arrive. A pre-pay passes only if its openid
 * was given a session key beforehand. Refusals on both routes are an errcode in a 200 answer, with
 * the reason kept in the recorded call.
 */
#include "testing/qq/qq_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace tillwork::testing {
namespace {

constexpr std::string_view kTokenPath = "/api/getToken";
constexpr std::string_view kPrePayPath = "/api/json/openApiPay/GamePrePay";

HttpResponse Json(std::string body) {
  return {200, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace

// HMAC sets n to the digest length, 32 for SHA-256, so the result is 64 lower-case digits, high
// half of each byte first: 0xaf gives "af".
std::string QQServer::HmacSha256Hex(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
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

// token_answer_ reads the member token_, as the parameter is moved from by then; this needs token_
// to be declared first.
QQServer::QQServer(std::string app_id, std::string secret, std::string token)
    : app_id_(std::move(app_id)),
      secret_(std::move(secret)),
      token_(std::move(token)),
      token_answer_(nlohmann::json{
          {"access_token", token_}, {"errcode", 0}, {"errMsg", "ok"}, {"expires_in", 7200}}
                        .dump()),
      prepay_answer_(R"({"errcode":0,"errmsg":"ok","balance":100})") {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = true});
}

QQServer::~QQServer() { server_->Stop(); }

std::string QQServer::BaseUrl() const { return server_->BaseUrl(); }

void QQServer::SetSessionKey(std::string openid, std::string session_key) {
  std::lock_guard lock(mu_);
  session_keys_[std::move(openid)] = std::move(session_key);
}

void QQServer::SetTokenAnswer(std::string body) {
  std::lock_guard lock(mu_);
  token_answer_ = std::move(body);
}

void QQServer::SetPrePayAnswer(std::string body) {
  std::lock_guard lock(mu_);
  prepay_answer_ = std::move(body);
}

std::vector<QQServer::Call> QQServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

HttpResponse QQServer::Handle(const HttpRequest& req) {
  Call call{req.path, req.query, req.Header("Content-Type"), req.body, {}, {}};
  std::lock_guard lock(mu_);
  if (req.method == "GET" && req.path == kTokenPath) {
    const bool ok = req.Query("grant_type") == "client_credential" &&
                    req.Query("appid") == app_id_ && req.Query("secret") == secret_;
    if (!ok) call.problem = "bad credentials";
    calls_.push_back(std::move(call));
    return Json(ok ? token_answer_ : R"({"errcode":40013,"errMsg":"invalid appid"})");
  }
  // Returns before anything is recorded, so Calls() holds token and pre-pay requests only.
  if (req.method != "POST" || req.path != kPrePayPath) return {404, {}, "not found"};

  // With exceptions off, malformed text gives a discarded value, which is no object and so is
  // refused just as an array is.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    call.problem = "body is no JSON object";
    calls_.push_back(std::move(call));
    return Json(R"({"errcode":-1,"errmsg":"bad body"})");
  }
  // The number 100 and the string "100" both become 100, so they sign alike.
  for (const auto& [k, v] : body.items()) {
    call.fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  auto field = [&](const std::string& key, std::string_view absent) {
    auto it = call.fields.find(key);
    return it == call.fields.end() ? std::string(absent) : it->second;
  };
  std::string answer;
  if (req.Query("access_token") != token_) {
    call.problem = "bad access token";
    answer = R"({"errcode":40001,"errmsg":"invalid access_token"})";
  } else {
    auto key = session_keys_.find(field("openid", ""));
    // The order of the names is part of what is signed, and values go in unescaped: amt 100
    // without app_remark gives "&amt=100&app_remark=&appid=".
    std::string text = "POST&%2Fapi%2Fjson%2FopenApiPay%2FGamePrePay&amt=" + field("amt", "0") +
                       "&app_remark=" + field("app_remark", "") + "&appid=" + field("appid", "") +
                       "&bill_no=" + field("bill_no", "") + "&good_num=" + field("good_num", "0") +
                       "&goodid=" + field("goodid", "") + "&openid=" + field("openid", "") +
                       "&pf=" + field("pf", "") + "&ts=" + field("ts", "0") +
                       "&zone_id=" + field("zone_id", "") + "&session_key=";
    // The unknown openid is tested first because key must not be dereferenced then. A missing sig
    // reads as empty, which never equals the 64 digits.
    if (key == session_keys_.end() ||
        field("sig", "") != HmacSha256Hex(key->second, text + key->second)) {
      call.problem = "bad sig";
      answer = R"({"errcode":90009,"errmsg":"sig error"})";
    } else {
      answer = prepay_answer_;
    }
  }
  calls_.push_back(std::move(call));
  return Json(answer);
}

}  // namespace tillwork::testing
