// Echo over corvel and over gRPC's synchronous unary API with the same payload.
// Each run is a process of its own holding one framework's server and client,
// so its CPU time is that framework's alone. For each number of concurrent
// callers, every round runs corvel once and gRPC once per channel count
// (1, 2, 4, 8, 16); gRPC is reported with the channel count whose median
// throughput is best for that number of callers. Figures are medians over the
// rounds with their range (min-max); the ratio row divides corvel's medians by
// gRPC's, its range is that of the per-round throughput ratios.
//
//   tw_bench_vsgrpc [seconds per run] [rounds] [payload bytes] [callers,...]
//   tw_bench_vsgrpc --run corvel|grpc <callers> <seconds> <payload bytes> [channels]
//
// The second form is one run; it prints "rps p50 p99 p999 cpu failures" (latency
// and CPU per request in µs).

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvel/client/client.h"
#include "corvel/logger.h"
#include "corvel/method.h"
#include "corvel/server.h"
#include "corvel/settings.h"
#include "echo.grpc.pb.h"
#include "testing/env.h"

namespace {

using Clock = std::chrono::steady_clock;
using google::protobuf::BytesValue;

// Compares two RPC stacks by having the program start itself again for each measurement. In the
// parent, main loops over caller counts and rounds, and Spawn runs a child and parses the one line
// it prints. In the child, RunOne picks RunCorvel or RunGrpc, which starts a server, warms it up
// and hands a call function to Drive. Drive times the calls and returns a Figures, which RunOne
// prints in the field order Spawn reads. The parent then reduces the runs through Field and Of to
// medians and ranges, and Row lays them out as a table.
constexpr int kChannelCounts[] = {1, 2, 4, 8, 16};

struct Figures {
  double rps = 0, p50 = 0, p99 = 0, p999 = 0, cpu = 0;  // latencies and CPU in µs
  int64_t failures = 0;
};

// User plus system time of the whole process. Threads that have ended still count, so Drive may
// read it after joining its callers. Server and client threads are both included.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Takes the sample at index p * (n - 1), rounded down, and turns nanoseconds into µs. With 1000
// samples and p = 0.99 that is 989.01, so sorted[989]. The input must already be in ascending
// order; an empty one gives 0.
double Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return static_cast<double>(
             sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))]) /
         1000.0;
}

// Runs call on `callers` threads for `seconds`; call(caller) is one request.
Figures Drive(int callers, double seconds, const std::function<bool(int)>& call) {
  // Relaxed loads of this flag are enough: it only ends the loops, and the joins below are what
  // make the callers' samples visible here.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> failures{0};
  // Sized before any thread starts and never resized, so each caller can hold a reference to its
  // own slot and append without a lock.
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = lat[static_cast<size_t>(c)];
      // Room for 65536 samples up front. Growth beyond that happens in push_back, after the
      // latency has been taken, so it does not lengthen a sample.
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = Clock::now();
        // A failed call is counted here and its latency is still recorded, so failures are part of
        // both the throughput and the percentiles.
        if (!call(c)) failures.fetch_add(1);
        mine.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  // Taken after the joins, because each caller finishes the call it is in when stop is set. Those
  // last calls are among the samples, so their time has to be in the divisor too.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.rps = static_cast<double>(all.size()) / elapsed;
  f.p50 = Percentile(all, 0.50);
  f.p99 = Percentile(all, 0.99);
  f.p999 = Percentile(all, 0.999);
  // Seconds of CPU spread over all requests: 3 s over 100000 requests gives 30 µs.
  f.cpu = all.empty() ? 0 : cpu * 1e6 / static_cast<double>(all.size());
  f.failures = failures.load();
  return f;
}

