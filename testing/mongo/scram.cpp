/*
 * Derives the keys kept for a user and checks a client's login proof against them, with OpenSSL
 * doing the digests, HMAC and PBKDF2. ScramCredentials::Make fills the credentials, which a
 * ScramConversation refers to and does not copy, so they must outlive it. Start saves the exact
 * texts exchanged because Finish computes its signatures over the same bytes. Finish works only
 * after a successful Start, and once for each.
 */
#include "testing/mongo/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace tillwork::testing {
namespace {

using base::Fail;
using base::Result;

// Null means an unknown mechanism. Make turns that into false, while Finish uses the result
// unchecked and so relies on credentials that Make accepted.
const EVP_MD* Digest(std::string_view mechanism) {
  if (mechanism == "SCRAM-SHA-1") return EVP_sha1();
  if (mechanism == "SCRAM-SHA-256") return EVP_sha256();
  return nullptr;
}

std::string Hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the shift from producing a negative index for bytes above 0x7f; 0xa7
  // gives "a7".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Splits "k=v,k=v" into its attributes, in order.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(',', start);
    // Without a further comma, end is npos and substr cuts the oversized count to what is left. An
    // empty input gives one empty part.
    parts.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The value of attribute `key` ("n=..." gives "..."), when `attr` is one.
bool Attr(std::string_view attr, char key, std::string_view& value) {
  // "n=" counts as an attribute with an empty value, so a caller that needs text must check for
  // it, as Start does for the nonce.
  if (attr.size() < 2 || attr[0] != key || attr[1] != '=') return false;
  value = attr.substr(2);
  return true;
}

// saslname: "=2C" stands for ',' and "=3D" for '='; any other '=' is malformed.
bool DecodeSaslName(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out.push_back(in[i]);
    } else if (in.substr(i, 3) == "=2C") {
      out.push_back(',');
      i += 2;
    } else if (in.substr(i, 3) == "=3D") {
      out.push_back('=');
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// A wrong user, nonce or proof gets this same text, so the reply does not tell which of them
// failed.
const base::Error& AuthFailed() {
  static const base::Error e("Authentication failed.");
  return e;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes take 8. EVP_EncodeBlock also
  // writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "YQ==" gives n = 3 with two pad
  // characters, which leaves the single byte "a".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

bool ScramCredentials::Make(std::string_view mechanism, std::string_view user,
                            std::string_view password, ScramCredentials& out) {
  const EVP_MD* md = Digest(mechanism);
  if (md == nullptr) return false;
  std::string secret(password);
  if (mechanism == "SCRAM-SHA-1") {
    // The password for the key derivation is the 32-character hex text of the digest, not its 16
    // raw bytes.
    secret = Hex(Hash(EVP_md5(), std::string(user) + ":mongo:" + std::string(password)));
  }
  out.mechanism = mechanism;
  out.user = user;
  // Drivers expect the salt to be four bytes shorter than the digest.
  out.salt = RandomBytes(static_cast<size_t>(EVP_MD_get_size(md)) - 4);
  std::string salted(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  // The iteration count is read from out, so a value set there before the call decides the cost
  // and is later sent to the client by Start.
  PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(out.salt.data()),
                    static_cast<int>(out.salt.size()), out.iterations, md,
                    static_cast<int>(salted.size()),
                    reinterpret_cast<unsigned char*>(salted.data()));
  // Only a hash of the client key is kept, enough to check a proof; the salted password is
  // dropped.
  out.stored_key = Hash(md, Hmac(md, salted, "Client Key"));
  out.server_key = Hmac(md, salted, "Server Key");
  return true;
}

Result<std::string> ScramConversation::Start(std::string_view client_first) {
  // gs2 header "n,," (or "y,,": no channel binding), then n=user,r=nonce.
  if (!(client_first.starts_with("n,,") || client_first.starts_with("y,,"))) {
    return Fail("SCRAM: unsupported channel binding or authorization identity");
  }
  // Finish expects this header back in Base64 as the "c" attribute; "n,," comes back as "biws".
  gs2_header_ = std::string(client_first.substr(0, 3));
  client_first_bare_ = std::string(client_first.substr(3));
  // The parts are views into client_first_bare_, which must stay unchanged while they are in use.
  auto attrs = SplitComma(client_first_bare_);
  std::string_view name, nonce;
  if (attrs.size() != 2 || !Attr(attrs[0], 'n', name) || !Attr(attrs[1], 'r', nonce) ||
      nonce.empty()) {
    return Fail("SCRAM: malformed client-first message");
  }
  std::string user;
  if (!DecodeSaslName(name, user) || user != cred_.user) return Fail(AuthFailed());
  // The 24 random bytes add 32 characters without a comma, so the message still splits cleanly.
  nonce_ = std::string(nonce) + Base64Encode(RandomBytes(24));
  server_first_ =
      "r=" + nonce_ + ",s=" + Base64Encode(cred_.salt) + ",i=" + std::to_string(cred_.iterations);
  started_ = true;
  return server_first_;
}

Result<std::string> ScramConversation::Finish(std::string_view client_final) {
  if (!started_) return Fail("SCRAM: no conversation in progress");
  // Cleared before any check, so a failed attempt also ends the conversation and another Start is
  // needed.
  started_ = false;
  // The text before the proof must be kept byte for byte, as it is part of what the client signed.
  // Attributes between nonce and proof are accepted and signed too.
  size_t proof_at = client_final.rfind(",p=");
  if (proof_at == std::string_view::npos) return Fail("SCRAM: malformed client-final message");
  std::string_view without_proof = client_final.substr(0, proof_at);
  auto attrs = SplitComma(without_proof);
  std::string_view binding, nonce;
  if (attrs.size() < 2 || !Attr(attrs[0], 'c', binding) || !Attr(attrs[1], 'r', nonce)) {
    return Fail("SCRAM: malformed client-final message");
  }
  if (binding != Base64Encode(gs2_header_) || nonce != nonce_) return Fail(AuthFailed());
  std::string proof;
  // The equal size also keeps the XOR loop below within the proof.
  if (!Base64Decode(client_final.substr(proof_at + 3), proof) ||
      proof.size() != cred_.stored_key.size()) {
    return Fail(AuthFailed());
  }
  const EVP_MD* md = Digest(cred_.mechanism);
  const std::string auth_message =
      client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  // This first holds the client's signature. The proof is the client key XOR that signature, so
  // XOR with the proof gives the key back: signature byte 0x5a and proof byte 0x69 give 0x33. Its
  // hash must then equal stored_key.
  std::string client_key = Hmac(md, cred_.stored_key, auth_message);
  for (size_t i = 0; i < client_key.size(); ++i) client_key[i] ^= proof[i];
  const std::string stored = Hash(md, client_key);
  if (CRYPTO_memcmp(stored.data(), cred_.stored_key.data(), stored.size()) != 0) {
    return Fail(AuthFailed());
  }
  // Signing the same text with the server key lets the client check that the server knows its
  // credentials.
  return "v=" + Base64Encode(Hmac(md, cred_.server_key, auth_message));
}

}  // namespace tillwork::testing
