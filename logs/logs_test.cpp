/*
 * Checks the logger from its caller's side: how a line looks, which levels are written, where
 * lines go, and that none is lost or out of order across threads, midnight, a full queue or
 * process exit. Apart from the two LogsProcess tests, which use the process's own logger, each
 * test builds a mylog on a FakeClock and a temporary stream. Usually the logger lives in an inner
 * scope and its output is read after that scope, since the destructor writes what is queued and
 * joins the writers. Tests that read while the logger is alive sync first. Clock readings also
 * tell a test how far a writer has come.
 */
#include "logs/logs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "logs/logs_testing.h"

namespace tillwork::logs {

// A caller with a known qualified name.
namespace probe {
struct Shop {
  static int Pay(mylog& l) {
    l.Error("m");
    // Gives the line of the Error call just above, which the test expects in the output, so the
    // two statements must stay adjacent.
    return __LINE__ - 1;
  }
};
}  // namespace probe

namespace {

namespace fs = std::filesystem;

// Takes the parts as local time, because the logger stamps lines in local time; the expected texts
// then hold in whatever time zone the test runs.
base::TimePoint Local(int y, int mo, int d, int h, int mi, int s, int micros = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 could
  // shift a summer time by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(micros);
}

// A clock the test sets; readings can be scripted one by one, and the test can
// wait until the clock has been read a number of times.
class FakeClock : public base::Clock {
 public:
  explicit FakeClock(base::TimePoint t) : now_(t) {}

  // Each reading takes the next scripted time, if there is one, and is counted, whichever thread
  // makes it. Caller and writer share the script, so a test that scripts times must know which of
  // them reads next.
  base::TimePoint Now() const override {
    std::unique_lock lock(mu_);
    if (!script_.empty()) {
      now_ = script_.front();
      script_.pop_front();
    }
    // Counted and announced before the hold below, so WaitReads(6) returns while the sixth reading
    // is still being held.
    ++reads_;
    cv_.notify_all();
    // The wait gives up mu_, so the test can still call WaitReads and Release while a writer is
    // stopped here.
    if (reads_ == hold_at_) cv_.wait(lock, [&] { return released_; });
    return now_;
  }

  // The n-th reading waits for Release.
  void HoldRead(int n) {
    // n counts from the clock's construction, not from this call, and must be set before that
    // reading happens. The default 0 holds nothing, as the count is at least 1 when it is
    // compared.
    std::lock_guard lock(mu_);
    hold_at_ = n;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays true, so a hold set after a release would not stop anyone.
    released_ = true;
    cv_.notify_all();
  }

  // The next readings, in order; the last one stays.
  void Then(std::initializer_list<base::TimePoint> readings) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), readings);
  }

  void WaitReads(int n) const {
    // Returns at once if the total has already been reached; the count does not start again
    // between calls.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reads_ >= n; });
  }

 private:
  // Now is const in the base class yet advances the script and the count, hence the mutable
  // members.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable base::TimePoint now_;
  mutable std::deque<base::TimePoint> script_;
  mutable int reads_ = 0;
  int hold_at_ = 0;
  bool released_ = false;
};

// Standard output of a test logger.
class Out {
 public:
  // The stream belongs to this object and is closed with it, so an Out must be declared before the
  // logger that writes to it.
  Out() : f_(std::tmpfile()) {}
  ~Out() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  // Reads the stream from its start on each call, so it returns everything written so far. Call it
  // when no writer is active: after the logger is gone, or after a sync.
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::FILE* f_;
};

// A file that can't be opened gives an empty text, so a missing log file shows up in the tests as
// zero lines.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A final line end adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh directory of the test's own.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "logs-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why it gets the string's own
    // buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the files as well, so the directory must outlive the logger writing into it; the tests
  // declare it first.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The message of a line: what follows the caller's "(line): ".
std::string Message(const std::string& line) {
  size_t p = line.find("): ");
  return p == std::string::npos ? "<no message>" : line.substr(p + 3);
}

// The level name of a line.
std::string LevelName(const std::string& line) {
  // The blank in the search text skips a prefix: in "[pay] 2020/03/18 ... [ERR] ..." the first
  // bracket has no blank before it, so the result is "ERR".
  size_t p = line.find(" [");
  return p == std::string::npos ? "" : line.substr(p + 2, 3);
}

