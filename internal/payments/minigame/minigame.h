#pragma once

// The mini-game coin channel ("minigame"): orders are paid with the game coins
// the virtual-payment service keeps for each player of a mini-game.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::minigame {

PaymentPtr newMinigame(std::string_view settings);

}  // namespace tillwork::payments::minigame
