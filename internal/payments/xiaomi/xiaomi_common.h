#pragma once

// What the Xiaomi channels share: the callback's query parameters, the sorted
// sign text, the keyed digest and the HTTP client of their outgoing calls.

#include <map>
#include <string>
#include <string_view>

#include "platform/httpclient/client.h"

namespace tillwork::http {
class Context;
}

namespace tillwork::payments::xiaomi {

using Params = std::map<std::string, std::string>;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The first value of every key of the request's query string.
Params QueryParams(const http::Context& ctx);

// Lower-case hexadecimal HMAC-SHA1 of text under key.
std::string HmacSha1Hex(std::string_view key, std::string_view text);

// The provider client of the toolbox.
httpclient::Client& Client();

}  // namespace tillwork::payments::xiaomi
