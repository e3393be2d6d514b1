#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tillwork::base {

// A queue of fixed capacity, safe for many senders and many takers. Push waits
// while the queue is full. Capacity 0 is a hand-over: Push returns only once a
// taker has received the value.
template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}

  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // False when the queue was closed before the value could be handed on.
  bool Push(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) {
      not_full_.wait(lock, [&] { return closed_ || (waiting_takers_ > 0 && items_.empty()); });
      if (closed_) return false;
      items_.push_back(std::move(value));
      uint64_t ticket = ++pushed_;
      not_empty_.notify_one();
      taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
      return taken_ >= ticket;
    }
    if (!closed_ && items_.size() >= capacity_) {
      ++waiting_senders_;
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      --waiting_senders_;
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    if (waiting_takers_ > 0) not_empty_.notify_one();
    return true;
  }

  // Waits for a value; nothing once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++waiting_takers_;
    not_full_.notify_one();
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_takers_;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    taken_cv_.notify_all();
    return v;
  }

  // Waits for a value, then takes it and those behind it, up to max in all,
  // into out. False once the queue is closed and drained. Senders waiting for
  // room are woken once for the lot.
  bool PopSome(std::vector<T>& out, size_t max) {
    std::unique_lock lock(mu_);
    ++waiting_takers_;
    // A hand-over sender waits for a taker; others wait only for room.
    if (capacity_ == 0) not_full_.notify_one();
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_takers_;
    if (items_.empty()) return false;
    size_t n = 0;
    for (; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    taken_ += n;
    if (waiting_senders_ > 0 || capacity_ == 0) not_full_.notify_all();
    taken_cv_.notify_all();
    return true;
  }

  // Takes a value when one is ready, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    taken_cv_.notify_all();
    return v;
  }

  // Wakes every waiter; later pushes fail, takers drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_cv_.notify_all();
  }

  size_t Capacity() const { return capacity_; }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_, taken_cv_;
  std::deque<T> items_;
  size_t waiting_takers_ = 0, waiting_senders_ = 0;
  uint64_t pushed_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace tillwork::base
