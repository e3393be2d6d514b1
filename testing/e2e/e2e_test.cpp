// The tillwork binary as deployed: started as a process of its own against the
// local stack, a database and a Redis of the test's own, and called the way the
// games call it, over RPC through the naming server.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvel/client/client.h"
#include "corvel/registry/nacos/nacos.h"
#include "corvel/settings.h"
#include "corvel/test_support.h"
#include "internal/dao/dao.h"
#include "platform/mysql/pool.h"
#include "testing/env.h"
#include "testing/stack/stack.h"
#include "tillkit/protocol/pay.pb.h"
#include "tillkit/protocol/text.h"

extern char** environ;

namespace tillwork::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kAppKey[] = "e2e-merchant-key";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` until it holds or the time is up.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// An order number of this month: the local YYMM, then random digits.
std::string NewOrderNo() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char month[32];
  std::snprintf(month, sizeof month, "%02d%02d", local.tm_year % 100, local.tm_mon + 1);
  static std::mt19937_64 rng{std::random_device{}()};
  return month + std::to_string(100000000000ULL + rng() % 900000000000ULL);
}

// The tillwork binary in a process of its own, with the stack's environment,
// its standard output and error kept in files of a folder of its own.
class Service {
 public:
  Service(const std::vector<std::pair<std::string, std::string>>& env,
          const std::filesystem::path& dir)
      : dir_(dir) {
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);  // the stack's win
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string bin = TILLWORK_BINARY;
    char* argv[] = {bin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Service() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }
  // Both streams, for failure messages.
  std::string Output() const { return "stdout:\n" + Stdout() + "\nstderr:\n" + Stderr(); }

  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return Eventually([&] { return Stdout().find(text) != std::string::npos || !alive(); },
                      timeout) &&
           Stdout().find(text) != std::string::npos;
  }
  // Occurrences of text on standard output so far.
  size_t CountStdout(const std::string& text) const {
    std::string out = Stdout();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  void Signal(int sig) const { ::kill(pid_, sig); }
  // Whether a signal sent to it is still waiting to be taken.
  bool SignalPending(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
        if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
      }
    }
    return false;
  }
  // The exit status, 128 + the signal for a killed process, -1 on time-out.
  int WaitExit(std::chrono::milliseconds timeout = 20s) {
    int code = -1;
    Eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          exited_ = true;
          return true;
        },
        timeout);
    return code;
  }

 private:
  bool running() const { return pid_ > 0 && !exited_; }
  // Running and not yet ended, without reaping it.
  bool alive() const {
    if (!running()) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A connection of the test's own, for statements that must share one (locks).
class MysqlSession {
 public:
  explicit MysqlSession(const std::string& database) : c_(mysql_init(nullptr)) {
    const MysqlServer& m = TestMysql();
    if (!mysql_real_connect(c_, m.host.c_str(), m.user.c_str(), m.password.c_str(),
                            database.c_str(), static_cast<unsigned>(m.port), nullptr, 0)) {
      throw std::runtime_error(mysql_error(c_));
    }
  }
  ~MysqlSession() { mysql_close(c_); }
  void Run(const std::string& sql) {
    if (mysql_query(c_, sql.c_str()) != 0) throw std::runtime_error(mysql_error(c_));
  }

 private:
  MYSQL* c_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / UniqueName("tillwork-e2e");
    std::filesystem::create_directories(dir_);
    db_.Exec(ReadFile(TILLWORK_SOURCE_DIR "/internal/dao/schema.sql"));

    const MysqlServer& m = TestMysql();
    StackOptions o;
    o.mysql_host = m.host;
    o.mysql_port = m.port;
    o.mysql_user = m.user;
    o.mysql_password = m.password;
    o.mysql_database = db_.Name();
    o.redis_addr = redis_.Addr();
    o.wechat_app_key = kAppKey;
    options(o);
    stack_ = std::make_unique<Stack>(o);
    // The demo rows of the run script: app, billing point and channel.
    db_.Exec("SET @notify_url = '" + stack_->Game().NotifyURL() + "';\nSET @app_key = '" + kAppKey +
             "';\n" + ReadFile(TILLWORK_SOURCE_DIR "/scripts/demo.sql"));

    mysql::Options mo;
    mo.host = m.host;
    mo.port = m.port;
    mo.user = m.user;
    mo.password = m.password;
    mo.database = db_.Name();
    auto pool = mysql::Pool::Open(mo);
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = *pool;

    if (!start_service_) return;
    StartService();
    if (HasFatalFailure()) return;
    ConnectCaller();
  }

  // Starts the service and waits until it is registered and listening.
  void StartService() {
    auto env = stack_->Env();
    env.insert(env.begin(), extra_env_.begin(), extra_env_.end());
    service_ = std::make_unique<Service>(env, dir_);
    ASSERT_GT(service_->Pid(), 0);
    // Registered, then listening on both ports.
    ASSERT_TRUE(Eventually([&] {
      return !stack_->Nacos().Instances(stack_->ServiceName()).empty() &&
             Accepts(stack_->ListenPort()) &&
             Accepts(std::stoi(stack_->RpcAddr().substr(stack_->RpcAddr().rfind(':') + 1)));
    })) << service_->Output();
  }

  void ConnectCaller() {
    const auto port = static_cast<uint64_t>(stack_->Nacos().Port());
    base::Result<std::shared_ptr<corvel::nacos::NacosRegistry>> registry;
    if (sdkCaller_) {
      registry = corvel::nacos::NewNacosRegistryWithDefaultConfig("", stack_->Nacos().Host(), port);
    } else {
      nacos::ClientConfig nc;
      nc.ListenInterval = 200;
      registry =
          corvel::nacos::NewNacosRegistry(nc, {{stack_->Nacos().Host(), port, "/nacos", "http"}});
    }
    ASSERT_TRUE(registry) << registry.error().Text();
    corvel::RegisterRegistry(*registry);
    client_ = corvel::NewClient();
  }

  void TearDown() override {
    if (client_) (void)client_->Close();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Lets a test change the stack before it starts.
  virtual void options(StackOptions&) {}

  // A test-mode order of the demo app's billing point.
  protocol::UnifiedOrder DemoOrder() const {
    protocol::UnifiedOrder r;
    r.set_tradeno(NewOrderNo());
    r.set_appid("demo-app");
    r.set_mchid("demo-mch");
    r.set_goodstag("gold_60");
    r.set_goodsname("60 gold");
    r.set_paytype("wechat");
    r.set_openid(kDemoPlayerID);
    r.set_clientip("127.0.0.1");
    return r;
  }

  base::Status Order(const protocol::UnifiedOrder& req, protocol::ReplyOrder& reply) {
    auto ctx = corvel::Context::Background().WithDeadline(std::chrono::system_clock::now() + 30s);
    return client_->Call(ctx, stack_->ServiceName() + ".Order", &req, &reply);
  }

  // The order's status column; -1 when there is no such order.
  int64_t StatusOf(const std::string& order_no) {
    mysql::Value arg = order_no;
    auto row =
        pool_->QueryRow("SELECT status FROM order_" + order_no.substr(0, 4) + " WHERE orderid = ?",
                        std::span<const mysql::Value>(&arg, 1));
    int64_t status = -1;
    return row.Scan(status) ? status : -1;
  }

  // Statements of the service's connections waiting for a table lock.
  int64_t WaitingOnLock() {
    mysql::Value arg = db_.Name();
    auto row = pool_->QueryRow(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE db = ? AND state LIKE "
        "'%lock%' AND command <> 'Sleep'",
        std::span<const mysql::Value>(&arg, 1));
    int64_t n = 0;
    return row.Scan(n) ? n : -1;
  }

  // The game server's notification of the order, parsed.
  std::optional<nlohmann::json> NotificationOf(const std::string& order_no) {
    for (const auto& n : stack_->Game().Notifications()) {
      auto doc = nlohmann::json::parse(n.body, nullptr, false);
      if (doc.is_object() && doc.value("OrderNo", "") == order_no) return doc;
    }
    return std::nullopt;
  }

  // Cleared by a test that starts the service itself.
  bool start_service_ = true;
  // Variables a test adds to the service's environment before SetUp.
  std::vector<std::pair<std::string, std::string>> extra_env_;
  // The caller finds the service with the naming settings of the SDK.
  bool sdkCaller_ = false;
  std::filesystem::path dir_;
  TestDatabase db_;
  RedisProcess redis_;  // the service uses fixed keys in numbered databases
  std::unique_ptr<Stack> stack_;
  std::shared_ptr<mysql::Pool> pool_;
  corvel::testsupport::SettingsScope scope_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<corvel::Client> client_;
};

// Start-up lines, then an order placed over RPC is paid by test mode, stored at
// status 5 and notified to the game server as JSON.
TEST_F(EndToEndTest, TestModeOrderGoesFromRequestToDelivery) {
  EXPECT_THAT(service_->Stdout(), HasSubstr("starts up using: " + stack_->RpcAddr() + "\n"));
  EXPECT_THAT(service_->Stdout(), HasSubstr("success\n"));

  protocol::UnifiedOrder req = DemoOrder();
  protocol::ReplyOrder reply;
  auto st = Order(req, reply);
  ASSERT_TRUE(st) << st.error().Text() << "\n" << service_->Output();
  EXPECT_EQ(reply.status(), 0) << reply.msg();
  EXPECT_EQ(reply.orderno(), req.tradeno());
  EXPECT_EQ(reply.outtradeno(), req.tradeno());
  // What the game client pays with: the stand-in merchant API's prepay ID.
  ASSERT_TRUE(reply.ext2().contains("prepayid")) << protocol::String(reply);
  EXPECT_THAT(reply.ext2().at("prepayid"), ::testing::StartsWith("wx"));
  EXPECT_EQ(stack_->WechatPay().Orders().size(), 1u);

  ASSERT_TRUE(Eventually([&] { return StatusOf(req.tradeno()) == dao::StatusDelivered; }))
      << "status " << StatusOf(req.tradeno()) << "\n"
      << service_->Output();
  auto note = NotificationOf(req.tradeno());
  ASSERT_TRUE(note) << service_->Output();
  EXPECT_EQ(note->value("TransactionID", ""), req.tradeno());
  EXPECT_EQ(note->value("Price", 0), 600);

  // Passwords and keys of the configuration stay out of what it prints.
  std::string all = service_->Output();
  EXPECT_THAT(all, Not(HasSubstr(stack_->MongoPassword())));
  EXPECT_THAT(all, Not(HasSubstr(TestMysql().password)));
  EXPECT_THAT(all, Not(HasSubstr(kAppKey)));
}

// A document published while the service runs is applied: raised to level 3,
// the log shows debug lines for the next order, and had none before.
TEST_F(EndToEndTest, PublishedConfigurationIsAppliedWhileRunning) {
  auto debugLines = [&](const std::string& order_no) {
    std::istringstream out(service_->Stdout());
    size_t n = 0;
    for (std::string line; std::getline(out, line);) {
      if (line.find(" [DBG] ") != std::string::npos && line.find(order_no) != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  protocol::ReplyOrder reply;
  protocol::UnifiedOrder before = DemoOrder();
  ASSERT_TRUE(Order(before, reply)) << service_->Output();
  ASSERT_EQ(reply.status(), 0) << reply.msg();

  ASSERT_EQ(service_->CountStdout("====load config start"), 1u) << service_->Output();
  std::string doc = stack_->ConfigDocument();
  auto at = doc.find("level: 2");
  ASSERT_NE(at, std::string::npos) << doc;
  doc.replace(at, 8, "level: 3");
  stack_->PublishConfig(doc);
  ASSERT_TRUE(Eventually([&] { return service_->CountStdout("====load config start") == 2; }))
      << service_->Output();
  EXPECT_TRUE(service_->WaitStdout(" Logs:&{ tillwork 3 false}\n")) << service_->Output();

  protocol::UnifiedOrder after = DemoOrder();
  reply.Clear();
  ASSERT_TRUE(Order(after, reply)) << service_->Output();
  EXPECT_EQ(reply.status(), 0) << reply.msg();
  EXPECT_TRUE(Eventually([&] { return debugLines(after.tradeno()) > 0; })) << service_->Output();
  EXPECT_EQ(debugLines(before.tradeno()), 0u) << service_->Output();
}

// SIGTERM while an order is inside the service: the order still gets its
// reply, the instance leaves the naming server, HTTP stops, and the service
// ends with "service stop: <nil>" and status 0.
TEST_F(EndToEndTest, SigtermEndsInOrderWithoutLosingARequest) {
  protocol::UnifiedOrder req = DemoOrder();
  MysqlSession session(db_.Name());
  // The order waits inside the service on its month table.
  session.Run("LOCK TABLES order_" + req.tradeno().substr(0, 4) + " WRITE");
  protocol::ReplyOrder reply;
  base::Status answered = base::Fail("no answer");
  std::thread caller([&] { answered = Order(req, reply); });
  bool held = Eventually([&] { return WaitingOnLock() > 0; });

  service_->Signal(SIGTERM);
  bool taken = Eventually([&] { return !service_->SignalPending(SIGTERM); });
  session.Run("UNLOCK TABLES");
  caller.join();
  ASSERT_TRUE(held) << service_->Output();
  ASSERT_TRUE(taken);

  ASSERT_TRUE(answered) << answered.error().Text() << "\n" << service_->Output();
  EXPECT_EQ(reply.status(), 0) << reply.msg();
  EXPECT_EQ(reply.orderno(), req.tradeno());
  EXPECT_EQ(service_->WaitExit(), 0) << service_->Output();
  EXPECT_THAT(service_->Stdout(), HasSubstr("service stop: <nil>\n"));
  EXPECT_TRUE(stack_->Nacos().Instances(stack_->ServiceName()).empty());
  EXPECT_FALSE(Accepts(stack_->ListenPort()));
  EXPECT_EQ(service_->Stderr(), "");
  // The order's test-mode payment ran before the stop, or the stop says what
  // it did with it.
  const std::string out = service_->Stdout();
  const bool said =
      out.find("test-mode payment dropped at stop, orderid:" + req.tradeno()) !=
          std::string::npos ||
      out.find("test-mode payment run at stop, orderid:" + req.tradeno()) != std::string::npos;
  EXPECT_TRUE(said || StatusOf(req.tradeno()) == dao::StatusDelivered) << out;
}

// HTTP clients that stall mid-request delay SIGTERM by the shutdown time-out
// at most: they are cut there, and the service still ends in order.
// A database without the paid marks' table: every verified callback would
// fail, so the service does not start.
class MissingPaidMarksTest : public EndToEndTest {
 protected:
  MissingPaidMarksTest() { start_service_ = false; }
};

TEST_F(MissingPaidMarksTest, StartIsRefusedNamingTheTable) {
  db_.Exec("DROP TABLE order_paid");
  service_ = std::make_unique<Service>(stack_->Env(), dir_);
  ASSERT_GT(service_->Pid(), 0);
  EXPECT_EQ(service_->WaitExit(), 1) << service_->Output();
  EXPECT_THAT(service_->Stderr(), HasSubstr("config init error, missing table order_paid: apply "
                                            "internal/dao/schema.sql\n"));
  EXPECT_THAT(service_->Stdout(), Not(HasSubstr("success")));
}

class StalledClientsTest : public EndToEndTest {
 protected:
  StalledClientsTest() {
    extra_env_ = {{"TILLWORK_HTTP_HEADER_TIMEOUT", "3600"},
                  {"TILLWORK_HTTP_BODY_TIMEOUT", "3600"},
                  {"TILLWORK_HTTP_SHUTDOWN_TIMEOUT", "1"}};
  }
};

TEST_F(StalledClientsTest, SigtermCutsThemAtTheShutdownTimeOut) {
  auto stall = [&](const std::string& sent) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(stack_->ListenPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval guard{60, 0};  // a server that never cuts fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    return fd;
  };
  int header = stall("POST /callback/wechat/demo-app HTTP/1.1\r\nHost: x\r\nContent-");
  int body = stall(
      "POST /callback/wechat/demo-app HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n<xml>");

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->WaitExit(), 0) << service_->Output();
  EXPECT_THAT(service_->Stdout(), HasSubstr("service stop: <nil>\n"));
  for (int fd : {header, body}) {
    char buf[64];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed, not timed out
    ::close(fd);
  }
}

// A crowd of idle RPC peers beyond the service's cap: the extra connections are
// closed at once, and a paid notice still gets through the HTTP side.
class RpcCapTest : public EndToEndTest {
 protected:
  void SetUp() override {
    extra_env_ = {{"TILLWORK_RPC_MAX_CONNECTIONS", "8"}};
    EndToEndTest::SetUp();
  }
  void options(StackOptions& o) override { o.sand_box = false; }
};

TEST_F(RpcCapTest, ConnectionsPastTheCapAreClosedWhileCallbacksGetThrough) {
  protocol::UnifiedOrder req = DemoOrder();
  protocol::ReplyOrder reply;
  ASSERT_TRUE(Order(req, reply)) << service_->Output();  // the caller holds one connection
  ASSERT_EQ(reply.status(), 0) << reply.msg();

  const int port = std::stoi(stack_->RpcAddr().substr(stack_->RpcAddr().rfind(':') + 1));
  std::vector<int> idle;
  int closed = 0;
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval guard{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  // A connection past the cap reads its end at once; one within it would wait.
  for (int fd : idle) {
    timeval brief{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    char buf[1];
    if (::recv(fd, buf, sizeof buf, 0) == 0) ++closed;
  }
  EXPECT_GE(closed, 20 - 8 + 1) << service_->Output();
  EXPECT_LT(closed, 20) << service_->Output();

  PaidAnswer paid = stack_->Pay(req.tradeno(), "4200000000cap");
  ASSERT_EQ(paid.error, "");
  EXPECT_EQ(paid.status, 200);
  EXPECT_THAT(paid.body, HasSubstr("SUCCESS"));
  EXPECT_EQ(StatusOf(req.tradeno()), dao::StatusDelivered) << service_->Output();
  for (int fd : idle) ::close(fd);
}

// A caller set up as the SDK sets its callers up, running when the naming
// server stalls.
class NamingStallTest : public EndToEndTest {
 protected:
  NamingStallTest() { sdkCaller_ = true; }
};

// The naming server holds every request for 20 s, past the callers' 10 s
// naming time-out, and the service's instance turns unhealthy there for want
// of beats. When it answers again, lists go out before it has caught up with
// the beats: the running caller's poll, made near the end of the stall, hears
// of no healthy instance. The caller still places orders at once.
TEST_F(NamingStallTest, RunningCallerOrdersAgainSoonAfterTheStall) {
  using Steady = std::chrono::steady_clock;
  NacosNamingServer& nacos = stack_->Nacos();
  auto isPoll = [](const HttpRequest& r) {
    return r.path == "/nacos/v1/ns/instance/list" && r.Query("healthyOnly") == "false";
  };
  auto polls = [&] {
    size_t n = 0;
    for (const HttpRequest& r : nacos.Requests()) n += isPoll(r);
    return n;
  };
  auto log = std::make_shared<corvel::testsupport::RecordingLogger>();
  corvel::RegisterLogger(log);
  protocol::ReplyOrder reply;
  ASSERT_TRUE(Order(DemoOrder(), reply));  // looked up; followed from this moment
  const auto followed = Steady::now();
  const size_t before = polls();
  ASSERT_GE(before, 1u);

  // The next poll comes a listen interval (30 s) after the first: the stall
  // starts so that it ends just after that poll.
  std::this_thread::sleep_until(followed + 10500ms);
  nacos.Hold();
  const auto stalled = Steady::now();
  ASSERT_TRUE(nacos.WaitUntil([&] { return polls() > before; }, 25s));
  std::this_thread::sleep_until(std::max(Steady::now(), stalled + 20s));
  const auto instances = nacos.Instances(stack_->ServiceName());
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_FALSE(instances[0].healthy) << "the stall kept the service's beats away";

  nacos.Release(isPoll);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& line : log->Lines()) {
          if (line.find("lists no usable instance of service[" + stack_->ServiceName() + "]") !=
              std::string::npos) {
            return true;
          }
        }
        return false;
      },
      5s))
      << "the caller did not hear of the unhealthy instance";
  nacos.Release();
  const auto answered = Steady::now();

  // Orders from the moment it answers, each given a second.
  std::string last;
  std::optional<Steady::duration> firstPlaced;
  int placed = 0;
  while (placed < 5 && Steady::now() - answered < 15s) {
    auto ctx = corvel::Context::Background().WithDeadline(std::chrono::system_clock::now() + 1s);
    protocol::UnifiedOrder req = DemoOrder();
    protocol::ReplyOrder r;
    auto st = client_->Call(ctx, stack_->ServiceName() + ".Order", &req, &r);
    if (st) {
      if (!firstPlaced) firstPlaced = Steady::now() - answered;
      ++placed;
    } else {
      last = st.error().Text();
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(firstPlaced.has_value()) << last;
  EXPECT_LT(*firstPlaced, 3s) << last;
  EXPECT_EQ(placed, 5) << last;
}

}  // namespace
}  // namespace tillwork::testing

namespace tillwork::testing {
namespace {

// A program run to its end with the stack's environment; its exit status and
// standard output.
std::pair<int, std::string> RunProgram(const std::string& bin, std::vector<std::string> args,
                                       const std::vector<std::pair<std::string, std::string>>& env,
                                       const std::filesystem::path& dir) {
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto out = dir / "program.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_APPEND, 0600);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return {-1, "cannot start " + bin};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out)};
}

// Test mode off: orders are paid only by the provider's signed notice.
class VerifyModeTest : public EndToEndTest {
 protected:
  void options(StackOptions& o) override { o.sand_box = false; }
};

// Unified order, signed notice from the WeChat Pay stand-in to the callback
// route, verification, delivery, status 5; the notice sent again changes
// nothing, and the same transaction for another order pays nothing.
TEST_F(VerifyModeTest, SignedNoticePaysAndDeliversTheOrderOnce) {
  protocol::UnifiedOrder req = DemoOrder();
  protocol::ReplyOrder reply;
  ASSERT_TRUE(Order(req, reply)) << service_->Output();
  ASSERT_EQ(reply.status(), 0) << reply.msg();
  EXPECT_EQ(StatusOf(req.tradeno()), dao::StatusCreated);

  PaidAnswer paid = stack_->Pay(req.tradeno(), "4200000000e2e");
  ASSERT_EQ(paid.error, "");
  EXPECT_EQ(paid.status, 200);
  EXPECT_THAT(paid.body, HasSubstr("SUCCESS"));
  EXPECT_EQ(StatusOf(req.tradeno()), dao::StatusDelivered) << service_->Output();
  auto note = NotificationOf(req.tradeno());
  ASSERT_TRUE(note) << service_->Output();
  EXPECT_EQ(note->value("TransactionID", ""), "4200000000e2e");
  EXPECT_EQ(note->value("Price", 0), 600);

  EXPECT_THAT(stack_->Pay(req.tradeno(), "4200000000e2e").body, HasSubstr("SUCCESS"));
  protocol::UnifiedOrder other = DemoOrder();
  reply.Clear();
  ASSERT_TRUE(Order(other, reply)) << service_->Output();
  PaidAnswer replayed = stack_->Pay(other.tradeno(), "4200000000e2e");
  EXPECT_EQ(replayed.status, 500);
  EXPECT_EQ(StatusOf(other.tradeno()), dao::StatusCreated);
  EXPECT_EQ(stack_->Game().Notifications().size(), 1u);
}

// The service killed while its notification of a paid order is on the way
// (the game server never got to it): the provider's re-send, once the dead
// process's claim has lapsed, delivers the order once.
class KilledServiceTest : public VerifyModeTest {
 protected:
  void options(StackOptions& o) override {
    o.sand_box = false;
    extra_env_ = {{"TILLWORK_NOTIFY_TIMEOUT", "1"}};
  }
};

TEST_F(KilledServiceTest, ResendAfterAKillBetweenPaidMarkAndNotificationDeliversOnce) {
  protocol::UnifiedOrder req = DemoOrder();
  protocol::ReplyOrder reply;
  ASSERT_TRUE(Order(req, reply)) << service_->Output();
  ASSERT_EQ(reply.status(), 0) << reply.msg();

  stack_->Game().Hold();
  std::thread provider([&] { (void)stack_->Pay(req.tradeno(), "4200000000kill"); });
  bool held = Eventually([&] { return stack_->Game().HeldCount() == 1; });
  service_->Signal(SIGKILL);
  EXPECT_EQ(service_->WaitExit(), 128 + SIGKILL);
  provider.join();
  stack_->Game().Drop();
  ASSERT_TRUE(held) << service_->Output();
  ASSERT_EQ(StatusOf(req.tradeno()), dao::StatusPaid);

  StartService();
  ASSERT_FALSE(HasFatalFailure());
  // The provider sends again until it is answered success.
  PaidAnswer resent;
  ASSERT_TRUE(Eventually([&] {
    resent = stack_->Pay(req.tradeno(), "4200000000kill");
    if (resent.status == 500) std::this_thread::sleep_for(200ms);
    return resent.status == 200;
  })) << resent.status
      << " " << resent.body << "\n"
      << service_->Output();
  EXPECT_THAT(resent.body, HasSubstr("SUCCESS"));
  EXPECT_EQ(StatusOf(req.tradeno()), dao::StatusDelivered) << service_->Output();
  EXPECT_EQ(stack_->Game().Notifications().size(), 1u);
}

// The test-order command of the scripts, against a stack with test mode off.
TEST_F(VerifyModeTest, TestOrderCommandReachesDelivery) {
  auto env = stack_->Env();
  auto endpoints = stack_->Endpoints();
  env.insert(env.end(), endpoints.begin(), endpoints.end());
  auto [code, out] = RunProgram(TILLWORK_TESTORDER_BINARY, {"--verify"}, env, dir_);
  EXPECT_EQ(code, 0) << out << "\n" << service_->Output();
  EXPECT_THAT(out, HasSubstr("signed payment notice sent"));
  EXPECT_THAT(out, HasSubstr("final status 5 (paid and delivered)"));
}

}  // namespace
}  // namespace tillwork::testing
