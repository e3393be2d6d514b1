/*
 * Plays the payment gateway for tests: each request is checked, recorded and answered with the
 * same page and status 200. What was wrong is therefore seen in the recorded Submission and not in
 * the answer. Check works on the request and the merchant key without a lock; the mutex guards the
 * list of submissions, which server threads append to and tests copy.
 */
#include "testing/alipay/alipay_gateway.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace tillwork::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string DecodeBase64(std::string_view text) {
  std::string in;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') in += c;
  }
  if (in.empty() || in.size() % 4 != 0) return {};
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes, so they must be cut off. "TQ==" decodes to 3
  // bytes, two of them from padding, and 1 remains.
  size_t pad = in.size() - in.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Pairs Split(std::string_view text) { return ParseForm(text); }

bool VerifySha256(EVP_PKEY* key, std::string_view text, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only a result of 1 means a match; a wrong signature and an error inside OpenSSL both come out
  // as false. The context is freed on either path.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

struct AlipayGateway::Impl {
  std::shared_ptr<EVP_PKEY> key;
  mutable std::mutex mu;
  std::vector<Submission> submissions;
  // Declared last, so it is destroyed before the key, the mutex and the list that its handler
  // uses.
  std::unique_ptr<HttpServer> server;

  HttpResponse Serve(const HttpRequest& req) {
    Submission s;
    s.method = req.method;
    s.path = req.path;
    s.query = req.query;
    s.problem = Check(req, s);
    std::lock_guard lock(mu);
    submissions.push_back(s);
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, "<html>cashier</html>"};
  }

  // Returns the first problem found, or an empty text. It fills s on the way, so params and
  // signed_text stay available to a test even when a later check fails.
  std::string Check(const HttpRequest& req, Submission& s) const {
    if (req.path != "/gateway.do") return "path " + req.path;
    Pairs query = Split(req.query);
    if (query.empty() || query.front() != std::pair<std::string, std::string>("charset", "utf-8")) {
      return "query does not begin with charset=utf-8";
    }
    if (req.method == "GET") {
      // The address repeats charset ahead of the signed parameters.
      s.params.assign(query.begin() + 1, query.end());
    } else if (req.method == "POST") {
      if (query.size() != 1) return "query holds more than charset";
      // Compares the beginning only, so a suffix such as "; charset=utf-8" is accepted.
      if (req.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
        return "content type " + req.Header("Content-Type");
      }
      s.params = Split(req.body);
    } else {
      return "method " + req.method;
    }
    std::map<std::string, std::string> by_name;
    for (const auto& [k, v] : s.params) {
      if (!by_name.emplace(k, v).second) return "parameter " + k + " sent twice";
    }
    auto sign = by_name.find("sign");
    if (sign == by_name.end()) return "no sign";
    // The map yields the names in byte order, whatever order they were sent in, and that is the
    // order in which they are signed. Sent as b=2, a=1, c= and sign=x, they give "a=1&b=2": sign
    // itself and empty values are left out.
    for (const auto& [k, v] : by_name) {
      if (k == "sign" || v.empty()) continue;
      if (!s.signed_text.empty()) s.signed_text += '&';
      s.signed_text += k + "=" + v;
    }
    std::string signature = DecodeBase64(sign->second);
    if (signature.empty()) return "sign is not Base64";
    if (!VerifySha256(key.get(), s.signed_text, signature)) return "signature does not verify";
    return "";
  }
};

std::string AlipayGateway::Submission::Get(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// Tells an absent parameter from one sent with an empty value, for which Get returns the same
// empty text.
bool AlipayGateway::Submission::Has(std::string_view name) const {
  return std::any_of(params.begin(), params.end(),
                     [&](const auto& kv) { return kv.first == name; });
}

AlipayGateway::AlipayGateway(std::string_view merchant_public_key) : impl_(new Impl) {
  std::string der = DecodeBase64(merchant_public_key);
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and not the string's own. The key
  // is set before the server is created, because the handler reads it without a lock.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  impl_->key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  impl_->server = std::make_unique<HttpServer>(
      [impl = impl_.get()](const HttpRequest& req) { return impl->Serve(req); },
      HttpServer::Options{.tls = true});
}

// Stops the server while Impl is still whole, since the handler holds a plain pointer to it.
AlipayGateway::~AlipayGateway() { impl_->server->Stop(); }

std::string AlipayGateway::BaseUrl() const { return impl_->server->BaseUrl(); }

std::vector<AlipayGateway::Submission> AlipayGateway::Submissions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->submissions;
}

}  // namespace tillwork::testing
