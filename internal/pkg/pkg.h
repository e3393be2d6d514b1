#pragma once

// The toolbox the channels share: the lenient JSON codec, digests and keyed
// digests, RSA signatures in the forms the channels' peers use, random UUIDs, a
// JSON POST and two decoders of JSON objects into maps. Nothing here keeps state.

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace tillwork::pkg {

// A decoded JSON object: numbers are read as doubles, null is an absent value.
using AnyMap = std::map<std::string, json::Value>;

// The lenient JSON codec of the channel settings.
struct JsonCodec {
  template <class T>
  [[nodiscard]] base::Status Unmarshal(std::string_view text, T& out) const {
    return json::Unmarshal(text, out, json::Mode::Lenient);
  }
  template <class T>
  std::string Marshal(const T& value) const {
    return json::Marshal(value);
  }
};
inline constexpr JsonCodec Json{};

std::string GetUUID();
std::string GetMD5(std::string_view text);
std::string GetMD5ToLow(std::string_view text);
// The raw 20 bytes.
std::string HmacSha1(std::string_view key, std::string_view value);
// 64 lower-case hexadecimal digits.
std::string HmacSha256(std::string_view key, std::string_view value);

// Keys are standard Base64 of DER: PKCS#8 private keys, X.509 public keys.
[[nodiscard]] base::Result<std::string> RsaSignWithSha1Base64(std::string_view data,
                                                              std::string_view private_key);
[[nodiscard]] base::Result<std::string> RsaSignWithSha256(std::string_view data,
                                                          std::string_view private_key);
[[nodiscard]] base::Result<std::string> RsaSignWithMd5(std::string_view data,
                                                       std::string_view private_key);
[[nodiscard]] base::Status RsaVerySignWithSha1Base64(std::string_view data, std::string_view sign,
                                                     std::string_view public_key);
[[nodiscard]] base::Status RsaVerySignWithSha256Base64(std::string_view data, std::string_view sign,
                                                       std::string_view public_key);
[[nodiscard]] base::Status RsaVerySignWithMD5Base64(std::string_view data, std::string_view sign,
                                                    std::string_view public_key);

// POSTs the body and decodes the JSON answer, whatever its status.
[[nodiscard]] base::Result<AnyMap> HttpPost(const std::string& address,
                                            std::string_view content_type, std::string_view body);

[[nodiscard]] base::Result<AnyMap> ParserByteToMap(std::string_view body);
// As ParserByteToMap, every value printed in its default form.
[[nodiscard]] base::Result<std::map<std::string, std::string>> ParserByteToMapString(
    std::string_view body);

// An outside body as a log line shows it: at most the first BodyLogLimit() bytes,
// followed by "...(N bytes)" when it was cut.
std::string BodyForLog(std::string_view body);
size_t BodyLogLimit();
// Process-wide; 4096 until set.
void SetBodyLogLimit(size_t limit);

// A decoded value in its default text form (1e+06, true, <nil>, map[a:1], [1 2]).
std::string AnyText(const json::Value& v);

}  // namespace tillwork::pkg
