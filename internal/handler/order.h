#pragma once

// The order road: the RPC method Order opens an order for one billing point at
// one channel and returns what the game client needs to pay.

#include <cstdint>
#include <string_view>
#include <vector>

#include "corvel/context.h"
#include "corvel/method.h"
#include "internal/payments/payment.h"
#include "platform/base/error.h"
#include "tillkit/protocol/pay.pb.h"

namespace tillwork::handler {

// The service receiver; it holds nothing of its own.
struct TillDesk {
  [[nodiscard]] base::Status Order(const corvel::Context& ctx, const protocol::UnifiedOrder& req,
                                   protocol::ReplyOrder* reply) const;

  static std::vector<corvel::MethodDesc> MethodTable() {
    return {corvel::Method("Order", &TillDesk::Order)};
  }
};

// Stores the order, then asks the channel to unify it.
[[nodiscard]] base::Status unifyOrder(payments::Unifier& channel, const payments::UnifiedOrder& order,
                                      payments::UnifyOutcome& out);

// Whether a "wechath5" order of this price would bring the player's total of
// the day to the configured limit.
bool userRecharge(std::string_view mch_id, std::string_view open_id, std::string_view pay_type,
                  uint32_t price);

}  // namespace tillwork::handler
