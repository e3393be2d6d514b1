/*
 * Runs an HTTP server whose handler logs a request, checks its signature once a secret is set, and
 * answers with the configured status and body. The handler and the methods tests call share that
 * state under mu_, so a new reply or secret applies from the next request handled.
 */
#include "testing/brovin/platform_server.h"

#include <openssl/evp.h>

#include <cstdio>

namespace tillwork::testing {
namespace {

std::string md5Upper(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  // Two hex digits and the terminating NUL.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", digest[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace

CardPlatformServer::CardPlatformServer() {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) {
    std::lock_guard lock(mu_);
    // Recorded before the signature check, so requests answered 401 appear in Requests() too.
    requests_.push_back(req);
    if (!secret_.empty()) {
      // With key header "K" of value "a", nonce "n", time "1", target "/o?x=1" and secret "s", the
      // hashed text is "POSTK:aX-ZN-Nonce:nX-ZN-Timestamp:1/o?x=1s".
      const std::string expected =
          md5Upper("POST" + key_header_ + ":" + req.Header(key_header_) +
                   "X-ZN-Nonce:" + req.Header("X-ZN-Nonce") +
                   "X-ZN-Timestamp:" + req.Header("X-ZN-Timestamp") + req.target + secret_);
      if (req.Header("X-ZN-Signature") != expected) {
        return HttpResponse{.status = 401,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = kBadSignature};
      }
    }
    return HttpResponse{
        .status = status_, .headers = {{"Content-Type", "application/json"}}, .body = body_};
  });
}

CardPlatformServer::~CardPlatformServer() { server_->Stop(); }

std::string CardPlatformServer::BaseUrl() const { return server_->BaseUrl(); }

void CardPlatformServer::SetReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

void CardPlatformServer::CheckSignature(std::string key_header, std::string secret) {
  std::lock_guard lock(mu_);
  key_header_ = std::move(key_header);
  secret_ = std::move(secret);
}

std::vector<HttpRequest> CardPlatformServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace tillwork::testing
