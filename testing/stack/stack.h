#pragma once

// The local stack around the service: on loopback, the configuration centre
// serving the service's document, the naming server, the MongoDB server with a
// demo player, a game server that takes delivery notifications and a WeChat
// Pay merchant API over HTTPS that answers unified orders. MariaDB and Redis
// are real servers started elsewhere; their addresses come in through
// StackOptions. `Env()` lists what the service must find in its environment.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/confcenter/config_center.h"
#include "testing/http/http_server.h"
#include "testing/mongo/mongo_server.h"
#include "testing/nacos/naming_server.h"
#include "testing/wechatpay/wechatpay_server.h"

namespace tillwork::testing {

// One delivery notification as the game server received it.
struct GameNotification {
  std::string path;
  std::string body;  // the JSON document as sent
};

// A game server's HTTP delivery endpoint: any POST whose body is a JSON object
// is taken as delivered ({"status":0}); anything else is refused with
// {"status":1,...}.
class GameServer {
 public:
  using Listener = std::function<void(const GameNotification&)>;

  explicit GameServer(Listener on_notification = nullptr);

  // The address to store as the app's notify URL.
  std::string NotifyURL() const { return http_.BaseUrl() + "/notify"; }

  std::vector<GameNotification> Notifications() const;

  // From Hold on, notifications wait unanswered (HeldCount tells how many);
  // Drop then answers them 503 without taking them, as a game server that
  // never got to them, and lets later ones through.
  void Hold();
  size_t HeldCount() const;
  void Drop();
  // Waits until `done` holds for the notifications so far; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<GameNotification>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  HttpResponse Handle(const HttpRequest& req);

  Listener on_notification_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<GameNotification> notifications_;
  bool hold_ = false;
  size_t held_ = 0;
  HttpServer http_;
};

struct StackOptions {
  // MariaDB with the service's database loaded.
  std::string mysql_host = "127.0.0.1";
  int mysql_port = 0;
  std::string mysql_user;
  std::string mysql_password;
  std::string mysql_database = "tillwork";
  // The MongoDB database holding the demo player; its user logs in there.
  std::string mongo_database = "tillwork";
  // Redis, host:port.
  std::string redis_addr;
  std::string redis_password;
  // The service's own ports; 0 picks a free one.
  int listen_port = 0;
  int rpc_port = 0;
  std::string service_name = "tillwork";
  // The merchant key of the demo app's WeChat channel settings (required): the
  // merchant API checks unified orders against it.
  std::string wechat_app_key;
  // Service log: a folder for daily files, or empty for standard output.
  std::string log_dir;
  int log_level = 2;
  // Test mode: the service pays its own orders. Off, an order is paid by the
  // WeChat Pay stand-in's signed notification (Pay, or the control route).
  bool sand_box = true;
};

// What the service answered to a payment notification.
struct PaidAnswer {
  int status = 0;
  std::string body;
  std::string error;  // the order is unknown or the service unreachable
};

// The demo player in MongoDB ("user_redis" of the configured database).
inline constexpr char kDemoPlayerID[] = "1001";

class Stack {
 public:
  // Everything is up when the constructor returns. `on_notification` sees each
  // delivery notification the game server receives.
  explicit Stack(StackOptions options, GameServer::Listener on_notification = nullptr);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The configuration-centre client's settings and the deployment settings the
  // service needs, as environment variables, in a fixed order.
  std::vector<std::pair<std::string, std::string>> Env() const;
  // Addresses for callers of the service (scripts, tests), in a fixed order:
  // the service's, the stand-ins', the control route's and the MariaDB the
  // service uses (address, user and database; never its password).
  std::vector<std::pair<std::string, std::string>> Endpoints() const;

  // Has the WeChat Pay stand-in send the signed notice that the unified order
  // with this number was paid (its amount, a new transaction id, or the one
  // given) to the notify address the order carried, and returns the answer.
  PaidAnswer Pay(const std::string& order_no, const std::string& transaction_id = "");
  // The control route: POST <ControlUrl()>/pay?order=<number> runs Pay and
  // answers the service's status and body as "<status> <body>" (404 for an
  // unknown order).
  std::string ControlUrl() const;

  int ListenPort() const { return listen_port_; }
  std::string RpcAddr() const;
  const std::string& ServiceName() const { return options_.service_name; }

  // The namespace and the YAML document the configuration centre serves.
  static constexpr char kNamespace[] = "host.yaml";
  std::string ConfigDocument() const;
  // Publishes a new document (a change event for the running service).
  void PublishConfig(std::string yaml);

  ConfigCenter& Confcenter() { return *confcenter_; }
  NacosNamingServer& Nacos() { return *nacos_; }
  MongoServer& Mongo() { return *mongo_; }
  GameServer& Game() { return *game_; }
  WechatPayServer& WechatPay() { return *wechat_; }
  // The MongoDB login the document names (a password made for this stack).
  const std::string& MongoUser() const { return mongo_user_; }
  const std::string& MongoPassword() const { return mongo_password_; }

 private:
  std::string RenderDocument() const;

  const StackOptions options_;
  int listen_port_ = 0;
  int rpc_port_ = 0;
  std::string mongo_user_ = "tillwork";
  std::string mongo_password_;
  std::string service_key_;
  mutable std::mutex document_mu_;
  std::string document_;
  std::unique_ptr<NacosNamingServer> nacos_;
  std::unique_ptr<MongoServer> mongo_;
  std::unique_ptr<GameServer> game_;
  std::unique_ptr<WechatPayServer> wechat_;
  std::unique_ptr<ConfigCenter> confcenter_;
  std::unique_ptr<HttpServer> control_;
};

}  // namespace tillwork::testing
