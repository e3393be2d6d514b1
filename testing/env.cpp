#include "testing/env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tillwork::testing {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr,
                 "%s is not set: run the tests through scripts/test.sh or "
                 "scripts/with-servers.sh\n",
                 name);
    std::abort();
  }
  return v;
}

MYSQL* ConnectMysql() {
  const MysqlServer& s = TestMysql();
  MYSQL* c = mysql_init(nullptr);
  if (mysql_real_connect(c, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr, s.port,
                         nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    std::string err = mysql_error(c);
    mysql_close(c);
    throw std::runtime_error("test mysql connect: " + err);
  }
  return c;
}

void MysqlRun(MYSQL* c, const std::string& sql) {
  if (mysql_query(c, sql.c_str()) != 0) {
    throw std::runtime_error("test mysql: " + std::string(mysql_error(c)) + " in: " + sql);
  }
  do {
    if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
  } while (mysql_next_result(c) == 0);
  if (mysql_errno(c) != 0) {
    throw std::runtime_error("test mysql: " + std::string(mysql_error(c)) + " in: " + sql);
  }
}

redisContext* ConnectRedis(const std::string& host, int port) {
  redisContext* c = redisConnect(host.c_str(), port);
  if (c == nullptr || c->err) {
    std::string err = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    throw std::runtime_error("test redis connect: " + err);
  }
  return c;
}

}  // namespace

const MysqlServer& TestMysql() {
  static const MysqlServer server{
      Env("TILLWORK_TEST_MYSQL_HOST"), std::atoi(Env("TILLWORK_TEST_MYSQL_PORT").c_str()),
      Env("TILLWORK_TEST_MYSQL_USER"), Env("TILLWORK_TEST_MYSQL_PASSWORD")};
  return server;
}

const std::string& TestRedisAddr() {
  static const std::string addr = Env("TILLWORK_TEST_REDIS_ADDR");
  return addr;
}

std::string TestRedisHost() {
  const std::string& a = TestRedisAddr();
  return a.substr(0, a.rfind(':'));
}

int TestRedisPort() {
  const std::string& a = TestRedisAddr();
  return std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << prefix << getpid() << "_" << counter++ << "_" << std::hex << (rng() & 0xffffff);
  return s.str();
}

TestDatabase::TestDatabase() : name_(UniqueName("t_")) {
  MYSQL* c = ConnectMysql();
  try {
    MysqlRun(c, "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  } catch (...) {
    mysql_close(c);
    throw;
  }
  mysql_close(c);
}

TestDatabase::~TestDatabase() {
  try {
    MYSQL* c = ConnectMysql();
    mysql_query(c, ("DROP DATABASE IF EXISTS `" + name_ + "`").c_str());
    mysql_close(c);
  } catch (...) {
  }
}

void TestDatabase::Exec(std::string_view sql) const {
  MYSQL* c = ConnectMysql();
  try {
    MysqlRun(c, "USE `" + name_ + "`");
    MysqlRun(c, std::string(sql));
  } catch (...) {
    mysql_close(c);
    throw;
  }
  mysql_close(c);
}

RedisKeySpace::RedisKeySpace() : prefix_(UniqueName("t:") + ":") {}

RedisKeySpace::~RedisKeySpace() {
  try {
    redisContext* c = ConnectRedis(TestRedisHost(), TestRedisPort());
    for (int db = 0; db < 16; ++db) {
      freeReplyObject(redisCommand(c, "SELECT %d", db));
      auto* keys = static_cast<redisReply*>(redisCommand(c, "KEYS %s*", prefix_.c_str()));
      if (keys != nullptr && keys->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < keys->elements; ++i) {
          freeReplyObject(redisCommand(c, "DEL %b", keys->element[i]->str, keys->element[i]->len));
        }
      }
      freeReplyObject(keys);
    }
    redisFree(c);
  } catch (...) {
  }
}

namespace {

// Whether nothing is bound to port on loopback now.
bool Bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The first port the system hands to outgoing connections.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low)) return 0;
  return low;
}

// Asks for port for the rest of this process: an exclusive lock on a file
// named after it, which every test process takes before it hands a port out,
// so two tests picking at once are never given the same one. The kernel drops
// the lock when the process ends, however it ends. Returns the descriptor
// holding the lock, kNoLock when there is no place for the files (the bind
// check alone then), or kHeld when another process holds the port.
constexpr int kNoLock = -2, kHeld = -1;
int Reserve(int port) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "tillwork-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
  }();
  const std::string file = (dir / std::to_string(port)).string();
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kNoLock;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kHeld;
  }
  return fd;
}

}  // namespace

int FreePort() {
  // Below the ephemeral range, so that a connection another test makes
  // meanwhile cannot be given the port before it is listened on.
  constexpr int kFirst = 20000;
  static const int limit = EphemeralLow();
  if (limit > kFirst + 1000) {
    static std::mutex mu;
    static std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, limit - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::lock_guard lock(mu);
      const int port = pick(gen);
      const int held = Reserve(port);
      if (held == kHeld) continue;
      if (Bindable(port)) return port;  // held stays open, and the lock with it
      if (held >= 0) close(held);
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

RedisProcess::RedisProcess(std::string_view extra_args) {
  std::string server = Env("TILLWORK_TEST_REDIS_SERVER");
  char tmpl[] = "/tmp/tillwork-redis.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  for (int attempt = 0; attempt < 20; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> args{
        server,   "--port",    std::to_string(port_), "--bind", "127.0.0.1",
        "--save", "",          "--appendonly",        "no",     "--dir",
        dir_,     "--logfile", dir_ + "/redis.log"};
    std::istringstream extra{std::string(extra_args)};
    for (std::string w; extra >> w;) args.push_back(w);
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test, and holds none of its output: a test that crashed
      // must not leave a server that keeps ctest waiting on the pipe.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(server.c_str(), argv.data());
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      redisContext* c = redisConnect("127.0.0.1", port_);
      bool ok = c != nullptr && !c->err;
      if (c) redisFree(c);
      if (ok) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // lost the port race
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  throw std::runtime_error("redis-server did not start");
}

RedisProcess::~RedisProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tillwork::testing