// The one echo instance, without a naming server.
class fixedRegistry final : public corvel::Registry {
 public:
  // Answers a lookup for whatever name is asked with this single address; registering and
  // deregistering do nothing.
  explicit fixedRegistry(std::string addr) : addr_(std::move(addr)) {}
  tillwork::base::Status Register(const corvel::ServiceInfo&) override { return {}; }
  tillwork::base::Status Deregister(const corvel::ServiceInfo&) override { return {}; }
  std::vector<corvel::ServiceInfo> GetServices(const std::string& name) override {
    return {
        corvel::ServiceInfo{.Key = name + "@" + addr_, .Name = name, .Addr = addr_, .Meta = {}}};
  }
  void Stop() override {}

 private:
  std::string addr_;
};

struct Desk {
  static std::vector<corvel::MethodDesc> MethodTable() {
    return {corvel::Method("Echo", &Desk::Echo)};
  }
  tillwork::base::Status Echo(const corvel::Context&, const BytesValue& in, BytesValue* out) {
    out->set_value(in.value());
    return {};
  }
};

class grpcEcho final : public twbench::Echo::Service {
  grpc::Status Echo(grpc::ServerContext*, const twbench::Payload* in,
                    twbench::Payload* out) override {
    out->set_data(in->data());
    return grpc::Status::OK;
  }
};

// corvel: the server with its default settings, the client through its
// instance cache.
std::optional<Figures> RunCorvel(int callers, double seconds, const std::string& data) {
  // Logs go to stderr because stdout carries the figures line that Spawn parses.
  corvel::RegisterLogger(corvel::NewDefaultLogger(stderr));
  // Chosen before the server exists, since the registry's answer and Serve must name the same
  // address.
  const std::string addr = "127.0.0.1:" + std::to_string(tillwork::testing::FreePort());
  corvel::RegisterRegistry(std::make_shared<fixedRegistry>(addr));
  auto server = corvel::NewServer("echo");
  // Both failures return before the serving thread is started, so there is nothing to join yet.
  if (!server || !(*server)->Register(std::make_shared<Desk>())) return std::nullopt;
  // The status is dropped; if serving fails, the polling below never succeeds and the run ends
  // without figures.
  std::thread serving([&] { (void)(*server)->Serve("tcp", addr); });
  auto client = corvel::NewClient();
  BytesValue in;
  in.set_value(data);
  auto call = [&](int) {
    BytesValue out;
    return static_cast<bool>(client->Call(corvel::Context::Background(), "echo.Echo", &in, &out));
  };
  bool up = false;
  // Up to 500 attempts with 10 ms between them, so about 5 s of waiting plus the time the calls
  // take.
  for (int i = 0; i < 500 && !up; ++i) {  // until it listens
    up = call(0);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<Figures> f;
  if (up) {
    // Warm-up calls, kept out of the measurement by running before Drive.
    for (int i = 0; i < 100; ++i) (void)call(0);
    f = Drive(callers, seconds, call);
  }
  (void)client->Close();
  (void)(*server)->Close();
  // Reached whether or not the server came up: the thread uses server and addr by reference, and
  // destroying a joinable std::thread would terminate the process.
  serving.join();
  return f;
}

// gRPC, set up for throughput as its performance guide advises: a completion
// queue and pollers per core on the synchronous server, and `channels`
// channels that do not share a connection, caller c on channel c modulo their
// number.
std::optional<Figures> RunGrpc(int callers, double seconds, const std::string& data, int channels) {
  // hardware_concurrency may return 0 when the count is unknown; the queue count needs at least 1.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string addr = "127.0.0.1:" + std::to_string(tillwork::testing::FreePort());
  // Declared before the server so that it is destroyed after it; the server keeps only a pointer
  // to the service.
  grpcEcho service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, cores);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 2);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2 * cores);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return std::nullopt;
  std::vector<std::unique_ptr<twbench::Echo::Stub>> stubs;
  for (int i = 0; i < channels; ++i) {
    grpc::ChannelArguments args;
    // Channels to the same target can otherwise share a subchannel, and with it one connection,
    // through the global pool. The differing argument below also keeps the channels' settings from
    // being equal.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("twbench.channel", i);
    stubs.push_back(twbench::Echo::NewStub(
        grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args)));
  }
  twbench::Payload in;
  in.set_data(data);
  auto call = [&](int caller) {
    // A ClientContext serves one RPC only, so each call makes its own.
    grpc::ClientContext ctx;
    twbench::Payload out;
    // With 32 callers and 8 stubs, callers 0, 8, 16 and 24 share stub 0. The modulo needs at least
    // one channel, which RunOne ensures.
    return stubs[static_cast<size_t>(caller) % stubs.size()]->Echo(&ctx, in, &out).ok();
  };
  // The index runs over the stubs in turn, so each channel gets 100 warm-up calls.
  for (int i = 0; i < 100 * channels; ++i) (void)call(i);
  Figures f = Drive(callers, seconds, call);
  server->Shutdown();
  return f;
}

