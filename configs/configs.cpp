/*
 * Publishes the configuration record and builds the store handles from it. Init decodes the first
 * record, swaps it in and sets up logging and the stores; reloadConfig does the same for a later
 * change, starting from a copy of the current record. Both go through setConfig, whose Clone fills
 * in missing sections, and the connect functions rely on that when they dereference sections
 * without a check. Each connect function tests a new connection or client before storing it in its
 * shared handle, so an error leaves that handle on its former value.
 */
#include "configs/configs.h"

#include "zozuvud/zozuvud.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "confcenter/confcenter.h"
#include "db/db.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/shared_value.h"
#include "platform/mysql/pool.h"
#include "utils/idgen/redis/idgen.h"

namespace tillwork::configs {
namespace {

using base::Fail;
using base::Sprintf;
using base::Status;

// What the standard-output lines show of each section: everything but the
// passwords and keys.
struct serverView {
  // A field shows up in the output only if it is copied here and listed in Fields, so a new secret
  // in the section stays out unless someone adds it to the view.
  std::string Name;
  std::string Addr;
  std::string NacosNamesapceID;
  std::string NacosIP;
  uint64_t NacosPort = 0;

  explicit serverView(const zozuvud::Config& s)
      : Name(s.Name),
        Addr(s.Addr),
        NacosNamesapceID(s.NacosNamesapceID),
        NacosIP(s.NacosIP),
        NacosPort(s.NacosPort) {}

  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", &serverView::Name), Field("Addr", &serverView::Addr),
                           Field("NacosNamesapceID", &serverView::NacosNamesapceID),
                           Field("NacosIP", &serverView::NacosIP),
                           Field("NacosPort", &serverView::NacosPort));
  }
};

struct dbView {
  std::string Host;
  int64_t Port = 0;
  std::string DBName;
  std::string User;
  std::string Charset;
  int64_t MaxIdle = 0;
  int64_t MaxConnection = 0;

  explicit dbView(const dbConfig& d)
      : Host(d.Host),
        Port(d.Port),
        DBName(d.DBName),
        User(d.User),
        Charset(d.Charset),
        MaxIdle(d.MaxIdle),
        MaxConnection(d.MaxConnection) {}

  static constexpr auto Fields() {
    return std::make_tuple(Field("Host", &dbView::Host), Field("Port", &dbView::Port),
                           Field("DBName", &dbView::DBName), Field("User", &dbView::User),
                           Field("Charset", &dbView::Charset), Field("MaxIdle", &dbView::MaxIdle),
                           Field("MaxConnection", &dbView::MaxConnection));
  }
};

struct redisView {
  std::string Addr;

  explicit redisView(const redisConfig& r) : Addr(r.Addr) {}

  static constexpr auto Fields() { return std::make_tuple(Field("Addr", &redisView::Addr)); }
};

struct mongoView {
  std::vector<std::string> Addrs;
  std::string User;
  std::string Database;
  int64_t PoolLimit = 0;

  explicit mongoView(const EntityMongoDBUser& m)
      : Addrs(m.Addrs), User(m.User), Database(m.Database), PoolLimit(m.PoolLimit) {}

  static constexpr auto Fields() {
    return std::make_tuple(Field("Addrs", &mongoView::Addrs), Field("User", &mongoView::User),
                           Field("Database", &mongoView::Database),
                           Field("PoolLimit", &mongoView::PoolLimit));
  }
};

// Holds plain pointers to views and sections owned elsewhere, so it must not outlive them.
struct confView {
  int64_t ListenPort = 0;
  const serverView* Server;
  const dbView* DB;
  const redisView* Redis;
  // Logs and Pay are handed over as they are, with no view in between. A secret added to either
  // record would need a view of its own.
  const logConfig* Logs;
  const payConfig* Pay;
  mongoView MongoUser;
  bool SandBox = false;
  int64_t Brand = 0;

  static constexpr auto Fields() {
    return std::make_tuple(Field("ListenPort", &confView::ListenPort),
                           Field("Server", &confView::Server), Field("DB", &confView::DB),
                           Field("Redis", &confView::Redis), Field("Logs", &confView::Logs),
                           Field("Pay", &confView::Pay), Field("MongoUser", &confView::MongoUser),
                           Field("SandBox", &confView::SandBox), Field("Brand", &confView::Brand));
  }
};

