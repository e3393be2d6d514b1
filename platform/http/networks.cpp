/*
 * Turns address text into one 16-byte form and tests addresses against networks by comparing
 * leading bits. IPv4 prefix lengths are shifted by 96 when a list is read, so the comparison needs
 * no knowledge of the address family.
 */
#include "platform/http/networks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/base/format.h"

namespace tillwork::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The address and, for IPv4, the offset of its prefix lengths (96).
std::optional<std::pair<Address, int>> parse(std::string_view text) {
  // inet_pton needs a terminated string, which a view into a longer list is not.
  const std::string s(text);
  Address a{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return std::pair{a, 96};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return std::pair{a, 0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  if (auto a = parse(text)) return a->first;
  return std::nullopt;
}

base::Result<Networks> ParseNetworks(std::string_view list) {
  Networks out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty entries are skipped, so an empty list or a trailing comma is no error.
    if (entry.empty()) continue;
    auto unreadable = [&] {
      return base::Fail(base::Sprintf("network %q does not read", std::string(entry)));
    };
    const size_t slash = entry.find('/');
    auto addr = parse(entry.substr(0, slash));
    if (!addr) return unreadable();
    const int offset = addr->second;
    // Without a length the entry is a single address: 32 bits for IPv4, 128 for IPv6.
    int bits = 128 - offset;
    if (slash != std::string_view::npos) {
      const std::string_view len = entry.substr(slash + 1);
      // At most three digits get through, so std::stoi below can neither throw nor overflow.
      if (len.empty() || len.size() > 3 ||
          !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return unreadable();
      }
      bits = std::stoi(std::string(len));
      if (bits > 128 - offset) return unreadable();
    }
    out.push_back(Network{addr->first, bits + offset});
  }
  return out;
}

bool Contains(const Networks& networks, const Address& address) {
  return std::any_of(networks.begin(), networks.end(), [&](const Network& n) {
    int bits = n.bits;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      // With 108 bits, bytes 0 to 12 are compared whole; 4 bits remain for byte 13, where 0xff <<
      // 4 cut to a byte gives 0xf0. With 0 bits the loop compares nothing and any address matches.
      const auto mask = static_cast<unsigned char>(bits >= 8 ? 0xff : 0xff << (8 - bits));
      if ((n.base[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
  });
}

}  // namespace tillwork::http
