/*
 * Turns the deployment settings into server options, builds the routes and runs the HTTP and RPC
 * sides in one process. Start makes its checks first, so a bad value ends the process before a
 * timer job or listener begins. The RPC side leads the stop: its close hook shuts HTTP down, which
 * lets Start go on, and the two meet through closeMu and its flags before the timer jobs are
 * ended.
 */
#include "internal/start.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/dao/dao.h"
#include "internal/handler/callback.h"
#include "internal/handler/notify.h"
#include "internal/handler/order.h"
#include "internal/handler/repair.h"
#include "internal/handler/testpay.h"
#include "internal/payments/appstore/appstore.h"
#include "internal/payments/callback_peer.h"
#include "internal/payments/jd/jd.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/stdlog.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "zozuvud/zozuvud.h"

namespace tillwork::internal {
namespace {

// Points at the server on Start's stack while it serves; atomic because the close hook reads it
// from another thread.
std::atomic<http::Server*> httpServer{nullptr};
// The RPC side's section, kept for the life of the process.
zozuvud::Config* rpcSection = nullptr;

// The close hook runs on the RPC side's thread; the process must not end
// before it has printed its line.
std::mutex closeMu;
std::condition_variable closeCv;
// Guarded by closeMu: closing says a hook has begun, closed that its line is out.
bool closing = false, closed = false;

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Leaves through std::exit so that the logger's exit handler still writes the lines waiting in its
// queue.
[[noreturn]] void Die(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// A whole-number setting into out; empty keeps out. positive: 0 is refused.
template <class T>
base::Status number(const std::string& text, const char* name, T& out, bool positive = true) {
  if (text.empty()) return {};
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so without the end check "1MiB" would
  // read as 1. A value too large for T sets ec and is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || (positive && v == 0)) {
    return base::Fail(base::Sprintf("deployment settings: %s is not a %s whole number", name,
                                    positive ? "positive" : "non-negative"));
  }
  out = v;
  return {};
}

base::Status seconds(const std::string& text, const char* name, std::chrono::milliseconds& out) {
  uint32_t s = 0;
  // Empty text returns success here, before the 0 in s can replace the default in out. A given "0"
  // is refused, as positive stays true.
  if (auto st = number(text, name, s); !st || text.empty()) return st;
  out = std::chrono::seconds(s);
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the path is a callback route of the App Store channel.
bool appstoreRoute(std::string_view path) {
  for (std::string_view prefix : {"/callback/", "/payback/"}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    // A slash must follow the type: "/callback/AppStore/app1" leaves "AppStore/app1" and matches
    // in lower case, while "/callback/appstore" has no further slash and does not.
    return slash != std::string_view::npos && lower(rest.substr(0, slash)) == "appstore";
  }
  return false;
}

}  // namespace

base::Result<Serving> ServingFrom(const configs::DeploySettings& s) {
  Serving out;
  http::ServerOptions& o = out.server;
  // The whole list is evaluated before the loop runs, so the error returned is the first in list
  // order. A false argument marks a setting for which 0 is accepted.
  for (auto st :
       {number(s.HttpIOThreads, "http_io_threads", o.io_threads),
        number(s.HttpWorkers, "http_workers", o.workers),
        number(s.HttpQueue, "http_queue", o.queue, false),
        number(s.HttpMaxConnections, "http_max_connections", o.max_connections),
        number(s.HttpMaxConnectionsPerAddress, "http_max_connections_per_address",
               o.max_connections_per_address, false),
        seconds(s.HttpHeaderTimeout, "http_header_timeout", o.header_timeout),
        seconds(s.HttpBodyTimeout, "http_body_timeout", o.body_timeout),
        seconds(s.HttpIdleTimeout, "http_idle_timeout", o.idle_timeout),
        seconds(s.HttpShutdownTimeout, "http_shutdown_timeout", o.shutdown_timeout),
        number(s.HttpBodyLimit, "http_body_limit", o.body_limit),
        number(s.HttpAppstoreBodyLimit, "http_appstore_body_limit", out.appstore_body_limit),
        number(s.BodyLogLimit, "body_log_limit", out.body_log_limit, false),
        number(s.RpcMaxConnections, "rpc_max_connections", out.rpc.MaxConns)}) {
    if (!st) return base::Fail(st.error());
  }
  auto proxies = http::ParseNetworks(s.TrustedProxies);
  if (!proxies) return base::Fail("deployment settings: trusted_proxies does not read");
  o.trusted_proxies = std::move(*proxies);
  // Must come after the settings are read, because the lambda copies the limit here. For other
  // paths nullopt leaves the general body_limit in force.
  o.body_limit_for = [limit = out.appstore_body_limit](std::string_view path) {
    return appstoreRoute(path) ? std::optional<uint64_t>(limit) : std::nullopt;
  };
  return out;
}

// The headers are set before the method is looked at, so the 204 carries them too. OPTIONS ends
// here and reaches no route handler.
void Cors(http::Context& c) {
  c.SetHeader("Access-Control-Allow-Origin", "*");
  c.SetHeader("Access-Control-Allow-Headers",
              "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,Orderid");
  c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, PATCH, DELETE");
  c.SetHeader(
      "Access-Control-Expose-Headers",
      "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
  c.SetHeader("Access-Control-Allow-Credentials", "true");
  if (c.Method() == "OPTIONS") {
    c.AbortWithStatus(204);
    return;
  }
  c.Next();
}

// Recovery is registered ahead of Cors and the routes so that it wraps them: a handler that throws
// gives a 500 and the server goes on.
void BuildRouter(http::Router& router) {
  // The access line goes to standard error through the log writers.
  router.Use(http::Logger([](const http::AccessEntry& e) {
    logs::PrintError(base::stdlog::Entry(http::AccessLine(e)));
  }));
  router.Use(http::Recovery());
  router.Use(Cors);
  router.POST("/callback/:type/:app_id", handler::CallBack);
  router.GET("/callback/:type/:app_id", handler::CallBack);
  router.POST("/payback/:type/:app_id", handler::CallBack);
  router.POST("/repair/:type/:app_id", handler::Repair);
  router.POST("/order/list", handler::OrderList);
}

void onCloseFunc(const std::optional<base::Error>& outcome) {
  {
    std::lock_guard lock(closeMu);
    // Raised before Shutdown, which lets Serve return in Start. Raised later, Start could still
    // find it false and end the process before the line below is printed.
    closing = true;
  }
  if (http::Server* s = httpServer.load()) s->Shutdown();
  Print(base::Sprintln("service stop:", outcome ? *outcome : base::Error("<nil>")));
  std::lock_guard lock(closeMu);
  closed = true;
  closeCv.notify_all();
}

void Start() {
  // ServingFrom reads what this call has loaded. The log limit and notify timeout are then in
  // place before the timer jobs and the servers start.
  if (auto st = configs::LoadDeploySettings(); !st) Die("config init error, " + st.error().Text());
  auto serving = ServingFrom(*configs::Deploy());
  if (!serving) Die("config init error, " + serving.error().Text());
  pkg::SetBodyLogLimit(serving->body_log_limit);
  auto timeout = handler::ParseNotifyTimeout(configs::Deploy()->NotifyTimeout);
  if (!timeout) Die("config init error, " + timeout.error().Text());
  handler::SetNotifyTimeout(*timeout);
  if (auto st = payments::jd::CheckTimestampWindow(); !st)
    Die("config init error, " + st.error().Text());
  if (auto st = configs::Init(); !st) Die("config init error, " + st.error().Text());
  if (auto st = dao::CheckTables(); !st) Die("config init error, " + st.error().Text());
  (void)payments::appstore::WarnMissingBundleIds();
  // Failing to read the linked payments is only logged; unlike the checks above, it does not stop
  // the start-up.
  if (auto linked = dao::GetLinkedPayments(); linked) {
    (void)payments::WarnCallbackNetworks(*linked);
  } else {
    logs::Error("callback networks not checked: ", linked.error());
  }
  auto cfg = configs::Config.load();
  Print(base::Sprintln("starts up using:", cfg->Server ? cfg->Server->Addr : std::string()));
  handler::CronNotify();

  http::Router router;
  BuildRouter(router);
  Print("success\n");

  http::Server server(router, serving->server);
  if (auto st = server.Listen(base::Sprintf(":%d", cfg->ListenPort)); !st) {
    Die("http listen error, " + st.error().Text());
  }
  // Stored before the RPC thread starts, so that a hook called from there finds a server to shut
  // down.
  httpServer.store(&server);

  // The RPC side keeps its own copy of the section for the life of the process;
  // reloads reach its name and key through the configuration's call identity.
  rpcSection = new zozuvud::Config(cfg->Server ? *cfg->Server : zozuvud::Config{});
  // Detached, so it takes rpc by value rather than refer to this frame. If the RPC side fails, Die
  // ends the whole process and HTTP is not left serving alone.
  std::thread([rpc = serving->rpc] {
    auto served =
        zozuvud::QuickServe(*rpcSection, std::make_shared<handler::TillDesk>(), onCloseFunc, rpc);
    if (!served) {
      logs::Error(served.error());
      Die(served.error().Text());
    }
  }).detach();

  (void)server.Serve();
  // With no hook begun the wait ends at once; with one between Shutdown and its printed line, it
  // lasts until closed is set.
  std::unique_lock lock(closeMu);
  closeCv.wait(lock, [] { return !closing || closed; });
  httpServer.store(nullptr);
  lock.unlock();
  // The timer jobs end before the process's shared state goes.
  handler::StopSelfPayments();
  handler::StopCronNotify();
}

}  // namespace tillwork::internal
