/*
 * Runs the module's Init and its later reloads against a configuration center, MySQL, Redis and
 * MongoDB started or provided for the tests. A test publishes a YAML record built from a Doc,
 * calls Init, and then reads the module's shared values: Config, the store clients and
 * ServerIdentity. Later publishes take effect in the background, so the tests wait on captured
 * output, on the ID generator or on the server's name before they check. The last two tests need
 * no server: they decode and clone a record directly.
 */
#include "configs/configs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "confcenter/decode.h"
#include "confcenter/tree.h"
#include "db/db.h"
#include "platform/base/format.h"
#include "testing/confcenter/config_center.h"
#include "testing/confcenter/work_dir.h"
#include "testing/env.h"
#include "testing/mongo/mongo_server.h"
#include "utils/idgen/redis/idgen.h"

#if defined(__SANITIZE_THREAD__)
// libmongoc and libbson are not built for the race detector; their shared
// topology's reference counts are invisible to it. libstdc++ 12's
// atomic<shared_ptr> releases its internal lock with a relaxed store after a
// load, which the detector cannot pair with the next store's lock. Our own code
// stays checked.
extern "C" const char* __tsan_default_suppressions() {
  // One rule per line; the runtime looks this function up by its unmangled name, hence extern "C".
  return "race:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\nrace:std::_Sp_atomic\n";
}
#endif

namespace tillwork::configs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The secrets are distinct texts used for nothing else in the record, so finding one in the output
// means the secret itself was printed.
constexpr char kServerKey[] = "k3y-of-the-service";
constexpr char kRedisPassword[] = "r3dis-secret";
constexpr char kMongoPassword[] = "m0ngo-secret";

// The standard-output lines of the module, with a wait for one to appear.
class Output {
 public:
  // The hook captures this and may run on a reload's thread, so it appends under the lock and the
  // destructor must remove it.
  Output() {
    SetStdoutForTest([this](std::string_view text) {
      std::lock_guard lock(mu_);
      text_ += text;
      changed_.notify_all();
    });
  }
  ~Output() { SetStdoutForTest(nullptr); }

  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  size_t Count(std::string_view what) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // Steps on by one character, so overlapping hits count too: "aa" is found twice in "aaa".
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++n;
    return n;
  }
  // Waits until `what` has appeared `times` times.
  bool WaitFor(std::string_view what, size_t times = 1) const {
    std::unique_lock lock(mu_);
    // Counts here instead of calling Count(), which would lock mu_ a second time and deadlock. The
    // search covers all text since construction, so a line printed before the call satisfies it at
    // once. After 30 seconds the result is whatever the last count says.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t n = 0;
      for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) {
        ++n;
      }
      return n >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
};

// The parts of the record that tests vary; the rest is fixed in Yaml(). An empty db_pass stands
// for the real test password.
struct Doc {
  int64_t listen_port = 8080;
  std::string name = "tillpay";
  std::string key = kServerKey;
  std::string db_pass = {};
  // A text although the record's field is an integer, so that a test can publish a value that does
  // not decode.
  std::string brand = "2";
};

class ConfigsTest : public ::testing::Test {
 protected:
  ConfigsTest()
      : redis_("--requirepass " + std::string(kRedisPassword)),
        mongo_({.user = "reader", .password = kMongoPassword, .auth_database = "players"}) {}

  // Must run before Init, which finds the center through these variables. The last argument
  // overwrites what an earlier test left, since the center's address can differ from test to test.
  void SetUp() override {
    setenv("confcenter_appid", "pay", 1);
    setenv("confcenter_ip", center_.Addr().c_str(), 1);
    setenv("confcenter_namespaces", "host.yaml", 1);
    setenv("confcenter_tagname", "yaml", 1);
    setenv("confcenter_onenamespacemode", "1", 1);
  }

