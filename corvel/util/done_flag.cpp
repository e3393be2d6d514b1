/*
 * Builds a one-shot flag on a Linux futex. The waiter announces itself by moving the word from
 * kUnset to kSleeping before it sleeps, and Set makes the wake call only if it finds that value.
 */
#include "corvel/util/done_flag.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace corvel::util {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

void DoneFlag::Set() {
  if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) {
    syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

bool DoneFlag::Wait(const std::optional<std::chrono::system_clock::time_point>& deadline) {
  timespec until{};
  if (deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (until.tv_nsec < 0) {
      until.tv_sec -= 1;
      until.tv_nsec += 1'000'000'000;
    }
  }
  uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kSet) return true;
    // Skipped when s is already kSleeping, as after a time-out or an early wake; the wait then
    // simply resumes.
    if (s == kUnset &&
        !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
      continue;  // s holds what the flag is now
    }
    // Sleeps only while the flag still says a waiter sleeps; the deadline is
    // absolute, on the system clock.
    const long r = syscall(SYS_futex, word(state_), FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
                           kSleeping, deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    s = state_.load(std::memory_order_acquire);
    // The word is read again first, so a Set that races with the time-out still counts as set.
    // Other wait failures, such as a signal or a changed word, go round the loop.
    if (r != 0 && errno == ETIMEDOUT && s != kSet) return false;
  }
}

}  // namespace corvel::util