// Relies on the process's logger not having been set up yet. The exit test calls the global Init
// too, but inside death-test children, which leaves this process's logger as it was.
TEST(LogsProcess, BeforeInitInfoGoesToStandardOutputAndDebugIsSilent) {
  CaptureStdout();
  Info("x");
  int line = __LINE__ - 1;
  Debug("x");
  std::string out = CapturedStdout();
  std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  // The real clock stamps this line, so the first 26 characters, the width of "2020/03/18
  // 09:05:03.120456", are skipped. The {anonymous} in the name is GCC's spelling of an unnamed
  // namespace.
  EXPECT_EQ(lines[0].substr(26),
            " [INF] tillwork::logs::{anonymous}::"
            "LogsProcess_BeforeInitInfoGoesToStandardOutputAndDebugIsSilent_Test::TestBody(" +
                std::to_string(line) + "): x");
}

TEST(LogsLine, FormatTimeColumnAndCaller) {
  struct Case {
    int micros;
    std::string time;
  } cases[] = {
      // six digits of fraction
      {120456, "2020/03/18 09:05:03.120456"},
      // trailing zeros dropped
      {500000, "2020/03/18 09:05:03.5"},
      // no fraction, no point
      {0, "2020/03/18 09:05:03"},
  };
  for (const Case& c : cases) {
    FakeClock clock(Local(2020, 3, 18, 9, 5, 3, c.micros));
    Out out;
    int line = 0;
    {
      mylog l(clock, out.file());
      line = probe::Shop::Pay(l);
    }
    // The level name starts in the same column whatever the fraction.
    std::string column = c.time + std::string(26 - c.time.size(), ' ');
    // The time is padded to 26 characters: ".5" makes it 21 long and adds 5 blanks, no fraction
    // makes it 19 and adds 7.
    EXPECT_EQ(out.Text(), column + " [ERR] tillwork::logs::probe::Shop::Pay(" +
                              std::to_string(line) + "): m\n");
  }
}

TEST(LogsLine, LevelsWritten) {
  struct Case {
    int64_t level;
    std::vector<std::string> names;
  } cases[] = {
      // below 0 silences the log
      {-1, {}},
      {0, {"ERR", "ERR"}},
      // warnings and errors only
      {1, {"ERR", "WRN", "ERR", "WRN"}},
      {2, {"ERR", "WRN", "INF", "ERR", "WRN", "INF"}},
      // 3 or more writes everything
      {7, {"ERR", "WRN", "INF", "DBG", "ERR", "WRN", "INF", "DBG"}},
  };
  for (const Case& c : cases) {
    FakeClock clock(Local(2020, 3, 18, 9, 5, 3));
    Out out;
    {
      mylog l(clock, out.file());
      l.Init("unused", "logs", c.level, false);
      // Enabled agrees with what is written.
      for (int level = 0; level <= 3; ++level) {
        // Settings level -1 must refuse even errors (0), while 7 accepts everything up to debug
        // (3).
        EXPECT_EQ(l.Enabled(level), c.level >= level) << "level " << c.level << " asks " << level;
      }
      // The four joined calls come first, then the four formatted ones, so each expected list
      // holds its level names twice.
      l.Error("e");
      l.Waring("w");
      l.Info("i");
      l.Debug("d");
      l.Errorf("e");
      l.Waringf("w");
      l.Infof("i");
      l.Debugf("d");
    }
    std::vector<std::string> names;
    for (const std::string& line : out.Lines()) names.push_back(LevelName(line));
    EXPECT_EQ(names, c.names) << "level " << c.level;
  }
}

