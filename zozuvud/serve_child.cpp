// A service for the signal tests: serves Echo and Slow under QuickServe and
// reports on standard output what happens, one line each:
//   "slow entered"              a Slow call has started
//   "hook: <outcome>"           the close hook ran ("ok" or the error)
//   "after close: <outcome>"    a call through Client made by the hook
//   "returned: <outcome>"       QuickServe returned
// Then it waits for standard input to end and exits.
//
// Usage: tw_zozuvud_serve_child <service name> <addr> <naming server port>

#include <google/protobuf/wrappers.pb.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "corvel/logger.h"
#include "corvel/method.h"
#include "corvel/settings.h"
#include "zozuvud/zozuvud.h"

namespace {

using google::protobuf::StringValue;

// A close hook that runs on another thread has finished before main returns.
std::mutex hookMu;
std::condition_variable hookCv;
bool inHook = false;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Outcome(const tillwork::base::Status& st) { return st ? "ok" : st.error().Text(); }

struct Desk {
  static std::vector<corvel::MethodDesc> MethodTable() {
    return {corvel::Method("Echo", &Desk::Echo), corvel::Method("Slow", &Desk::Slow),
            corvel::Method("Nap", &Desk::Nap)};
  }
  tillwork::base::Status Echo(const corvel::Context&, const StringValue& in, StringValue* out) {
    out->set_value(in.value());
    return {};
  }
  // Long enough for the test to signal while it runs.
  tillwork::base::Status Slow(const corvel::Context&, const StringValue& in, StringValue* out) {
    Say("slow entered");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    out->set_value(in.value());
    return {};
  }
  // A slow call that says nothing, for many at once.
  tillwork::base::Status Nap(const corvel::Context&, const StringValue& in, StringValue* out) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out->set_value(in.value());
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <service name> <addr> <naming server port>\n", argv[0]);
    return 2;
  }
  // Standard output is for the lines above.
  corvel::RegisterLogger(corvel::NewDefaultLogger(stderr));
  static zozuvud::Config config;
  config.Name = argv[1];
  config.Key = "child-key";
  config.Addr = argv[2];
  config.NacosIP = "127.0.0.1";
  config.NacosPort = std::strtoull(argv[3], nullptr, 10);

  auto st = zozuvud::QuickServe(
      config, std::make_shared<Desk>(), [](const std::optional<tillwork::base::Error>& err) {
        {
          std::lock_guard lock(hookMu);
          inHook = true;
        }
        Say("hook: " + (err ? err->Text() : std::string("ok")));
        StringValue in, out;
        Say("after close: " +
            Outcome(zozuvud::Client->Call(corvel::Context::Background(), "any.Echo", &in, &out)));
        std::lock_guard lock(hookMu);
        inHook = false;
        hookCv.notify_all();
      });
  Say("returned: " + Outcome(st));

  // Signals after a hang-up are still handled while this waits.
  char buf[256];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  std::unique_lock lock(hookMu);
  hookCv.wait(lock, [] { return !inHook; });
  return 0;
}
