#pragma once

// One HTTP POST whose 200 answer body is the result.

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tillwork::utils {

// "content-type" -> "Content-Type": each hyphen-separated word capitalised, the
// rest lower case. A name with a character not allowed in header names is
// returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

// POSTs body to address with exactly the given headers (names in canonical
// form). The body of a 200 answer, else an error: the transport's, or the
// status line (e.g. "404 Not Found"). Certificates are always verified against
// the client's CA setting, whatever isHttps says.
[[nodiscard]] base::Result<std::string> Post(const std::string& address, std::string_view body,
                                             const std::map<std::string, std::string>& header,
                                             bool isHttps);

}  // namespace tillwork::utils
