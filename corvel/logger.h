#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/format.h"

namespace corvel {

// The framework's log.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Debug(std::string_view text) = 0;

  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Info(tillwork::base::Sprintf(format, args...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    Error(tillwork::base::Sprintf(format, args...));
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) {
    Debug(tillwork::base::Sprintf(format, args...));
  }
};

// One line per call, "YYYY/MM/DD HH:MM:SS [INFO] text", written whole so lines
// of concurrent callers never interleave. The default writes to standard output.
std::shared_ptr<Logger> NewDefaultLogger(
    std::FILE* out = stdout, const tillwork::base::Clock& clock = tillwork::base::SystemClock());

}  // namespace corvel
