#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace corvel {

// A value replaced as a whole and read on every call by many threads. Readers
// keep a copy of their own and look again only after a replacement, so reading
// takes no lock and touches no shared count.
template <class T>
class Published {
 public:
  // A reader's own copy; one per thread and value.
  struct Copy {
    uint64_t version = ~uint64_t{0};
    std::shared_ptr<T> value;
  };

  explicit Published(std::shared_ptr<T> v = nullptr) : value_(std::move(v)) {}

  void Store(std::shared_ptr<T> v) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(v));
      version_.fetch_add(1, std::memory_order_release);
    }
  }

  // The value in force, through the reader's copy.
  const std::shared_ptr<T>& Load(Copy& c) const {
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (c.version != v) {
      std::lock_guard lock(mu_);
      c.value = value_;
      c.version = version_.load(std::memory_order_relaxed);
    }
    return c.value;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace corvel
