#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvel::util {

// A bounded store of reusable objects of one kind. Each thread keeps up to
// kLocal of its own and trades half of them at a time with a shared store, so
// taking and giving back seldom takes a lock, even when objects are taken on
// one thread and given back on another. Each FreeList is one process-wide
// object (the per-thread part is keyed by its type and tag).
template <class T, class Tag = void>
class FreeList {
 public:
  static constexpr size_t kLocal = 16;

  explicit FreeList(size_t maxShared) : maxShared_(maxShared) {}
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // A held object, or nullptr when none is.
  std::unique_ptr<T> Get() {
    std::vector<std::unique_ptr<T>>& mine = local();
    if (mine.empty()) {
      std::lock_guard lock(mu_);
      const size_t n = std::min(shared_.size(), kLocal / 2);
      for (size_t i = 0; i < n; ++i) {
        mine.push_back(std::move(shared_.back()));
        shared_.pop_back();
      }
    }
    if (mine.empty()) return nullptr;
    std::unique_ptr<T> p = std::move(mine.back());
    mine.pop_back();
    return p;
  }

  // Keeps p for a later Get; what does not fit is freed.
  void Put(std::unique_ptr<T> p) {
    if (p == nullptr) return;
    std::vector<std::unique_ptr<T>>& mine = local();
    if (mine.size() >= kLocal) {
      std::vector<std::unique_ptr<T>> spill;  // freed outside the lock
      {
        std::lock_guard lock(mu_);
        while (mine.size() > kLocal / 2) {
          if (shared_.size() < maxShared_) {
            shared_.push_back(std::move(mine.back()));
          } else {
            spill.push_back(std::move(mine.back()));
          }
          mine.pop_back();
        }
      }
    }
    mine.push_back(std::move(p));
  }

 private:
  static std::vector<std::unique_ptr<T>>& local() {
    thread_local std::vector<std::unique_ptr<T>> mine = [] {
      std::vector<std::unique_ptr<T>> v;
      v.reserve(kLocal);
      return v;
    }();
    return mine;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> shared_;
  const size_t maxShared_;
};

}  // namespace corvel::util
