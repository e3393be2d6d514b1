/*
 * Turns a Redis counter into blocks of IDs. Both load paths INCR a key and hand the result to
 * Apply, which checks it and points the generator at that block; after the first success the load
 * is kept as the generator's renewal. Init loads a generator of its own before publishing it in
 * wi, and GetId draws from the one wi holds at that moment.
 */
#include "utils/idgen/redis/idgen.h"

#include <mutex>
#include <utility>

#include "platform/redis/client.h"
#include "platform/redis/cluster.h"

namespace tillwork::idgen {
namespace {

// wi is replaced whole by Init while GetId reads it.
std::mutex wi_mu;
std::shared_ptr<const IDGen> wi;

// Verifies the counter value and moves the generator to that block.
base::Status Apply(internal::IDGen& g, base::Result<int64_t> counter) {
  if (!counter) return std::unexpected(counter.error());
  // A negative counter becomes a huge unsigned value here, far above the 24-bit limit.
  const uint64_t h24 = static_cast<uint64_t>(*counter);
  if (auto st = g.VerifyH24(h24); !st) return st;
  // Reset comes last, so a failed INCR or a rejected number leaves the generator where it was.
  // With 40 low bits, counter 2 gives the block that starts at 2 << 40.
  g.Reset(h24 << internal::kLowBits);
  return {};
}

// The loads work on the generator itself, so that a renewal stored inside it
// needs nothing else to live.
base::Status LoadSingle(internal::IDGen& g, const std::string& addr, const std::string& pass,
                        const std::string& key, int db) {
  if (addr.empty()) return base::Fail("addr cannot be empty. tag: " + g.Tag());
  if (key.empty()) return base::Fail("key cannot be empty. tag: " + g.Tag());
  redis::Options o;
  o.addr = addr;
  o.password = pass;
  o.db = db;
  o.pool_size = 1;
  if (auto st = Apply(g, redis::Client(o).Incr(key)); !st) return st;
  // Reached only after a success, so a failed load registers no renewal.
  g.SetRenewIfAbsent([&g, addr, pass, key, db] { return LoadSingle(g, addr, pass, key, db); });
  return {};
}

base::Status LoadCluster(internal::IDGen& g, const std::vector<std::string>& addrs,
                         const std::string& pass, const std::string& key) {
  if (addrs.empty()) return base::Fail("addrs cannot be empty. tag: " + g.Tag());
  if (key.empty()) return base::Fail("key cannot be empty. tag: " + g.Tag());
  redis::ClusterOptions o;
  o.addrs = addrs;
  o.password = pass;
  o.pool_size = 1;
  if (auto st = Apply(g, redis::ClusterClient(o).Incr(key)); !st) return st;
  g.SetRenewIfAbsent([&g, addrs, pass, key] { return LoadCluster(g, addrs, pass, key); });
  return {};
}

}  // namespace

IDGen NewIDGen(std::string tag, std::shared_ptr<internal::Logger> logger,
               const std::vector<internal::Option>& options) {
  return IDGen(internal::NewIDGen(std::move(tag), std::move(logger), options));
}

base::Status IDGen::LoadH24FromRedis(const std::string& addr, const std::string& pass,
                                     const std::string& key, int db) const {
  return LoadSingle(*w, addr, pass, key, db);
}

base::Status IDGen::LoadH24FromRedisCluster(const std::vector<std::string>& addrs,
                                            const std::string& pass, const std::string& key) const {
  return LoadCluster(*w, addrs, pass, key);
}

base::Status Init(const std::string& addr, const std::string& pwd, const std::string& key, int db) {
  auto fresh = std::make_shared<const IDGen>(NewIDGen("default"));
  if (auto st = fresh->LoadH24FromRedis(addr, pwd, key, db); !st) return st;
  // The load is already over here, so GetId does not wait on this lock for Redis.
  std::lock_guard lock(wi_mu);
  wi = std::move(fresh);
  return {};
}

base::Result<uint64_t> GetId() {
  std::shared_ptr<const IDGen> g;
  {
    // Only the pointer is copied under the lock. The copy keeps the old generator alive if Init
    // replaces it while Next runs.
    std::lock_guard lock(wi_mu);
    g = wi;
  }
  if (!g) return base::Fail("<idgen> the generator is not initialised");
  return g->Next();
}

}  // namespace tillwork::idgen
