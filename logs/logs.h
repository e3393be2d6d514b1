#pragma once

// The service log: one logger for the process, four levels, each line stamped
// with the local time, the level, the calling function and its source line.
// The caller's thread forms the message and takes the time; writer threads
// form the rest of the line and write the lines, in the order they were
// logged, to standard output or to one file per day. The queue between them
// holds 4,096 lines; a caller waits while it is full.

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/format.h"

namespace tillwork::logs {

// The first value of a logging call; it also records where the call was made.
class Value {
 public:
  template <class T>
  Value(const T& value, std::source_location at = std::source_location::current())
      : arg(base::fmtdetail::MakeArg(value)), where(at) {}

  base::fmtdetail::Arg arg;
  std::source_location where;
};

// The format text of a logging call; it also records where the call was made.
class Format {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& format, std::source_location at = std::source_location::current())
      : text(format), where(at) {}

  std::string_view text;
  std::source_location where;
};

// The logger. The process has one (see log()); tests make their own with a
// clock and an output of their choice.
class mylog {
 public:
  explicit mylog(const base::Clock& clock = base::SystemClock(), std::FILE* out = stdout,
                 std::FILE* err = stderr);
  // Writes what is still queued, then stops and joins the writer threads.
  ~mylog();
  mylog(const mylog&) = delete;
  mylog& operator=(const mylog&) = delete;

  // Replaces dir, file, level and savefile as one unit, keeping the prefix, and
  // starts one more writer thread. (Before the first Init, the first line
  // logged starts a writer.)
  void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile);
  // As above; the prefix becomes "[first] " (further values are ignored).
  template <class P, class... More>
  void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
            const P& prefix, const More&...) {
    init(dir, file, level, savefile, base::Sprintf("[%v] ", prefix));
  }

  template <class... A>
  void Error(Value first, const A&... rest) {
    joined(0, first, rest...);
  }
  void Error(std::source_location where = std::source_location::current()) { empty(0, where); }
  template <class... A>
  void Waring(Value first, const A&... rest) {
    joined(1, first, rest...);
  }
  void Waring(std::source_location where = std::source_location::current()) { empty(1, where); }
  template <class... A>
  void Info(Value first, const A&... rest) {
    joined(2, first, rest...);
  }
  void Info(std::source_location where = std::source_location::current()) { empty(2, where); }
  template <class... A>
  void Debug(Value first, const A&... rest) {
    joined(3, first, rest...);
  }
  void Debug(std::source_location where = std::source_location::current()) { empty(3, where); }

  // Writes the text and a line end to standard output as it is (no stamp, no
  // level, whatever the level), through the writers in order with the lines
  // logged around it.
  void Print(std::string_view text);
  // As Print, to standard error.
  void PrintError(std::string_view text);

  // Whether a line of the level (0 error .. 3 debug) is written: for a caller
  // whose arguments cost something to make.
  bool Enabled(int level) const { return current()->level >= level; }

  template <class... A>
  void Errorf(Format format, const A&... values) {
    formatted(0, format, values...);
  }
  template <class... A>
  void Waringf(Format format, const A&... values) {
    formatted(1, format, values...);
  }
  template <class... A>
  void Infof(Format format, const A&... values) {
    formatted(2, format, values...);
  }
  template <class... A>
  void Debugf(Format format, const A&... values) {
    formatted(3, format, values...);
  }

 private:
  friend mylog& log();

  // The settings, replaced as a whole by Init. Published ones are never freed,
  // so a reader needs one atomic load and no reference count.
  struct settings {
    std::string dir;
    std::string file;
    int64_t level;
    bool savefile;
    std::string prefix;
  };

  // A line to write and where it goes: a log line's parts, or a printed text.
  struct entry {
    std::string text{};  // the message, or the printed text without its line end
    // A log line's settings (for its prefix); none for a printed text.
    const settings* with = nullptr;
    base::TimePoint at{};
    int level = 0;
    const char* function = nullptr;
    uint_least32_t line = 0;
    bool err = false;  // not a file line: standard error instead of output
    // Set for the marker of sync: fulfilled once every line before it is written.
    std::shared_ptr<std::promise<void>> written{};
  };

  // The lines between the callers and the writers. A caller's critical section
  // is one move into a vector, a taker's one swap of the whole vector. After a
  // batch the taker lets lines gather for a moment without being woken; a
  // caller wakes it (outside the lock) only when it sleeps for want of lines,
  // for a sync marker, or when the queue is half full.
  class line_queue {
   public:
    explicit line_queue(size_t capacity) : capacity_(capacity) {}
    // Moves the entry in, waiting while the queue is full; false (the entry
    // left as it was) once the queue is closed.
    bool push(entry& e);
    // Waits for lines and takes all of them, in order, into `out` (which must
    // be empty); false once the queue is closed and drained.
    bool take(std::vector<entry>& out);
    // Later pushes fail; takers drain what is left.
    void close();
    size_t size() const;
    size_t capacity() const { return capacity_; }

   private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::vector<entry> items_;
    bool taker_asleep_ = false;
    bool urgent_ = false;  // a wake-up was sent: the taker takes at once
    bool gather_ = false;  // the taker took lines last time: it lets more gather
    size_t senders_waiting_ = 0;
    bool closed_ = false;
  };

  // A writer's own open file, the date of the previous line it took and the
  // lines taken but not yet written.
  struct sink {
    int fd = -1;
    int year = 0, month = 0, day = 0;
    std::string pending;
    std::string out;  // for standard output
    std::string err;  // for standard error
  };

  const settings* current() const { return current_.load(std::memory_order_acquire); }

  template <class... A>
  void joined(int level, const Value& first, const A&... rest) {
    const settings* s = current();
    if (s->level < level) return;
    std::array<base::fmtdetail::Arg, 1 + sizeof...(A)> args{first.arg,
                                                            base::fmtdetail::MakeArg(rest)...};
    write(*s, level, first.where, base::fmtdetail::SprintArgs(args));
  }

  template <class... A>
  void formatted(int level, const Format& format, const A&... values) {
    const settings* s = current();
    if (s->level < level) return;
    std::array<base::fmtdetail::Arg, sizeof...(A)> args{base::fmtdetail::MakeArg(values)...};
    write(*s, level, format.where, base::fmtdetail::SprintfArgs(format.text, args));
  }

  friend struct LogsTestAccess;

  void empty(int level, const std::source_location& where);
  // Waits until the lines logged before the call are written.
  void sync();
  // Starts a writer thread; false when none could be started.
  bool startWriterLocked();
  // Hands the line to the writers (moved when taken); false when none takes lines.
  bool enqueue(entry& e);
  // Closes the queue, waits at most `patience` for the writers to write what it
  // holds, and joins them. Lines logged afterwards are written by their caller.
  void finish(std::chrono::milliseconds patience);
  void init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
            std::optional<std::string> prefix);
  void write(const settings& s, int level, const std::source_location& where, std::string message);
  // Queues the entry, or writes it on the caller's thread once no writer runs.
  void hand(entry e);
  void run();
  // Takes a line: a file line opens the day's file when needed; the line,
  // formed whole, joins the pending ones.
  void put(sink& k, const entry& e);
  // Writes the pending lines.
  void flush(sink& k);

  const base::Clock& clock_;
  std::FILE* const out_;
  std::FILE* const err_;
  // Lines waiting for a writer; a caller finding it full waits.
  line_queue log{4096};
  std::atomic<const settings*> current_;

  std::mutex init_mu_;  // guards published_, writers_ and closed_
  std::vector<std::unique_ptr<const settings>> published_;
  std::vector<std::thread> writers_;
  std::atomic<bool> writing_{false};  // a writer runs
  bool closed_ = false;

  // Held by the writer that takes and writes, so lines keep their order
  // whatever the number of writers.
  std::mutex take_mu_;

  std::mutex running_mu_;
  std::condition_variable running_cv_;
  int running_ = 0;

  std::mutex late_mu_;  // lines logged after finish
  sink late_;
};

