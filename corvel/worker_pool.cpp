#include "corvel/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

namespace corvel {

WorkerPool::WorkerPool(size_t threads, size_t queue)
    : want_(threads == 0 ? 1 : threads), capacity_(queue == 0 ? 1 : queue) {}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::Start(std::string* err) {
  std::lock_guard lock(mu_);
  while (threads_.size() < want_ && !stopping_) {
    try {
      slots_.push_back(std::make_unique<idleThread>());
      threads_.emplace_back([this, slot = slots_.back().get()] {
        pthread_setname_np(pthread_self(), "corvel-worker");
        Work(*slot);
      });
    } catch (const std::system_error& e) {
      if (err != nullptr) *err = e.what();
      if (slots_.size() > threads_.size()) slots_.pop_back();
      break;
    }
  }
  return threads_.size();
}

bool WorkerPool::TrySubmit(std::function<void()>& task) {
  idleThread* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (tasks_.size() >= capacity_ || !submitLocked(task, wake)) return false;
  }
  if (wake != nullptr) wake->wake.Give();
  return true;
}

bool WorkerPool::TrySubmitIfIdle(std::function<void()>& task) {
  idleThread* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (tasks_.size() >= idle_.size() + waking_ || !submitLocked(task, wake)) return false;
  }
  if (wake != nullptr) wake->wake.Give();
  return true;
}

bool WorkerPool::submitLocked(std::function<void()>& task, idleThread*& wake) {
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // A thread on its way to the queue wakes the next one itself if there is
  // more to do, so the submitter does not wake one per task.
  if (waking_ == 0) wake = wakeOneLocked();
  return true;
}

WorkerPool::idleThread* WorkerPool::wakeOneLocked() {
  if (idle_.empty()) return nullptr;
  // The thread that went idle last: its processor is the likeliest to be
  // awake still, so waking it costs least.
  idleThread* t = idle_.back();
  idle_.pop_back();
  ++waking_;
  return t;
}

void WorkerPool::OnRoom(std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (tasks_.size() >= capacity_) {
      waiters_.push_back(std::move(cb));
      return;
    }
  }
  cb();
}

void WorkerPool::Work(idleThread& me) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      idle_.push_back(&me);
      lock.unlock();
      me.wake.Sleep();
      lock.lock();
      // Taken out of idle_ by a waker, which counted it in waking_, or by Stop.
      if (!stopping_) --waking_;
    }
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    idleThread* next = !tasks_.empty() && waking_ == 0 ? wakeOneLocked() : nullptr;
    std::function<void()> waiter;
    if (!waiters_.empty()) {
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
    }
    lock.unlock();
    if (next != nullptr) next->wake.Give();
    if (waiter) waiter();
    task();
    task = nullptr;
    waiter = nullptr;
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped, waiters;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    waiters.swap(waiters_);
    threads.swap(threads_);
    for (idleThread* t : idle_) t->wake.Give();
    idle_.clear();
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace corvel
