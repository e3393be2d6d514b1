#pragma once

// Which peers may call a pay type's callback route. The deployment settings
// callback_networks_<paytype> list the networks (CIDR or single addresses,
// comma-separated) of each pay type's callers; trusted_proxies lists the
// proxies whose last X-Forwarded-For entry names the caller.
//
// The pay types whose callbacks their platform's scheme cannot authenticate
// (kayou, letu, lorlor, laiyouxi and ximi, baidu's notice, which leaves the
// order number unsigned, toutiao's, which leaves the amount and the status
// unsigned, and 360's, which signs values but not their names) need their
// networks: without them every callback is refused. Every other pay type is held to its networks only when they are set.

#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/dao.h"
#include "platform/base/error.h"

namespace tillwork::http {
class Context;
}

namespace tillwork::payments {

// True for the pay types whose callbacks are refused without networks.
bool CallbackNetworksRequired(std::string_view pay_type);

// The caller of a callback: the connection's address, or, when that is one of
// the trusted proxies, the last X-Forwarded-For entry. Refuses (and logs one
// line naming the pay type and the address) a caller outside the pay type's
// networks, and any caller of a pay type that needs networks and has none.
[[nodiscard]] base::Status CallbackPeerAllowed(std::string_view pay_type,
                                               const http::Context& context);

// For start-up: one warning per pay type of the given channel rows that needs
// networks and has none. Returns those pay types.
std::vector<std::string> WarnCallbackNetworks(const std::vector<dao::Payments>& rows);

}  // namespace tillwork::payments
