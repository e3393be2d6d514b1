#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvel/util/adaptive_mutex.h"
#include "platform/base/wake.h"

namespace corvel {

// A fixed set of threads running tasks from a bounded queue. Submitting never
// waits: a full queue refuses the task, and the caller may ask to be told when
// there is room again.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Starts the threads; the number that started. A thread that cannot be
  // started is left out (its error in *err), never fatal.
  size_t Start(std::string* err = nullptr);
  // Queues the task (moved from only then); false when the queue is full or
  // the pool stopped.
  bool TrySubmit(std::function<void()>& task);
  // Queues the task only when a worker is free to take it at once.
  bool TrySubmitIfIdle(std::function<void()>& task);
  // Runs cb once, on a worker thread and outside the pool's lock, when a task
  // has left the queue; at once when there is room already.
  void OnRoom(std::function<void()> cb);
  // Refuses further tasks, drops the queued ones and waits for the running ones.
  void Stop();

 private:
  // A worker's own wake-up, so that the one to wake can be chosen. It sleeps
  // on it without the pool's lock, and is woken after the lock is let go, so
  // that it does not wake only to wait for the lock. The pool owns it: a
  // waker may touch it after the worker has gone on.
  struct idleThread {
    tillwork::base::Wake wake;
  };

  void Work(idleThread& me);
  // Takes the worker to wake out of idle_ (none when there is none); the
  // caller releases it once it has let the lock go.
  idleThread* wakeOneLocked();

  util::AdaptiveMutex mu_;  // held for a few instructions
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> waiters_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<idleThread>> slots_;  // one per started thread
  const size_t want_, capacity_;
  std::vector<idleThread*> idle_;  // waiting for a task, the latest last
  size_t waking_ = 0;              // woken threads that have not reached the queue yet
  bool stopping_ = false;

  bool submitLocked(std::function<void()>& task, idleThread*& wake);
};

}  // namespace corvel
