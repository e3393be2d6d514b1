#pragma once

// The keyed token scheme: encodes a text into a token that carries an optional
// expiry and a check against forgery, and decodes it back.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/base/clock.h"

namespace tillwork::utils {

// A positional parameter: (1) true to encode, false to decode; (2) the key,
// empty for the default key; (3) the expiry in seconds, below 1 for none;
// (4) the check-key length, 10 by default, held to 0..32.
using AuthcodeParam = std::variant<bool, int64_t, std::string>;

// The environment variable holding the default key. There is no built-in one:
// with it unset, a call that needs the default key fails.
inline constexpr const char* kAuthcodeKeyEnv = "TILLWORK_AUTHCODE_KEY";

// Replaces the default key (read from kAuthcodeKeyEnv when first needed).
void SetAuthcodeDefaultKey(std::string key);

// The token or the decoded text; the empty text on any failure, which also
// writes one "authcode error:" entry to the standard diagnostic log.
std::string Authcode(std::string_view text, std::span<const AuthcodeParam> params,
                     const base::Clock& clock);

template <class... P>
requires(std::is_constructible_v<AuthcodeParam, const P&>&&...) std::string
    Authcode(std::string_view text, const P&... params) {
  const std::array<AuthcodeParam, sizeof...(P)> all{AuthcodeParam(params)...};
  return Authcode(text, std::span<const AuthcodeParam>(all), base::SystemClock());
}

}  // namespace tillwork::utils