TEST(LogsLine, PrintedTextGoesToItsStreamAsItIsInOrderWithTheLines) {
  for (bool savefile : {false, true}) {
    TempDir tmp;
    FakeClock clock(Local(2020, 3, 18, 9, 5, 3));
    Out out, err;
    {
      mylog l(clock, out.file(), err.file());
      // Errors only: the printed text is no log line and is written anyway.
      l.Init(tmp.path().string(), "logs", 0, savefile);
      l.Error("first");
      l.Print("wx_pub strToSign : a=1&b=2");
      l.PrintError("http: 200 POST /callback/wechat/app1 127.0.0.1:5000 812us");
      l.Info("silent");
      l.Error("second");
    }
    EXPECT_EQ(err.Lines(), std::vector<std::string>{
                               "http: 200 POST /callback/wechat/app1 127.0.0.1:5000 812us"});
    std::vector<std::string> lines = out.Lines();
    // With savefile on, the log lines go to the day's file and the output holds just the printed
    // text; order among the lines is checked in the other round.
    if (savefile) {
      EXPECT_EQ(lines, std::vector<std::string>{"wx_pub strToSign : a=1&b=2"});
      continue;
    }
    // "silent" is missing because Info is level 2 and the settings allow 0.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Message(lines[0]), "first");
    EXPECT_EQ(lines[1], "wx_pub strToSign : a=1&b=2");
    EXPECT_EQ(Message(lines[2]), "second");
  }
}

// Fields makes this a record the formatter can print. The tags differ from the member names, and
// the "%+v" case expects the member names.
struct Order {
  std::string OrderID;
  int Price = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("OrderID", &Order::OrderID, R"(json:"order_id")"),
                           base::Field("Price", &Order::Price, R"(json:"price")"));
  }
};

TEST(LogsLine, Messages) {
  struct Case {
    std::function<void(mylog&)> log;
    std::string want;
  } cases[] = {
      // a text and a number run on
      {[](mylog& l) { l.Error("code:", 5); }, "code:5"},
      // two numbers get one blank
      {[](mylog& l) { l.Error(5, 6); }, "5 6"},
      // a text followed by an error value runs on
      {[](mylog& l) { l.Waring("insert failed", base::Error("duplicate")); },
       "insert failedduplicate"},
      // no values, empty message
      {[](mylog& l) { l.Info(); }, ""},
      // records in their default form
      {[](mylog& l) {
         l.Info(Order{"A1", 100}, 3);
       },
       "{A1 100} 3"},
      // the formatted forms
      {[](mylog& l) { l.Errorf("order %s price %d", "A1", 100); }, "order A1 price 100"},
      {[](mylog& l) {
         l.Infof("%+v", Order{"A1", 100});
       },
       "{OrderID:A1 Price:100}"},
      {[](mylog& l) { l.Waringf("%v %q", nullptr, "a\"b"); }, R"(<nil> "a\"b")"},
  };
  for (const Case& c : cases) {
    FakeClock clock(Local(2020, 3, 18, 9, 5, 3));
    Out out;
    {
      // No Init here: the settings a new logger starts with let errors, warnings and infos
      // through, which is as far as the cases go.
      mylog l(clock, out.file());
      c.log(l);
    }
    std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u) << out.Text();
    EXPECT_EQ(Message(lines[0]), c.want);
  }
}

// A value whose rendering the test can see.
struct Watched {
  // A pointer, so that copies of the value count into the same place.
  std::atomic<int>* renders;
  std::string String() const {
    ++*renders;
    return "w";
  }
};

TEST(LogsLine, ValuesOfSilentLevelsAreNotRendered) {
  FakeClock clock(Local(2020, 3, 18, 9, 5, 3));
  Out out;
  std::atomic<int> renders = 0;
  {
    mylog l(clock, out.file());
    // The first argument is wrapped in a Value before the level is checked, so the count also
    // shows that wrapping alone doesn't render it. Of the three calls, just the Info one may add
    // to it.
    l.Debug(Watched{&renders});
    l.Debugf("%v", Watched{&renders});
    l.Info(Watched{&renders});
  }
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(out.Lines().size(), 1u);
}

TEST(LogsLine, PrefixSetByFirstValueAndKept) {
  FakeClock clock(Local(2020, 3, 18, 9, 5, 3));
  Out out;
  {
    mylog l(clock, out.file());
    l.Init("unused", "logs", 2, false, "pay", "ignored");
    l.Info("a");
    // An Init without a prefix value keeps the previous one, so "b" is still marked [pay].
    l.Init("unused", "logs", 2, false);
    l.Info("b");
    l.Init("unused", "logs", 2, false, 7);
    l.Info("c");
  }
  std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Six characters of "[pay] " and then the 26-character time column; the prefix stands before the
  // time and doesn't change the padding.
  EXPECT_EQ(lines[0].substr(0, 6 + 26), "[pay] 2020/03/18 09:05:03       ");
  EXPECT_EQ(lines[1].substr(0, 6), "[pay] ");
  EXPECT_EQ(lines[2].substr(0, 4), "[7] ");
}

