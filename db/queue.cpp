/*
 * Hands statements to one worker thread that runs them in order and discards their results. Push
 * does not wake the worker, so an item put on an empty queue waits for the next look, up to
 * idleLook_ later.
 */
#include "db/queue.h"

#include <thread>

namespace tillwork::db {

void queueList::Push(QueueItem item) {
  std::lock_guard l(lock);
  list.push_back(std::move(item));
}

std::optional<QueueItem> queueList::Pop() {
  std::unique_lock l(lock);
  while (list.empty()) {
    if (quitSignal.wait_for(l, idleLook_, [this] { return quit; })) return std::nullopt;
  }
  if (quit) return std::nullopt;
  QueueItem item = std::move(list.front());
  list.pop_front();
  return item;
}

void queueList::Start() {
  for (;;) {
    std::optional<QueueItem> item = Pop();
    if (!item) break;
    if (item->DB) (void)item->DB->Exec(item->Query, item->Params);
  }
  quited = true;
}

void queueList::Stop() {
  {
    // Setting the flag under the lock keeps the worker from missing the notification between its
    // check and its wait.
    std::lock_guard l(lock);
    quit = true;
  }
  quitSignal.notify_all();
}

namespace {

// The package queue and its worker, from load to exit.
struct PackageQueue {
  // Must be declared before the worker, whose thread uses it as soon as it is constructed.
  queueList queue;
  std::thread worker{[this] { queue.Start(); }};
  ~PackageQueue() {
    queue.Stop();
    worker.join();
  }
};

PackageQueue packageQueue;

}  // namespace

void Database::Queue(std::string query, Values params) const {
  packageQueue.queue.Push(
      QueueItem{std::make_shared<const Database>(*this), std::move(query), std::move(params)});
}

}  // namespace tillwork::db
