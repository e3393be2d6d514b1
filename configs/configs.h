#pragma once

// The service's configuration and the store handles built from it: the record
// `Config`, the SQL library's handle `db::Obj`, the Redis clients and the
// MongoDB handle. `Init` loads them once at start and registers `reloadConfig`,
// which applies every change the configuration centre reports. Each handle is
// replaced by one atomic swap; readers load the one current when their work
// starts and keep it for that work.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "confcenter/client.h"
#include "configs/config.h"
#include "platform/base/error.h"
#include "platform/base/shared_value.h"
#include "platform/mongo/database.h"
#include "platform/redis/client.h"
#include "utils/redis_mutex.h"

namespace tillwork::configs {

// The configuration record; absent until Init has decoded it. Readers must not
// write through the sections of a loaded record.
inline base::SharedValue<const confHost> Config;

// Redis on database 8 (daily totals, counters, channels' access tokens).
inline base::SharedValue<redis::Client> RedisClient;
// Redis on database 2 (per-user hashes read by channels).
inline base::SharedValue<redis::Client> RedisClient2;
// A lock on RedisClient, key prefix "lock_", 5 seconds; remade on every load.
inline base::SharedValue<utils::RedisMutexLock> RedisMutex;
// The player database (its name and a connection pool).
inline base::SharedValue<const mongo::Database> MongoUser;

// The name and key that outgoing RPC calls carry, replaced as one pair whenever
// a new record is swapped in, so a call sees the old pair or the new one.
struct CallIdentity {
  std::string Name;
  std::string Key;  // secret
};
std::shared_ptr<const CallIdentity> ServerIdentity();

// First load: the configuration centre's document into Config, the change
// callback, then loadConfig. Errors: "fail to init cfg,err %v" when the
// configuration cannot be read or decoded, else the first store's error.
[[nodiscard]] base::Status Init();

// Prints the sections (without passwords and keys) and sets up logging, MySQL,
// Redis, MongoDB and the ID generator from the current record, stopping at the
// first error.
[[nodiscard]] base::Status loadConfig();
// One store each, from the current record; a failed store keeps its handle.
[[nodiscard]] base::Status connMySQL();
[[nodiscard]] base::Status connRedis();
[[nodiscard]] base::Status connMongoDb();
// The change callback: decodes the centre's document into a copy of the
// record, swaps it in, and sets up the stores again.
void reloadConfig(const confcenter::ChangeEvent& event);

// Swaps in a record (and its call identity). Init and reloadConfig use it; tests
// use it to start from a record of their own.
void setConfig(confHost record);

// Where the standard-output lines go; an empty function restores standard
// output. For tests.
void SetStdoutForTest(std::function<void(std::string_view)> sink);

}  // namespace tillwork::configs
