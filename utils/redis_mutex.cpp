/*
 * Implements the lock with SET NX and a time stamp as the value. A lock ends in two ways: Redis
 * drops the key after the timeout, or held finds the stamp too old by the local clock. Lock and
 * IsExist both poll through lockedAt and held, pausing only while the stamp is still valid.
 */
#include "utils/redis_mutex.h"

#include <thread>
#include <utility>

#include "utils/utils.h"

namespace tillwork::utils {

RedisMutexLock::RedisMutexLock(std::shared_ptr<redis::Client> client_in, std::string prefix_in,
                               std::chrono::nanoseconds timeout_in)
    : client(std::move(client_in)),
      prefix(std::move(prefix_in)),
      timeout(timeout_in),
      clock_(&base::SystemClock()),
      sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

RedisMutexLock NewRedisMutexLock(std::shared_ptr<redis::Client> client, std::string prefix,
                                 std::chrono::nanoseconds timeout) {
  return RedisMutexLock(std::move(client), std::move(prefix), timeout);
}

// The clock is not owned, so it must outlive this lock and its copies.
void RedisMutexLock::SetTimeForTest(const base::Clock* clock, Sleeper sleep) {
  clock_ = clock;
  sleep_ = std::move(sleep);
}

int64_t RedisMutexLock::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
      .count();
}

// A failed GET also gives 0, which held treats as long lapsed.
int64_t RedisMutexLock::lockedAt(const std::string& key) {
  auto v = client->Get(key);
  return v ? Atoi64(*v) : 0;
}

// The end is exclusive: with a 5 s timeout, a stamp of 100 s is held at 104.9 s and lapsed at 105
// s.
bool RedisMutexLock::held(int64_t locked_at) const {
  // locked_at + timeout > now, without overflow for any stored value.
  return locked_at > nowNanos() - timeout.count();
}

bool RedisMutexLock::Lock(std::string_view name) {
  const std::string key = prefix + std::string(name);
  // Sub-millisecond timeouts still expire.
  auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // 500 microseconds truncate to 0 ms and are raised to 1 ms.
  if (timeout.count() > 0 && ttl.count() == 0) ttl = std::chrono::milliseconds(1);
  for (int i = 0; i < kTries; ++i) {
    // The stamp is taken anew on each try, so it tells when the lock was taken, not when waiting
    // began.
    auto set = client->SetNX(key, std::to_string(nowNanos()), ttl);
    if (set && *set) return true;
    // A lapsed or missing stamp leads straight to the next try. The pause also follows the last
    // try, so a held lock costs 11 * 100 ms = 1.1 s.
    if (held(lockedAt(key))) sleep_(kPause);
  }
  return false;
}

// The result of DEL is dropped; if it fails, the key stays until it expires.
void RedisMutexLock::Unlock(std::string_view name) {
  (void)client->Del({prefix + std::string(name)});
}

bool RedisMutexLock::IsExist(std::string_view name) {
  const std::string key = prefix + std::string(name);
  for (int i = 0; i < kTries; ++i) {
    if (!held(lockedAt(key))) return false;
    sleep_(kPause);
  }
  return true;
}

}  // namespace tillwork::utils
