#pragma once

// For tests only: what they may see and do of a logger's inside. Lines are
// written by the writer threads, so a test that reads what was logged waits
// for them first.

#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "logs/logs.h"

namespace tillwork::logs {

struct LogsTestAccess {
  // Waits until the lines logged before the call are written.
  static void Sync(mylog& l) { l.sync(); }
  static size_t Queued(mylog& l) { return l.log.size(); }
  static size_t Capacity(mylog& l) { return l.log.capacity(); }
  // While held, no writer takes a line.
  static std::unique_lock<std::mutex> HoldWriters(mylog& l) {
    return std::unique_lock<std::mutex>(l.take_mu_);
  }
};

// Captures standard output from here on, without the lines logged before.
inline void CaptureStdout() {
  LogsTestAccess::Sync(log());
  ::testing::internal::CaptureStdout();
}

// The standard output captured since CaptureStdout, with every line the
// process logged before this call in it.
inline std::string CapturedStdout() {
  LogsTestAccess::Sync(log());
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace tillwork::logs
