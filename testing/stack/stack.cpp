/*
 * Starts the servers the service depends on inside this process, writes the YAML document that
 * points the service at them, and plays the paying side of a WeChat order. The constructor's order
 * matters: ports and secrets first, then the naming and MongoDB servers whose addresses go into
 * the document, then the configuration centre that serves it, and last the control route, which
 * calls Pay. Pay looks up an order the merchant API has recorded and posts a signed notice to the
 * address that order carried. At the far end GameServer records deliveries under one mutex, with
 * one condition variable for held requests and waiting callers alike.
 */
#include "testing/stack/stack.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/httpclient/client.h"
#include "testing/env.h"

namespace tillwork::testing {
namespace {

constexpr char kPlayerCollection[] = "user_redis";

// Hex digits need no escaping in YAML or XML; 12 bytes make 24 characters.
std::string RandomToken(size_t bytes) { return crypto::Hex(crypto::RandomBytes(bytes)); }

HttpResponse Json(int status, std::string body) {
  return HttpResponse{
      status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body)};
}

}  // namespace

// http_ is the last member declared, so the mutex, the condition variable and the list exist
// before the first request can arrive.
GameServer::GameServer(Listener on_notification)
    : on_notification_(std::move(on_notification)),
      http_([this](const HttpRequest& req) { return Handle(req); }) {}

HttpResponse GameServer::Handle(const HttpRequest& req) {
  if (req.method != "POST") return Json(405, R"({"status":1,"msg":"POST only"})");
  // With exceptions off, malformed text yields a discarded value, for which is_object() is false;
  // it gets the same refusal as an array.
  auto doc = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Json(200, R"({"status":1,"msg":"not a JSON object"})");
  GameNotification n{req.path, req.body};
  {
    std::unique_lock lock(mu_);
    // The wait releases mu_, so further requests can join the held ones and HeldCount and Drop can
    // get in. A request caught here is answered 503 without reaching notifications_ or the
    // listener.
    if (hold_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      --held_;
      return Json(503, R"({"status":1,"msg":"dropped"})");
    }
    notifications_.push_back(n);
  }
  // The lock is gone by now, so the listener may call Notifications() without a deadlock. It runs
  // before the answer is sent: a sender that has its {"status":0} knows the listener has finished,
  // while WaitFor may return a little earlier.
  changed_.notify_all();
  if (on_notification_) on_notification_(n);
  return Json(200, R"({"status":0})");
}

void GameServer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

size_t GameServer::HeldCount() const {
  std::lock_guard lock(mu_);
  return held_;
}

// Held requests leave as their threads wake, so HeldCount falls to zero some time after this
// returns, not at once.
void GameServer::Drop() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  changed_.notify_all();
}

std::vector<GameNotification> GameServer::Notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

// `done` runs with mu_ held and must use only the list it is given; calling Notifications() from
// it would deadlock. It is tested before the first wait, so a notification that is already there
// returns at once.
bool GameServer::WaitFor(const std::function<bool(const std::vector<GameNotification>&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(notifications_); });
}

Stack::Stack(StackOptions options, GameServer::Listener on_notification)
    : options_(std::move(options)),
      listen_port_(options_.listen_port > 0 ? options_.listen_port : FreePort()),
      rpc_port_(options_.rpc_port > 0 ? options_.rpc_port : FreePort()),
      mongo_password_(RandomToken(12)),
      service_key_(RandomToken(12)) {
  // Checked before any server is started, so a throw leaves nothing running.
  if (options_.mysql_port <= 0 || options_.mysql_user.empty() || options_.redis_addr.empty()) {
    throw std::invalid_argument("the MariaDB port and user and the Redis address are required");
  }
  if (options_.wechat_app_key.empty()) {
    throw std::invalid_argument("the demo WeChat channel's merchant key is required");
  }
  nacos_ = std::make_unique<NacosNamingServer>();
  mongo_ = std::make_unique<MongoServer>(MongoServerOptions{
      .user = mongo_user_, .password = mongo_password_, .auth_database = options_.mongo_database});
  nlohmann::json player = {
      {"_id", kDemoPlayerID},
      {"miH5_session", "demo-mi-session"},
      {"min_session_key", "demo-session-key"},
      {"lh_token", "demo-lh-token"},
      {"lh_openid", "demo-lh-openid"},
  };
  // The player is stored before the document is published, so a service that has its configuration
  // also finds the player.
  mongo_->Insert(options_.mongo_database, kPlayerCollection, player.dump());
  game_ = std::make_unique<GameServer>(std::move(on_notification));
  wechat_ =
      std::make_unique<WechatPayServer>(options_.wechat_app_key, WechatPayServer::Form::Fixed);
  confcenter_ = std::make_unique<ConfigCenter>();
  // Needs nacos_ and mongo_, whose addresses it reads. No lock is taken because no other thread
  // can reach this object until the control route starts.
  document_ = RenderDocument();
  confcenter_->Publish(kNamespace, {{"content", document_}});
  // Started last, since its handler uses wechat_ through Pay. Any error from Pay becomes 404, an
  // unreachable service included; a service answer of 200 with body "ok" comes back as "200 ok".
  control_ = std::make_unique<HttpServer>([this](const HttpRequest& req) {
    if (req.method != "POST" || req.path != "/pay")
      return HttpResponse{405, {}, "POST /pay only\n"};
    PaidAnswer a = Pay(req.Query("order").value_or(""), req.Query("transaction_id").value_or(""));
    if (!a.error.empty()) return HttpResponse{404, {}, a.error + "\n"};
    return HttpResponse{200, {}, std::to_string(a.status) + " " + a.body};
  });
}

