#include "platform/base/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tillwork::base {
namespace {

TEST(WakeTest, AWakeGivenBeforeTheSleepIsKept) {
  Wake w;
  w.Give();
  w.Give();  // not counted twice
  w.Sleep();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    w.Sleep();
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke.load());
  w.Give();
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

// Two threads handing a counter back and forth: no wake is lost and each side
// sees what the other wrote before its Give.
TEST(WakeTest, PingPongLosesNoWake) {
  Wake ping, pong;
  int counter = 0;
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.Sleep();
      ++counter;
      pong.Give();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Give();
    pong.Sleep();
  }
  other.join();
  EXPECT_EQ(counter, kRounds);
}

}  // namespace
}  // namespace tillwork::base
