/*
 * Turns six-field time specifications into bit sets and starts jobs on detached threads once their
 * times come. Parsing fills one bit set per field, and the search for a next time walks local
 * calendar time against those sets. The scheduler keeps each job with its next due time under one
 * mutex; its loop sleeps towards the earliest of them, then lets go of the mutex so that the step
 * which starts due jobs can take it. A count of running jobs under that mutex lets the destructor
 * wait for threads it holds no handle to.
 */
#include "platform/cron/cron.h"

#include <charconv>
#include <ctime>

#include "platform/base/format.h"

namespace tillwork::cron {
namespace {

struct Bounds {
  int min, max;
};

base::Result<int> Number(std::string_view s, std::string_view expr) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters, so "5x" fails as a whole. A minus sign does parse,
  // which is why steps are checked for zero and below.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return base::Fail(base::Sprintf("cron: bad number %q in %q", s, expr));
  }
  return v;
}

// Sets the bits a field names; any is set when the field is "*" or "?".
template <size_t N>
base::Status ParseField(std::string_view field, Bounds b, std::bitset<N>& bits, bool& any,
                        std::string_view expr) {
  any = field == "*" || field == "?";
  size_t start = 0;
  // The test is <= so that an empty field or a trailing comma yields an empty part, which Number
  // refuses.
  while (start <= field.size()) {
    size_t comma = field.find(',', start);
    std::string_view part = field.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    int step = 1;
    size_t slash = part.find('/');
    if (slash != std::string_view::npos) {
      auto s = Number(part.substr(slash + 1), expr);
      if (!s) return base::Fail(s.error());
      // A step of 0 would keep the loop that sets the bits from ending.
      if (*s <= 0) return base::Fail(base::Sprintf("cron: bad step in %q", expr));
      step = *s;
      part = part.substr(0, slash);
    }
    int lo = b.min, hi = b.max;
    if (part != "*" && part != "?") {
      size_t dash = part.find('-');
      auto a = Number(part.substr(0, dash), expr);
      if (!a) return base::Fail(a.error());
      lo = *a;
      hi = *a;
      if (dash != std::string_view::npos) {
        auto z = Number(part.substr(dash + 1), expr);
        if (!z) return base::Fail(z.error());
        hi = *z;
      } else if (slash != std::string_view::npos) {
        // A single number with a step runs to the field's maximum: "5/15" in minutes sets 5, 20,
        // 35 and 50.
        hi = b.max;
      }
    }
    // Both ends are inclusive. This also keeps bits.set within the set's size and refuses reversed
    // ranges such as "12-10".
    if (lo < b.min || hi > b.max || lo > hi) {
      return base::Fail(base::Sprintf("cron: value out of range in %q", expr));
    }
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

}  // namespace

base::Result<Schedule> Schedule::Parse(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && expr[i] == ' ') ++i;
    size_t j = expr.find(' ', i);
    if (j == std::string_view::npos) j = expr.size();
    if (j > i) fields.push_back(expr.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 6) {
    return base::Fail(base::Sprintf("cron: expected 6 fields, found %d: %q", fields.size(), expr));
  }
  Schedule s;
  bool any = false;
  std::bitset<8> dow;
  base::Status st;
  if (!(st = ParseField(fields[0], {0, 59}, s.second_, any, expr))) return base::Fail(st.error());
  if (!(st = ParseField(fields[1], {0, 59}, s.minute_, any, expr))) return base::Fail(st.error());
  if (!(st = ParseField(fields[2], {0, 23}, s.hour_, any, expr))) return base::Fail(st.error());
  if (!(st = ParseField(fields[3], {1, 31}, s.dom_, s.dom_any_, expr)))
    return base::Fail(st.error());
  if (!(st = ParseField(fields[4], {1, 12}, s.month_, any, expr))) return base::Fail(st.error());
  if (!(st = ParseField(fields[5], {0, 7}, dow, s.dow_any_, expr))) return base::Fail(st.error());
  // Days of week are parsed into eight bits so that 7 is accepted, then 7 is folded onto 0,
  // because tm_wday runs from 0 to 6.
  for (size_t d = 0; d < 7; ++d) s.dow_[d] = dow[d];
  if (dow[7]) s.dow_[0] = true;
  return s;
}

