#pragma once

// Address networks as the deployment settings list them: "a.b.c.d/n",
// "a.b.c.d", IPv6 alike, comma-separated.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tillwork::http {

// An address as 16 bytes; IPv4 as its IPv4-mapped IPv6 form.
using Address = std::array<unsigned char, 16>;

struct Network {
  Address base{};
  int bits = 128;
};
using Networks = std::vector<Network>;

// Nothing when the text is no address.
std::optional<Address> ParseAddress(std::string_view text);
// An entry that does not read makes the whole list unreadable.
[[nodiscard]] base::Result<Networks> ParseNetworks(std::string_view list);
bool Contains(const Networks& networks, const Address& address);

}  // namespace tillwork::http
