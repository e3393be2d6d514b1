#pragma once

#include <atomic>
#include <cstdint>

namespace tillwork::base {

// The wake-up of one sleeping thread, given by any other. Waking costs a
// system call only when the thread sleeps; the sleeper goes straight to the
// kernel, without spinning or yielding first. A wake given while nobody
// sleeps is kept for the next Sleep.
class Wake {
 public:
  // Returns once woken, consuming the wake.
  void Sleep();
  // What was written before it is seen by the thread after its Sleep returns.
  void Give();

 private:
  static constexpr uint32_t kEmpty = 0, kGiven = 1, kSleeping = 2;
  std::atomic<uint32_t> state_{kEmpty};
};

}  // namespace tillwork::base
