#include "internal/payments/callback_peer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>

#include "configs/deploy.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"

namespace tillwork::payments {
namespace {

// An address as 16 bytes; IPv4 as its IPv4-mapped IPv6 form.
struct Address {
  std::array<unsigned char, 16> bytes{};
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The address itself; an IPv4 address gives its prefix length offset (96).
std::optional<std::pair<Address, int>> parseAddress(std::string_view text) {
  const std::string s(text);
  Address a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    return std::pair{a, 96};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    return std::pair{a, 0};
  }
  return std::nullopt;
}

struct Network {
  Address base;
  int bits = 128;
};

bool contains(const Network& n, const Address& a) {
  int bits = n.bits;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((n.base.bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

// "a.b.c.d", "a.b.c.d/n", IPv6 alike, comma-separated; an entry that does not
// read makes the whole list unreadable.
base::Result<std::vector<Network>> parseNetworks(std::string_view list) {
  std::vector<Network> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    auto addr = parseAddress(entry.substr(0, slash));
    if (!addr) return base::Fail(base::Sprintf("network %q does not read", std::string(entry)));
    const int offset = addr->second;
    int bits = 128 - offset;
    if (slash != std::string_view::npos) {
      const std::string_view len = entry.substr(slash + 1);
      if (len.empty() || len.size() > 3 ||
          !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return base::Fail(base::Sprintf("network %q does not read", std::string(entry)));
      }
      bits = std::stoi(std::string(len));
      if (bits > 128 - offset) {
        return base::Fail(base::Sprintf("network %q does not read", std::string(entry)));
      }
    }
    out.push_back(Network{addr->first, bits + offset});
  }
  return out;
}

// The connection's address without its port: the server writes address, ":"
// and port ("1.2.3.4:5", "::1:5"); "[::1]:5" and a bare address also read.
std::optional<Address> connectionAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const size_t close = remote.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (auto a = parseAddress(remote.substr(1, close - 1))) return a->first;
    return std::nullopt;
  }
  const size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < remote.size() &&
      std::all_of(remote.begin() + colon + 1, remote.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    if (auto a = parseAddress(remote.substr(0, colon))) return a->first;
  }
  if (auto a = parseAddress(remote)) return a->first;
  return std::nullopt;
}

bool inAny(const std::vector<Network>& networks, const Address& a) {
  return std::any_of(networks.begin(), networks.end(),
                     [&](const Network& n) { return contains(n, a); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string networksOf(const configs::DeploySettings& s, const std::string& pay_type) {
  auto it = s.CallbackNetworks.find(pay_type);
  return it == s.CallbackNetworks.end() ? std::string() : it->second;
}

}  // namespace

bool CallbackNetworksRequired(std::string_view pay_type) {
  const std::string p = lower(pay_type);
  return p == "kayou" || p == "letu" || p == "lorlor" || p == "baidu" || p == "toutiao" ||
         p == "laiyouxi" || p == "ximi" || p == "360";
}

base::Status CallbackPeerAllowed(std::string_view pay_type, const http::Context& context) {
  const std::string type = lower(pay_type);
  const auto settings = configs::Deploy();
  const std::string listed = networksOf(*settings, type);
  const std::string& remote = context.RemoteAddr();
  auto refuse = [&](std::string_view peer, std::string_view why) -> base::Status {
    logs::Waringf("%s callback from %s refused: %s", type, std::string(peer), std::string(why));
    return base::Fail(base::Sprintf("callback peer refused: %s", std::string(why)));
  };
  if (listed.empty()) {
    if (!CallbackNetworksRequired(type)) return {};
    return refuse(remote, "no callback networks set");
  }
  auto networks = parseNetworks(listed);
  if (!networks) return refuse(remote, "callback networks unreadable: " + networks.error().Text());

  auto peer = connectionAddress(remote);
  if (!peer) return refuse(remote, "no peer address");
  std::string shown = remote;
  if (!settings->TrustedProxies.empty()) {
    auto proxies = parseNetworks(settings->TrustedProxies);
    if (!proxies) return refuse(remote, "trusted proxies unreadable: " + proxies.error().Text());
    if (inAny(*proxies, *peer)) {
      // The last entry of the last header is what the proxy added.
      std::string forwarded;
      for (const auto& [name, value] : context.Headers()) {
        if (lower(name) == "x-forwarded-for") forwarded = value;
      }
      const size_t comma = forwarded.rfind(',');
      const std::string_view last =
          trim(comma == std::string::npos ? std::string_view(forwarded)
                                          : std::string_view(forwarded).substr(comma + 1));
      shown = std::string(last);
      auto forwarded_peer = parseAddress(last);
      if (!forwarded_peer) return refuse(remote, "proxy sent no forwarded address");
      peer = forwarded_peer->first;
    }
  }
  if (!inAny(*networks, *peer)) return refuse(shown, "not in the callback networks");
  return {};
}

std::vector<std::string> WarnCallbackNetworks(const std::vector<dao::Payments>& rows) {
  const auto settings = configs::Deploy();
  std::set<std::string> types;
  for (const dao::Payments& row : rows) {
    const std::string type = lower(row.PayType);
    if (CallbackNetworksRequired(type) && networksOf(*settings, type).empty()) types.insert(type);
  }
  for (const std::string& type : types) {
    std::string upper = type;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    logs::Waringf("%s callbacks are all refused: TILLWORK_CALLBACK_NETWORKS_%s is not set", type,
                  upper);
  }
  return {types.begin(), types.end()};
}

}  // namespace tillwork::payments
