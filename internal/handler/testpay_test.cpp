/*
 * Tests the payment queue in two ways: with no workers and a hand-set clock, where the test
 * decides what runs, and with real threads on the system clock. Each test declares Paid before the
 * queue, because the queue's destructor may still run due payments into it. It is passed by
 * std::ref, as its mutex makes it impossible to copy.
 */
#include "internal/handler/testpay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/context.h"
#include "testing/clock.h"

namespace tillwork::handler {
namespace {

using std::chrono::seconds;

std::unique_ptr<http::Context> Payment(const std::string& order_no) {
  auto c = std::make_unique<http::Context>();
  c->SetParam("order_id", order_no);
  return c;
}

// The order numbers paid so far, safe to read from the test thread.
class Paid {
 public:
  void operator()(http::Context& c) {
    std::lock_guard lock(mu_);
    orders_.push_back(c.Param("order_id"));
    cv_.notify_all();
  }
  std::vector<std::string> Orders() {
    std::lock_guard lock(mu_);
    return orders_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also counts payments recorded before the wait began; the limit keeps a lost
    // payment from hanging the test.
    return cv_.wait_for(lock, seconds(20), [&] { return orders_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> orders_;
};

TEST(TestPaymentsTest, RunWhenDueAndStopRunsTheDueOnesOnly) {
  testing::ManualClock clock;
  Paid paid;
  TestPayments queue(clock, std::ref(paid), 0, 10);
  const base::TimePoint t0 = clock.Now();
  ASSERT_TRUE(queue.Add(Payment("a"), t0 + seconds(1)));
  ASSERT_TRUE(queue.Add(Payment("b"), t0 + seconds(2)));
  ASSERT_TRUE(queue.Add(Payment("c"), t0 + seconds(3)));
  // RunDue goes by the time it is given, not by the clock, which stays at t0 until it is set for
  // Stop.
  queue.RunDue(t0);
  EXPECT_TRUE(paid.Orders().empty());
  queue.RunDue(t0 + seconds(1));
  EXPECT_EQ(paid.Orders(), std::vector<std::string>{"a"});

  // At the stop "b" is due and runs; "c" is not and is dropped.
  clock.Set(t0 + seconds(2));
  queue.Stop();
  EXPECT_EQ(paid.Orders(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queue.Pending(), 0u);
  // Already due and with room in the queue, so only the stop can refuse it.
  EXPECT_FALSE(queue.Add(Payment("d"), t0));
}

TEST(TestPaymentsTest, BoundedQueue) {
  testing::ManualClock clock;
  Paid paid;
  TestPayments queue(clock, std::ref(paid), 0, 2);
  EXPECT_TRUE(queue.Add(Payment("a"), clock.Now()));
  EXPECT_TRUE(queue.Add(Payment("b"), clock.Now()));
  // Payments already due still hold their places until something runs them.
  EXPECT_FALSE(queue.Add(Payment("c"), clock.Now()));
  EXPECT_EQ(queue.Pending(), 2u);
}

TEST(TestPaymentsTest, WorkersRunManyPaymentsOnTheirOwn) {
  Paid paid;
  TestPayments queue(base::SystemClock(), std::ref(paid), 3, 1000);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 200; ++i) {
    // Due times spread over 0 to 6 ms, so many are equal and later additions can land ahead of
    // waiting ones.
    ASSERT_TRUE(queue.Add(Payment(std::to_string(i)), now + std::chrono::milliseconds(i % 7)));
  }
  ASSERT_TRUE(paid.WaitFor(200));
  queue.Stop();
  // Counted after the workers are joined: more than 200 would mean a payment ran twice.
  EXPECT_EQ(paid.Orders().size(), 200u);
}

}  // namespace
}  // namespace tillwork::handler
