/*
 * Checks the default logger's exact output against a temporary file. A fixed clock makes the stamp
 * predictable, so whole lines can be compared as text. One test covers the levels and formatting,
 * the other has several threads share one logger.
 */
#include "corvel/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "testing/clock.h"

namespace corvel {
namespace {

// 2026-12-01 09:05:07.25 local time.
class FixedClock final : public tillwork::testing::ManualClock {
 public:
  // The quarter second must not show: the stamp stops at whole seconds.
  FixedClock()
      : ManualClock(
            tillwork::testing::LocalTime(2026, 12, 1, 9, 5, 7, std::chrono::milliseconds(250))) {}
};

std::string ReadAll(std::FILE* f) {
  // A stream that was just written needs repositioning before it can be read.
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

TEST(DefaultLogger, WritesDateTimeLevelAndText) {
  FixedClock clock;
  std::FILE* f = std::tmpfile();
  auto log = NewDefaultLogger(f, clock);
  log->Infof("serving %s on %d", "pay", 7001);
  log->Errorf("failed: %v", tillwork::base::Error("boom"));
  log->Debugf("%q", "x");
  EXPECT_EQ(ReadAll(f),
            "2026/12/01 09:05:07 [INFO] serving pay on 7001\n"
            "2026/12/01 09:05:07 [ERROR] failed: boom\n"
            "2026/12/01 09:05:07 [DEBUG] \"x\"\n");
  std::fclose(f);
}

TEST(DefaultLogger, LinesOfConcurrentCallersStayWhole) {
  FixedClock clock;
  std::FILE* f = std::tmpfile();
  auto log = NewDefaultLogger(f, clock);
  const std::string text(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log->Infof("%s", text);
    });
  }
  for (auto& t : threads) t.join();
  const std::string line = "2026/12/01 09:05:07 [INFO] " + text + "\n";
  std::string all = ReadAll(f);
  // Each line is 27 characters of stamp and level, 300 of text and a newline, 328 in all, so 1600
  // calls give 524800 bytes.
  ASSERT_EQ(all.size(), line.size() * 8 * 200);
  for (size_t i = 0; i < all.size(); i += line.size()) {
    ASSERT_EQ(all.compare(i, line.size(), line), 0) << "at " << i;
  }
  std::fclose(f);
}

}  // namespace
}  // namespace corvel
