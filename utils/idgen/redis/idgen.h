#pragma once

// Process-unique 64-bit IDs whose block number (the high 24 bits) is a Redis
// counter, taken at Init, on every RenewNow and by itself when a block is 80 %
// used. GetId draws from the package-wide generator that Init makes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "utils/idgen/internal/idgen.h"

namespace tillwork::idgen {

// The Redis-backed wrapper around one generator. Copies share the generator.
class IDGen {
 public:
  explicit IDGen(std::shared_ptr<internal::IDGen> gen) : w(std::move(gen)) {}

  [[nodiscard]] base::Result<uint64_t> Next() const { return w->Next(); }
  // INCR of key on the server: the new value becomes the block. The first
  // successful load also becomes the renewal.
  [[nodiscard]] base::Status LoadH24FromRedis(const std::string& addr, const std::string& pass,
                                              const std::string& key, int db) const;
  // The same through a cluster client on the given nodes.
  [[nodiscard]] base::Status LoadH24FromRedisCluster(const std::vector<std::string>& addrs,
                                                     const std::string& pass,
                                                     const std::string& key) const;
  [[nodiscard]] base::Status RenewNow() const { return w->RenewNow(); }

  internal::IDGen& Generator() const { return *w; }

 private:
  std::shared_ptr<internal::IDGen> w;
};

IDGen NewIDGen(std::string tag, std::shared_ptr<internal::Logger> logger = nullptr,
               const std::vector<internal::Option>& options = {});

// A new package-wide generator (tag "default") with a block from Redis. It
// replaces the current one only when the load succeeds.
[[nodiscard]] base::Status Init(const std::string& addr, const std::string& pwd,
                                const std::string& key, int db);

// The next ID of the package-wide generator; an error before the first
// successful Init or when its block is used up.
[[nodiscard]] base::Result<uint64_t> GetId();

}  // namespace tillwork::idgen
