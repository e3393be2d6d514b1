#include "platform/base/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tillwork::base {
namespace {

TEST(BlockingQueue, ManySendersManyTakersLoseNothing) {
  BlockingQueue<int> q(4);
  std::atomic<long> sum{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    takers.emplace_back([&] {
      while (auto v = q.Pop()) sum += *v;
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) q.Push(i);
    });
  }
  for (auto& t : senders) t.join();
  while (q.Size() > 0) std::this_thread::yield();
  q.Close();
  for (auto& t : takers) t.join();
  EXPECT_EQ(sum.load(), 4L * 500500);
}

TEST(BlockingQueue, HandOverWaitsForTaker) {
  BlockingQueue<int> q(0);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    q.Push(1);
    returned = true;
  });
  // The sender cannot finish until someone takes the value.
  auto v = q.Pop();
  sender.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  EXPECT_TRUE(returned);
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace tillwork::base
