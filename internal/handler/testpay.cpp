/*
 * Keeps test-mode payments in a queue ordered by due time and runs them on workers, in RunDue or
 * during Stop. An entry leaves the queue under mu_ before pay_ is called with the lock released,
 * so it runs at most once and the payment may itself call Add. The payment must not call Stop from
 * a worker, which would then join itself.
 */
#include "internal/handler/testpay.h"

#include "internal/handler/callback.h"
#include "logs/logs.h"
#include "platform/http/context.h"

namespace tillwork::handler {

TestPayments::TestPayments(const base::Clock& clock, Pay pay, size_t workers, size_t capacity)
    : clock_(clock), pay_(std::move(pay)), capacity_(capacity) {
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

TestPayments::~TestPayments() { Stop(); }

bool TestPayments::Add(std::unique_ptr<http::Context> c, base::TimePoint due) {
  std::string order_no = c->Param("order_id");
  {
    std::lock_guard lock(mu_);
    // Only waiting payments count: one that a worker has taken has already freed its place.
    if (!stopped_ && queue_.size() < capacity_) {
      queue_.emplace(due, std::move(c));
      // The woken worker looks at the front again, since the new payment may be due before the one
      // it was waiting for.
      cv_.notify_one();
      return true;
    }
  }
  logs::Error("test-mode payment not filed, the queue is full or stopped, orderid:", order_no);
  return false;
}

std::unique_ptr<http::Context> TestPayments::takeDue(base::TimePoint now) {
  // The map is sorted by time, so a first entry not yet due means none is.
  if (queue_.empty() || queue_.begin()->first > now) return nullptr;
  auto c = std::move(queue_.begin()->second);
  queue_.erase(queue_.begin());
  return c;
}

void TestPayments::RunDue(base::TimePoint now) {
  while (true) {
    std::unique_ptr<http::Context> c;
    {
      std::lock_guard lock(mu_);
      c = takeDue(now);
    }
    if (!c) return;
    // Payments added meanwhile and due by now run in this same call.
    pay_(*c);
  }
}

size_t TestPayments::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TestPayments::Work() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (auto c = takeDue(clock_.Now())) {
      lock.unlock();
      pay_(*c);
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      cv_.wait(lock);
    } else {
      // A copy: another worker may take that payment while this one waits.
      const base::TimePoint due = queue_.begin()->first;
      cv_.wait_until(lock, due);
    }
  }
}

void TestPayments::Stop() {
  {
    std::lock_guard lock(mu_);
    // Lets the destructor follow an explicit Stop without doing the work twice.
    if (stopped_ && workers_.empty() && queue_.empty()) return;
    stopped_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  Queue left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  // Read after the joins, so payments that came due while workers finished are run too.
  const base::TimePoint now = clock_.Now();
  for (auto& [due, c] : left) {
    if (due <= now) {
      logs::Info("test-mode payment run at stop, orderid:", c->Param("order_id"));
      pay_(*c);
    } else {
      logs::Info("test-mode payment dropped at stop, orderid:", c->Param("order_id"));
    }
  }
}

namespace {
std::mutex selfMu;
std::unique_ptr<TestPayments> self;
}  // namespace

TestPayments& SelfPayments() {
  std::lock_guard lock(selfMu);
  if (!self) {
    self = std::make_unique<TestPayments>(
        base::SystemClock(), [](http::Context& c) { CallBack(c); }, 4, 10000);
  }
  return *self;
}

void StopSelfPayments() {
  std::unique_ptr<TestPayments> stopping;
  {
    std::lock_guard lock(selfMu);
    // Taken out under the lock but stopped outside it, so callers of SelfPayments do not wait for
    // the joins.
    stopping = std::move(self);
  }
  if (stopping) stopping->Stop();
}

}  // namespace tillwork::handler
