#include "corvel/util/done_flag.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvel::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(DoneFlag, WaitEndsAtTheDeadlineOrWhenSet) {
  DoneFlag flag;
  EXPECT_FALSE(flag.Wait(system_clock::now() - 1s));  // already past
  const auto start = system_clock::now();
  EXPECT_FALSE(flag.Wait(start + 20ms));
  EXPECT_GE(system_clock::now() - start, 20ms);

  // Waited for again after a time-out, and set by another thread meanwhile.
  int written = 0;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    written = 42;
    flag.Set();
  });
  EXPECT_TRUE(flag.Wait(std::nullopt));
  EXPECT_EQ(written, 42);
  setter.join();
  EXPECT_TRUE(flag.Wait(system_clock::now() - 1s));  // set stays set
}

TEST(DoneFlag, SetBeforeTheWaitIsSeenAtOnce) {
  for (int i = 0; i < 1000; ++i) {
    DoneFlag flag;
    std::thread setter([&] { flag.Set(); });
    EXPECT_TRUE(flag.Wait(system_clock::now() + 10s));
    setter.join();
  }
}

}  // namespace
}  // namespace corvel::util
