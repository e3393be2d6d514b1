#pragma once

// A Redis cluster client for INCR: sends each command to the node that owns the
// key's slot, learning owners from MOVED answers and following ASK answers for
// slots being migrated.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/redis/client.h"

namespace tillwork::redis {

struct ClusterOptions {
  std::vector<std::string> addrs;  // seed nodes, host:port
  std::string password;
  int pool_size = 0;  // per node, as in Options
};

// The cluster slot of a key (CRC16 of the key or of its {hash tag}, mod 16384).
uint16_t KeySlot(std::string_view key);

class ClusterClient {
 public:
  explicit ClusterClient(ClusterOptions options);
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  [[nodiscard]] base::Result<int64_t> Incr(std::string_view key);

 private:
  static constexpr int kSlots = 16384;
  static constexpr int kMaxRedirects = 16;

  std::shared_ptr<Client> node(const std::string& addr);
  std::string ownerOf(uint16_t slot);
  void learn(uint16_t slot, const std::string& addr);
  void forget(uint16_t slot);

  ClusterOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Client>> nodes_;
  std::array<std::string, kSlots> owners_;  // empty: unknown
};

}  // namespace tillwork::redis
