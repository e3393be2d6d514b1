#pragma once

// What the KaYou, LaiYouXi, LeTu and XiMi channels share: callback fields as a
// map of first values, the callback address handed to the game, and the
// platform's transaction id.

#include <string>
#include <string_view>

#include "internal/payments/toolbox.h"
#include "platform/http/context.h"

namespace tillwork::payments::kayou {

using payments::Params;

using payments::CallbackAddress;
using payments::Get;

// The platform's transaction id as the word, the notice's "orderNumber" and
// "game"; none when the notice carries no "orderNumber".
inline std::string TransactionId(std::string_view word, const Params& params) {
  const std::string number = Get(params, "orderNumber");
  return number.empty() ? std::string() : std::string(word) + number + "game";
}

}  // namespace tillwork::payments::kayou