// One run in a child process; nothing when it failed.
std::optional<Figures> Spawn(const std::string& impl, int callers, double seconds, size_t payload,
                             int channels) {
  char self[4096] = {};
  // readlink does not terminate the string; the zeroed buffer and the byte held back do.
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return std::nullopt;
  const std::string cmd = std::string("'") + self + "' --run " + impl + " " +
                          std::to_string(callers) + " " + std::to_string(seconds) + " " +
                          std::to_string(payload) + " " + std::to_string(channels);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  Figures f;
  long long failures = 0;
  const int n = std::fscanf(p, "%lf %lf %lf %lf %lf %lld", &f.rps, &f.p50, &f.p99, &f.p999, &f.cpu,
                            &failures);
  // Waits for the child to exit, so runs never overlap and compete for the CPU.
  const int status = pclose(p);
  // A failed run prints no figures and exits non-zero; either sign is enough to discard it.
  if (n != 6 || status != 0) return std::nullopt;
  f.failures = failures;
  return f;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

// Sorts its own copy. An even count averages the middle two: {4, 1, 3, 2} gives 2.5 with range 1
// to 4. The input must not be empty, which holds because main does at least one round.
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

Spread Field(const std::vector<Figures>& runs, double Figures::*field) {
  std::vector<double> v;
  for (const Figures& f : runs) v.push_back(f.*field);
  return Of(std::move(v));
}

std::string Num(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// "median (min-max)"
std::string Cell(const Spread& s, int decimals) {
  return Num(s.median, decimals) + " (" + Num(s.min, decimals) + "-" + Num(s.max, decimals) + ")";
}

// Failures are summed over the rounds, while the other columns are medians. The column widths
// match the heading and the ratio row in main.
void Row(int callers, const std::string& impl, const std::vector<Figures>& runs) {
  int64_t failures = 0;
  for (const Figures& f : runs) failures += f.failures;
  std::printf(
      "%7d  %-8s  %-26s  %-22s  %-24s  %-22s  %-20s  %lld\n", callers, impl.c_str(),
      Cell(Field(runs, &Figures::rps), 0).c_str(), Cell(Field(runs, &Figures::p50), 1).c_str(),
      Cell(Field(runs, &Figures::p99), 1).c_str(), Cell(Field(runs, &Figures::p999), 1).c_str(),
      Cell(Field(runs, &Figures::cpu), 1).c_str(), static_cast<long long>(failures));
}

// Reads numbers until one cannot be parsed and drops those below 1: "8,0,32" gives 8 and 32,
// "8,x,32" only 8. An empty result leaves the table with just its heading.
std::vector<int> ParseCallers(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0) out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

int RunOne(int argc, char** argv) {
  // Exit code 2 means too few arguments, 1 a run that gave no figures.
  if (argc < 6) return 2;
  const std::string impl = argv[2];
  const int callers = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const std::string data(std::strtoul(argv[5], nullptr, 10), 'x');
  const int channels = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;
  std::optional<Figures> f = impl == "corvel" ? RunCorvel(callers, seconds, data)
                             : impl == "grpc" ? RunGrpc(callers, seconds, data, channels)
                                              : std::nullopt;
  if (!f) return 1;
  // The order and count of these fields must stay in step with the fscanf in Spawn.
  std::printf("%.3f %.3f %.3f %.3f %.3f %lld\n", f->rps, f->p50, f->p99, f->p999, f->cpu,
              static_cast<long long>(f->failures));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--run") == 0) return RunOne(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const size_t payload = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  const std::vector<int> callerCounts =
      argc > 4 ? ParseCallers(argv[4]) : std::vector<int>{1, 8, 32, 64, 128};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  std::printf(
      "payload %zu bytes, %.1f s per run, %d rounds, %u cores; medians over the rounds "
      "(min-max)\n",
      payload, seconds, rounds, cores);
  std::printf("%7s  %-8s  %-26s  %-22s  %-24s  %-22s  %-20s  %s\n", "callers", "impl", "req/s",
              "p50 us", "p99 us", "p999 us", "cpu us/req", "failures");
  for (int callers : callerCounts) {
    std::vector<Figures> c;
    std::map<int, std::vector<Figures>> g;  // by channel count
    for (int r = 0; r < rounds; ++r) {
      // One corvel run and one per channel count in each round, so entry r of c and of g[ch] come
      // from the same round. The per-round ratios below rely on that pairing.
      auto f = Spawn("corvel", callers, seconds, payload, 1);
      if (!f) {
        std::fprintf(stderr, "corvel run with %d callers failed\n", callers);
        return 1;
      }
      c.push_back(*f);
      for (int ch : kChannelCounts) {
        auto gf = Spawn("grpc", callers, seconds, payload, ch);
        if (!gf) {
          std::fprintf(stderr, "gRPC run with %d callers on %d channels failed\n", callers, ch);
          return 1;
        }
        g[ch].push_back(*gf);
      }
    }
    int best = kChannelCounts[0];
    std::string tried;
    for (int ch : kChannelCounts) {
      const double m = Field(g[ch], &Figures::rps).median;
      // Strictly greater, so a tie keeps the smaller channel count: medians of 40000, 55000 and
      // 55000 for 1, 2 and 4 channels select 2.
      if (m > Field(g[best], &Figures::rps).median) best = ch;
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s%d:%.0f", tried.empty() ? "" : " ", ch, m);
      tried += buf;
    }
    Row(callers, "corvel", c);
    Row(callers, "grpc/" + std::to_string(best), g[best]);
    std::vector<double> perRound;
    for (int r = 0; r < rounds; ++r) {
      perRound.push_back(c[static_cast<size_t>(r)].rps / g[best][static_cast<size_t>(r)].rps);
    }
    // Only the range of this is printed; the main figure is the ratio of medians. Corvel at 90,
    // 100, 120 against gRPC at 100, 80, 90 shows 1.11x (0.90-1.33).
    const Spread ratio = Of(perRound);
    // Above 1 favours corvel for throughput, below 1 for latency and CPU.
    auto over = [&](double Figures::*field) {
      return Field(c, field).median / Field(g[best], field).median;
    };
    std::printf(
        "%7d  %-8s  %-26s  %-22s  %-24s  %-22s  %-20s\n", callers, "ratio",
        (Num(over(&Figures::rps), 2) + "x (" + Num(ratio.min, 2) + "-" + Num(ratio.max, 2) + ")")
            .c_str(),
        (Num(over(&Figures::p50), 2) + "x").c_str(), (Num(over(&Figures::p99), 2) + "x").c_str(),
        (Num(over(&Figures::p999), 2) + "x").c_str(), (Num(over(&Figures::cpu), 2) + "x").c_str());
    std::printf("%7d  %-8s  grpc req/s by channel count (median) %s\n", callers, "", tried.c_str());
    // Shows each caller count's rows as soon as they are done, even when stdout is a file or pipe.
    std::fflush(stdout);
  }
  return 0;
}