// Guards out_sink and keeps lines from different threads whole. It is held while the sink runs, so
// a sink that prints through here would deadlock.
std::mutex out_mu;
std::function<void(std::string_view)> out_sink;

void print(std::string_view text) {
  std::lock_guard lock(out_mu);
  if (out_sink) {
    out_sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so that a line is not left in the buffer if the process ends abruptly.
  std::fflush(stdout);
}

// Empty until the first record is published; ServerIdentity then answers with a blank pair instead
// of null.
base::SharedValue<const CallIdentity> identity;

// The pair outgoing calls carry. The SDK reads its name and key at every call;
// this is the one place that hands a new pair over.
void publishCallIdentity(const zozuvud::Config& server) {
  identity.store(std::make_shared<const CallIdentity>(CallIdentity{server.Name, server.Key}));
  zozuvud::SetCallIdentity(server.Name, server.Key);
}

// A count from the document as a pool limit; huge values are capped.
int poolLimit(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, 0, 1 << 20)); }

template <class T>
std::shared_ptr<T> copyOrEmpty(const std::shared_ptr<T>& p) {
  // Never returns null, which is what lets a cloned record's sections be dereferenced directly.
  return p ? std::make_shared<T>(*p) : std::make_shared<T>();
}

Status connMySQL(const confHost& c) {
  const dbConfig& d = *c.DB;
  // Guards the cast to int below, which could otherwise turn a huge number into a different port.
  if (!std::in_range<int>(d.Port)) return Fail(Sprintf("invalid db port %d", d.Port));
  mysql::Options options;
  options.host = d.Host;
  options.port = static_cast<int>(d.Port);
  options.user = d.User;
  options.password = d.Pass;
  options.database = d.DBName;
  options.charset = d.Charset;
  auto pool = mysql::Pool::Open(std::move(options));
  if (!pool) return Fail(pool.error());
  // Connections have no age limit; the limits apply only when set.
  if (d.MaxIdle > 0) (*pool)->SetMaxIdleConns(poolLimit(d.MaxIdle));
  if (d.MaxConnection > 0) (*pool)->SetMaxOpenConns(poolLimit(d.MaxConnection));
  // The pool is tried before it is published. On failure it is closed here and db::Obj still holds
  // the earlier one.
  if (auto st = (*pool)->Ping(); !st) {
    (*pool)->Close();
    return st;
  }
  db::Obj.store(std::make_shared<const db::Database>(db::Database{"", *pool}));
  return {};
}

// A client on one database of the configured server, checked with PING.
base::Result<std::shared_ptr<redis::Client>> dialRedis(const redisConfig& r, int database) {
  redis::Options options;
  options.addr = r.Addr;
  options.password = r.Password;
  options.db = database;
  options.io_timeout.reset();
  auto client = std::make_shared<redis::Client>(std::move(options));
  // On failure the only reference to the new client is dropped on return, so callers see either a
  // client that answered or an error.
  if (auto st = client->Ping(); !st) return Fail(st.error());
  return client;
}

Status connRedis(const confHost& c) {
  auto main = dialRedis(*c.Redis, 8);
  if (!main) return Fail(main.error());
  // The first client goes live before the second is dialled. If the second fails, RedisClient and
  // RedisMutex are already new while RedisClient2 keeps its earlier client.
  RedisClient.store(*main);
  // Built on the client just stored, so the lock and RedisClient use the same one after each load.
  RedisMutex.store(std::make_shared<utils::RedisMutexLock>(
      utils::NewRedisMutexLock(*main, "lock_", std::chrono::seconds(5))));
  auto users = dialRedis(*c.Redis, 2);
  if (!users) return Fail(users.error());
  RedisClient2.store(*users);
  return {};
}

Status connMongoDb(const confHost& c) {
  const EntityMongoDBUser& m = c.MongoUser;
  mongo::DialInfo info;
  info.Addrs = m.Addrs;
  info.Database = m.Database;
  info.User = m.User;
  info.Password = m.Password;
  info.PoolLimit = poolLimit(m.PoolLimit);
  info.Timeout = std::chrono::seconds(5);
  auto handle = mongo::Database::Dial(info);
  if (!handle) {
    logs::Error(handle.error());
    return Fail(handle.error());
  }
  // This is the shared handle; the member of the same name in the record, read above, holds only
  // the settings.
  MongoUser.store(*handle);
  return {};
}