  std::string Yaml(const Doc& d) const {
    const auto& my = testing::TestMysql();
    // The arguments follow the placeholders strictly in order. The MySQL password is quoted so
    // that YAML keeps one made of digits or special characters as text.
    return base::Sprintf(
        "listen_port: %d\n"
        "server:\n  name: %s\n  key: %s\n  addr: 127.0.0.1:7001\n  nacos_namespaceid: ns-1\n"
        "  nacos_ip: 127.0.0.1\n  nacos_port: 8848\n"
        "db:\n  host: %s\n  port: %d\n  db_name: %s\n  user: %s\n  pass: '%s'\n"
        "  charset: utf8mb4\n  max_idle: 2\n  max_connection: 10\n"
        "redis:\n  addr: %s\n  password: %s\n"
        "logs:\n  dir: /tmp\n  file: pay\n  level: 0\n  savefile: false\n"
        "pay:\n  notify_domain: https://pay.test\n  spbill_create_ip: 10.0.0.1\n"
        "  is_switch: true\n  rechargelimit: 50000\n"
        "mongodb_user:\n  addrs: [%s]\n  user: reader\n  password: %s\n  database: players\n"
        "  poollimit: 4\n"
        "sand_box: true\n"
        "brand: %s\n",
        d.listen_port, d.name, d.key, my.host, my.port, database_.Name(), my.user,
        d.db_pass.empty() ? my.password : d.db_pass, redis_.Addr(), kRedisPassword, mongo_.Addr(),
        kMongoPassword, d.brand);
  }

  void Publish(const Doc& d) { center_.Publish("host.yaml", {{"content", Yaml(d)}}); }

  // Waits until `n` loads have gone all the way through: the ID generator,
  // their last step, takes block n from this test's own Redis.
  bool WaitForLoads(uint64_t n) const {
    // An ID carries its block number above the low 40 bits, so block 2 starts at 2 << 40 =
    // 2199023255552. A load that stops at an earlier store takes no block and is not counted. 3000
    // tries 10 ms apart give about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      auto id = idgen::GetId();
      if (id && (*id >> 40) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // No password or key in anything the module printed.
  void ExpectNoSecrets() const {
    std::string text = output_.Text();
    for (const std::string& secret : {std::string(kServerKey), std::string(kRedisPassword),
                                      std::string(kMongoPassword), testing::TestMysql().password}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }

  // Members are destroyed in reverse order: output_ goes first and takes its hook away while the
  // servers still stand, and the work directory goes last.
  testing::TempWorkDir dir_;
  testing::ConfigCenter center_;
  testing::TestDatabase database_;
  testing::RedisProcess redis_;
  testing::MongoServer mongo_;
  Output output_;
};

TEST_F(ConfigsTest, InitLoadsTheRecordAndEveryStore) {
  // Empty braces publish Doc's defaults. The record has to be there before Init reads it.
  Publish({});
  auto st = Init();
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  auto c = Config.load();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ListenPort, 8080);
  EXPECT_EQ(c->Server->Name, "tillpay");
  EXPECT_EQ(c->DB->MaxConnection, 10);
  EXPECT_EQ(c->Pay->RechargeLimit, 50000);
  EXPECT_TRUE(c->Pay->IsSwitch);
  EXPECT_EQ(c->MongoUser.Addrs, std::vector<std::string>{mongo_.Addr()});
  EXPECT_TRUE(c->SandBox);
  EXPECT_EQ(c->Brand, 2);

  auto obj = db::Obj.load();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->Type, "");
  // Asks the server itself which database is selected, which proves that the pool works and uses
  // this test's own database.
  EXPECT_EQ(obj->SelectOne("SELECT DATABASE() AS d").value().Get("d"), database_.Name());

  auto r8 = RedisClient.load();
  auto r2 = RedisClient2.load();
  ASSERT_NE(r8, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r8->options().db, 8);
  EXPECT_EQ(r2->options().db, 2);
  EXPECT_FALSE(r8->options().io_timeout.has_value());
  // Both clients reach the same Redis process, so only the selected database keeps them apart:
  // what is written through 8 must be missing in 2.
  ASSERT_TRUE(r8->HSet("m1_20210315", "player", "600").has_value());
  EXPECT_EQ(r2->HGet("m1_20210315", "player").error().Text(), "redis: nil");  // another database
  EXPECT_NE(RedisMutex.load(), nullptr);

  ASSERT_NE(MongoUser.load(), nullptr);
  EXPECT_EQ(MongoUser.load()->Name(), "players");
  EXPECT_TRUE(idgen::GetId().has_value());

  auto id = ServerIdentity();
  EXPECT_EQ(id->Name, "tillpay");
  EXPECT_EQ(id->Key, kServerKey);

  const auto& my = testing::TestMysql();
  // One continuous text, so the match also proves the order of the lines and that nothing stands
  // between them. The server key and the MySQL and Redis passwords have no place in it.
  std::string want = base::Sprintf(
      "====load config start==================================\n"
      "====host.yaml start===============================\n"
      " Server:&{tillpay 127.0.0.1:7001 ns-1 127.0.0.1 8848}\n"
      " DB:&{%s %d %s %s utf8mb4 2 10}\n"
      " Redis:&{%s}\n"
      " Logs:&{/tmp pay 0 false}\n",
      my.host, my.port, database_.Name(), my.user, redis_.Addr());
  EXPECT_THAT(output_.Text(), HasSubstr(want));
  // The whole record comes first, by field names.
  EXPECT_THAT(output_.Text(), HasSubstr("{ListenPort:8080 Server:&{Name:tillpay Addr:"));
  EXPECT_THAT(output_.Text(), HasSubstr("MongoUser:{Addrs:[" + mongo_.Addr() +
                                        "] User:reader Database:players PoolLimit:4}"));
  ExpectNoSecrets();
}

TEST_F(ConfigsTest, InitFailsWhenTheCentreCannotBeReached) {
  // Replaces the address from SetUp with a port on which nothing listens.
  setenv("confcenter_ip", ("127.0.0.1:" + std::to_string(testing::FreePort())).c_str(), 1);
  auto st = Init();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("fail to init cfg,err "));
  // The prefix alone is not enough: the cause has to follow it.
  EXPECT_GT(st.error().Text().size(), std::string("fail to init cfg,err ").size());
  EXPECT_EQ(Config.load(), nullptr);
}

