#pragma once

// The callback road: a channel's server reports a payment; the channel verifies
// it, the order is marked, the amount checked, the game server notified, and
// the channel always gets the answer its Verify chose ("fail" when no channel
// was asked).

#include "internal/dao/dao.h"

namespace tillwork::http {
class Context;
}

namespace tillwork::handler {

// Handler of "/callback/:type/:app_id" and "/payback/:type/:app_id".
void CallBack(http::Context& c);

// Adds a delivered order's price to its player's total of the day.
void addUserRecharge(const dao::Orders& order);

}  // namespace tillwork::handler
