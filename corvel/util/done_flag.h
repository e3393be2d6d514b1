#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace corvel::util {

// A flag set once by one thread and waited for by one other. Setting it costs
// a system call only when the waiter sleeps, and the waiter wakes straight
// into its work, with no lock to take again on the way.
class DoneFlag {
 public:
  // Sets the flag: what was written before it is seen by the waiter after
  // Wait returns true. The flag's owner must outlive the call.
  void Set();
  // Waits until the flag is set or deadline (none: without end) has passed;
  // whether it is set. May be called again after a time-out.
  bool Wait(const std::optional<std::chrono::system_clock::time_point>& deadline);

 private:
  static constexpr uint32_t kUnset = 0, kSet = 1, kSleeping = 2;
  std::atomic<uint32_t> state_{kUnset};
};

}  // namespace corvel::util
