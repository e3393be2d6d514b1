#include "platform/base/wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tillwork::base {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

void Wake::Sleep() {
  uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kGiven) {
      if (state_.compare_exchange_weak(s, kEmpty, std::memory_order_acquire)) return;
      continue;  // s holds what the word is now
    }
    if (s == kEmpty && !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
      continue;
    }
    // Sleeps only while the word still says a thread sleeps.
    syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    s = state_.load(std::memory_order_acquire);
  }
}

void Wake::Give() {
  if (state_.exchange(kGiven, std::memory_order_acq_rel) == kSleeping) {
    syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace tillwork::base