// The process's logger, made when the module is loaded. At an orderly end of the
// process (return from main, exit) the lines still queued are written first.
mylog& log();

inline void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile) {
  log().Init(dir, file, level, savefile);
}
template <class P, class... More>
void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
          const P& prefix, const More&... more) {
  log().Init(dir, file, level, savefile, prefix, more...);
}

template <class... A>
void Error(Value first, const A&... rest) {
  log().Error(first, rest...);
}
inline void Error(std::source_location where = std::source_location::current()) {
  log().Error(where);
}
template <class... A>
void Waring(Value first, const A&... rest) {
  log().Waring(first, rest...);
}
inline void Waring(std::source_location where = std::source_location::current()) {
  log().Waring(where);
}
template <class... A>
void Info(Value first, const A&... rest) {
  log().Info(first, rest...);
}
inline void Info(std::source_location where = std::source_location::current()) {
  log().Info(where);
}
template <class... A>
void Debug(Value first, const A&... rest) {
  log().Debug(first, rest...);
}
inline void Debug(std::source_location where = std::source_location::current()) {
  log().Debug(where);
}

// Whether debug lines are written.
inline bool DebugEnabled() { return log().Enabled(3); }

inline void Print(std::string_view text) { log().Print(text); }
inline void PrintError(std::string_view text) { log().PrintError(text); }

template <class... A>
void Errorf(Format format, const A&... values) {
  log().Errorf(format, values...);
}
template <class... A>
void Waringf(Format format, const A&... values) {
  log().Waringf(format, values...);
}
template <class... A>
void Infof(Format format, const A&... values) {
  log().Infof(format, values...);
}
template <class... A>
void Debugf(Format format, const A&... values) {
  log().Debugf(format, values...);
}

}  // namespace tillwork::logs
