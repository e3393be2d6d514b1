/*
 * Serves three signed-form payment routes over TLS and keeps a record of each request that reaches
 * one of them. A request is decoded, checked field by field, signed again with the route's key and
 * compared, then stored with the outcome in its problem text. The answer depends on the configured
 * reply alone, so a request with a bad signature can still be answered as a success, and a test
 * has to read the recorded problem. One mutex guards the reply and the records, which the server's
 * handler shares with the test's calls.
 */
#include "testing/vivo/vivo_server.h"

#include <openssl/evp.h>

namespace tillwork::testing {
namespace {

// Decoded pairs of a form text, in order.
std::vector<std::pair<std::string, std::string>> Decode(std::string_view text) {
  return ParseForm(text);
}

// Yuan as the order-number API takes them: digits, a point and two places.
bool TwoPlaceYuan(std::string_view text) {
  const size_t point = text.find('.');
  // The point and two digits make three characters: "6.00" has size 4 and point 1, so 4 - 1 = 3
  // passes, while "6.0" and ".50" fail.
  if (point == std::string_view::npos || point == 0 || text.size() - point != 3) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

HttpResponse Json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace

VivoServer::VivoServer(std::string app_key, std::string h5_secret)
    : app_key_(std::move(app_key)), h5_secret_(std::move(h5_secret)) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = true});
}

VivoServer::~VivoServer() { server_->Stop(); }

std::string VivoServer::BaseUrl() const { return server_->BaseUrl(); }

void VivoServer::SetReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = reply;
}

std::vector<VivoServer::Request> VivoServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string VivoServer::Md5Hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// The map supplies the ascending name order, and the last pair keeps its "&": a=1 and b=2 give
// "a=1&b=2&" followed by the hex MD5 of the key.
std::string VivoServer::Sign(std::map<std::string, std::string> values, std::string_view key) {
  std::string text;
  for (const auto& [k, v] : values) text += k + "=" + v + "&";
  return Md5Hex(text + Md5Hex(key));
}

HttpResponse VivoServer::Handle(const HttpRequest& req) {
  const bool h5 = req.path == "/vivopay/order/request";
  if (req.method != "POST" ||
      (!h5 && req.path != "/vivoPay/getVivoOrderNum" && req.path != "/vcoin/trade")) {
    return {404, {}, "not found"};
  }
  Request r{.path = req.path,
            .content_type = req.Header("Content-Type"),
            .body = req.body,
            .pairs = Decode(req.body),
            .values = {},
            .problem = {}};
  for (const auto& [k, v] : r.pairs) {
    // emplace keeps the first value of a repeated name.
    if (!r.values.emplace(k, v).second) r.problem = "repeated field " + k;
  }
  // Copied before the lookups below, since operator[] adds an empty entry for an absent name,
  // which would otherwise enter the signed text.
  std::map<std::string, std::string> to_sign = r.values;
  to_sign.erase("signature");
  to_sign.erase("signMethod");
  if (r.values["signMethod"] != "MD5") r.problem = "signMethod is not MD5";
  if (req.path == "/vivoPay/getVivoOrderNum" && !TwoPlaceYuan(r.values["orderAmount"])) {
    r.problem = "orderAmount is not yuan with two places";
  }
  // Compared only when nothing else was wrong, so an earlier problem is not overwritten.
  if (r.problem.empty() && r.values["signature"] != Sign(to_sign, h5 ? h5_secret_ : app_key_)) {
    r.problem = "bad signature";
  }
  std::lock_guard lock(mu_);
  requests_.push_back(r);
  const std::string order(kVivoOrder);
  switch (reply_) {
    case Reply::Ok:
      return Json(200, R"({"respCode":"200","respMsg":"ok","orderNumber":")" + order +
                           R"(","accessKey":"ak-1f2e3d"})");
    case Reply::NumberOk:
      return Json(200, R"({"respCode":200,"respMsg":"ok","orderNumber":")" + order + R"("})");
    case Reply::Refused:
      return Json(200, R"({"respCode":"400","respMsg":"bad signature"})");
    case Reply::NoCode:
      return Json(200, R"({"respMsg":"ok"})");
    case Reply::NotJson:
      return {502, {}, "<html>bad gateway</html>"};
    case Reply::OtherCode:
      return Json(200, R"({"respCode":"2000","respMsg":"ok"})");
  }
  return {500, {}, ""};
}

}  // namespace tillwork::testing
