// Drives a served echo method through the SDK's shared client with N
// concurrent synchronous callers, everything on loopback: a stand-in naming
// server, QuickServe serving Echo, and zozuvud::Client calling it. Reports
// requests per second, latency percentiles and CPU time per request (the whole
// process, and the server's own threads).

#include <google/protobuf/wrappers.pb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvel/logger.h"
#include "corvel/method.h"
#include "corvel/settings.h"
#include "testing/env.h"
#include "testing/nacos/naming_server.h"
#include "zozuvud/zozuvud.h"

namespace {

using google::protobuf::StringValue;
using Clock = std::chrono::steady_clock;

struct Echo {
  static std::vector<corvel::MethodDesc> MethodTable() {
    return {corvel::Method("Echo", &Echo::Call)};
  }
  tillwork::base::Status Call(const corvel::Context&, const StringValue& in, StringValue* out) {
    out->set_value(in.value());
    return {};
  }
};

// "rss <VmRSS>, threads <n>" of this process.
std::string ProcessFigures() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return "?";
  char line[256];
  std::string rss, threads;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (l.rfind("VmRSS:", 0) == 0) rss = l.substr(6);
    if (l.rfind("Threads:", 0) == 0) threads = l.substr(8);
  }
  std::fclose(f);
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\n") + 1);
    return s;
  };
  return "rss " + trim(rss) + ", threads " + trim(threads);
}

// CPU seconds of this process so far: all of it, and the server's own threads
// (its I/O loops and workers, known by their names).
struct CpuFigures {
  double process = 0, server = 0;
};

CpuFigures CpuSoFar() {
  CpuFigures f;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream commFile(task.path() / "comm"), statFile(task.path() / "stat");
    std::string comm, stat;
    std::getline(commFile, comm);
    std::getline(statFile, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
      if (i == 11) utime = std::atof(field.c_str());
      if (i == 12) stime = std::atof(field.c_str());
    }
    if (comm == "corvel-io" || comm == "corvel-worker") f.server += (utime + stime) / tick;
  }
  // Threads that have ended count in the process's figure only.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  f.process = sec(ru.ru_utime) + sec(ru.ru_stime);
  return f;
}

// Latencies in fixed storage, so that a long run's resident size shows the
// framework's and not the samples': 64 buckets per power of two of
// nanoseconds (within 1.6 %).
class Histogram {
 public:
  void Add(int64_t ns) {
    ++counts_[Bucket(static_cast<uint64_t>(std::max<int64_t>(ns, 1)))];
    ++n_;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
  }
  uint64_t Count() const { return n_; }
  // The p-quantile in µs (the bucket's lower bound).
  double Percentile(double p) const {
    if (n_ == 0) return 0;
    const auto want = static_cast<uint64_t>(p * static_cast<double>(n_ - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > want) return static_cast<double>(Lower(i)) / 1000.0;
    }
    return 0;
  }

 private:
  static constexpr int kSub = 64;
  static size_t Bucket(uint64_t v) {
    const int e = 63 - __builtin_clzll(v);
    if (e < 6) return static_cast<size_t>(v);
    return static_cast<size_t>((e - 5) * kSub) + static_cast<size_t>((v >> (e - 6)) - kSub);
  }
  static uint64_t Lower(size_t b) {
    if (b < kSub) return b;
    const size_t e = b / kSub + 5;
    return (uint64_t{kSub} + b % kSub) << (e - 6);
  }
  std::array<uint64_t, 64 * kSub> counts_{};
  uint64_t n_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int callers = argc > 1 ? std::atoi(argv[1]) : 32;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const size_t payload = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;

  corvel::RegisterLogger(corvel::NewDefaultLogger(stderr));
  tillwork::testing::NacosNamingServer naming;
  static zozuvud::Config config;
  config.Name = "echo";
  config.Key = "load-key";
  config.Addr = "127.0.0.1:" + std::to_string(tillwork::testing::FreePort());
  config.NacosIP = naming.Host();
  config.NacosPort = static_cast<uint64_t>(naming.Port());

  tillwork::base::Status served;
  std::thread serving([&] { served = zozuvud::QuickServe(config, std::make_shared<Echo>()); });
  if (!naming.WaitUntil([&] { return !naming.Instances("echo").empty(); })) {
    std::fprintf(stderr, "the service did not register\n");
    return 1;
  }

  // Warm-up: the connection is made and the lookup cached.
  StringValue warm;
  for (int i = 0; i < 100; ++i) {
    StringValue out;
    if (auto st = zozuvud::Client->Call(corvel::Context::Background(), "echo.Echo", &warm, &out);
        !st) {
      if (i == 99) {
        std::fprintf(stderr, "warm-up failed: %s\n", st.error().Text().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> failures{0};
  std::vector<Histogram> latencies(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const CpuFigures cpu0 = CpuSoFar();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      StringValue in, out;
      in.set_value(std::string(payload, 'x'));
      auto& mine = latencies[static_cast<size_t>(c)];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        auto st = zozuvud::Client->Call(corvel::Context::Background(), "echo.Echo", &in, &out);
        auto t1 = Clock::now();
        if (!st) failures.fetch_add(1);
        mine.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      }
    });
  }
  // Resident size and threads every 10 s of a long run, to see that they stay flat.
  std::printf("start: %s\n", ProcessFigures().c_str());
  for (int left = seconds; left > 0; left -= 10) {
    std::this_thread::sleep_for(std::chrono::seconds(std::min(left, 10)));
    if (seconds > 10) std::printf("%4d s: %s\n", seconds - std::max(left - 10, 0), ProcessFigures().c_str());
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const CpuFigures cpu1 = CpuSoFar();

  Histogram all;
  for (auto& l : latencies) all.Merge(l);
  std::printf("callers %d, payload %zu bytes, %.1f s\n", callers, payload, elapsed);
  std::printf("requests %llu, failures %lld, %.0f req/s\n",
              static_cast<unsigned long long>(all.Count()), static_cast<long long>(failures.load()),
              static_cast<double>(all.Count()) / elapsed);
  std::printf("latency p50 %.1f us, p99 %.1f us, p999 %.1f us\n", all.Percentile(0.50),
              all.Percentile(0.99), all.Percentile(0.999));
  const double n = std::max<double>(1, static_cast<double>(all.Count()));
  std::printf("cpu per request: %.1f us in all, %.1f us in the server's threads\n",
              (cpu1.process - cpu0.process) * 1e6 / n, (cpu1.server - cpu0.server) * 1e6 / n);

  std::raise(SIGTERM);  // QuickServe closes the server and the client
  serving.join();
  return served ? 0 : 1;
}
