#include "corvel/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace corvel {
namespace {

using namespace std::chrono_literals;

// Several submitters at once, in bursts that leave the workers idle between
// them: every task runs once, none is left queued.
TEST(WorkerPool, EveryAcceptedTaskRunsOnce) {
  WorkerPool pool(4, 64);
  ASSERT_EQ(pool.Start(), 4u);
  constexpr int kSubmitters = 8, kBursts = 200, kPerBurst = 16;
  std::atomic<int> ran{0}, accepted{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int b = 0; b < kBursts; ++b) {
        for (int k = 0; k < kPerBurst; ++k) {
          std::function<void()> task = [&] { ++ran; };
          while (!pool.TrySubmit(task)) std::this_thread::yield();
          ++accepted;
        }
        if (b % 20 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : submitters) t.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ran.load() < accepted.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran.load(), kSubmitters * kBursts * kPerBurst);
  pool.Stop();
  EXPECT_EQ(ran.load(), accepted.load());
}

// A full queue refuses; the task waiting for room runs once one leaves it.
TEST(WorkerPool, FullQueueRefusesAndTellsWhenThereIsRoom) {
  WorkerPool pool(1, 1);
  ASSERT_EQ(pool.Start(), 1u);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> running{false};
  std::function<void()> blocker = [&, gate] {
    running = true;
    gate.wait();
  };
  ASSERT_TRUE(pool.TrySubmit(blocker));
  while (!running) std::this_thread::yield();
  std::function<void()> queued = [] {};
  ASSERT_TRUE(pool.TrySubmit(queued));
  std::function<void()> refused = [] {};
  EXPECT_FALSE(pool.TrySubmit(refused));
  EXPECT_TRUE(refused);  // not moved from
  std::promise<void> room;
  pool.OnRoom([&] { room.set_value(); });
  release.set_value();
  EXPECT_EQ(room.get_future().wait_for(10s), std::future_status::ready);
  pool.Stop();
}

// Stop wakes idle workers and returns; later tasks are refused.
TEST(WorkerPool, StopEndsIdleWorkersAndRefusesMore) {
  WorkerPool pool(8, 8);
  ASSERT_EQ(pool.Start(), 8u);
  std::this_thread::sleep_for(10ms);  // all idle
  pool.Stop();
  std::function<void()> task = [] {};
  EXPECT_FALSE(pool.TrySubmit(task));
}

}  // namespace
}  // namespace corvel
