/*
 * Stamps a message with the local time and passes it as one line to the sink, or to stderr while
 * none is set.
 */
#include "platform/base/stdlog.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace tillwork::base::stdlog {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string Entry(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string entry(prefix);
  entry.append(message);
  // Drops one trailing line feed, since Output adds its own.
  if (!entry.empty() && entry.back() == '\n') entry.pop_back();
  return entry;
}

void Output(std::string_view message) {
  std::string entry = Entry(message);
  entry += '\n';
  // Held while the sink runs, so entries do not interleave; a sink that calls Output or SetSink
  // would lock this mutex twice.
  std::lock_guard lock(Mu());
  if (Sink()) {
    Sink()(entry);
    return;
  }
  std::fwrite(entry.data(), 1, entry.size(), stderr);
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(Mu());
  Sink() = std::move(sink);
}

}  // namespace tillwork::base::stdlog
