#pragma once

// What the KaYou, LaiYouXi, LeTu and XiMi channels share: callback fields as a
// map of first values, and the callback address handed to the game.

#include <string_view>

#include "internal/payments/toolbox.h"
#include "platform/http/context.h"

namespace tillwork::payments::kayou {

using payments::Params;

using payments::CallbackAddress;
using payments::Get;

}  // namespace tillwork::payments::kayou
