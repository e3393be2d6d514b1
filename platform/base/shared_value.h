#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tillwork::base {

// A shared_ptr that threads read while another replaces it, each read seeing
// the old value or the new one whole. Readers share the lock and never wait for
// one another, only for a replacement (std::atomic<std::shared_ptr> makes
// concurrent readers take turns).
template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(std::shared_ptr<T> v) : v_(std::move(v)) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  std::shared_ptr<T> load() const {
    std::shared_lock lock(mu_);
    return v_;
  }

  void store(std::shared_ptr<T> v) {
    {
      std::unique_lock lock(mu_);
      v_.swap(v);
    }
    // The old value, if this held it last, goes outside the lock.
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace tillwork::base
