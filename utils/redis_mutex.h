#pragma once

// A named lock kept in Redis: the key is the prefix and the name, the value the
// time of locking in nanoseconds since the Unix epoch, expiring after the timeout.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/redis/client.h"

namespace tillwork::utils {

class RedisMutexLock {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  RedisMutexLock(std::shared_ptr<redis::Client> client, std::string prefix,
                 std::chrono::nanoseconds timeout);

  // Up to 11 tries of SET NX, sleeping 100 ms after a try that meets a lock
  // that has not lapsed; true once the lock is taken.
  bool Lock(std::string_view name);
  // Deletes the key, whoever holds it.
  void Unlock(std::string_view name);
  // Up to 11 checks 100 ms apart; false as soon as the lock is lapsed or absent.
  bool IsExist(std::string_view name);

  // Tests drive the time: the clock that stamps and judges locks, and the sleep.
  void SetTimeForTest(const base::Clock* clock, Sleeper sleep);

 private:
  static constexpr int kTries = 11;
  static constexpr std::chrono::milliseconds kPause{100};

  int64_t nowNanos() const;
  // The stored locking time, 0 when missing or unreadable.
  int64_t lockedAt(const std::string& key);
  bool held(int64_t locked_at) const;

  std::shared_ptr<redis::Client> client;
  std::string prefix;
  std::chrono::nanoseconds timeout;
  const base::Clock* clock_;
  Sleeper sleep_;
};

RedisMutexLock NewRedisMutexLock(std::shared_ptr<redis::Client> client, std::string prefix,
                                 std::chrono::nanoseconds timeout);

}  // namespace tillwork::utils
