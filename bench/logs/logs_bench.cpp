// The cost of a logging call: at a level that is not written (only the level
// comparison), and at one that is formed and queued for the writer threads.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "logs/logs.h"

namespace {

namespace fs = std::filesystem;
using tillwork::logs::mylog;

void BM_NotWritten(benchmark::State& state) {
  mylog l;
  l.Init("unused", "bench", 2, false);
  std::string order = "2603081234567890";
  for (auto _ : state) {
    l.Debug("order ", order, " price ", 600, " status ", 2);
  }
}
BENCHMARK(BM_NotWritten);

void BM_NotWrittenFormatted(benchmark::State& state) {
  mylog l;
  l.Init("unused", "bench", 2, false);
  std::string order = "2603081234567890";
  for (auto _ : state) {
    l.Debugf("order %s price %d status %d", order, 600, 2);
  }
}
BENCHMARK(BM_NotWrittenFormatted);

// Lines go to files in a scratch directory, removed afterwards.
void BM_Queued(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "logs-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  std::string order = "2603081234567890";
  {
    mylog l;
    for (int i = 0; i < state.range(0); ++i) l.Init(dir.string(), "bench", 2, true);
    for (auto _ : state) {
      l.Info("order ", order, " price ", 600, " status ", 2);
    }
  }
  fs::remove_all(dir);
}
// The argument is the number of writer threads.
BENCHMARK(BM_Queued)->Arg(1)->Arg(2)->UseRealTime();

// What a request thread pays per written line while many log at once: to
// standard output (a scratch file stands in for it) with the argument 0, to
// daily files with 1.
void BM_WrittenByManyCallers(benchmark::State& state) {
  static mylog* l = nullptr;
  static std::FILE* out = nullptr;
  static fs::path dir;
  if (state.thread_index() == 0) {
    std::string tmpl = (fs::temp_directory_path() / "logs-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    out = std::tmpfile();
    l = new mylog(tillwork::base::SystemClock(), out);
    l->Init(dir.string(), "bench", 2, state.range(0) == 1);
  }
  std::string order = "2603081234567890";
  for (auto _ : state) {
    l->Info("order ", order, " price ", 600, " status ", 2);
  }
  if (state.thread_index() == 0) {
    delete l;
    std::fclose(out);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_WrittenByManyCallers)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
