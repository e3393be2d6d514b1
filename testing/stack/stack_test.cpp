/*
 * Checks the stack from the outside, with the clients a service would use, and then the stack
 * program as a separate process. The in-process tests build a Stack or a bare GameServer, take
 * addresses from Env() or the decoded document, and compare what the servers answer with what was
 * put in. The process tests share a fixture that spawns the program with its output going to files
 * in a fresh folder, then judge it by those files and its exit status. The MariaDB and Redis
 * addresses come from the shared test environment.
 */
#include "testing/stack/stack.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "confcenter/client.h"
#include "configs/config.h"
#include "platform/httpclient/client.h"
#include "platform/mongo/database.h"
#include "platform/nacos/client.h"
#include "testing/env.h"

// POSIX leaves this declaration to the program; Spawn copies the list into the child's
// environment.
extern char** environ;

namespace tillwork::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kAppKey[] = "stack-test-merchant-key";

// The ports stay 0, so each stack picks its own, and the database names keep their default
// "tillwork", which the tests compare against.
StackOptions TestOptions() {
  const MysqlServer& m = TestMysql();
  StackOptions o;
  o.mysql_host = m.host;
  o.mysql_port = m.port;
  o.mysql_user = m.user;
  o.mysql_password = m.password;
  o.redis_addr = TestRedisAddr();
  o.wechat_app_key = kAppKey;
  return o;
}

// An unknown name gives an empty string, so a misspelt one shows up as a failed connection or
// comparison and not as an error here.
std::string EnvValue(const Stack& stack, const std::string& name) {
  for (const auto& [k, v] : stack.Env()) {
    if (k == name) return v;
  }
  return "";
}

// The configuration-centre client as the service sets it up from Env().
confcenter::Conf ClientSettings(const Stack& stack) {
  confcenter::Conf c;
  c.AppID = EnvValue(stack, "confcenter_appid");
  c.Cluster = EnvValue(stack, "confcenter_cluster");
  c.NameSpaceNames = {EnvValue(stack, "confcenter_namespaces")};
  c.IP = EnvValue(stack, "confcenter_ip");
  c.TagName = EnvValue(stack, "confcenter_tagname");
  c.OneNamespaceMode = EnvValue(stack, "confcenter_onenamespacemode") == "1";
  return c;
}

// A repeated element keeps its last text. Unreadable XML fails the test but does not stop it: the
// map is then empty, and the caller's field checks fail as well.
std::map<std::string, std::string> XmlFields(const std::string& body) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(body.c_str())) << body;
  std::map<std::string, std::string> out;
  for (pugi::xml_node n : doc.document_element().children()) out[n.name()] = n.text().get();
  return out;
}