// The control route goes before the merchant API because its handler reads the orders kept there.
Stack::~Stack() {
  // The centre first: a service still polling sees no further change.
  control_.reset();
  confcenter_.reset();
  game_.reset();
  wechat_.reset();
  mongo_.reset();
  nacos_.reset();
}

std::string Stack::ControlUrl() const { return control_->BaseUrl(); }

PaidAnswer Stack::Pay(const std::string& order_no, const std::string& transaction_id) {
  const WechatPayServer::Order* order = nullptr;
  // A local copy, which `order` points into; it must outlive the last use of that pointer.
  auto orders = wechat_->Orders();
  for (const auto& o : orders) {
    // Orders the merchant API found a problem with cannot be paid. The loop runs to the end, so of
    // several orders with one number the last is taken, and an empty number matches none.
    if (o.problem.empty() && !order_no.empty() && o.Get("out_trade_no") == order_no) order = &o;
  }
  if (order == nullptr) return PaidAnswer{0, "", "no unified order " + order_no};
  // The provider's notice: every value non-empty, signed with the merchant key.
  std::vector<std::pair<std::string, std::string>> notice = {
      {"appid", order->Get("appid")},
      {"bank_type", "CFT"},
      {"cash_fee", order->Get("total_fee")},
      {"fee_type", "CNY"},
      {"mch_id", order->Get("mch_id")},
      {"nonce_str", RandomToken(16)},
      {"openid", "stack-player"},
      {"out_trade_no", order_no},
      {"result_code", "SUCCESS"},
      {"return_code", "SUCCESS"},
      {"time_end", "20260101000000"},
      {"total_fee", order->Get("total_fee")},
      {"trade_type", order->Get("trade_type").empty() ? "APP" : order->Get("trade_type")},
      {"transaction_id",
       transaction_id.empty() ? "4200" + crypto::Hex(crypto::RandomBytes(8)) : transaction_id},
  };
  // CDATA lets a value hold & or < as it is: a fee of 600 becomes
  // <total_fee><![CDATA[600]]></total_fee>.
  std::string xml = "<xml>";
  for (const auto& [k, v] : notice) xml += "<" + k + "><![CDATA[" + v + "]]></" + k + ">";
  // The signature covers the list as it stands, so it is added to the XML and not to the list. Key
  // and form are the ones the merchant API was built with.
  xml += "<sign><![CDATA[" +
         WechatPayServer::SignOf(notice, options_.wechat_app_key, WechatPayServer::Form::Fixed) +
         "]]></sign></xml>";
  httpclient::Client client(httpclient::Options{.timeout = std::chrono::seconds(30)});
  auto rsp = client.Post(order->Get("notify_url"), "text/xml", xml);
  // Status 0 marks that no HTTP answer came; callers look at `error` first.
  if (!rsp) return PaidAnswer{0, "", "the service: " + rsp.error().Text()};
  return PaidAnswer{rsp->status, rsp->body, ""};
}

std::string Stack::RpcAddr() const { return "127.0.0.1:" + std::to_string(rpc_port_); }

std::string Stack::ConfigDocument() const {
  std::lock_guard lock(document_mu_);
  return document_;
}

// Publishing under the lock keeps concurrent calls in one order, so document_ is also the document
// published last.
void Stack::PublishConfig(std::string yaml) {
  std::lock_guard lock(document_mu_);
  document_ = std::move(yaml);
  confcenter_->Publish(kNamespace, {{"content", document_}});
}

