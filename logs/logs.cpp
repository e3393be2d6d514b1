#include "logs/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include "logs/caller.h"

namespace tillwork::logs {
namespace {

constexpr std::array<std::string_view, 4> kLevelNames = {"ERR", "WRN", "INF", "DBG"};

// How long a writer that has just written lets the next lines gather before
// it takes them, unless it is woken (a sync, a half-full queue).
constexpr std::chrono::microseconds kGather{1000};

// How long an orderly exit waits for the writers to empty the queue.
constexpr std::chrono::seconds kExitPatience{10};

// Appends v in `width` digits, zero-filled.
void Digits(std::string& out, int v, int width) {
  char buf[16];
  int n = 0;
  unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && n < 16);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// The local time of t. The broken-down time is worked out once per second
// and thread: the C library's conversion takes a process-wide lock.
base::LocalTime Local(base::TimePoint t) {
  thread_local std::optional<std::pair<int64_t, std::tm>> last;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000, frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  base::LocalTime lt;
  if (last && last->first == secs) {
    lt.tm = last->second;
  } else {
    lt = base::ToLocal(t);
    last.emplace(secs, lt.tm);
  }
  lt.micros = static_cast<int>(frac);
  return lt;
}

// "2020/03/18 09:05:03.120456": the fraction without trailing zeros, and
// without the point when it is zero; appended, padded with blanks to 26.
void Stamp(std::string& out, base::TimePoint t) {
  base::LocalTime lt = Local(t);
  const size_t start = out.size();
  Digits(out, lt.tm.tm_year + 1900, 4);
  out += '/';
  Digits(out, lt.tm.tm_mon + 1, 2);
  out += '/';
  Digits(out, lt.tm.tm_mday, 2);
  out += ' ';
  Digits(out, lt.tm.tm_hour, 2);
  out += ':';
  Digits(out, lt.tm.tm_min, 2);
  out += ':';
  Digits(out, lt.tm.tm_sec, 2);
  if (lt.micros != 0) {
    int micros = lt.micros, width = 6;
    while (micros % 10 == 0) {
      micros /= 10;
      --width;
    }
    out += '.';
    Digits(out, micros, width);
  }
  if (out.size() - start < 26) out.append(26 - (out.size() - start), ' ');
}

// The caller's qualified name, worked out once per function and thread.
const std::string& CallerName(const char* signature) {
  thread_local std::unordered_map<const char*, std::string> names;
  auto it = names.find(signature);
  if (it == names.end()) it = names.emplace(signature, QualifiedName(signature)).first;
  return it->second;
}

// Creates the directory and its missing parents; failures show at the opening.
void MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      ::mkdir(dir.substr(0, i).c_str(), 0777);
    }
  }
}

// Write errors are ignored.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

mylog::mylog(const base::Clock& clock, std::FILE* out, std::FILE* err)
    : clock_(clock), out_(out), err_(err) {
  published_.push_back(std::make_unique<const settings>(
      settings{.dir = "../log", .file = "logs", .level = 2, .savefile = false, .prefix = ""}));
  current_.store(published_.back().get(), std::memory_order_release);
}

mylog::~mylog() {
  finish(std::chrono::milliseconds::max());
  if (late_.fd >= 0) ::close(late_.fd);
}

void mylog::init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
                 std::optional<std::string> prefix) {
  std::lock_guard lock(init_mu_);
  const settings* old = current();
  published_.push_back(std::make_unique<const settings>(
      settings{.dir = std::string(dir),
               .file = std::string(file),
               .level = level,
               .savefile = savefile,
               .prefix = prefix ? std::move(*prefix) : old->prefix}));
  current_.store(published_.back().get(), std::memory_order_release);
  // Without a new writer the lines still go through the ones running, or
  // through their callers.
  (void)startWriterLocked();
}

bool mylog::startWriterLocked() {
  if (closed_) return false;
  {
    std::lock_guard running(running_mu_);
    ++running_;
  }
  try {
    writers_.emplace_back([this] { run(); });
  } catch (...) {
    std::lock_guard running(running_mu_);
    --running_;
    return false;
  }
  writing_.store(true, std::memory_order_release);
  return true;
}

void mylog::Init(std::string_view dir, std::string_view file, int64_t level, bool savefile) {
  init(dir, file, level, savefile, std::nullopt);
}

void mylog::empty(int level, const std::source_location& where) {
  const settings* s = current();
  if (s->level < level) return;
  write(*s, level, where, std::string());
}

void mylog::write(const settings& s, int level, const std::source_location& where,
                  std::string message) {
  hand(entry{.text = std::move(message),
             .with = &s,
             .at = clock_.Now(),
             .level = level,
             .function = where.function_name(),
             .line = where.line()});
}

void mylog::Print(std::string_view text) { hand(entry{.text = std::string(text)}); }

void mylog::PrintError(std::string_view text) {
  hand(entry{.text = std::string(text), .err = true});
}

void mylog::hand(entry e) {
  if (enqueue(e)) return;
  // No writer takes lines any more (the process is ending): the caller writes.
  std::lock_guard lock(late_mu_);
  put(late_, e);
  flush(late_);
}

bool mylog::enqueue(entry& e) {
  if (!writing_.load(std::memory_order_acquire)) {
    std::lock_guard lock(init_mu_);
    if (writers_.empty() && !startWriterLocked()) return false;
  }
  return log.push(e);
}

