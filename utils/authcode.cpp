/*
 * Turns a text into a keyed token and back, with one routine serving both directions. The
 * positional parameters are type-checked first, and an empty key falls back to a process-wide
 * default kept behind a mutex. MD5 sums of the key give one part that drives the cipher and one
 * that feeds the check. Encoding puts a header before the body, enciphers both and writes Base64;
 * decoding undoes this, then tests length, expiry and check in that order. A rejected call logs a
 * fixed reason and returns the empty text.
 */
#include "utils/authcode.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/stdlog.h"
#include "utils/utils.h"

namespace tillwork::utils {
namespace {

constexpr int64_t kDefaultCheckKeyLength = 10;
constexpr size_t kHeaderLength = 26;  // ten expiry digits and a sixteen-character check

std::mutex& KeyMu() {
  static std::mutex mu;
  return mu;
}
// No value means the environment has not been consulted yet; an empty string means no key is set.
// Hold KeyMu() while using the reference.
std::optional<std::string>& DefaultKey() {
  static std::optional<std::string> key;
  return key;
}

// Looks at the environment at most once, since an unset variable is stored as an empty string. The
// key is returned as a copy, so it stays valid after the lock is released.
std::string CurrentDefaultKey() {
  std::lock_guard lock(KeyMu());
  if (!DefaultKey()) {
    const char* env = std::getenv(kAuthcodeKeyEnv);
    DefaultKey() = env != nullptr ? env : "";
  }
  return *DefaultKey();
}

// RC4 with the key schedule over Range(0, 256).
std::string Rc4(std::string_view data, std::string_view key) {
  std::vector<int> box = Range(0, 256);
  for (int i = 0, j = 0; i < 256; ++i) {
    // Needs a non-empty key because of the modulo. The cast keeps bytes above 0x7F from going
    // negative and pushing j outside the box.
    j = (j + box[i] + static_cast<unsigned char>(key[i % key.size()])) % 256;
    std::swap(box[i], box[j]);
  }
  std::string out(data.size(), '\0');
  for (size_t k = 0, a = 0, j = 0; k < data.size(); ++k) {
    a = (a + 1) % 256;
    j = (j + box[a]) % 256;
    std::swap(box[a], box[j]);
    out[k] = static_cast<char>(static_cast<unsigned char>(data[k]) ^ box[(box[a] + box[j]) % 256]);
  }
  return out;
}

// Describes the failure only: never the key nor any content.
std::string Fail(std::string_view reason) {
  base::stdlog::Printf("authcode error:%#v", std::string(reason));
  return {};
}

}  // namespace

void SetAuthcodeDefaultKey(std::string key) {
  std::lock_guard lock(KeyMu());
  DefaultKey() = std::move(key);
}

std::string Authcode(std::string_view text, std::span<const AuthcodeParam> params,
                     const base::Clock& clock) {
  bool encode = false;
  std::string key;
  int64_t expiry = 0;
  int64_t n = kDefaultCheckKeyLength;
  if (params.size() > 0) {
    const bool* v = std::get_if<bool>(&params[0]);
    if (v == nullptr) return Fail("the operation parameter must be a flag");
    encode = *v;
  }
  if (params.size() > 1) {
    const std::string* v = std::get_if<std::string>(&params[1]);
    if (v == nullptr) return Fail("the key parameter must be a text");
    key = *v;
  }
  if (params.size() > 2) {
    const int64_t* v = std::get_if<int64_t>(&params[2]);
    if (v == nullptr) return Fail("the expiry parameter must be an integer");
    expiry = *v;
  }
  if (params.size() > 3) {
    const int64_t* v = std::get_if<int64_t>(&params[3]);
    if (v == nullptr) return Fail("the check-key length parameter must be an integer");
    n = std::clamp<int64_t>(*v, 0, 32);
  }
  if (key.empty()) {
    key = CurrentDefaultKey();
    if (key.empty()) return Fail("no default key is set");
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const size_t check_len = static_cast<size_t>(n);

  const std::string m_key = Md5Sum(key);
  const std::string key_a = Md5Sum(m_key.substr(0, 16));
  const std::string key_b = Md5Sum(m_key.substr(16));

  std::string key_c;
  if (check_len > 0) {
    if (encode) {
      // Takes the tail of the sum over the current second: at Unix time 1766361600 a length of 10
      // gives 239da8327f and a length of 4 gives 327f.
      key_c = Md5Sum(std::to_string(now)).substr(32 - check_len);
    } else {
      // Without this test the later text.substr(check_len) would throw on a short text.
      if (text.size() < check_len) return Fail("the text is shorter than the check key");
      key_c = std::string(text.substr(0, check_len));
    }
  }
  const std::string crypt_key = key_a + Md5Sum(key_a + key_c);

  std::string data;
  if (encode) {
    const std::string body(text);
    // With now at 1766361600 and an expiry of 3600 the header starts with 1766365200; without an
    // expiry it starts with ten zeros.
    data = base::Sprintf("%010d%s%s", expiry > 0 ? now + expiry : int64_t{0},
                         Md5Sum(body + key_b).substr(0, 16), body);
  } else {
    data = Base64Decode(text.substr(check_len));
  }
  if (data.empty()) return Fail("no data");

  // RC4 is an XOR with a key stream, so the same call enciphers and deciphers.
  std::string out = Rc4(data, crypt_key);
  if (encode) {
    std::string b64 = Base64Encode(out);
    std::erase(b64, '=');
    return key_c + b64;
  }
  if (out.size() < kHeaderLength) return Fail("the token is too short");
  const int64_t expires = Atoi64(std::string_view(out).substr(0, 10));
  // The expiry second itself is already too late: a token expiring at 1766365200 last decodes at
  // 1766365199.
  if (expires != 0 && expires <= now) return Fail("the token has expired");
  std::string plain = out.substr(kHeaderLength);
  if (out.compare(10, 16, Md5Sum(plain + key_b), 0, 16) != 0) {
    return Fail("the token does not match the key");
  }
  return plain;
}

}  // namespace tillwork::utils
