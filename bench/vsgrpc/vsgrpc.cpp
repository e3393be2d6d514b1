// Echo over corvel and over gRPC's synchronous unary API, side by side in one
// process: for each number of concurrent callers the two run in turn, for the
// given number of rounds, with the same payload. Prints requests per second,
// latency percentiles and CPU time per request (client and server together,
// all threads of the process) for both, and the ratio of corvel to gRPC.
//
//   tw_bench_vsgrpc [seconds per run] [rounds] [payload bytes]

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

// Figures of one run, or of several after Mean. Failed calls count in the rate and the latencies
// too, so figures with failures above zero don't describe successful requests alone.
struct Figures {
  double rps = 0, p50 = 0, p99 = 0, p999 = 0, cpu = 0;  // latencies and CPU in µs
  int64_t failures = 0;
};

// User plus system time of the whole process, including threads that have ended, so Drive can take
// the difference after its callers are joined.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Needs ascending samples in nanoseconds. The index is rounded down: with 1000 samples and p =
// 0.99, 0.99 * 999 = 989.01 picks index 989.
double Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return static_cast<double>(sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))]) /
         1000.0;
}

// Runs call on `callers` threads for `seconds`; call(caller) is one request.
Figures Drive(int callers, double seconds, const std::function<bool(int)>& call) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> failures{0};
  // Sized before the first thread starts, so the references the callers take stay valid. Each
  // caller writes only its own vector, which needs no lock because the merge waits for the joins.
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = lat[static_cast<size_t>(c)];
      // Growth of the vector falls outside the timed interval, but it would still cost the caller
      // time between requests; room for 65536 samples puts that off.
      mine.reserve(1 << 16);
      // Relaxed order is enough: the flag carries no other data, and join makes the samples
      // visible to the merging thread.
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = Clock::now();
        if (!call(c)) failures.fetch_add(1);
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  // The callers hold references to this function's locals, so they must end before it returns.
  // Each one finishes and records the request it has in flight.
  for (auto& t : threads) t.join();
  // Taken after the joins, because the requests that finish after stop are counted as well.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::vector<int64_t> all;
  // The samples are pooled before sorting, so a percentile covers the requests of all callers
  // instead of averaging their separate percentiles.
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.rps = static_cast<double>(all.size()) / elapsed;
  f.p50 = Percentile(all, 0.50);
  f.p99 = Percentile(all, 0.99);
  f.p999 = Percentile(all, 0.999);
  // CPU seconds become µs per request: 2 s over 100000 requests gives 20.
  f.cpu = all.empty() ? 0 : cpu * 1e6 / static_cast<double>(all.size());
  f.failures = failures.load();
  return f;
}

