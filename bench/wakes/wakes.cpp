// What a synchronous call costs before any socket or server is involved: N
// callers each hand a request to one completing thread and sleep until it is
// answered, as an RPC client's callers wait for its reader. Reports round
// trips per second and the process's CPU time per round trip, the floor under
// the CPU per request of a load tool whose callers wait this way.

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "corvel/util/done_flag.h"

namespace {

// As an RPC client's waited-for call: a flag its caller sleeps on.
struct Slot {
  corvel::util::DoneFlag done;
};

class Completer {
 public:
  void Submit(Slot* s) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(s);
      wake = waiting_;
    }
    if (wake) cv_.notify_one();
  }

  // Answers every queued request until stop is set.
  void Run(const std::atomic<bool>& stop) {
    std::deque<Slot*> batch;
    while (!stop.load(std::memory_order_relaxed)) {
      {
        std::unique_lock lock(mu_);
        waiting_ = true;
        cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !queue_.empty(); });
        waiting_ = false;
        batch.swap(queue_);
      }
      for (Slot* s : batch) s->done.Set();
      batch.clear();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot*> queue_;
  bool waiting_ = false;
};

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int callers = argc > 1 ? std::atoi(argv[1]) : 64;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  if (callers < 1 || seconds <= 0) {
    std::fprintf(stderr, "usage: %s [callers] [seconds]\n", argv[0]);
    return 2;
  }

  Completer completer;
  // The completer outlives the callers: one may have handed it a request as
  // the others stopped.
  std::atomic<bool> stop{false}, stopCompleter{false};
  std::thread completing([&] { completer.Run(stopCompleter); });

  std::vector<long> counts(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  const double cpuStart = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Slot slot;
        completer.Submit(&slot);
        slot.done.Wait(std::nullopt);
        ++n;
      }
      counts[static_cast<size_t>(i)] = n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpuStart;
  stopCompleter = true;
  completing.join();

  long total = 0;
  for (long c : counts) total += c;
  std::printf("callers %d, %.1f s: %ld round trips, %.0f per s, %.1f us CPU per round trip\n",
              callers, elapsed, total, static_cast<double>(total) / elapsed,
              cpu * 1e6 / static_cast<double>(total));
  return 0;
}
