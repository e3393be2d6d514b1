// tillwork-testorder: places one order for the demo app's billing point with a
// running tillwork, as a game server would (over RPC, the instance found
// through the naming server), prints the reply, waits for the test-mode
// payment and delivery, and prints the order's final status from MariaDB.
//
// It reads the local stack's environment (scripts/test-order.sh sources
// build/run/stack.env): TILLWORK_STACK_NACOS and TILLWORK_STACK_SERVICE to find
// the service, and the confcenter_* settings to read the service's own
// configuration, whose database section tells where the orders are.
//
// With --verify (the stack runs with test mode off) it then has the stack's
// WeChat Pay stand-in send its signed payment notice to the service's callback
// route (POST TILLWORK_STACK_CONTROL/pay?order=N) and prints the service's
// answer before waiting for the delivery.
//
// Exit status: 0 when the order ends delivered (status 5), 1 otherwise.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "confcenter/client.h"
#include "configs/config.h"
#include "corvel/client/client.h"
#include "corvel/registry/nacos/nacos.h"
#include "corvel/settings.h"
#include "internal/dao/dao.h"
#include "platform/httpclient/client.h"
#include "platform/mysql/pool.h"
#include "tillkit/protocol/pay.pb.h"
#include "tillkit/protocol/text.h"

namespace {

using namespace std::chrono_literals;
namespace base = tillwork::base;
namespace dao = tillwork::dao;

constexpr auto kCallTimeout = 30s;
constexpr auto kPaymentWait = 15s;  // test mode pays after about a second

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "tillwork-testorder: %s\n", message.c_str());
  std::exit(1);
}

std::string Require(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    Die(std::string(name) + " is not set; source build/run/stack.env while scripts/run.sh runs");
  }
  return v;
}

// An order number of this month: the local YYMM, then twelve random digits.
std::string NewOrderNo() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char month[32];
  std::snprintf(month, sizeof month, "%02d%02d", local.tm_year % 100, local.tm_mon + 1);
  std::mt19937_64 rng{std::random_device{}()};
  return month + std::to_string(100000000000ULL + rng() % 900000000000ULL);
}

const char* StatusName(int64_t status) {
  switch (status) {
    case dao::StatusCreated:
      return "created, not paid";
    case dao::StatusVerifyFailed:
      return "payment not verified";
    case dao::StatusPaid:
      return "paid";
    case dao::StatusNotifyFailed:
      return "paid, delivery failed";
    case dao::StatusRefused:
      return "paid, refused by the game server";
    case dao::StatusDelivered:
      return "paid and delivered";
    default:
      return "unknown";
  }
}

// The service's configuration as the configuration centre serves it.
tillwork::configs::confHost ServiceConfig() {
  auto conf = tillwork::confcenter::NewConfWithENV();
  if (!conf) Die("configuration centre settings: " + conf.error().Text());
  tillwork::confcenter::Client centre(*conf);
  if (auto st = centre.Start(); !st) Die("configuration centre: " + st.error().Text());
  tillwork::configs::confHost cfg;
  if (auto st = centre.Unmarshal(cfg); !st) Die("service configuration: " + st.error().Text());
  (void)centre.Stop();
  if (!cfg.DB) Die("the service configuration has no db section");
  return cfg;
}

}  // namespace

int main(int argc, char** argv) {
  bool verify = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--verify") {
      verify = true;
    } else {
      Die(std::string("usage: tillwork-testorder [--verify]; unknown argument ") + argv[i]);
    }
  }
  const std::string control = verify ? Require("TILLWORK_STACK_CONTROL") : std::string();
  const std::string naming = Require("TILLWORK_STACK_NACOS");
  const std::string service = Require("TILLWORK_STACK_SERVICE");
  auto [naming_host, naming_port] = corvel::nacos::parseAddr(naming);
  if (naming_host.empty() || naming_port == 0) Die("TILLWORK_STACK_NACOS is not host:port");

  tillwork::configs::confHost cfg = ServiceConfig();
  tillwork::mysql::Options db;
  db.host = cfg.DB->Host;
  db.port = static_cast<int>(cfg.DB->Port);
  db.user = cfg.DB->User;
  db.password = cfg.DB->Pass;
  db.database = cfg.DB->DBName;
  auto pool = tillwork::mysql::Pool::Open(db);
  if (!pool) Die("MariaDB: " + pool.error().Text());

  auto registry = corvel::nacos::NewNacosRegistryWithDefaultConfig("", naming_host, naming_port);
  if (!registry) Die("naming server: " + registry.error().Text());
  corvel::RegisterRegistry(*registry);
  auto client = corvel::NewClient();

  protocol::UnifiedOrder req;
  req.set_tradeno(NewOrderNo());
  req.set_appid("demo-app");
  req.set_mchid("demo-mch");
  req.set_goodstag("gold_60");
  req.set_goodsname("60 gold");
  req.set_paytype("wechat");
  req.set_openid("1001");
  req.set_clientip("127.0.0.1");
  std::printf("order %s: placing with %s.Order through the naming server at %s\n",
              req.tradeno().c_str(), service.c_str(), naming.c_str());

  protocol::ReplyOrder reply;
  auto ctx =
      corvel::Context::Background().WithDeadline(std::chrono::system_clock::now() + kCallTimeout);
  if (auto st = client->Call(ctx, service + ".Order", &req, &reply); !st) {
    Die("order " + req.tradeno() + ": " + st.error().Text());
  }
  std::printf("order %s: reply %s\n", req.tradeno().c_str(), protocol::String(reply).c_str());
  std::fflush(stdout);
  (void)client->Close();
  if (reply.status() != 0) Die("order " + req.tradeno() + ": refused");

  if (verify) {
    tillwork::httpclient::Client http(tillwork::httpclient::Options{.timeout = kCallTimeout});
    auto paid = http.Post(control + "/pay?order=" + req.tradeno(), "text/plain", "");
    if (!paid) Die("the stack's control route: " + paid.error().Text());
    if (paid->status != 200) Die("the stack's control route: " + paid->body);
    std::printf("order %s: signed payment notice sent, the service answered %s\n",
                req.tradeno().c_str(), paid->body.c_str());
    std::fflush(stdout);
  }

  // The table is named by the order number's month, which NewOrderNo made digits.
  const std::string query =
      "SELECT status FROM order_" + req.tradeno().substr(0, 4) + " WHERE orderid = ?";
  tillwork::mysql::Value arg = req.tradeno();
  int64_t status = -1;
  auto deadline = std::chrono::steady_clock::now() + kPaymentWait;
  while (true) {
    auto row = (*pool)->QueryRow(query, std::span<const tillwork::mysql::Value>(&arg, 1));
    status = -1;
    if (auto st = row.Scan(status); !st && !st.error().Is(tillwork::mysql::ErrNoRows())) {
      Die("reading the order: " + st.error().Text());
    }
    if (status == dao::StatusDelivered || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  if (status < 0) {
    std::printf("order %s: not stored\n", req.tradeno().c_str());
    return 1;
  }
  std::printf("order %s: final status %lld (%s)\n", req.tradeno().c_str(),
              static_cast<long long>(status), StatusName(status));
  return status == dao::StatusDelivered ? 0 : 1;
}
