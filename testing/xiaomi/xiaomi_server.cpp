/*
 * Plays Xiaomi's session check and web order for tests, each with its own secret, signing rule,
 * reply setting and list of received requests. Handle decodes the query or the form, rebuilds the
 * signed text, compares signatures and stores the request with the problem found. The verdict does
 * not alter the answer, which follows the last SetSessionReply or SetOrderReply, so a test has to
 * look at Sessions or Orders for it. Requests on other paths or with another method get a 404 and
 * are not stored.
 */
#include "testing/xiaomi/xiaomi_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tillwork::testing {
namespace {

std::string Hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and a 20-byte SHA-1 gives 40 characters.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

// Decoded pairs of a query or form text; the first value of a key wins.
std::map<std::string, std::string> Decode(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : ParseForm(text)) out.emplace(std::move(k), std::move(v));
  return out;
}

HttpResponse Json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace

XiaomiServer::XiaomiServer(std::string session_secret, std::string web_secret)
    : session_secret_(std::move(session_secret)), web_secret_(std::move(web_secret)) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = true});
}

XiaomiServer::~XiaomiServer() { server_->Stop(); }

std::string XiaomiServer::BaseUrl() const { return server_->BaseUrl(); }

void XiaomiServer::SetSessionReply(SessionReply reply) {
  std::lock_guard lock(mu_);
  session_reply_ = reply;
}

void XiaomiServer::SetOrderReply(OrderReply reply) {
  std::lock_guard lock(mu_);
  order_reply_ = reply;
}

std::vector<XiaomiServer::Request> XiaomiServer::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::vector<XiaomiServer::Request> XiaomiServer::Orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::string XiaomiServer::HmacSha1Hex(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &n);
  return Hex(digest, n);
}

std::string XiaomiServer::Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return Hex(digest, n);
}

HttpResponse XiaomiServer::Handle(const HttpRequest& req) {
  Request r{.query = req.query,
            .content_type = req.Header("Content-Type"),
            .body = req.body,
            .values = {},
            .problem = {}};
  // Held for the rest of the call, so storing a request and choosing its answer are one step as
  // seen by the setters and getters.
  std::lock_guard lock(mu_);
  if (req.path == "/api/biz/service/verifySession.do" && req.method == "GET") {
    r.values = Decode(req.query);
    // Signed: appId, session and uid in this order.
    std::string text;
    for (const char* k : {"appId", "session", "uid"}) {
      if (!r.values.contains(k)) r.problem = std::string(k) + " missing";
      if (!text.empty()) text += '&';
      // The [] adds an empty value for a missing name. The text keeps its shape,
      // "appId=1&session=s&uid=2", and the size check below counts on all three names being there.
      text += std::string(k) + "=" + r.values[k];
    }
    // The three signed names and signature make four. An extra parameter gives five, and a request
    // without signature gives three; a missing uid still counts four here, as the loop has added
    // it, and keeps its own "missing" message.
    if (r.values.size() != 4) r.problem = "unexpected parameters";
    if (r.problem.empty() && r.values["signature"] != HmacSha1Hex(session_secret_, text)) {
      r.problem = "bad signature";
    }
    sessions_.push_back(r);
    switch (session_reply_) {
      case SessionReply::NumberOk:
        return Json(200, R"({"errcode":200})");
      case SessionReply::TextOk:
        return Json(200, R"({"errcode":"200"})");
      case SessionReply::Refused:
        return Json(200, R"({"errcode":1515,"errMsg":"bad session"})");
      case SessionReply::NoCode:
        return Json(200, R"({"msg":"ok"})");
      case SessionReply::NotJson:
        return {200, {}, "<html>busy</html>"};
    }
  }
  if (req.path == "/v2/platform/pay" && req.method == "POST") {
    r.values = Decode(req.body);
    // Signed: every field but sign in ascending order, each key=value&, then the secret.
    std::string text;
    // Unlike the session text, this one ends in "&" before the secret: a=1 and b=2 with secret S
    // hash "a=1&b=2&S". Empty values are signed too.
    for (const auto& [k, v] : r.values) {
      if (k != "sign") text += k + "=" + v + "&";
    }
    // A form without sign reads as an empty text here, which cannot equal the 32 hexadecimal
    // digits of an MD5, so it counts as a bad signature.
    if (r.values["sign"] != Md5Hex(text + web_secret_)) r.problem = "bad signature";
    orders_.push_back(r);
    switch (order_reply_) {
      case OrderReply::Ok:
        return Json(200,
                    R"({"code":200,"data":{"orderId":")" + std::string(kWebOrderId) +
                        R"(","payUrl":"https://pay.example.test/m"},"timestamp":1766357100000})");
      case OrderReply::NoOrderId:
        return Json(200, R"({"code":200,"data":{"payUrl":"x"},"timestamp":1766357100000})");
      case OrderReply::Refused:
        return Json(200, R"({"code":4001,"data":{},"timestamp":1766357100000})");
      case OrderReply::DataNotText:
        // The orderId is there but is a number, for callers that expect a text.
        return Json(200, R"({"code":200,"data":{"orderId":7},"timestamp":1766357100000})");
      case OrderReply::NotJson:
        return {502, {}, "<html>bad gateway</html>"};
    }
  }
  return {404, {}, "not found"};
}

}  // namespace tillwork::testing