bool Schedule::Matches(const std::tm& tm) const {
  if (!second_[tm.tm_sec] || !minute_[tm.tm_min] || !hour_[tm.tm_hour] || !month_[tm.tm_mon + 1]) {
    return false;
  }
  bool dom = dom_[tm.tm_mday], dow = dow_[tm.tm_wday];
  // Both restricted: either may match; one restricted: that one decides.
  if (dom_any_ || dow_any_) return dom && dow;
  return dom || dow;
}

base::TimePoint Schedule::Next(base::TimePoint t) const {
  using namespace std::chrono;
  // Truncation drops the fraction, so 10.4 s gives 11. Below zero it rounds up: -1.5 s becomes -1,
  // and the added second must be taken back.
  std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(t)) + 1;
  if (system_clock::from_time_t(secs - 1) > t) secs -= 1;  // t had a negative fraction
  // Walk minute by minute once the seconds fit, bounded to five years.
  for (int guard = 0; guard < 5 * 366 * 24 * 60 * 60; ++guard) {
    std::tm tm{};
    // The walk adds to absolute seconds and converts at each step, so it follows changes of the
    // local offset.
    localtime_r(&secs, &tm);
    if (!month_[tm.tm_mon + 1] || !hour_[tm.tm_hour] || !minute_[tm.tm_min] ||
        !(dom_any_ || dow_any_ ? (dom_[tm.tm_mday] && dow_[tm.tm_wday])
                               : (dom_[tm.tm_mday] || dow_[tm.tm_wday]))) {
      // Skip to the next minute.
      secs += 60 - tm.tm_sec;
      continue;
    }
    if (Matches(tm)) return system_clock::from_time_t(secs);
    ++secs;
  }
  // The maximum means that no time was found; Loop leaves such entries out when it picks a time to
  // wake.
  return base::TimePoint::max();
}

Scheduler::Scheduler(const base::Clock& clock) : clock_(clock) {}

// Stop joins the loop first so that it can start no more jobs; then Wait holds the object alive
// for the detached threads, which still use its mutex and counter.
Scheduler::~Scheduler() {
  Stop();
  Wait();
}

base::Status Scheduler::AddFunc(std::string_view expr, std::function<void()> job) {
  auto s = Schedule::Parse(expr);
  if (!s) return base::Fail(s.error());
  std::lock_guard lock(mu_);
  base::TimePoint next = s->Next(clock_.Now());
  entries_.push_back(Entry{*s, std::move(job), next});
  cv_.notify_all();
  return {};
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  stop_ = false;
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    running_ = false;
    cv_.notify_all();
    // The handle is moved out under the lock but joined after it is released, since the loop needs
    // the mutex to see stop_ and return. A second call finds nothing to join.
    loop = std::move(loop_);
  }
  if (loop.joinable()) loop.join();
}

void Scheduler::RunDue(base::TimePoint now) {
  std::lock_guard lock(mu_);
  for (Entry& e : entries_) {
    if (e.next > now) continue;
    // Counted before the thread exists, so a Wait that follows RunDue cannot miss the job. The
    // thread takes its own copy of the job, as entries_ may reallocate meanwhile.
    ++running_jobs_;
    std::thread([this, job = e.job] {
      job();
      std::lock_guard done(mu_);
      --running_jobs_;
      idle_cv_.notify_all();
    }).detach();
    // Computed from now, so missed times collapse into one run: a quarter-hour job due at 10:15
    // and handled at 10:50 runs once and is next due at 11:00.
    e.next = e.schedule.Next(now);
  }
}

void Scheduler::Wait() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return running_jobs_ == 0; });
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    base::TimePoint next = base::TimePoint::max();
    for (const Entry& e : entries_) next = std::min(next, e.next);
    if (next == base::TimePoint::max()) {
      cv_.wait(lock, [&] { return stop_; });
      continue;
    }
    base::TimePoint now = clock_.Now();
    if (now < next) {
      // Real time passes while we wait; wake at the due time.
      cv_.wait_for(lock, next - now);
      // Whatever ended the wait, the earliest time and the clock are read afresh.
      continue;
    }
    // RunDue locks the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    RunDue(now);
    lock.lock();
  }
}

}  // namespace tillwork::cron