// Sets the file-creation mask for the test's duration.
class Umask {
 public:
  // The mask belongs to the whole process, writer threads included, so it must stay set until the
  // logger has created its files.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t Mode(const fs::path& p) {
  // Zeroed first, so a path that can't be examined gives mode 0 and fails the comparison.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(LogsFile, CreatesDirectoryAndMovesToNextDayAfterMidnight) {
  TempDir tmp;
  Umask mask(022);
  fs::path dir = tmp.path() / "a" / "b";
  FakeClock clock(Local(2026, 3, 8, 23, 59, 59, 500000));
  Out out;
  {
    mylog l(clock, out.file());
    l.Init(dir.string(), "pay", 2, true);
    l.Info("one");
    // A file line costs two readings, one by the caller for the stamp and one by the writer for
    // the file's date. Without this wait the writer, still busy with "one", could use up the first
    // time scripted for "two".
    clock.WaitReads(2);  // formed and taken
    // Formed just before midnight, taken just after.
    clock.Then({Local(2026, 3, 8, 23, 59, 59, 999999), Local(2026, 3, 9, 0, 0, 0, 1)});
    l.Info("two");
  }
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(Mode(dir), 0755u);
  fs::path first = dir / "pay-2026-03-08.log", second = dir / "pay-2026-03-09.log";
  EXPECT_EQ(Mode(first), 0755u);
  std::vector<std::string> day1 = SplitLines(ReadFile(first));
  std::vector<std::string> day2 = SplitLines(ReadFile(second));
  ASSERT_EQ(day1.size(), 1u);
  EXPECT_EQ(Message(day1[0]), "one");
  ASSERT_EQ(day2.size(), 1u);
  // The stamp keeps the caller's time, 8 March, while the writer's reading two microseconds later,
  // on 9 March, chose the file.
  EXPECT_THAT(day2[0], ::testing::StartsWith("2026/03/08 23:59:59.999999 [INF] "));
  EXPECT_EQ(Message(day2[0]), "two");
}

TEST(LogsFile, UncreatableDirectoryLosesLinesAndRetriesEachLine) {
  TempDir tmp;
  fs::path blocker = tmp.path() / "blocker";
  std::ofstream(blocker) << "a file where the directory should be";
  // A path below a regular file can't be created as a directory, so opening the log fails for as
  // long as the blocker exists.
  fs::path dir = blocker / "logs";
  FakeClock clock(Local(2026, 1, 2, 10, 0, 0));
  Out out;
  {
    mylog l(clock, out.file());
    l.Init(dir.string(), "pay", 2, true);
    l.Info("lost");
    clock.WaitReads(2);
    l.Info("lost too");
    // Four readings show that the second line was taken, not that its attempt to open the file is
    // over; the hold on reading 6 settles that before the blocker goes.
    clock.WaitReads(4);
    // The writer stops as it takes the next line, done with the one before.
    clock.HoldRead(6);
    l.Info("kept");
    clock.WaitReads(6);
    // "kept" has its stamp (reading 5) and the writer is stopped at reading 6, so the directory
    // becomes possible just before this line needs it.
    fs::remove(blocker);
    clock.Release();
  }
  std::vector<std::string> lines = SplitLines(ReadFile(dir / "pay-2026-01-02.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "kept");
}

TEST(LogsConcurrency, TwoWritersWriteEveryLineOnceInOrder) {
  for (bool savefile : {true, false}) {
    TempDir tmp;
    FakeClock clock(Local(2026, 1, 2, 10, 0, 0));
    constexpr int kThreads = 4, kLines = 500;
    Out out;
    {
      mylog l(clock, out.file());
      l.Init(tmp.path().string(), "pay", 2, savefile);
      // Each Init starts one more writer, so this second call is what makes two of them compete
      // for the queue.
      l.Init(tmp.path().string(), "pay", 2, savefile);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&l, t] {
          for (int i = 0; i < kLines; ++i) l.Info("t", t, " ", i);
        });
      }
      for (std::thread& t : threads) t.join();
    }
    std::vector<std::string> lines =
        savefile ? SplitLines(ReadFile(tmp.path() / "pay-2026-01-02.log")) : out.Lines();
    // Each thread's lines, once each and in the order it logged them.
    std::map<int, std::vector<int>> seen;
    for (const std::string& line : lines) {
      std::istringstream m(Message(line).substr(1));
      int t = -1, i = -1;
      m >> t >> i;
      seen[t].push_back(i);
    }
    ASSERT_EQ(seen.size(), size_t{kThreads}) << "savefile " << savefile;
    std::vector<int> want(kLines);
    for (int i = 0; i < kLines; ++i) want[static_cast<size_t>(i)] = i;
    // Comparing with 0 to 499 in sequence catches lost, repeated and swapped lines of a thread.
    // How the threads interleave is left open.
    for (const auto& [t, got] : seen)
      EXPECT_EQ(got, want) << "savefile " << savefile << " thread " << t;
  }
}

