/*
 * Takes orders by POST, checks their RSA signature and answers with the reply the test has chosen.
 * Handle decodes the form, notes in the record what was wrong, stores it and then picks the answer
 * from reply_ alone. A badly signed order therefore still gets the chosen reply, and a test has to
 * look at problem in Orders() to notice it.
 */
#include "testing/samsung/samsung_server.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>

namespace tillwork::testing {
namespace {

// Decoded pairs of a form; the first value of a key wins.
std::map<std::string, std::string> Decode(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : ParseForm(text)) out.emplace(std::move(k), std::move(v));
  return out;
}

// Percent-encodes all but letters, digits and "-_.~", so an '&' inside a value becomes %26 and
// does not end it. The bytes are taken as unsigned to keep isalnum and the shift in range.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Whether sign (Base64) is an RSA-MD5 signature of data under the PEM key.
bool Verified(const std::string& pem, std::string_view data, std::string_view sign) {
  std::string raw(sign.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(sign.data()),
                                static_cast<int>(sign.size()));
  if (n < 0 || sign.size() % 4 != 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, and RSA needs the exact length: a 256-byte
  // signature is 344 characters ending in "==", decodes to 258 and is cut by 2.
  size_t len = static_cast<size_t>(n);
  if (sign.ends_with("==")) {
    len -= 2;
  } else if (sign.ends_with("=")) {
    len -= 1;
  }
  raw.resize(len);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only 1 means success; a mismatch or an error gives another value.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_md5(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

HttpResponse Form(int status, std::string_view transdata) {
  return {status,
          {{"Content-Type", "text/plain"}},
          "transdata=" + Escape(transdata) + "&sign=c2lnbg%3D%3D&signtype=RSA"};
}

}  // namespace

SamsungServer::SamsungServer(std::string merchant_public_pem, bool tls)
    : public_pem_(std::move(merchant_public_pem)) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = tls});
}

SamsungServer::~SamsungServer() { server_->Stop(); }

std::string SamsungServer::Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

std::string SamsungServer::BaseUrl() const { return server_->BaseUrl(); }

void SamsungServer::SetReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = reply;
}

std::vector<SamsungServer::Request> SamsungServer::Orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

HttpResponse SamsungServer::Handle(const HttpRequest& req) {
  if (req.path != "/payapi/order" || req.method != "POST") return {404, {}, "not found"};
  Request r{.content_type = req.Header("Content-Type"),
            .body = req.body,
            .values = Decode(req.body),
            .problem = {}};
  if (r.values["signtype"] != "RSA") r.problem = "signtype is not RSA";
  // Runs even after a wrong signtype and then replaces that text. Looking up a missing key adds it
  // to values as empty, so an order without sign fails here.
  if (!Verified(public_pem_, r.values["transdata"], r.values["sign"])) r.problem = "bad signature";
  std::lock_guard lock(mu_);
  orders_.push_back(r);
  switch (reply_) {
    case Reply::Ok:
      return Form(200, kOkTransdata);
    case Reply::Refused:
      // The message goes into the JSON as it is, so it must hold no quotes or backslashes; its '&'
      // is escaped by Form.
      return Form(200, R"({"code":1001,"errmsg":")" + std::string(kRefusedMsg) + R"("})");
    case Reply::EmptyTransid:
      return Form(200, R"({"transid":"","errmsg":"busy"})");
    case Reply::NoTransdata:
      // Skips Form, which would add a transdata field.
      return {200, {}, "code=1002&errmsg=busy"};
    case Reply::NotJson:
      return Form(502, "<html>bad gateway</html>");
  }
  // Reached only if reply_ holds none of the listed values.
  return {500, {}, ""};
}

}  // namespace tillwork::testing
