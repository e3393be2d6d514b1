#include "corvel/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace corvel {
namespace {

class FixedClock final : public tillwork::base::Clock {
 public:
  tillwork::base::TimePoint Now() const override { return at_; }

 private:
  static tillwork::base::TimePoint At() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 1;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
           std::chrono::milliseconds(250);
  }
  const tillwork::base::TimePoint at_ = At();
};

std::string ReadAll(std::FILE* f) {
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
  ASSERT_EQ(all.size(), line.size() * 8 * 200);
  for (size_t i = 0; i < all.size(); i += line.size()) {
    ASSERT_EQ(all.compare(i, line.size(), line), 0) << "at " << i;
  }
  std::fclose(f);
}

}  // namespace
}  // namespace corvel