TEST(LogsConcurrency, FullQueueHoldsTheCallerAndLosesNothing) {
  TempDir tmp;
  FakeClock clock(Local(2026, 1, 2, 10, 0, 0));
  Out out;
  mylog l(clock, out.file());
  // Must come before Init starts a writer, because a writer waits for lines while holding this
  // same lock.
  auto held = LogsTestAccess::HoldWriters(l);
  l.Init(tmp.path().string(), "pay", 2, true);
  std::atomic<bool> done = false;
  const size_t room = LogsTestAccess::Capacity(l);
  // With a capacity of 4,096 this is 4,146 lines, so the caller must block with 50 still to log;
  // hence a thread of its own.
  const int kLines = static_cast<int>(room) + 50;
  std::thread caller([&] {
    for (int i = 0; i < kLines; ++i) l.Info("n", i);
    done = true;
  });
  // The queue full and none taken: the caller waits for room.
  while (LogsTestAccess::Queued(l) < room) std::this_thread::yield();
  EXPECT_FALSE(done);
  EXPECT_EQ(LogsTestAccess::Queued(l), room);
  held.unlock();
  caller.join();
  LogsTestAccess::Sync(l);
  std::vector<std::string> lines = SplitLines(ReadFile(tmp.path() / "pay-2026-01-02.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(Message(lines[static_cast<size_t>(i)]), "n" + std::to_string(i));
  }
}

// A line waiting in the queue is written with the time, prefix and level of
// its call, whatever changed before a writer formed it.
TEST(LogsConcurrency, AQueuedLineKeepsWhatItsCallHad) {
  FakeClock clock(Local(2026, 1, 2, 10, 0, 0));
  // The caller's reading for "queued" takes this time, and it must appear in the line although the
  // clock has moved on by the time it is written.
  clock.Then({Local(2026, 1, 2, 10, 0, 0, 120000)});
  Out out;
  mylog l(clock, out.file());
  {
    // Held before any writer runs: a writer waits for lines holding this lock.
    auto held = LogsTestAccess::HoldWriters(l);
    l.Init("", "pay", 3, false, "one");
    l.Debug("queued");
    l.Print("printed");
    clock.Then({Local(2026, 1, 2, 11, 30, 0)});
    // Level 2 would refuse the debug line if the level were judged at writing time, and the prefix
    // would turn into "two".
    l.Init("", "pay", 2, false, "two");
  }
  // The lock was released at the end of the block above; syncing while it was held would wait for
  // writers that can't proceed.
  l.Info("later");
  LogsTestAccess::Sync(l);
  EXPECT_THAT(
      out.Lines(),
      ::testing::ElementsAre(
          ::testing::MatchesRegex(R"(\[one\] 2026/01/02 10:00:00\.12     \[DBG\] )"
                                  R"(.*AQueuedLineKeepsWhatItsCallHad.*\([0-9]+\): queued)"),
          "printed",
          ::testing::MatchesRegex(R"(\[two\] 2026/01/02 11:30:00        \[INF\] .*: later)")));
}

TEST(LogsConcurrency, InitReplacesSettingsAsOneUnitWhileOthersLog) {
  TempDir tmp;
  fs::path dir_a = tmp.path() / "a", dir_b = tmp.path() / "b";
  FakeClock clock(Local(2026, 1, 2, 10, 0, 0));
  Out out;
  std::atomic<bool> stop = false;
  std::atomic<int> rounds = 0;
  {
    mylog l(clock, out.file());
    // A: everything to files with prefix a; B: errors only to the output with prefix b.
    auto settings_a = [&] { l.Init(dir_a.string(), "pay", 3, true, "a"); };
    auto settings_b = [&] { l.Init(dir_b.string(), "pay", 0, false, "b"); };
    settings_a();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!stop) {
          l.Debug("d");
          l.Error("e");
          ++rounds;
        }
      });
    }
    // Each setting stays while the loggers go round a few times.
    auto let_log = [&] {
      // The target is fixed once, at 16 rounds beyond the current total. The four threads share
      // the counter, so one of them may do more of the rounds than another.
      for (int until = rounds + 16; rounds < until;) std::this_thread::yield();
    };
    for (int i = 0; i < 20; ++i) {
      let_log();
      settings_b();
      let_log();
      settings_a();
    }
    let_log();
    stop = true;
    for (std::thread& t : threads) t.join();
  }
  std::vector<std::string> printed = out.Lines();
  EXPECT_FALSE(printed.empty());
  for (const std::string& line : printed) {
    // A mix of the two settings would show here as prefix a or a debug line on the output.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[b\] .* \[ERR\] .*\(\d+\): e)"))) << line;
  }
  size_t filed = 0;
  for (const fs::path& dir : {dir_a, dir_b}) {
    // Settings B write no files, so dir_b normally doesn't exist.
    if (!fs::exists(dir)) continue;
    for (const std::string& line : SplitLines(ReadFile(dir / "pay-2026-01-02.log"))) {
      ++filed;
      EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[a\] .* \[(DBG|ERR)\] .*\(\d+\): [de])")))
          << line;
    }
  }
  // Without this, a run that filed nothing would pass the loop above unnoticed.
  EXPECT_GT(filed, 0u);
}