// The service's configuration client decodes the document into the service's
// record, and the stores it names answer with what the document says.
TEST(StackTest, ServesTheServiceConfigurationAndItsStores) {
  // Kept apart from the stack so that the decoded document can be compared with what went in.
  StackOptions options = TestOptions();
  Stack stack(options);

  confcenter::Client client(ClientSettings(stack), confcenter::Timing{100ms, 2000ms, 2000ms});
  // The first fetch has to succeed before Unmarshal has a document to decode.
  ASSERT_TRUE(client.Start()) << "the centre refused the first fetch";
  configs::confHost cfg;
  auto st = client.Unmarshal(cfg);
  ASSERT_TRUE(st) << st.error().Text();

  EXPECT_EQ(cfg.ListenPort, stack.ListenPort());
  // These sections are dereferenced below, so a missing one must end the test here.
  ASSERT_TRUE(cfg.Server && cfg.DB && cfg.Redis && cfg.Logs && cfg.Pay);
  EXPECT_EQ(cfg.Server->Name, "tillwork");
  EXPECT_EQ(cfg.Server->Addr, stack.RpcAddr());
  // The key is random for each stack, so only its presence can be checked.
  EXPECT_FALSE(cfg.Server->Key.empty());
  EXPECT_EQ(cfg.Server->NacosIP, "127.0.0.1");
  EXPECT_EQ(cfg.Server->NacosPort, uint64_t(stack.Nacos().Port()));
  EXPECT_EQ(cfg.DB->Port, options.mysql_port);
  EXPECT_EQ(cfg.DB->User, options.mysql_user);
  EXPECT_EQ(cfg.DB->Pass, options.mysql_password);
  EXPECT_EQ(cfg.DB->DBName, "tillwork");
  EXPECT_EQ(cfg.Redis->Addr, options.redis_addr);
  EXPECT_FALSE(cfg.Logs->SaveFile);  // no log folder: standard output
  EXPECT_EQ(cfg.Logs->Level, 2);
  EXPECT_EQ(cfg.Pay->NotifyDomain, "http://127.0.0.1:" + std::to_string(stack.ListenPort()));
  EXPECT_EQ(cfg.Pay->RechargeLimit, 100000);
  EXPECT_TRUE(cfg.SandBox);
  EXPECT_EQ(cfg.Brand, 1);

  // The MongoDB section logs in and finds the demo player.
  ASSERT_EQ(cfg.MongoUser.Addrs, std::vector<std::string>{stack.Mongo().Addr()});
  // Address, login and database all come from the decoded document and not from the stack's
  // accessors, so a wrong entry in the document fails here.
  auto db = mongo::Database::Dial({.Addrs = cfg.MongoUser.Addrs,
                                   .Database = cfg.MongoUser.Database,
                                   .User = cfg.MongoUser.User,
                                   .Password = cfg.MongoUser.Password,
                                   .PoolLimit = int(cfg.MongoUser.PoolLimit)});
  ASSERT_TRUE(db) << db.error().Text();
  auto player = (*db)->FindOneById("user_redis", kDemoPlayerID, "min_session_key");
  ASSERT_TRUE(player) << player.error().Text();
  EXPECT_EQ((*player)["min_session_key"], "demo-session-key");

  // The server section's naming server takes the service's registration.
  auto naming =
      nacos::NewNamingClient({}, {nacos::ServerConfig{cfg.Server->NacosIP, cfg.Server->NacosPort}});
  ASSERT_TRUE(naming) << naming.error().Text();
  // Nothing listens on port 4000; only the record matters. Group and cluster are left at their
  // defaults both here and in the query below, so the two meet.
  nacos::RegisterInstanceParam reg;
  reg.Ip = "127.0.0.1";
  reg.Port = 4000;
  reg.Weight = 10;
  reg.ServiceName = cfg.Server->Name;
  auto ok = (*naming)->RegisterInstance(reg);
  // Two levels: whether the call got through, and whether the server accepted the registration.
  ASSERT_TRUE(ok && *ok);
  nacos::SelectInstancesParam select;
  select.ServiceName = cfg.Server->Name;
  auto found = (*naming)->SelectInstances(select);
  ASSERT_TRUE(found) << found.error().Text();
  // Stops the test before element 0 of an empty list would be read.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Port, 4000u);
  (*naming)->Close();
}

// A published document reaches a running client as a change event.
TEST(StackTest, PublishedConfigurationReachesTheClient) {
  Stack stack(TestOptions());
  confcenter::Client client(ClientSettings(stack), confcenter::Timing{50ms, 2000ms, 2000ms});
  ASSERT_TRUE(client.Start());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<confcenter::ChangeEvent> events;
  // Registered before the document is published, so the change cannot slip by unseen. The callback
  // may run on another thread, hence the mutex around events.
  client.OnConfigChange([&](const confcenter::ChangeEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  });

  // Editing the served document keeps its other settings valid, so the brand is all that differs.
  std::string changed = stack.ConfigDocument();
  auto at = changed.find("brand: 1");
  ASSERT_NE(at, std::string::npos) << changed;
  // 8 is the length of "brand: 1".
  changed.replace(at, 8, "brand: 2");
  stack.PublishConfig(changed);

  std::unique_lock lock(mu);
  // The predicate is tested first, so an event that came before this line is not waited for in
  // vain.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !events.empty(); }));
  EXPECT_EQ(events[0].Namespace, Stack::kNamespace);
  // Released before decoding, so a further event would not be held up in the callback.
  lock.unlock();
  configs::confHost cfg;
  ASSERT_TRUE(client.Unmarshal(cfg));
  EXPECT_EQ(cfg.Brand, 2);
}

