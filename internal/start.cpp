#include "internal/start.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <thread>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/handler/callback.h"
#include "internal/handler/notify.h"
#include "internal/handler/order.h"
#include "internal/handler/repair.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "zozuvud/zozuvud.h"

namespace tillwork::internal {
namespace {

std::atomic<http::Server*> httpServer{nullptr};

// The close hook runs on the RPC side's thread; the process must not end
// before it has printed its line.
std::mutex closeMu;
std::condition_variable closeCv;
bool closing = false, closed = false;

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

void Cors(http::Context& c) {
  c.SetHeader("Access-Control-Allow-Origin", "*");
  c.SetHeader("Access-Control-Allow-Headers",
              "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,Orderid");
  c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, PATCH, DELETE");
  c.SetHeader("Access-Control-Expose-Headers",
              "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
  c.SetHeader("Access-Control-Allow-Credentials", "true");
  if (c.Method() == "OPTIONS") {
    c.AbortWithStatus(204);
    return;
  }
  c.Next();
}

void BuildRouter(http::Router& router) {
  router.Use(http::Logger());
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
    closing = true;
  }
  if (http::Server* s = httpServer.load()) s->Shutdown();
  Print(base::Sprintln("service stop:", outcome ? *outcome : base::Error("<nil>")));
  std::lock_guard lock(closeMu);
  closed = true;
  closeCv.notify_all();
}

void Start() {
  if (auto st = configs::LoadDeploySettings(); !st) Die("config init error, " + st.error().Text());
  if (auto st = configs::Init(); !st) Die("config init error, " + st.error().Text());
  auto cfg = configs::Config.load();
  Print(base::Sprintln("starts up using:", cfg->Server ? cfg->Server->Addr : std::string()));
  handler::CronNotify();

  http::Router router;
  BuildRouter(router);
  Print("success\n");

  http::Server server(router);
  if (auto st = server.Listen(base::Sprintf(":%d", cfg->ListenPort)); !st) {
    Die("http listen error, " + st.error().Text());
  }
  httpServer.store(&server);

  // The RPC side keeps its own copy of the section for the life of the process;
  // reloads reach its name and key through the configuration's call identity.
  auto* section = new zozuvud::Config(cfg->Server ? *cfg->Server : zozuvud::Config{});
  std::thread([section] {
    auto served = zozuvud::QuickServe(*section, std::make_shared<handler::TillDesk>(), onCloseFunc);
    if (!served) {
      logs::Error(served.error());
      Die(served.error().Text());
    }
  }).detach();

  (void)server.Serve();
  std::unique_lock lock(closeMu);
  closeCv.wait(lock, [] { return !closing || closed; });
  httpServer.store(nullptr);
}

}  // namespace tillwork::internal
