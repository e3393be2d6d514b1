/*
 * Answers pre-order requests over TLS with a reply the test sets, and records each request with
 * the text its signature should cover. Handle checks method and path, then the sign field, then
 * the signature against the public key from the constructor, and notes the first problem found.
 * The reply does not depend on that verdict, so tests read it from Requests(). One mutex guards
 * the reply and the records.
 */
#include "testing/toutiao/oppo_minigame_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

namespace tillwork::testing {
namespace {

std::string Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  // Padding is decoded as zero bytes and counted, so it is taken off below: "QQ==" gives 3, less
  // 2, which leaves the one byte "A".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

bool VerifySha256(const std::string& der, const std::string& data, const std::string& sig) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY moves the pointer it is given, hence the separate p.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only 1 is success; a mismatch and an error both count as a bad signature.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

OppoMinigameServer::OppoMinigameServer(std::string public_key_der)
    : public_key_der_(std::move(public_key_der)),
      body_(R"({"code":200,"msg":"ok","data":{"orderNo":"OPPO0001"}})") {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = true});
}

// Stopped first, because the handler uses the mutex and the records.
OppoMinigameServer::~OppoMinigameServer() { server_->Stop(); }

std::string OppoMinigameServer::BaseUrl() const { return server_->BaseUrl(); }

void OppoMinigameServer::SetReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<OppoMinigameServer::Request> OppoMinigameServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

HttpResponse OppoMinigameServer::Handle(const HttpRequest& req) {
  Request got{req.path, req.Header("Content-Type"), req.body, "", ""};
  auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (req.method != "POST" || req.path != "/jitsopen/api/pay/v1.0/preOrder") {
    got.problem = "unexpected " + req.method + " " + req.path;
  } else if (!doc.is_object() || !doc.contains("sign") || !doc["sign"].is_string()) {
    got.problem = "no sign";
  } else {
    for (const auto& [k, v] : doc.items()) {  // items are in key order
      if (k == "sign") continue;
      if (!got.sign_text.empty()) got.sign_text += '&';
      // Strings go in without quotes, other values as JSON: {"b":2,"a":"x"} gives a=x&b=2.
      got.sign_text += k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    if (!VerifySha256(public_key_der_, got.sign_text,
                      Base64Decode(doc["sign"].get<std::string>()))) {
      got.problem = "bad sign";
    }
  }
  std::lock_guard lock(mu_);
  requests_.push_back(got);
  return {status_, {{"Content-Type", "application/json"}}, body_};
}

}  // namespace tillwork::testing
