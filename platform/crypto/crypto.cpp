/*
 * Hashes, signs, encodes and parses through OpenSSL, passing raw bytes in and out as strings. The
 * plain digests, RsaSign and RsaVerify take their algorithm from one table that is filled on first
 * use and kept for the process. Key text goes from PEM through Base64Decode to DER, then into an
 * EVP_PKEY that copies of an RsaKey share; the RSA operations borrow that key and make a context
 * of their own for each call. Key and RSA failures come back as short fixed texts without
 * OpenSSL's details, while a failing random source throws.
 */
#include "platform/crypto/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "platform/base/format.h"

namespace tillwork::crypto {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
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

// The digest fetched from the default provider once per process: a digest
// named by the legacy getters is looked up again on every use.
const EVP_MD* Fetched(const char* name, const EVP_MD* legacy) {
  // The fetched digest is held until the process ends, so there is no matching EVP_MD_free. When
  // the provider lacks the name, the legacy getter's digest serves instead.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : legacy;
}

// The table is indexed by the enum's value, so its order must stay that of Hash: Md5 0, Sha1 1,
// Sha256 2. A new Hash value needs an entry at the same position. The static is initialised once
// even when threads arrive together.
const EVP_MD* MdOf(Hash h) {
  static const EVP_MD* const mds[] = {Fetched("MD5", EVP_md5()), Fetched("SHA1", EVP_sha1()),
                                      Fetched("SHA256", EVP_sha256())};
  return mds[static_cast<size_t>(h)];
}

// Takes over the caller's reference; the last copy of the pointer frees the key. The void type
// lets the header declare RsaKey without including OpenSSL, so the deleter has to cast back.
std::shared_ptr<void> Own(EVP_PKEY* p) {
  return std::shared_ptr<void>(p, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// Compares the base id, which for an RSA-PSS key is a different one, so such a key is refused like
// an EC key.
bool IsRsa(EVP_PKEY* p) { return EVP_PKEY_get_base_id(p) == EVP_PKEY_RSA; }

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Md5(std::string_view data) { return Digest(MdOf(Hash::Md5), data); }
std::string Sha1(std::string_view data) { return Digest(MdOf(Hash::Sha1), data); }
std::string Sha256(std::string_view data) { return Digest(MdOf(Hash::Sha256), data); }
std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}
std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each 3 bytes become 24 bits, cut into four 6-bit indexes into kB64. The uint8_t casts keep bytes
// from 0x80 up from being sign-extended over their neighbours.
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left gives two digits and two pads: "M" is 0x4D, indexes 19 and 16, so "TQ==". Two
  // bytes left give three digits and one pad.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gathers 6 bits per digit in acc and writes 3 bytes after each fourth digit; n counts the digits
// of the open group. Carriage returns and line feeds are skipped anywhere but still count in the
// reported offset. Empty text decodes to an empty string.
base::Result<std::string> Base64Decode(std::string_view text) {
  auto fail = [](size_t at) {
    return base::Fail(base::Sprintf("illegal base64 data at input byte %d", at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    size_t pos = kB64.find(c);
    if (pos == std::string_view::npos) return fail(i);
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      // Clearing acc keeps the bits of this group out of the shifts of the next one and of the
      // tail below.
      acc = 0;
      n = 0;
    }
  }
  if (i < text.size()) {
    // Padding: exactly what completes the last quantum, then nothing but line ends.
    int pads = 0;
    size_t first_pad = i;
    for (; i < text.size(); ++i) {
      if (text[i] == '\r' || text[i] == '\n') continue;
      if (text[i] != '=') return fail(i);
      ++pads;
    }
    // One digit holds only 6 bits, less than a byte, so "T===" is refused although it adds up to
    // 4. "TWFu=" fails too, since its group is complete (n is 0) and needs no pad.
    if (n < 2 || n + pads != 4) return fail(first_pad);
  } else if (n != 0) {
    // Text that ends inside a group without padding is an error placed just past its end.
    return fail(text.size());
  }
  // Two digits carry 12 bits, of which the top 8 are the byte; three carry 18 bits, of which the
  // top 16 are two bytes. The remaining low bits are dropped without being looked at.
  if (n == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (n == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Throws rather than returning, so no caller can go on with the zero-filled buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string UuidV4Hex() {
  std::string b = RandomBytes(16);
  // Sets the version in the high half of byte 6, making the 13th hex digit 4. The next line sets
  // the top bits of byte 8 to 10, so the 17th digit is 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  return Hex(b);
}

base::Result<RsaKey> RsaKey::FromPkcs8Der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return base::Fail("rsa: failed to parse PKCS#8 private key");
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  // The converted key does not depend on the parsed structure, which is freed here before the null
  // check so that both outcomes release it.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return base::Fail("rsa: failed to parse PKCS#8 private key");
  RsaKey k;
  // Ownership passes to k before the type check, so refusing a non-RSA key also frees it.
  k.pkey_ = Own(pkey);
  k.private_ = true;
  if (!IsRsa(pkey)) return base::Fail("rsa: key is not an RSA key");
  return k;
}

base::Result<RsaKey> RsaKey::FromPkcs1Der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return base::Fail("rsa: failed to parse PKCS#1 private key");
  RsaKey k;
  k.pkey_ = Own(pkey);
  k.private_ = true;
  return k;
}

// private_ stays false, which is what makes RsaSign refuse a key loaded this way.
base::Result<RsaKey> RsaKey::FromPublicDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return base::Fail("rsa: failed to parse public key");
  RsaKey k;
  k.pkey_ = Own(pkey);
  if (!IsRsa(pkey)) return base::Fail("rsa: key is not an RSA key");
  return k;
}

namespace {

// The DER body of a PEM block, whatever its label.
base::Result<std::string> PemBody(std::string_view pem) {
  size_t begin = pem.find("-----BEGIN");
  if (begin == std::string_view::npos) return base::Fail("rsa: no PEM block found");
  // "-----BEGIN" is 10 characters long, so this finds the dashes that close the label. The body
  // starts 5 characters later, and later blocks in the text are ignored.
  size_t body = pem.find("-----", begin + 10);
  if (body == std::string_view::npos) return base::Fail("rsa: no PEM block found");
  body += 5;
  size_t end = pem.find("-----END", body);
  if (end == std::string_view::npos) return base::Fail("rsa: no PEM block found");
  std::string b64;
  for (char c : pem.substr(body, end - body)) {
    // Base64Decode skips line ends but rejects blanks and tabs, so indented PEM needs them removed
    // first.
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  auto der = Base64Decode(b64);
  if (!der) return base::Fail("rsa: bad PEM body");
  return der;
}

}  // namespace

// The label does not decide the format: the body is tried as PKCS#8 and then as PKCS#1. When both
// fail, the caller sees the PKCS#1 error.
base::Result<RsaKey> RsaKey::FromPrivatePem(std::string_view pem) {
  auto der = PemBody(pem);
  if (!der) return base::Fail(der.error());
  auto k = FromPkcs8Der(*der);
  if (k) return k;
  return FromPkcs1Der(*der);
}

base::Result<RsaKey> RsaKey::FromPublicPem(std::string_view pem) {
  auto der = PemBody(pem);
  if (!der) return base::Fail(der.error());
  auto k = FromPublicDer(*der);
  if (k) return k;
  // A PKCS#1 RSAPublicKey body.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  // With both forms refused, the error of the first attempt is returned.
  if (pkey == nullptr) return k;
  RsaKey key;
  key.pkey_ = Own(pkey);
  return key;
}

// Cuts the body into lines of 64 characters, the last one shorter: 130 characters give 64, 64 and
// 2. The body should come without line breaks, as they would be counted as characters.
std::string PemArmour(std::string_view body, std::string_view label) {
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body.substr(i, 64));
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

base::Result<std::string> RsaSign(const RsaKey& key, Hash hash, std::string_view data) {
  auto* pkey = static_cast<EVP_PKEY*>(key.Native());
  if (pkey == nullptr || !key.IsPrivate()) return base::Fail("rsa: no private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Belongs to ctx once the init call has set it, and is freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  std::string sig;
  bool ok = EVP_DigestSignInit(ctx, &pctx, MdOf(hash), nullptr, pkey) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  size_t len = 0;
  if (ok) {
    // With a null output this call only reports the largest signature size, 256 bytes for a
    // 2048-bit key. The second call signs and sets len to the bytes written, to which sig is then
    // cut.
    ok = EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        data.size()) == 1;
  }
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  // Empties this thread's OpenSSL error queue, so that a failure here is not mistaken for one of a
  // later call on the same thread.
  ERR_clear_error();
  if (!ok) return base::Fail("rsa: signing failed");
  return sig;
}

base::Status RsaVerify(const RsaKey& key, Hash hash, std::string_view data,
                       std::string_view signature) {
  auto* pkey = static_cast<EVP_PKEY*>(key.Native());
  if (pkey == nullptr) return base::Fail("rsa: no public key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // A mismatch returns 0 and other failures may be negative, so only an exact 1 counts as
  // verified. A private key works here too, as it contains the public part.
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, MdOf(hash), nullptr, pkey) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return base::Fail("rsa: verification error");
  return {};
}

base::Result<std::string> RsaPublicDecrypt(const RsaKey& key, std::string_view ciphertext) {
  auto* pkey = static_cast<EVP_PKEY*>(key.Native());
  if (pkey == nullptr) return base::Fail("rsa: no public key");
  size_t block = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  // The input must be whole blocks of the modulus size. Empty input passes and gives an empty
  // result.
  if (block == 0 || ciphertext.size() % block != 0) return base::Fail("rsa: decryption error");
  std::string out;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  for (size_t i = 0; ok && i < ciphertext.size(); i += block) {
    std::string plain(block, '\0');
    // Goes in as the room in plain and comes out as the bytes recovered, at most the block size
    // less 11 for the padding. If a later block fails, what was gathered so far is discarded.
    size_t len = block;
    ok = EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                 reinterpret_cast<const unsigned char*>(ciphertext.data() + i),
                                 block) == 1;
    if (ok) out.append(plain.data(), len);
  }
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return base::Fail("rsa: decryption error");
  return out;
}

}  // namespace tillwork::crypto