// The one echo instance, without a naming server.
class fixedRegistry final : public corvel::Registry {
 public:
  explicit fixedRegistry(std::string addr) : addr_(std::move(addr)) {}
  tillwork::base::Status Register(const corvel::ServiceInfo&) override { return {}; }
  tillwork::base::Status Deregister(const corvel::ServiceInfo&) override { return {}; }
  // Answers whatever name is asked for with the one fixed address, so a lookup doesn't depend on
  // Register having been called.
  std::vector<corvel::ServiceInfo> GetServices(const std::string& name) override {
    return {corvel::ServiceInfo{.Key = name + "@" + addr_, .Name = name, .Addr = addr_, .Meta = {}}};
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

// Copies the payload as Desk does, to keep the handlers' work alike. It holds no state, so
// concurrent calls need no lock.
class grpcEcho final : public twbench::Echo::Service {
  grpc::Status Echo(grpc::ServerContext*, const twbench::Payload* in,
                    twbench::Payload* out) override {
    out->set_data(in->data());
    return grpc::Status::OK;
  }
};

void Row(int callers, const char* impl, const Figures& f) {
  std::printf("%7d  %-6s  %10.0f  %9.1f  %9.1f  %9.1f  %10.1f  %lld\n", callers, impl, f.rps, f.p50,
              f.p99, f.p999, f.cpu, static_cast<long long>(f.failures));
}

// Needs at least one run, since it divides by their number. Percentiles are averaged across
// rounds, so p99 values of 100 and 140 give 120; failures stay a total.
Figures Mean(const std::vector<Figures>& runs) {
  Figures m;
  for (const Figures& f : runs) {
    m.rps += f.rps;
    m.p50 += f.p50;
    m.p99 += f.p99;
    m.p999 += f.p999;
    m.cpu += f.cpu;
    m.failures += f.failures;
  }
  const double n = static_cast<double>(runs.size());
  m.rps /= n;
  m.p50 /= n;
  m.p99 /= n;
  m.p999 /= n;
  m.cpu /= n;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const size_t payload = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  // hardware_concurrency may return 0 when the count is unknown, and the gRPC settings below are
  // derived from this number.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string data(payload, 'x');

  // corvel: the server with its default settings, the client through its
  // instance cache.
  corvel::RegisterLogger(corvel::NewDefaultLogger(stderr));
  const std::string corvelAddr = "127.0.0.1:" + std::to_string(tillwork::testing::FreePort());
  corvel::RegisterRegistry(std::make_shared<fixedRegistry>(corvelAddr));
  auto server = corvel::NewServer("echo");
  if (!server || !(*server)->Register(std::make_shared<Desk>())) return 1;
  std::thread serving([&] { (void)(*server)->Serve("tcp", corvelAddr); });
  auto client = corvel::NewClient();
  BytesValue cin;
  cin.set_value(data);
  // Allows 501 attempts with 10 ms between them, so about 5 s plus the time the calls themselves
  // take.
  for (int i = 0;; ++i) {  // until it listens
    BytesValue out;
    if (client->Call(corvel::Context::Background(), "echo.Echo", &cin, &out)) break;
    if (i == 500) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // All callers share one client and one request, which must stay unchanged during a run; the
  // reply is local to each call.
  auto corvelCall = [&](int) {
    BytesValue out;
    return static_cast<bool>(client->Call(corvel::Context::Background(), "echo.Echo", &cin, &out));
  };

  // gRPC, set up for throughput as its performance guide advises: a
  // completion queue and pollers per core on the synchronous server, and
  // several channels that do not share a connection.
  const std::string grpcAddr = "127.0.0.1:" + std::to_string(tillwork::testing::FreePort());
  grpcEcho service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(grpcAddr, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, cores);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 2);
  // The poller limits apply to each completion queue: 8 cores give 8 queues with up to 16 pollers
  // each.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2 * cores);
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer) return 1;
  constexpr int kChannels = 16;
  std::vector<std::unique_ptr<twbench::Echo::Stub>> stubs;
  for (int i = 0; i < kChannels; ++i) {
    grpc::ChannelArguments args;
    // Channels to the same target with equal arguments can share a connection through the global
    // subchannel pool. A local pool for each channel, and a differing argument below, keep them
    // apart.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("twbench.channel", i);
    stubs.push_back(twbench::Echo::NewStub(
        grpc::CreateCustomChannel(grpcAddr, grpc::InsecureChannelCredentials(), args)));
  }
  twbench::Payload gin;
  gin.set_data(data);
  auto grpcCall = [&](int caller) {
    grpc::ClientContext ctx;
    twbench::Payload out;
    // Callers are spread by remainder: caller 17 uses stub 1, and 128 callers put 8 on each of the
    // 16 channels. The context is new each time because a ClientContext serves one call only.
    return stubs[static_cast<size_t>(caller) % stubs.size()]->Echo(&ctx, gin, &out).ok();
  };
  // Reaches each channel at least 6 times, so that connecting falls outside the measured runs.
  for (int i = 0; i < 100; ++i) (void)grpcCall(i);

  std::printf("payload %zu bytes, %.1f s per run, %d rounds, %d cores\n", payload, seconds, rounds,
              cores);
  std::printf("%7s  %-6s  %10s  %9s  %9s  %9s  %10s  %s\n", "callers", "impl", "req/s", "p50 us",
              "p99 us", "p999 us", "cpu us/req", "failures");
  for (int callers : {1, 8, 32, 64, 128}) {
    std::vector<Figures> c, g;
    // Alternating within a round lets slow drift in the machine's speed affect both sides alike.
    for (int r = 0; r < rounds; ++r) {
      c.push_back(Drive(callers, seconds, corvelCall));
      g.push_back(Drive(callers, seconds, grpcCall));
    }
    Figures mc = Mean(c), mg = Mean(g);
    Row(callers, "corvel", mc);
    Row(callers, "grpc", mg);
    // Corvel divided by gRPC: above 1 favours corvel for the rate, below 1 for latency and CPU.
    // The widths are one less than in Row to leave space for the x.
    std::printf("%7d  %-6s  %9.2fx  %8.2fx  %8.2fx  %8.2fx  %9.2fx\n", callers, "ratio",
                mc.rps / mg.rps, mc.p50 / mg.p50, mc.p99 / mg.p99, mc.p999 / mg.p999,
                mc.cpu / mg.cpu);
    // Shows each block as soon as it is done, even when stdout is a pipe or file and thus fully
    // buffered.
    std::fflush(stdout);
  }

  grpcServer->Shutdown();
  (void)client->Close();
  (void)(*server)->Close();
  // Serve runs on this thread, so the server has to be closed before the join.
  serving.join();
  return 0;
}
