#pragma once

// What the KaYou, LaiYouXi, LeTu and XiMi channels share: callback fields as a
// map of first values, and the callback address handed to the game.

#include <map>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace tillwork::payments::kayou {

using Params = std::map<std::string, std::string>;

// The first value of every key.
Params FirstValues(const http::Values& values);

// The value of key; empty when absent.
std::string Get(const Params& params, const std::string& key);

// NotifyDomain + "/callback/" + word + "/" + app_id.
std::string CallbackAddress(std::string_view word, std::string_view app_id);

}  // namespace tillwork::payments::kayou