// JSON objects are delivered ({"status":0}) and reported; anything else is
// refused and not recorded.
TEST(StackTest, GameServerTakesJsonNotifications) {
  // Filled by the listener on the server's side while this thread posts, so both take mu.
  std::vector<std::string> heard;
  std::mutex mu;
  GameServer game([&](const GameNotification& n) {
    std::lock_guard lock(mu);
    heard.push_back(n.body);
  });
  httpclient::Client http;
  const std::string notification =
      R"({"Msg":"ok","OrderNo":"2612210000000001","TransactionID":"t1","Price":600})";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"notification", notification, R"({"status":0})"},
      {"not JSON", "order=1", R"({"status":1,"msg":"not a JSON object"})"},
      {"JSON but no object", "[1]", R"({"status":1,"msg":"not a JSON object"})"},
  };
  for (const auto& c : cases) {
    auto res = http.Post(game.NotifyURL(), "application/json; charset=utf-8", c.body);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
    // A refusal is also HTTP 200; only the status in the body tells it from a delivery.
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, c.answer) << c.name;
  }
  // The server records a notification before it answers, so this holds at once; the condition is
  // the same one other tests would wait on.
  ASSERT_TRUE(game.WaitFor([](const auto& n) { return !n.empty(); }));
  auto got = game.Notifications();
  // Three posts were made, and only the JSON object may be on record.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/notify");
  // Compared byte for byte: the server keeps the body as sent and does not write it out again from
  // the parsed JSON.
  EXPECT_EQ(got[0].body, notification);
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, std::vector<std::string>{notification});
}

// The merchant API named in Env() is reached over TLS with the CA named there
// and checks unified orders against the demo channel's key.
TEST(StackTest, WechatPayChecksOrdersAgainstTheChannelKey) {
  Stack stack(TestOptions());
  // The server's certificate is checked against the CA file from Env(), so a wrong file there
  // fails each request below.
  httpclient::Client http({.ca_file = EnvValue(stack, "TILLWORK_CA_FILE")});
  const std::string url = EnvValue(stack, "TILLWORK_WECHATPAY_BASE") + "/pay/unifiedorder";
  ASSERT_THAT(url, ::testing::StartsWith("https://127.0.0.1:"));

  // The notify address is only carried along; nothing in this test pays the order.
  std::vector<std::pair<std::string, std::string>> order{
      {"appid", "wxdemo"},
      {"mch_id", "1900000001"},
      {"nonce_str", "n1"},
      {"body", "60 gold"},
      {"out_trade_no", "2612210000000001"},
      {"total_fee", "600"},
      {"spbill_create_ip", "127.0.0.1"},
      {"trade_type", "APP"},
      {"sign", ""},
      {"notify_url", "http://127.0.0.1:1/callback/wechat/demo-app"}};
  struct Case {
    const char* name;
    std::string key;
    std::string return_code;
  } cases[] = {
      {"signed with the channel key", kAppKey, "SUCCESS"},
      {"signed with another key", "other-key", "FAIL"},
  };
  for (const auto& c : cases) {
    auto fields = order;
    // Index 8 is the sign entry, counting appid as 0; reordering the list means changing this
    // number. The signature is computed from `order`, where sign is still empty, and is written
    // into the copy.
    fields[8].second = WechatPayServer::SignOf(order, c.key, WechatPayServer::Form::Fixed);
    std::string xml = "<WxPubCreateOrderReq>";
    // Values go in unescaped, so the order above must stay free of & and <.
    for (const auto& [k, v] : fields) xml += "<" + k + ">" + v + "</" + k + ">";
    xml += "</WxPubCreateOrderReq>";
    auto res = http.Post(url, "", xml);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
    auto reply = XmlFields(res->body);
    // A refused order still gets a reply; the refusal is read from return_code.
    EXPECT_EQ(reply["return_code"], c.return_code) << c.name << ": " << res->body;
    if (c.return_code == "SUCCESS") {
      EXPECT_FALSE(reply["prepay_id"].empty()) << res->body;
    }
  }
}

// The program: the environment lines in its file and on standard output, no
// password anywhere, and an orderly end on SIGTERM; a missing address stops it
// at once with the reason.
class StackBinaryTest : public ::testing::Test {
 protected:
  // A unique name keeps test processes running side by side out of each other's files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / UniqueName("tillwork-stack-test");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The caller's entries go in front of the inherited ones, so a lookup scanning from the front
  // finds them first. That is how "TILLWORK_STACK_REDIS_ADDR=" hides a value the test run itself
  // may have.
  pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), TILLWORK_STACK_BINARY);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // These arrays point into args and env, so neither may change from here until the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files and not pipes: the child cannot block on a full pipe nobody reads, and its output is
    // still there after it has ended.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // argv[0] is taken as a path, without a search in PATH. EXPECT is used because ASSERT works
    // only in functions that return void; the callers check the pid.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // A file that does not exist reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Exit status, or -1 when it did not end within the time-out.
  static int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child is still running.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // A death by signal is told apart from a normal exit: SIGTERM, number 15, gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    // A child that overran is killed and then waited for, so neither a running process nor a
    // zombie stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  std::filesystem::path dir_;
};

