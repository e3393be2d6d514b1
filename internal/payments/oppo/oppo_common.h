#pragma once

// What the Oppo, Meizu and Qihu 360 channels share: callback parameters as a
// map of first values, and the callback address they hand to the game client.

#include <string_view>

#include "internal/payments/toolbox.h"
#include "platform/http/context.h"

namespace tillwork::payments::oppo {

using payments::Params;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

using payments::CallbackAddress;
using payments::Get;

}  // namespace tillwork::payments::oppo