TEST_F(ConfigsTest, InitReturnsTheFirstStoreError) {
  // The record decodes, and only the MySQL login fails. Redis staying null below shows that the
  // database is set up before it and that the first error ends Init.
  Publish({.db_pass = "wrong-password"});
  auto st = Init();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr("Access denied"));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("wrong-password")));
  EXPECT_EQ(db::Obj.load(), nullptr);
  EXPECT_EQ(RedisClient.load(), nullptr);  // not reached
}

TEST_F(ConfigsTest, AReloadWithAWrongPasswordKeepsEveryStore) {
  Publish({});
  ASSERT_TRUE(Init().has_value());
  // Taken before the reload, to tell a kept store from a replaced one by comparing pointers.
  auto obj = db::Obj.load();
  auto r8 = RedisClient.load();
  auto r2 = RedisClient2.load();
  auto mongo = MongoUser.load();
  // Setting up MongoDB sends commands to the server, so an unchanged count later means that it was
  // not contacted again.
  size_t pings = mongo_.CommandNames().size();

  Publish({.listen_port = 9090, .db_pass = "wrong-password"});
  // The reload runs in the background; its error line is the sign that it has stopped and the
  // checks below can be made.
  ASSERT_TRUE(output_.WaitFor("fail to reload cfg,err "));
  EXPECT_THAT(output_.Text(), HasSubstr("fail to reload cfg,err Access denied"));
  // The record itself decoded and is the new one; the pool is the old one.
  EXPECT_EQ(Config.load()->ListenPort, 9090);
  EXPECT_EQ(db::Obj.load(), obj);
  EXPECT_TRUE(db::Obj.load()->SelectOne("SELECT 1").has_value());
  // Redis and MongoDB were not set up again in that load.
  EXPECT_EQ(RedisClient.load(), r8);
  EXPECT_EQ(RedisClient2.load(), r2);
  EXPECT_EQ(MongoUser.load(), mongo);
  EXPECT_EQ(mongo_.CommandNames().size(), pings);

  // The right password again: every store is replaced.
  Publish({.listen_port = 9191});
  // Block 2, although this is the third load: the failed one never reached the ID generator. The
  // start line is printed by all three, hence the 3 below.
  ASSERT_TRUE(WaitForLoads(2));
  EXPECT_EQ(output_.Count("====load config start"), 3u);
  EXPECT_EQ(Config.load()->ListenPort, 9191);
  EXPECT_NE(db::Obj.load(), obj);
  EXPECT_NE(RedisClient.load(), r8);
  EXPECT_NE(RedisClient2.load(), r2);
  EXPECT_NE(MongoUser.load(), mongo);
  EXPECT_EQ(output_.Count("fail to reload cfg,err"), 1u);
  ExpectNoSecrets();
}

