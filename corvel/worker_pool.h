#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace corvel {

// Runs tasks on reused threads. Submit never waits: a task that finds no idle
// thread gets a new one, so a slow task never delays the next. Threads idle for
// longer than the idle limit end.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for every thread to finish its tasks and end.
  ~WorkerPool();

  void Submit(std::function<void()> task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable ready_, done_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0, threads_ = 0;
  bool stopping_ = false;
  const std::chrono::milliseconds idleLimit_;
};

// The pool that served requests run on; it lives for the process.
WorkerPool& RequestPool();

}  // namespace corvel
