#pragma once

// What many channels share: callback parameters as a map of first values, and
// the callback address a channel hands to its peer or the game client.

#include <map>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace tillwork::payments {

using Params = std::map<std::string, std::string>;

// The first value of every key.
Params FirstValues(const http::Values& values);

// The value of key; empty when absent.
std::string Get(const Params& params, const std::string& key);

// NotifyDomain + "/callback/" + word + "/" + app_id.
std::string CallbackAddress(std::string_view word, std::string_view app_id);

// Text escaped for an HTML attribute value.
std::string HtmlEscape(std::string_view text);

}  // namespace tillwork::payments