TEST_F(ConfigsTest, AChangeThatDoesNotDecodeKeepsTheRecord) {
  Publish({});
  ASSERT_TRUE(Init().has_value());
  // Compared by pointer below, so the very same record must stay, not just an equal one.
  auto before = Config.load();
  Publish({.brand = "many"});
  ASSERT_TRUE(output_.WaitFor("fail to update cfg,err "));
  EXPECT_THAT(output_.Text(), HasSubstr("'Brand' expected integer, got text"));
  EXPECT_EQ(Config.load(), before);
  // The stores are still set up again from the kept record.
  ASSERT_TRUE(WaitForLoads(2));
  // One start for Init and one for the change: a failed decode does not end the load.
  EXPECT_EQ(output_.Count("====load config start"), 2u);
}

TEST_F(ConfigsTest, ReadersDuringReloadsSeeWholeRecordsAndPairs) {
  // The number n ties the values of one publish together: port 8000 + n, name svc-n, key key-n.
  // For n = 2 these are 8002, "svc-2" and "key-2", so a record mixed from two publishes shows as
  // unequal numbers.
  Publish({.listen_port = 8000, .name = "svc-0", .key = "key-0"});
  ASSERT_TRUE(Init().has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < 4; ++k) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Each value is loaded once per pass and checked only within itself. The record and the
        // identity are not compared with each other, because a reload may fall between the two
        // loads.
        auto c = Config.load();
        auto id = ServerIdentity();
        // Both prefixes, "svc-" and "key-", are four characters long, so substr(4) leaves the
        // number.
        if (c->Server->Name.substr(4) != c->Server->Key.substr(4)) ++mixed;
        if (id->Name.substr(4) != id->Key.substr(4)) ++mixed;
        if (c->ListenPort != 8000 + std::stoi(c->Server->Name.substr(4))) ++mixed;
        auto obj = db::Obj.load();
        auto r8 = RedisClient.load();
        // A reload must swap a store in one step; readers may never find it empty.
        if (obj == nullptr || obj->DB == nullptr || r8 == nullptr) ++mixed;
      }
    });
  }
  for (int n = 1; n <= 3; ++n) {
    std::string name = "svc-" + std::to_string(n);
    Publish({.listen_port = 8000 + n, .name = name, .key = "key-" + std::to_string(n)});
    // Waits up to 30 seconds for this publish to show before the next one, so that each number is
    // really seen as a reload.
    for (int i = 0; i < 1500 && ServerIdentity()->Name != name; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ServerIdentity()->Name, name);
  }
  // Init and three reloads make four blocks. The readers keep running until the last load has
  // replaced its stores too.
  ASSERT_TRUE(WaitForLoads(4));
  // Must come before the joins, as the readers loop until it is set.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(ServerIdentity()->Key, "key-3");
}

TEST(ConfigRecordTest, RechargeLimitIsMatchedByItsFieldName) {
  struct Case {
    const char* key;
    int64_t want;
  } cases[] = {
      {"rechargelimit", 700},
      {"RechargeLimit", 700},
      {"RECHARGELIMIT", 700},
      {"recharge_limit", 0},  // not the field's name: the limit stays 0
  };
  for (const auto& c : cases) {
    // A new record for each case, so that no limit carries over from the one before.
    confHost record;
    auto tree =
        confcenter::ParseYamlTree(base::Sprintf("pay:\n  is_switch: true\n  %s: 700\n", c.key));
    // A key that matches no field is not an error. IsSwitch, checked below, shows that the section
    // was still decoded.
    ASSERT_TRUE(confcenter::DecodeTree(tree, record, "yaml").has_value()) << c.key;
    EXPECT_EQ(record.Pay->RechargeLimit, c.want) << c.key;
    EXPECT_TRUE(record.Pay->IsSwitch) << c.key;
  }
}

// Sections are held by shared pointers, so a plain copy would let the change to b show up in a as
// "h2".
TEST(ConfigRecordTest, CloneSharesNoSection) {
  confHost a;
  a.DB = std::make_shared<dbConfig>();
  a.DB->Host = "h1";
  confHost b = Clone(a);
  b.DB->Host = "h2";
  EXPECT_EQ(a.DB->Host, "h1");
  // Sections the document lacked read as empty ones.
  ASSERT_NE(b.Server, nullptr);
  ASSERT_NE(b.Pay, nullptr);
  EXPECT_EQ(b.Pay->RechargeLimit, 0);
}

}  // namespace
}  // namespace tillwork::configs
