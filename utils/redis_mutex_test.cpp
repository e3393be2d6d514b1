/*
 * Tests the lock on a real Redis server with a clock of its own. The injected sleep counts the
 * pause and moves the clock, so waiting costs no real time and the number of pauses can be checked
 * exactly. Redis still expires keys by real time, while the stamps are judged by the stepped
 * clock.
 */
#include "utils/redis_mutex.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/env.h"

namespace tillwork::utils {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when the lock sleeps.
class SteppedClock : public base::Clock {
 public:
  base::TimePoint Now() const override {
    return base::TimePoint(std::chrono::nanoseconds(now_ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  // A fixed start far larger than the timeouts used here, so stamps such as 0 and 1 count as
  // lapsed.
  std::atomic<int64_t> now_ns_{1766361600LL * 1000000000};
};

// Locks from Make share the clock and the counter, so a pause in one also ages the stamps that the
// others judge.
class RedisMutexTest : public ::testing::Test {
 protected:
  RedisMutexTest() {
    redis::Options o;
    o.addr = testing::TestRedisAddr();
    o.db = 8;
    client_ = std::make_shared<redis::Client>(o);
  }

  RedisMutexLock Make(std::chrono::nanoseconds timeout = 5s) {
    RedisMutexLock lock = NewRedisMutexLock(client_, ks_.Key("lock_"), timeout);
    lock.SetTimeForTest(&clock_, [this](std::chrono::milliseconds d) {
      ++sleeps_;
      clock_.Advance(d);
    });
    return lock;
  }

  testing::RedisKeySpace ks_;
  std::shared_ptr<redis::Client> client_;
  SteppedClock clock_;
  int sleeps_ = 0;
};

TEST_F(RedisMutexTest, FreeNameIsTakenAtOnce) {
  RedisMutexLock lock = Make();
  EXPECT_TRUE(lock.Lock("order1"));
  EXPECT_EQ(sleeps_, 0);
  // The key holds the locking time in nanoseconds and expires with the timeout.
  auto stamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch());
  EXPECT_EQ(client_->Get(ks_.Key("lock_order1")).value(), std::to_string(stamp.count()));
  auto pttl = client_->Do({"PTTL", ks_.Key("lock_order1")});
  ASSERT_TRUE(pttl.has_value());
  // The expiry runs in real time, so the range allows up to a second between locking and this
  // query.
  EXPECT_GT(pttl->integer, 4000);
  EXPECT_LE(pttl->integer, 5000);
}

TEST_F(RedisMutexTest, HeldNameFailsAfterElevenPauses) {
  RedisMutexLock a = Make();
  RedisMutexLock b = Make();
  ASSERT_TRUE(a.Lock("n"));
  EXPECT_FALSE(b.Lock("n"));
  EXPECT_EQ(sleeps_, 11);  // 1.1 seconds
  // Lock and IsExist together move the clock by 2.2 s, still within the 5 s timeout, so the stamp
  // stays valid throughout.
  EXPECT_TRUE(b.IsExist("n"));
  EXPECT_EQ(sleeps_, 22);

  a.Unlock("n");
  EXPECT_FALSE(b.IsExist("n"));
  EXPECT_TRUE(b.Lock("n"));
  // After Unlock the first check and the first try both settle it, so no pause is added.
  EXPECT_EQ(sleeps_, 22);
}

TEST_F(RedisMutexTest, LapsedStampIsRetriedWithoutPause) {
  struct Case {
    std::string value;
    std::string why;
  };
  const Case cases[] = {
      {"1", "a stamp long past the timeout"},
      {"not-a-number", "an unreadable stamp counts as 0"},
  };
  RedisMutexLock lock = Make();
  for (const Case& tc : cases) {
    sleeps_ = 0;
    // A key left behind without expiry: SET NX keeps failing, nobody waits.
    ASSERT_TRUE(client_->Do({"SET", ks_.Key("lock_stale"), tc.value}).has_value());
    // SET NX fails on all 11 tries because the key exists, yet its stamp never counts as held.
    EXPECT_FALSE(lock.Lock("stale")) << tc.why;
    EXPECT_FALSE(lock.IsExist("stale")) << tc.why;
    EXPECT_EQ(sleeps_, 0) << tc.why;
  }
}

TEST_F(RedisMutexTest, IsExistEndsWhenTheLockLapses) {
  RedisMutexLock lock = Make(450ms);
  ASSERT_TRUE(lock.Lock("n"));
  EXPECT_FALSE(lock.IsExist("n"));
  // The checks at 0, 100, 200, 300 and 400 ms find the lock held and pause; the sixth, at 500 ms,
  // is past the 450 ms timeout.
  EXPECT_EQ(sleeps_, 5);  // lapsed once 500 ms of the stepped clock passed
}

TEST_F(RedisMutexTest, RedisFailuresCountAsFailedTries) {
  redis::Options o;
  // A port with no server, so each command fails. Lock uses up its tries, IsExist reads the failed
  // GET as no lock, and neither pauses.
  o.addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  RedisMutexLock lock = NewRedisMutexLock(std::make_shared<redis::Client>(o), "lock_", 5s);
  int sleeps = 0;
  lock.SetTimeForTest(&clock_, [&](std::chrono::milliseconds) { ++sleeps; });
  EXPECT_FALSE(lock.Lock("n"));
  EXPECT_FALSE(lock.IsExist("n"));
  // Unlock has no result to check; the call must simply return.
  lock.Unlock("n");
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
}  // namespace tillwork::utils
