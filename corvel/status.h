#pragma once

#include <atomic>
#include <cstdint>

namespace corvel {

inline constexpr int32_t StatusActive = 0;
inline constexpr int32_t StatusClosing = 1;
inline constexpr int32_t StatusClosed = 2;

// A lifecycle: active, then closing, then closed; never back.
class Status {
 public:
  bool IsActive() const { return v.load() == StatusActive; }
  // Closing or closed.
  bool IsClosing() const { return v.load() > StatusActive; }
  bool IsClosed() const { return v.load() == StatusClosed; }
  void ToClosing() { v.store(StatusClosing); }
  void ToClosed() { v.store(StatusClosed); }
  // Moves active to closing; false when it was not active.
  bool TryClosing() {
    int32_t active = StatusActive;
    return v.compare_exchange_strong(active, StatusClosing);
  }

 private:
  std::atomic<int32_t> v{StatusActive};
};

}  // namespace corvel