bool mylog::line_queue::push(entry& e) {
  bool wake;
  {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.size() >= capacity_) {
      ++senders_waiting_;
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      --senders_waiting_;
    }
    if (closed_) return false;
    const bool marker = e.written != nullptr;
    items_.push_back(std::move(e));
    wake = !urgent_ && (taker_asleep_ || marker || items_.size() >= capacity_ / 2);
    if (wake) urgent_ = true;
  }
  if (wake) not_empty_.notify_one();
  return true;
}

bool mylog::line_queue::take(std::vector<entry>& out) {
  bool room;
  {
    std::unique_lock lock(mu_);
    // One taker at a time waits here (writers take under one lock).
    if (gather_) not_empty_.wait_for(lock, kGather, [&] { return closed_ || urgent_; });
    while (items_.empty() && !closed_) {
      taker_asleep_ = true;
      not_empty_.wait(lock, [&] { return closed_ || urgent_; });
    }
    taker_asleep_ = false;
    urgent_ = false;
    gather_ = !items_.empty();
    if (items_.empty()) return false;
    out.swap(items_);
    room = senders_waiting_ > 0;
  }
  if (room) not_full_.notify_all();
  return true;
}

void mylog::line_queue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

size_t mylog::line_queue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void mylog::sync() {
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> done = written->get_future();
  // After the queue closed, every line was written by its caller.
  entry mark{.written = std::move(written)};
  if (enqueue(mark)) done.wait();
}

void mylog::run() {
  sink k;
  std::vector<std::shared_ptr<std::promise<void>>> marks;
  auto take = [&](entry& e) {
    if (e.written) {
      marks.push_back(std::move(e.written));
    } else {
      put(k, e);
    }
  };
  std::vector<entry> taken;
  for (;;) {
    {
      // One writer at a time takes and writes, so lines keep their order.
      std::lock_guard taking(take_mu_);
      // Lines already waiting are taken too and written together.
      if (!log.take(taken)) break;
      for (entry& e : taken) take(e);
      taken.clear();
      flush(k);
    }
    for (auto& m : marks) m->set_value();
    marks.clear();
  }
  if (k.fd >= 0) ::close(k.fd);
  std::lock_guard lock(running_mu_);
  --running_;
  running_cv_.notify_all();
}

void mylog::put(sink& k, const entry& e) {
  std::string* to = e.err ? &k.err : &k.out;
  if (e.with != nullptr && e.with->savefile) {
    base::LocalTime now = Local(clock_.Now());
    int year = now.tm.tm_year + 1900, month = now.tm.tm_mon + 1, day = now.tm.tm_mday;
    if (k.fd < 0 || year != k.year || month != k.month || day != k.day) {
      flush(k);
      if (k.fd >= 0) ::close(k.fd);
      const settings* s = current();
      struct stat st;
      if (::stat(s->dir.c_str(), &st) != 0) MakeDirs(s->dir);
      std::string path =
          base::Sprintf("%s/%s-%04d-%02d-%02d.log", s->dir, s->file, year, month, day);
      k.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
    }
    k.year = year;
    k.month = month;
    k.day = day;
    // Without an open file the line is dropped.
    if (k.fd < 0) return;
    to = &k.pending;
  }
  if (e.with == nullptr) {
    to->append(e.text);
    *to += '\n';
    return;
  }
  // prefix, time (26 wide), " [LVL] ", caller "(" line "): " message
  to->append(e.with->prefix);
  Stamp(*to, e.at);
  *to += " [";
  to->append(kLevelNames[static_cast<size_t>(e.level)]);
  *to += "] ";
  to->append(CallerName(e.function));
  *to += '(';
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, e.line);
  to->append(digits, ec == std::errc() ? end : digits);
  *to += "): ";
  to->append(e.text);
  *to += '\n';
}

void mylog::flush(sink& k) {
  if (k.fd >= 0) WriteAll(k.fd, k.pending);
  k.pending.clear();
  auto writeOut = [](std::FILE* to, std::string& lines) {
    if (lines.empty()) return;
    ::flockfile(to);
    std::fwrite(lines.data(), 1, lines.size(), to);
    std::fflush(to);
    ::funlockfile(to);
    lines.clear();
  };
  writeOut(out_, k.out);
  writeOut(err_, k.err);
}

void mylog::finish(std::chrono::milliseconds patience) {
  {
    std::lock_guard lock(init_mu_);
    closed_ = true;
  }
  log.close();
  bool done;
  {
    std::unique_lock lock(running_mu_);
    auto stopped = [&] { return running_ == 0; };
    if (patience == std::chrono::milliseconds::max()) {
      running_cv_.wait(lock, stopped);
    } else {
      running_cv_.wait_for(lock, patience, stopped);
    }
    done = stopped();
  }
  std::lock_guard lock(init_mu_);
  for (std::thread& w : writers_) {
    if (!w.joinable()) continue;
    // A writer stuck in a write is left to the end of the process.
    if (done) {
      w.join();
    } else {
      w.detach();
    }
  }
}

mylog& log() {
  static mylog* const logger = [] {
    // The real clock is made first so that it outlives the exit handler below.
    const base::Clock& clock = base::SystemClock();
    auto* made = new mylog(clock, stdout);
    std::atexit([] { log().finish(kExitPatience); });
    return made;
  }();
  return *logger;
}

namespace {
// Makes the logger at load time, before anything logs.
[[maybe_unused]] const bool loaded = (log(), true);
}  // namespace

}  // namespace tillwork::logs