// Needs a record whose sections are all present, as Clone produces. An early return leaves the
// stores set up before it on their new handles.
Status loadConfig(const confHost& c) {
  print(
      "====load config start==================================\n"
      "====host.yaml start===============================\n");
  serverView server(*c.Server);
  dbView database(*c.DB);
  redisView redis(*c.Redis);
  print(Sprintf(" Server:%v\n", &server));
  print(Sprintf(" DB:%v\n", &database));
  print(Sprintf(" Redis:%v\n", &redis));
  print(Sprintf(" Logs:%v\n", c.Logs));

  // Logging comes first because the steps after it may log, as connMongoDb does when dialling
  // fails.
  logs::Init(c.Logs->Dir, c.Logs->File, c.Logs->Level, c.Logs->SaveFile);
  if (auto st = connMySQL(c); !st) return st;
  if (auto st = connRedis(c); !st) return st;
  if (auto st = connMongoDb(c); !st) return st;
  return idgen::Init(c.Redis->Addr, c.Redis->Password, "idgen", 0);
}

// Before the first load this gives a record of empty sections, so callers need no null check.
std::shared_ptr<const confHost> current() {
  auto c = Config.load();
  return c ? c : std::make_shared<const confHost>(Clone(confHost{}));
}

}  // namespace

confHost Clone(const confHost& c) {
  // This copies the section pointers, so both records share their sections until the lines below
  // replace each one. A new shared_ptr section needs its own line here; MongoUser is held by value
  // and is already copied.
  confHost copy = c;
  copy.Server = copyOrEmpty(c.Server);
  copy.DB = copyOrEmpty(c.DB);
  copy.Redis = copyOrEmpty(c.Redis);
  copy.Logs = copyOrEmpty(c.Logs);
  copy.Pay = copyOrEmpty(c.Pay);
  return copy;
}

std::shared_ptr<const CallIdentity> ServerIdentity() {
  auto id = identity.load();
  return id ? id : std::make_shared<const CallIdentity>();
}

void setConfig(confHost record) {
  // A section the document lacks reads as an empty one.
  auto published = std::make_shared<const confHost>(Clone(record));
  // The record is published before its identity. Clone made sure Server is set, so the dereference
  // below holds even when the document has no such section.
  Config.store(published);
  publishCallIdentity(*published->Server);
}

Status Init() {
  confHost record;
  // On failure nothing has been published and no callback is registered.
  if (auto st = confcenter::StartAndUnmarshal(record); !st) {
    return Fail(Sprintf("fail to init cfg,err %v", st.error()));
  }
  setConfig(std::move(record));
  // Registered after setConfig, so a reload finds a published record to copy.
  confcenter::OnConfigChange(reloadConfig);

  // Loaded once, so the printed view and the stores come from the same record even if a reload
  // swaps Config meanwhile.
  auto c = Config.load();
  serverView server(*c->Server);
  dbView database(*c->DB);
  redisView redis(*c->Redis);
  // Filled by position, so the values must follow the order in which confView declares its
  // members.
  confView view{c->ListenPort,           &server,    &database, &redis, c->Logs.get(), c->Pay.get(),
                mongoView(c->MongoUser), c->SandBox, c->Brand};
  print(Sprintf("%+v\n", view));
  return loadConfig(*c);
}

// These overloads work on the record current at the call, while Init passes the one it already
// holds.
Status loadConfig() { return loadConfig(*current()); }
Status connMySQL() { return connMySQL(*current()); }
Status connRedis() { return connRedis(*current()); }
Status connMongoDb() { return connMongoDb(*current()); }

void reloadConfig(const confcenter::ChangeEvent&) {
  confHost copy = Clone(*current());
  // Decodes into a private copy, so a failure partway leaves the published record as it was.
  if (auto st = confcenter::Unmarshal(copy); !st) {
    print(Sprintf("fail to update cfg,err %v\n", st.error()));
  } else {
    setConfig(std::move(copy));
  }
  // Runs after a failed decode too, then with the record still in force. There is no caller to
  // take the error, so it is only printed.
  if (auto st = loadConfig(*current()); !st) {
    print(Sprintf("fail to reload cfg,err %v\n", st.error()));
  }
}

void SetStdoutForTest(std::function<void(std::string_view)> sink) {
  // Shares the lock with print, so the old sink is no longer running once this returns.
  std::lock_guard lock(out_mu);
  out_sink = std::move(sink);
}

}  // namespace tillwork::configs
