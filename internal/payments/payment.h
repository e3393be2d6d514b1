#pragma once

// The channel contract: every payment channel is one adapter implementing
// Payment. The core unifies orders, verifies callbacks and asks about orders
// through it; instances are built once per app and pay type and shared by all
// requests, so an adapter keeps no per-request state.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "tillkit/protocol/pay.pb.h"

namespace tillwork::http {
class Context;
}

namespace tillwork::payments {

// Text-to-text maps handed to the caller unchanged as Ext and Ext2.
using UnifyExt = std::map<std::string, std::string>;
using UnifyExt2 = std::map<std::string, std::string>;

// What Verify found: "order_id", "transaction_id", "amount" (fen, decimal),
// "openid", "response_text" (the answer body) and "content_type" (its
// Content-Type; empty means none).
using VerifyResult = std::map<std::string, std::string>;

// The order as the channel sees it.
struct UnifiedOrder {
  protocol::UnifiedOrder Params;  // the request as received
  std::string OrderNo;            // the service's order number (= Params.TradeNo)
  uint32_t OrderPrice = 0;        // the billing point's price in fen
};

// The channel server's callback request as received; the channel reads the
// body and form through it.
struct VerifyOrder {
  http::Context* Context = nullptr;
};

// The two maps of Unify; they travel to the caller also when Unify fails.
struct UnifyOutcome {
  std::optional<UnifyExt> Ext;
  std::optional<UnifyExt2> Ext2;
};

// What Query learns of an order at the channel.
struct QueryOutcome {
  int64_t Price = 0;  // paid amount in fen
  std::string TransactionID;
};

class Unifier {
 public:
  virtual ~Unifier() = default;
  // Fills out (also on failure) and reports whether the channel took the order.
  [[nodiscard]] virtual base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) = 0;
  // Refuses, before the order is stored, a price the channel's peer cannot
  // carry exactly (whole yuan, coins of 10 fen); the error text is the reply's.
  [[nodiscard]] virtual base::Status Carries(uint32_t /*price*/) const { return {}; }
  // The same for a whole order, where its Ext chooses the unit the peer is sent.
  [[nodiscard]] virtual base::Status CarriesOrder(const UnifiedOrder& order) const {
    return Carries(order.OrderPrice);
  }
};

class Payment : public Unifier {
 public:
  [[nodiscard]] virtual base::Result<std::string> OrderNo() = 0;
  [[nodiscard]] virtual base::Result<QueryOutcome> Query(std::string_view order_no) = 0;
  // Sets out to the channel's map (also on failure, when the channel has one;
  // left empty when it has none) and reports whether the callback is genuine.
  [[nodiscard]] virtual base::Status Verify(const VerifyOrder& order,
                                            std::optional<VerifyResult>& out) = 0;
};

// Verify's error when the callback could not be checked because the provider's
// confirmation gave no answer: the core answers with its own failure, so that
// the provider sends the callback again, and leaves the order as it is.
const base::Error& ErrUnconfirmed();

using PaymentPtr = std::shared_ptr<Payment>;

// A value the caller put into the request's Ext map; empty when absent.
inline std::string ExtValue(const protocol::UnifiedOrder& params, const std::string& key) {
  auto it = params.ext().find(key);
  return it == params.ext().end() ? std::string() : it->second;
}

// Builds a channel from its settings text (JSON); no instance for a pay type
// outside the factory or a constructor that failed.
using Constructor = std::function<PaymentPtr(std::string_view settings)>;

}  // namespace tillwork::payments
