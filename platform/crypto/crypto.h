#pragma once

// Digests, keyed digests, Base64 and hexadecimal, random bytes and RSA PKCS#1
// v1.5 signatures over OpenSSL. Keys are parsed from DER or PEM; no key
// material ever appears in an error text.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tillwork::crypto {

// Raw digests.
std::string Md5(std::string_view data);
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

std::string Hex(std::string_view bytes, bool upper = false);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard Base64; "illegal base64 data at input byte N" on bad input.
[[nodiscard]] base::Result<std::string> Base64Decode(std::string_view text);

// Bytes from the operating system's secure random source.
std::string RandomBytes(size_t n);
// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string UuidV4Hex();

enum class Hash { Md5, Sha1, Sha256 };

// An RSA key (private or public).
class RsaKey {
 public:
  RsaKey() = default;
  bool IsPrivate() const { return private_; }
  void* Native() const { return pkey_.get(); }  // EVP_PKEY*

  // DER PKCS#8 PrivateKeyInfo.
  [[nodiscard]] static base::Result<RsaKey> FromPkcs8Der(std::string_view der);
  // DER PKCS#1 RSAPrivateKey.
  [[nodiscard]] static base::Result<RsaKey> FromPkcs1Der(std::string_view der);
  // DER X.509 SubjectPublicKeyInfo.
  [[nodiscard]] static base::Result<RsaKey> FromPublicDer(std::string_view der);
  // PEM private key (PKCS#8 or PKCS#1) or public key; the armour's label is not checked.
  [[nodiscard]] static base::Result<RsaKey> FromPrivatePem(std::string_view pem);
  [[nodiscard]] static base::Result<RsaKey> FromPublicPem(std::string_view pem);

 private:
  std::shared_ptr<void> pkey_;
  bool private_ = false;
};

// Wraps a Base64 key body in PEM armour with the given label ("PUBLIC KEY", ...).
std::string PemArmour(std::string_view base64_body, std::string_view label);

// PKCS#1 v1.5 signature of the data's digest.
[[nodiscard]] base::Result<std::string> RsaSign(const RsaKey& key, Hash hash,
                                                std::string_view data);
// Checks a PKCS#1 v1.5 signature; "rsa: verification error" when it does not match.
[[nodiscard]] base::Status RsaVerify(const RsaKey& key, Hash hash, std::string_view data,
                                     std::string_view signature);
// Recovers data a peer encrypted block by block with its private key under
// PKCS#1 v1.5 padding.
[[nodiscard]] base::Result<std::string> RsaPublicDecrypt(const RsaKey& key,
                                                         std::string_view ciphertext);

}  // namespace tillwork::crypto
