#pragma once

// What the Oppo, Meizu and Qihu 360 channels share: callback parameters as a
// map of first values, and the callback address they hand to the game client.

#include <map>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace tillwork::payments::oppo {

using Params = std::map<std::string, std::string>;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The first value of every key.
Params FirstValues(const http::Values& values);

// The value of key; empty when absent.
std::string Get(const Params& params, const std::string& key);

// NotifyDomain + "/callback/" + word + "/" + app_id.
std::string CallbackAddress(std::string_view word, std::string_view app_id);

}  // namespace tillwork::payments::oppo
