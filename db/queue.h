#pragma once

// The statement queue: statements run later, one at a time in the order queued,
// by one worker thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/db.h"

namespace tillwork::db {

struct QueueItem {
  std::shared_ptr<const Database> DB;
  std::string Query;
  Values Params;
};

class queueList {
 public:
  // `idleLook`: how long the worker waits before looking at an empty queue again.
  explicit queueList(std::chrono::milliseconds idleLook = std::chrono::seconds(2))
      : idleLook_(idleLook) {}

  void Push(QueueItem item);
  // The oldest item; waits while the queue is empty, nothing once stopped.
  std::optional<QueueItem> Pop();
  // The worker loop: runs items until Stop.
  void Start();
  // Ends the worker at its next wait; items still queued are not run.
  void Stop();
  bool Quited() const { return quited.load(); }

 private:
  std::deque<QueueItem> list;
  std::mutex lock;
  std::condition_variable quitSignal;
  bool quit = false;
  std::atomic<bool> quited{false};
  const std::chrono::milliseconds idleLook_;
};

}  // namespace tillwork::db
