#pragma once

// Test mode's self-payments: a second after an order's reply the service runs
// the callback road for it. The payments wait in one queue ordered by their
// time and are run by a few fixed threads, never by a thread per order.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/clock.h"

namespace tillwork::http {
class Context;
}

namespace tillwork::handler {

class TestPayments {
 public:
  using Pay = std::function<void(http::Context&)>;

  // At most `capacity` payments wait at once. With `workers` 0 nothing runs
  // by itself: the test calls RunDue.
  TestPayments(const base::Clock& clock, Pay pay, size_t workers, size_t capacity);
  ~TestPayments();  // Stop
  TestPayments(const TestPayments&) = delete;
  TestPayments& operator=(const TestPayments&) = delete;

  // Files the payment whose route parameters the context holds, to run at
  // `due`. False (and logged) when the queue is full or stopped.
  bool Add(std::unique_ptr<http::Context> c, base::TimePoint due);
  // Runs every payment due at or before now on the calling thread.
  void RunDue(base::TimePoint now);
  size_t Pending();
  // Takes no more payments, waits for those running, runs the ones already due
  // and drops the rest; each is named in the log.
  void Stop();

 private:
  using Queue = std::multimap<base::TimePoint, std::unique_ptr<http::Context>>;
  void Work();
  // The next due payment, or null; with the lock held.
  std::unique_ptr<http::Context> takeDue(base::TimePoint now);

  const base::Clock& clock_;
  const Pay pay_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

// The process's test-mode payments (made on first use, the callback road as
// the payment) and their stop, which the shutdown runs.
TestPayments& SelfPayments();
void StopSelfPayments();

}  // namespace tillwork::handler
