#pragma once

// What the partner channels share: the callback's body form as a map of first
// values, its values for log lines, and the key=value text they sign.

#include <map>
#include <string>
#include <vector>

#include "platform/http/context.h"

namespace tillwork::payments::toutiao {

using Params = std::map<std::string, std::string>;

// Each body form key with its first value; the query string is not read.
Params FormParams(const http::Context& ctx);
// The body form values, every value of each key, for log lines.
std::map<std::string, std::vector<std::string>> FormValues(const http::Context& ctx);
// The callback address of a channel's word for an app.
std::string CallbackURL(std::string_view word, const std::string& app_id);

}  // namespace tillwork::payments::toutiao