TEST_F(StackBinaryTest, PrintsTheEnvironmentAndStopsOnSigterm) {
  const MysqlServer& m = TestMysql();
  const std::string env_file = (dir_ / "stack.env").string();
  // The password and the merchant key travel in the environment; the rest are plain arguments.
  pid_t pid = Spawn({"--mysql-port", std::to_string(m.port), "--mysql-user", m.user, "--redis-addr",
                     TestRedisAddr(), "--env-file", env_file},
                    {"TILLWORK_STACK_MYSQL_PASSWORD=" + m.password,
                     "TILLWORK_STACK_WECHAT_APP_KEY=" + std::string(kAppKey)});
  ASSERT_GT(pid, 0);
  // Another process: its file is all the notice there is.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(env_file) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // 0 means still running. A child that ended early fails the test now, with its own error text,
    // instead of after the full 20 seconds.
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << Read("stderr");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(env_file)) << Read("stderr");

  std::string env = Read("stack.env");
  // Values known in advance are matched up to the closing quote; those with a changing port or
  // path only up to where they begin to vary.
  for (const char* name : {"confcenter_appid='tillwork'", "confcenter_cluster='default'",
                           "confcenter_namespaces='host.yaml'", "confcenter_ip='127.0.0.1:",
                           "confcenter_tagname='yaml'", "confcenter_onenamespacemode='1'",
                           "TILLWORK_CA_FILE=", "TILLWORK_WECHATPAY_BASE='https://",
                           "TILLWORK_STACK_NACOS='127.0.0.1:", "TILLWORK_STACK_RPC='127.0.0.1:"}) {
    EXPECT_THAT(env, HasSubstr(std::string("export ") + name));
  }

  // The centre it names serves the document.
  std::string ip;
  std::istringstream lines(env);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("export confcenter_ip='")) ip = l.substr(22, l.size() - 23);
  }
  httpclient::Client http;
  // The path is made of application id, cluster and namespace, the same three values the
  // environment file names.
  auto doc = http.Get("http://" + ip + "/configs/tillwork/default/host.yaml?releaseKey=&ip=");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->status, 200);
  EXPECT_THAT(doc->body, HasSubstr("listen_port"));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // 0 shows that the program handled the signal; an unhandled SIGTERM would give 143.
  EXPECT_EQ(WaitExit(pid, 20s), 0) << Read("stderr");
  // The file appears once the stack is up and is gone after it stops, so it can serve others as a
  // sign of readiness.
  EXPECT_FALSE(std::filesystem::exists(env_file));
  std::string out = Read("stdout");
  EXPECT_THAT(out, HasSubstr("tillwork-stack: ready"));
  EXPECT_THAT(out, HasSubstr("tillwork-stack: stopped"));
  EXPECT_THAT(out, HasSubstr("export confcenter_ip="));
  // Searched after the exit, so the messages printed while stopping are covered too.
  EXPECT_THAT(out + Read("stderr"), Not(HasSubstr(m.password)));
  EXPECT_THAT(out + Read("stderr"), Not(HasSubstr(kAppKey)));
}

TEST_F(StackBinaryTest, MissingRedisAddressStopsAtOnce) {
  // The variable is set to empty so that an address inherited from the test run cannot stand in
  // for the missing argument.
  pid_t pid = Spawn({"--mysql-port", "3306", "--mysql-user", "u"}, {"TILLWORK_STACK_REDIS_ADDR="});
  ASSERT_GT(pid, 0);
  // The program's own status for this error; a hang would give -1.
  EXPECT_EQ(WaitExit(pid, 10s), 2);
  EXPECT_THAT(Read("stderr"), HasSubstr("tillwork-stack: --redis-addr is required"));
}

}  // namespace
}  // namespace tillwork::testing
