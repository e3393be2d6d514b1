/*
 * Decides whether a callback's sender may call a pay type's route, by comparing its address with
 * the networks in the deployment settings. CallbackPeerAllowed reads the connection's address,
 * swaps it for the forwarded one if the connection is a trusted proxy, and then checks the
 * networks. Settings or addresses it cannot read lead to a refusal, not to a pass.
 * WarnCallbackNetworks applies the same rule about required networks to the channel rows, so that
 * a missing setting shows up in the log.
 */
#include "internal/payments/callback_peer.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "configs/deploy.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/http/networks.h"

namespace tillwork::payments {
namespace {

using http::Address;
using http::ParseAddress;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The connection's address without its port: the server writes address, ":"
// and port ("1.2.3.4:5", "::1:5"); "[::1]:5" and a bare address also read.
std::optional<Address> connectionAddress(std::string_view remote) {
  // Brackets mark off the address, so what follows them is not examined. For "[::1]:5" close is 4
  // and the three characters "::1" are read.
  if (!remote.empty() && remote.front() == '[') {
    const size_t close = remote.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return ParseAddress(remote.substr(1, close - 1));
  }
  const size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < remote.size() &&
      std::all_of(remote.begin() + colon + 1, remote.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    // A bare "::1" also ends in a colon and digits. Its front part ":" is no address, so the whole
    // text is tried below.
    if (auto a = ParseAddress(remote.substr(0, colon))) return a;
  }
  return ParseAddress(remote);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Keys are matched exactly, so callers pass the lowered pay type. An unset type and an empty list
// both read as empty.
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

// The pay type is lowered first, so its spelling in the route does not matter.
base::Status CallbackPeerAllowed(std::string_view pay_type, const http::Context& context) {
  const std::string type = lower(pay_type);
  const auto settings = configs::Deploy();
  const std::string listed = networksOf(*settings, type);
  const std::string& remote = context.RemoteAddr();
  auto refuse = [&](std::string_view peer, std::string_view why) -> base::Status {
    logs::Waringf("%s callback from %s refused: %s", type, std::string(peer), std::string(why));
    return base::Fail(base::Sprintf("callback peer refused: %s", std::string(why)));
  };
  // Without networks the pay type decides: a required one is refused, any other passes without its
  // address being read.
  if (listed.empty()) {
    if (!CallbackNetworksRequired(type)) return {};
    return refuse(remote, "no callback networks set");
  }
  auto networks = http::ParseNetworks(listed);
  if (!networks) return refuse(remote, "callback networks unreadable: " + networks.error().Text());

  auto peer = connectionAddress(remote);
  if (!peer) return refuse(remote, "no peer address");
  std::string shown = remote;
  if (!settings->TrustedProxies.empty()) {
    auto proxies = http::ParseNetworks(settings->TrustedProxies);
    if (!proxies) return refuse(remote, "trusted proxies unreadable: " + proxies.error().Text());
    // The header counts only when the connection itself comes from a trusted proxy; from any other
    // peer it is ignored.
    if (http::Contains(*proxies, *peer)) {
      // The last entry of the last header is what the proxy added.
      std::string forwarded;
      for (const auto& [name, value] : context.Headers()) {
        // Each match overwrites the one before, so the last header wins. From "a, b" the code
        // below then takes "b".
        if (lower(name) == "x-forwarded-for") forwarded = value;
      }
      const size_t comma = forwarded.rfind(',');
      const std::string_view last =
          trim(comma == std::string::npos ? std::string_view(forwarded)
                                          : std::string_view(forwarded).substr(comma + 1));
      shown = std::string(last);
      auto forwarded_peer = ParseAddress(last);
      // There is no falling back to the proxy's own address, which could lie inside the listed
      // networks.
      if (!forwarded_peer) return refuse(remote, "proxy sent no forwarded address");
      peer = forwarded_peer;
    }
  }
  // By now peer and shown both name the forwarded caller if a proxy was involved, so the log shows
  // the address that was checked.
  if (!http::Contains(*networks, *peer)) return refuse(shown, "not in the callback networks");
  return {};
}

std::vector<std::string> WarnCallbackNetworks(const std::vector<dao::Payments>& rows) {
  const auto settings = configs::Deploy();
  // A set, so several rows of one pay type give one warning, and the returned names come out
  // sorted.
  std::set<std::string> types;
  for (const dao::Payments& row : rows) {
    const std::string type = lower(row.PayType);
    if (CallbackNetworksRequired(type) && networksOf(*settings, type).empty()) types.insert(type);
  }
  for (const std::string& type : types) {
    // The setting's name ends in the upper-case pay type: lorlor is reported as
    // TILLWORK_CALLBACK_NETWORKS_LORLOR.
    std::string upper = type;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    logs::Waringf("%s callbacks are all refused: TILLWORK_CALLBACK_NETWORKS_%s is not set", type,
                  upper);
  }
  return {types.begin(), types.end()};
}

}  // namespace tillwork::payments
