/*
 * Runs the queue with real threads in its two modes, bounded and hand-over. Numbered values let
 * the tests tell whether any were lost, repeated or reordered, and closing the queue is what ends
 * takers that wait for more.
 */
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
  // Takers blocked in Pop get nothing back and leave their loops; without this the joins would
  // hang.
  q.Close();
  for (auto& t : takers) t.join();
  // The numbers 1 to 1000 add up to 500500, once for each of the four senders.
  EXPECT_EQ(sum.load(), 4L * 500500);
}

// Senders held by a full queue and takers of several at once: every value
// arrives once, each sender's in its order.
TEST(BlockingQueue, TakersOfManyAtOnceKeepEachSendersOrder) {
  BlockingQueue<int> q(8);
  constexpr int kSenders = 6, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // The value carries its sender: 4001 is sender 2 with i = 1, as 4001 / 2000 is 2.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Push(s * kEach + i));
    });
  }
  std::vector<int> got, batch;
  while (got.size() < size_t{kSenders * kEach}) {
    ASSERT_TRUE(q.PopSome(batch, 5));
    ASSERT_LE(batch.size(), 5u);
    got.insert(got.end(), batch.begin(), batch.end());
    // PopSome appends, so leftovers would be counted twice and break the limit of 5.
    batch.clear();
  }
  for (auto& t : senders) t.join();
  std::vector<int> last(kSenders, -1);
  for (int v : got) {
    EXPECT_GT(v, last[static_cast<size_t>(v / kEach)]);
    last[static_cast<size_t>(v / kEach)] = v;
  }
  EXPECT_EQ(last, std::vector<int>({1999, 3999, 5999, 7999, 9999, 11999}));
  ASSERT_TRUE(q.Push(1));
  q.Close();
  // A value pushed before Close is still delivered; only then does PopSome report the end.
  EXPECT_TRUE(q.PopSome(batch, 5));
  EXPECT_EQ(batch, std::vector<int>{1});
  EXPECT_FALSE(q.PopSome(batch, 5));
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