TEST(LogsProcess, QueuedLinesAreWrittenAtExit) {
  // This style starts the test program afresh for each child instead of just forking, which
  // matters because a fork copies no threads but the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start; it takes the parent's directory.
  constexpr const char* kDirVar = "TW_LOGS_TEST_EXIT_DIR";
  // Filled in the parent alone, so a child doesn't own the directory and the parent can read the
  // files after the child has ended.
  std::optional<TempDir> tmp;
  std::string dir;
  if (const char* inherited = std::getenv(kDirVar)) {
    dir = inherited;
  } else {
    tmp.emplace();
    dir = tmp->path().string();
    ::setenv(kDirVar, dir.c_str(), 1);
  }
  constexpr int kLines = 1000;
  // To daily files, and to standard output (a file in the directory).
  EXPECT_EXIT(
      {
        Init(dir, "exit", 2, true);
        for (int i = 0; i < kLines; ++i) Info("line ", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Flushing before descriptor 1 is replaced sends text already buffered to the old output, not
  // into the file. As in the first child, nothing waits for the writers before exit, so the lines
  // still queued depend on the logger's own shutdown.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        int fd = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        Init(dir, "exit", 2, false);
        for (int i = 0; i < kLines; ++i) Info("line ", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kDirVar);
  std::map<bool, std::vector<std::string>> written;  // by "to standard output"
  // The children use the real clock, so the test reads whatever files are there instead of
  // building a dated name.
  for (const auto& entry : fs::directory_iterator(dir)) {
    for (const std::string& line : SplitLines(ReadFile(entry.path()))) {
      if (line.find(" [INF] ") != std::string::npos) {
        written[entry.path().filename() == "stdout"].push_back(Message(line));
      }
    }
  }
  for (bool to_stdout : {false, true}) {
    std::vector<std::string> want;
    for (int i = 0; i < kLines; ++i) want.push_back("line " + std::to_string(i));
    // A destination that received nothing yields an empty list here and fails the comparison.
    EXPECT_EQ(written[to_stdout], want) << "standard output " << to_stdout;
  }
}

}  // namespace
}  // namespace tillwork::logs
