/*
 * Formats each log call into one complete line and writes it to a stdio stream. The three levels
 * share Write, which reads the clock, builds the line in a local string and takes the mutex just
 * for output. The stream and the clock are borrowed and must outlive the logger.
 */
#include "corvel/logger.h"

#include <mutex>
#include <string>

namespace corvel {
namespace {

class defaultLogger final : public Logger {
 public:
  defaultLogger(std::FILE* out, const tillwork::base::Clock& clock) : out_(out), clock_(clock) {}

  void Info(std::string_view text) override { Write("[INFO]", text); }
  void Error(std::string_view text) override { Write("[ERROR]", text); }
  void Debug(std::string_view text) override { Write("[DEBUG]", text); }

 private:
  void Write(std::string_view level, std::string_view text) {
    tillwork::base::LocalTime t = tillwork::base::ToLocal(clock_.Now());
    char stamp[32];
    // A four-digit year gives 20 characters, trailing space included, well inside the 32 bytes.
    int n =
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm.tm_year + 1900,
                      t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
    std::string line;
    line.reserve(static_cast<size_t>(n) + level.size() + text.size() + 2);
    line.append(stamp, static_cast<size_t>(n)).append(level).append(" ").append(text);
    line += '\n';
    // Write and flush stay under one lock, which keeps concurrent lines whole.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

  std::mutex mu_;
  std::FILE* out_;
  const tillwork::base::Clock& clock_;
};

}  // namespace

std::shared_ptr<Logger> NewDefaultLogger(std::FILE* out, const tillwork::base::Clock& clock) {
  return std::make_shared<defaultLogger>(out, clock);
}

}  // namespace corvel
