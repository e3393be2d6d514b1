#pragma once

// What the test script hands to the tests: the throwaway MariaDB and Redis, and
// fixtures that give each test its own database and its own key space so tests
// run in parallel.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tillwork::testing {

struct MysqlServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// The test MariaDB; aborts the test binary with a clear message when the tests
// were not started through scripts/with-servers.sh.
const MysqlServer& TestMysql();

// host:port of the shared test Redis.
const std::string& TestRedisAddr();
std::string TestRedisHost();
int TestRedisPort();

// A name no other test of this run uses: prefix, pid, a counter and random bits.
std::string UniqueName(std::string_view prefix);

// A database of its own, created on construction and dropped on destruction.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  // Runs statements (separated by ';' at line ends) as the test user; throws on failure.
  void Exec(std::string_view sql) const;

 private:
  std::string name_;
};

// A key prefix of its own in the shared Redis; keys under it are deleted on
// destruction.
class RedisKeySpace {
 public:
  RedisKeySpace();
  ~RedisKeySpace();
  RedisKeySpace(const RedisKeySpace&) = delete;
  RedisKeySpace& operator=(const RedisKeySpace&) = delete;

  const std::string& Prefix() const { return prefix_; }
  std::string Key(std::string_view name) const { return prefix_ + std::string(name); }

 private:
  std::string prefix_;
};

// A redis-server of the test's own on a free loopback port (for tests that need
// fixed key names, numbered databases to themselves, or a cluster).
class RedisProcess {
 public:
  // extra_args are added to the command line, e.g. "--cluster-enabled yes".
  explicit RedisProcess(std::string_view extra_args = {});
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// A loopback TCP port that was free a moment ago, and that no other test
// process is handed while this one runs.
int FreePort();

}  // namespace tillwork::testing