std::string Stack::RenderDocument() const {
  // Texts are written quoted so that none is read back as a number or a flag.
  auto text = [](YAML::Emitter& out, const char* key, const std::string& value) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  };
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "listen_port" << YAML::Value << listen_port_;

  out << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
  text(out, "name", options_.service_name);
  text(out, "key", service_key_);
  text(out, "addr", RpcAddr());
  text(out, "nacos_namespaceid", "");
  text(out, "nacos_ip", nacos_->Host());
  out << YAML::Key << "nacos_port" << YAML::Value << nacos_->Port();
  out << YAML::EndMap;

  out << YAML::Key << "db" << YAML::Value << YAML::BeginMap;
  text(out, "host", options_.mysql_host);
  out << YAML::Key << "port" << YAML::Value << options_.mysql_port;
  text(out, "db_name", options_.mysql_database);
  text(out, "user", options_.mysql_user);
  text(out, "pass", options_.mysql_password);
  text(out, "charset", "utf8mb4");
  out << YAML::Key << "max_idle" << YAML::Value << 64;
  out << YAML::Key << "max_connection" << YAML::Value << 64;
  out << YAML::EndMap;

  out << YAML::Key << "redis" << YAML::Value << YAML::BeginMap;
  text(out, "addr", options_.redis_addr);
  text(out, "password", options_.redis_password);
  out << YAML::EndMap;

  out << YAML::Key << "logs" << YAML::Value << YAML::BeginMap;
  text(out, "dir", options_.log_dir);
  text(out, "file", "tillwork");
  out << YAML::Key << "level" << YAML::Value << options_.log_level;
  // True only when a folder is named; the default empty log_dir gives false.
  out << YAML::Key << "savefile" << YAML::Value << !options_.log_dir.empty();
  out << YAML::EndMap;

  out << YAML::Key << "pay" << YAML::Value << YAML::BeginMap;
  // The service's own HTTP address, so a notice posted below it arrives at the service itself.
  text(out, "notify_domain", "http://127.0.0.1:" + std::to_string(listen_port_));
  text(out, "spbill_create_ip", "127.0.0.1");
  out << YAML::Key << "is_switch" << YAML::Value << false;
  out << YAML::Key << "RechargeLimit" << YAML::Value << 100000;
  out << YAML::EndMap;

  out << YAML::Key << "mongodb_user" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "addrs" << YAML::Value << YAML::BeginSeq << YAML::DoubleQuoted
      << mongo_->Addr() << YAML::EndSeq;
  text(out, "user", mongo_user_);
  text(out, "password", mongo_password_);
  text(out, "database", options_.mongo_database);
  out << YAML::Key << "poollimit" << YAML::Value << 8;
  out << YAML::EndMap;

  out << YAML::Key << "sand_box" << YAML::Value << options_.sand_box;
  // A bare number: stack_test.cpp looks for the exact text "brand: 1" in order to change it.
  out << YAML::Key << "brand" << YAML::Value << 1;
  out << YAML::EndMap;
  // The emitter owns the characters, so they are copied before it goes out of scope.
  return std::string(out.c_str()) + "\n";
}

// confcenter_ip holds host and port together, and the service name doubles as the application id
// under which the centre is asked for the document.
std::vector<std::pair<std::string, std::string>> Stack::Env() const {
  return {
      {"confcenter_appid", options_.service_name},
      {"confcenter_cluster", "default"},
      {"confcenter_namespaces", kNamespace},
      {"confcenter_ip", confcenter_->Addr()},
      {"confcenter_tagname", "yaml"},
      {"confcenter_onenamespacemode", "1"},
      {"TILLWORK_CA_FILE", TestCertificates::Get().CaFile()},
      {"TILLWORK_WECHATPAY_BASE", wechat_->BaseUrl()},
      // As many handlers as MySQL connections: a callback waits on the
      // database, so fewer would queue requests while connections stay idle.
      {"TILLWORK_HTTP_WORKERS", "64"},
  };
}

// The HTTP and RPC entries say where the service is expected to listen; the stack itself opens
// neither port.
std::vector<std::pair<std::string, std::string>> Stack::Endpoints() const {
  return {
      {"TILLWORK_STACK_SERVICE", options_.service_name},
      {"TILLWORK_STACK_HTTP", "http://127.0.0.1:" + std::to_string(listen_port_)},
      {"TILLWORK_STACK_RPC", RpcAddr()},
      {"TILLWORK_STACK_NACOS", nacos_->Host() + ":" + std::to_string(nacos_->Port())},
      {"TILLWORK_STACK_MONGO", mongo_->Addr()},
      {"TILLWORK_STACK_GAME_URL", game_->NotifyURL()},
      {"TILLWORK_STACK_CONTROL", ControlUrl()},
      {"TILLWORK_STACK_MYSQL_ADDR",
       options_.mysql_host + ":" + std::to_string(options_.mysql_port)},
      {"TILLWORK_STACK_MYSQL_USER", options_.mysql_user},
      {"TILLWORK_STACK_MYSQL_DATABASE", options_.mysql_database},
  };
}

}  // namespace tillwork::testing
