/*
 * Runs INCR on a Redis cluster. The key is hashed to a slot, the command goes to the slot's
 * remembered owner or else to the first seed, and redirects or transport failures then choose the
 * next node, within a fixed number of attempts. Learned owners and the clients made per address
 * stay for later calls. One mutex guards both tables and is held for a lookup or an update, not
 * while a command is on the network.
 */
#include "platform/redis/cluster.h"

#include <charconv>
#include <utility>

namespace tillwork::redis {
namespace {

uint16_t Crc16(std::string_view data) {
  // CRC16-CCITT (XModem), as the cluster's key hashing defines it.
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

struct Redirect {
  bool ask = false;
  uint16_t slot = 0;
  std::string addr;
};

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
std::optional<Redirect> ParseRedirect(std::string_view text) {
  Redirect r;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, r.slot);
  // The number must fill the whole text up to the space, and from_chars reports one too big for 16
  // bits. The limit of 16384 matters because the slot later indexes owners_.
  if (ec != std::errc() || end != text.data() + space || r.slot >= 16384) return std::nullopt;
  r.addr = std::string(text.substr(space + 1));
  if (r.addr.empty()) return std::nullopt;
  return r;
}

}  // namespace

// Just the first '{' and the first '}' after it count, and the tag between them must not be empty.
// So "{user1}.a" and "{user1}.b" both hash "user1" and share a slot, while "a{}b" and "{}{x}" are
// hashed whole.
uint16_t KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) & 16383;
}

ClusterClient::ClusterClient(ClusterOptions options) : options_(std::move(options)) {}

std::shared_ptr<Client> ClusterClient::node(const std::string& addr) {
  std::lock_guard lock(mu_);
  // The lookup inserts an empty pointer for a new address, which is filled at once under the same
  // lock, so threads asking for one address share one client and its pool.
  auto& c = nodes_[addr];
  if (!c) {
    Options o;
    o.addr = addr;
    o.password = options_.password;
    o.pool_size = options_.pool_size;
    c = std::make_shared<Client>(std::move(o));
  }
  return c;
}

std::string ClusterClient::ownerOf(uint16_t slot) {
  std::lock_guard lock(mu_);
  return owners_[slot];
}

void ClusterClient::learn(uint16_t slot, const std::string& addr) {
  std::lock_guard lock(mu_);
  owners_[slot] = addr;
}

void ClusterClient::forget(uint16_t slot) {
  std::lock_guard lock(mu_);
  owners_[slot].clear();
}

base::Result<int64_t> ClusterClient::Incr(std::string_view key) {
  if (options_.addrs.empty()) return base::Fail("redis: cluster has no addresses");
  const std::vector<std::string> cmd{"INCR", std::string(key)};
  const uint16_t slot = KeySlot(key);

  std::string addr = ownerOf(slot);
  size_t seed = 0;
  if (addr.empty()) addr = options_.addrs[seed++];
  bool asking = false;
  base::Error last("redis: too many cluster redirects");

  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    std::vector<std::vector<std::string>> cmds;
    // ASKING holds for just the next command on the same connection, so both go through one DoAll
    // call. The answer to INCR is then the last one.
    if (asking) cmds.push_back({"ASKING"});
    cmds.push_back(cmd);
    auto replies = node(addr)->DoAll(cmds);
    if (!replies) {
      // The node is unreachable: start again from the next seed.
      last = replies.error();
      // The remembered owner may be the node that failed, so later calls must not start there
      // again. Seeds are taken in order and not reused within a call; when none is left, the last
      // transport error is returned.
      forget(slot);
      if (seed >= options_.addrs.size()) return std::unexpected(last);
      addr = options_.addrs[seed++];
      asking = false;
      continue;
    }
    const Reply& r = replies->back();
    if (r.type == Reply::Type::Integer) return r.integer;
    if (r.type != Reply::Type::Error) return base::Fail("redis: unexpected reply type");
    auto redirect = ParseRedirect(r.str);
    if (!redirect) return base::Fail(r.str);
    // MOVED names a lasting owner and is remembered. ASK holds for this command alone, since the
    // slot still belongs to the node that sent it.
    if (!redirect->ask) learn(redirect->slot, redirect->addr);
    addr = redirect->addr;
    asking = redirect->ask;
  }
  return std::unexpected(last);
}

}  // namespace tillwork::redis
