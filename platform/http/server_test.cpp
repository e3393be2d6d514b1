/*
 * Drives the server over real loopback TCP connections and checks its answers, limits, time-outs
 * and shutdown from the client's side. Well-formed exchanges go through the HTTP client; where
 * exact bytes or the state of a connection matter, a raw socket is used. A running server listens
 * on a port the system picks and serves on a second thread. Handlers can be held at a gate, which
 * lets a test know that a request sits in a worker before it takes the next step. A gate has to be
 * opened before the server is stopped, because stopping waits for running handlers.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "gtest/gtest.h"
#include "platform/base/format.h"
#include "platform/http/bind.h"
#include "platform/httpclient/client.h"

namespace tillwork::http {
namespace {

using httpclient::Client;

// A server on a loopback port, serving on a thread of its own.
class Running {
 public:
  // Listens before the thread starts, so Port() and Url() are valid as soon as the constructor
  // returns, and a failed bind surfaces here as an exception instead of as a failed request later.
  // The router is only referenced, so declare it before the Running that uses it.
  explicit Running(const Router& router, ServerOptions options = {})
      : server_(router, std::move(options)) {
    auto st = server_.Listen("127.0.0.1:0");
    if (!st) throw std::runtime_error(st.error().Text());
    thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  ~Running() { Stop(); }
  // May be called twice: tests call it to read result() and the destructor calls it again. The
  // second time Shutdown has nothing left to end and the thread is no longer joinable.
  void Stop() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return server_; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(path);
  }
  // Written by the serving thread without a lock, so it may be read only after Stop has joined
  // that thread.
  const base::Status& result() const { return result_; }

 private:
  Server server_;
  base::Status result_;
  std::thread thread_;
};

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  // Called inside a handler: it reports the arrival, then keeps the worker occupied until Open.
  // Once open, the gate stays open, so later arrivals pass straight through.
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    // Handlers and the test wait on the same condition variable, so waking just one waiter could
    // pick another handler and leave WaitArrived asleep.
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Counts arrivals since the gate was made, not handlers inside at the moment. A test that has
  // waited for 1 therefore waits for 2 to see the next one.
  void WaitArrived(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Fields() ties each member to its JSON name for BindJSON. A body without a price leaves Price at
// 0, which the handler in the routing test treats as missing.
struct Repair {
  std::string OrderID;
  uint32_t Price = 0;
  std::string OpenID;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("OrderID", &Repair::OrderID, R"(json:"order_id")"),
                           base::Field("Price", &Repair::Price, R"(json:"price")"),
                           base::Field("OpenID", &Repair::OpenID, R"(json:"open_id")"));
  }
};

struct Reply {
  int32_t Code = 0;
  std::string Msg;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Code", &Reply::Code, R"(json:"code")"),
                           base::Field("Msg", &Reply::Msg, R"(json:"msg")"));
  }
};

TEST(ServerTest, RoutesRequestsAndAnswers) {
  Router router;
  // Registered first so that it surrounds the later middleware and the handlers; the exception
  // from "/boom" passes through it.
  router.Use(Recovery([](std::string_view) {}));
  // Runs for requests without a route as well: the 404 below carries its header, and OPTIONS on
  // the unrouted "/order/list" gets 204 because the middleware ends the chain before Next.
  router.Use([](Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    if (c.Method() == "OPTIONS") return c.AbortWithStatus(204);
    c.Next();
  });
  router.POST("/callback/:type/:app_id", [](Context& c) {
    c.Data(200, "",
           c.Param("type") + "/" + c.Param("app_id") + " form=" + c.PostForm("k") +
               " query=" + c.Query("k") + " host=" + c.Host());
  });
  router.POST("/repair/:type/:app_id", [](Context& c) {
    Repair req;
    // The bind result is tested first, so the fields are looked at only after a successful bind.
    // Of the three bad bodies below, the last is valid JSON and is refused because Price is still
    // 0.
    if (auto st = BindJSON(c, req); !st || req.OrderID.empty() || req.Price == 0) {
      return WriteJSON(c, 400, Reply{100001, "bad"});
    }
    WriteJSON(c, 200, Reply{0, req.OrderID + ":" + std::to_string(req.Price) + "<"});
  });
  router.GET("/boom", [](Context&) { throw std::runtime_error("boom"); });
  router.GET("/silent", [](Context&) {});
  Running running(router);
  Client client;

  // The key k is sent twice with different values, f in the form and q in the query, so the answer
  // shows that neither source leaks into the other.
  auto res = client.PostForm(running.Url("/callback/alipayPc/1001?k=q"), {{"k", "f"}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "alipayPc/1001 form=f query=q host=127.0.0.1:" +
                           std::to_string(running.server().Port()));
  EXPECT_EQ(res->Header("Content-Type"), std::nullopt);  // empty content type: none
  EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");

  res = client.Post(running.Url("/repair/x/1"), "application/json",
                    R"({"order_id":"o1","price":600})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"code":0,"msg":"o1:600\u003c"})");
  EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
  for (std::string body : {"", "not json", R"({"order_id":"o1"})"}) {
    res = client.Post(running.Url("/repair/x/1"), "application/json", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, R"({"code":100001,"msg":"bad"})");
  }

  res = client.Do({.method = "OPTIONS", .url = running.Url("/order/list")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status_line, "204 No Content");
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");

  res = client.Get(running.Url("/payback/x/1"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found");
  EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");

  res = client.Get(running.Url("/boom"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  res = client.Get(running.Url("/silent"));  // the server goes on
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->Header("Content-Type"), std::nullopt);

  // "%zz" is not a percent escape, so the path cannot be decoded; the answer is 400, not the 404
  // of a path that merely has no route.
  res = client.Get(running.Url("/bad%zzpath"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST(ServerTest, AFailureWithoutRecoveryStillAnswers500) {
  Server server([](Context& c) {
    // Throws an int, which is not derived from std::exception, with no Recovery in the way: the
    // server itself has to catch every type. The second request proves that the worker and the
    // server survived it.
    if (c.Path() == "/boom") throw 42;
    c.Data(200, "text/plain", "up");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread t([&] { EXPECT_TRUE(server.Serve()); });
  Client client;
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  auto res = client.Get(base + "/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  res = client.Get(base + "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "up");
  server.Shutdown();
  t.join();
}

TEST(ServerTest, ListenErrors) {
  Server first([](Context&) {});
  // Stays bound for the whole loop, which is what makes the first case's port taken.
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port"},
      {":99999", "listen tcp :99999: invalid port"},
      {":x", "listen tcp :x: invalid port"},
  };
  for (const auto& tc : cases) {
    Server second([](Context&) {});
    auto st = second.Listen(tc.addr);
    ASSERT_FALSE(st) << tc.addr;
    EXPECT_EQ(st.error().Text(), tc.error);
    // After a failed Listen, Serve has to return an error at once; if it blocked, the loop would
    // never reach the next case.
    EXPECT_EQ(second.Serve().error().Text(), "http: server not listening");
  }

  // ":0" takes every interface.
  Server any([](Context&) {});
  ASSERT_TRUE(any.Listen(":0"));
  EXPECT_GT(any.Port(), 0);
}

TEST(ServerTest, ConnectionsAreServedInParallelAndReused) {
  Gate gate;
  std::mutex mu;
  std::set<std::string> peers;
  Router router;
  router.GET("/wait", [&](Context& c) {
    gate.Arrive();
    c.Data(200, "text/plain", "done");
  });
  router.GET("/peer", [&](Context& c) {
    std::lock_guard lock(mu);
    peers.insert(c.RemoteAddr());
  });
  Running running(router);
  Client client;

  // Three requests held in their handlers at once.
  std::vector<std::thread> threads;
  std::atomic<int> done = 0;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto res = client.Get(running.Url("/wait"));
      if (res && res->body == "done") ++done;
    });
  }
  // Returns only when three handlers are inside at the same time. A server that ran them one after
  // another would never get past the first, as the gate is still closed.
  gate.WaitArrived(3);
  gate.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 3);

  // A new client, so no connection left by the parallel requests is reused and counted.
  Client one;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(one.Get(running.Url("/peer")));
  // The handler inserts into the set on a worker thread, so the test reads it under the same
  // mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u);  // keep-alive: one connection
}

TEST(ServerTest, ShutdownWaitsForRequestsInProgress) {
  Gate gate;
  Router router;
  router.GET("/slow", [&](Context& c) {
    gate.Arrive();
    c.Data(200, "text/plain", "finished");
  });
  router.GET("/fast", [](Context& c) { c.Data(200, "text/plain", "fast"); });
  Running running(router);

  Client idle_client;  // leaves an idle keep-alive connection behind
  ASSERT_TRUE(idle_client.Get(running.Url("/fast")));

  Client client;
  base::Result<httpclient::Response> slow;
  // The result is written on this thread and read by the test only after the join.
  std::thread caller([&] { slow = client.Get(running.Url("/slow")); });
  gate.WaitArrived(1);

  std::atomic<bool> shut = false;
  // Shutdown blocks while "/slow" is held, so it needs a thread of its own; the flag is set only
  // once it has returned.
  std::thread stopper([&] {
    running.server().Shutdown();
    shut = true;
  });
  // New connections are refused once shutdown has begun; the request in
  // progress is still running.
  for (;;) {
    // A new client each time forces a new connection; a kept one would not show whether
    // connections are still accepted. Requests that get in before the shutdown begins are
    // answered, and the loop tries again.
    auto res = Client({.timeout = std::chrono::seconds(5)}).Get(running.Url("/fast"));
    if (!res) break;
    std::this_thread::yield();
  }
  // The gate is still closed here, so a Shutdown that had already returned would have abandoned
  // the request in progress.
  EXPECT_FALSE(shut.load());
  gate.Open();
  caller.join();
  stopper.join();
  EXPECT_TRUE(shut.load());
  ASSERT_TRUE(slow) << slow.error().Text();
  EXPECT_EQ(slow->body, "finished");
  EXPECT_EQ(slow->Header("Connection"), "close");
  running.Stop();
  EXPECT_TRUE(running.result());
}

TEST(ServerTest, MalformedRequestsGet400) {
  Router router;
  router.GET("/", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  Running running(router);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(running.server().Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string garbage = "NOT A REQUEST\r\n\r\n";
  ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  std::string answer;
  char buf[512];
  // Reads until end of file, so the test relies on the server closing the connection after its
  // 400.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(fd);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the answer is left open.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
}

using std::chrono::hours;
using std::chrono::milliseconds;

// Every time-out long enough that a test sees only the one it shortens.
ServerOptions Patient() {
  ServerOptions o;
  // One hour is far beyond the one minute after which a Raw read gives up, so a connection cut
  // within a test was cut by the one limit the test shortened.
  o.header_timeout = o.body_timeout = o.idle_timeout = o.shutdown_timeout = hours(1);
  return o;
}

// A raw loopback connection. Reads give up after a minute, so that a server
// that never cuts a connection fails the test instead of hanging it.
// from: the loopback address it comes from (127.0.0.1 when not given).
class Raw {
 public:
  explicit Raw(int port, const char* from = nullptr) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Raw() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool connected() const { return connected_; }

  // True only when every byte was taken. MSG_NOSIGNAL turns a write to a closed connection into a
  // false result; otherwise SIGPIPE would end the whole test process.
  bool Send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Neither closed nor reset by the server, and nothing unread.
  bool Open() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Everything until the server closes; "<timeout>" when it never does.
  std::string ReadToEnd() {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got + "<timeout>";
      return got;  // closed or reset
    }
  }
  // One whole answer with a Content-Length.
  std::string ReadAnswer() {
    std::string got;
    char buf[4096];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) return got;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Linux lists one entry per thread here. The test's own threads are included, so only a difference
// between two counts says something about the server.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Answers with the body's size instead of the body, so a post of several MiB gets an answer of a
// few bytes.
Router Echo() {
  Router router;
  router.GET("/", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  router.POST("/", [](Context& c) { c.Data(200, "text/plain", std::to_string(c.Body().size())); });
  router.POST("/big",
              [](Context& c) { c.Data(200, "text/plain", std::to_string(c.Body().size())); });
  return router;
}

TEST(ServerBounds, SlowClientsAreCutAtTheirTimeOut) {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string stalled_body =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789";
  struct Case {
    const char* name;
    milliseconds ServerOptions::*timeout;  // the one time-out made short
    std::string answered;                  // a request answered first, on the same connection
    std::string sent;
    const char* answer;  // what arrives before the server closes
  } cases[] = {
      {"half a header", &ServerOptions::header_timeout, "", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"nothing at all", &ServerOptions::header_timeout, "", "", ""},
      {"stalled body", &ServerOptions::body_timeout, "", stalled_body, ""},
      {"idle after an answer", &ServerOptions::idle_timeout, "", get, "ok"},
      // The connection's earlier deadlines were longer.
      {"stalled body after an answer", &ServerOptions::body_timeout, get, stalled_body, ""},
  };
  const Router router = Echo();
  for (const auto& c : cases) {
    ServerOptions o = Patient();
    // Parsed as o.*(c.timeout): the case names the member, and the other time-outs stay at an
    // hour.
    o.*c.timeout = milliseconds(50);
    Running running(router, o);
    Raw raw(running.server().Port());
    ASSERT_TRUE(raw.connected());
    if (!c.answered.empty()) {
      ASSERT_TRUE(raw.Send(c.answered)) << c.name;
      ASSERT_NE(raw.ReadAnswer().find("\r\n\r\nok"), std::string::npos) << c.name;
    }
    // For "nothing at all" this sends zero bytes, which counts as success, so the header time-out
    // is tested on a connection that never spoke.
    ASSERT_TRUE(raw.Send(c.sent)) << c.name;
    std::string got = raw.ReadToEnd();
    // Catches a read that timed out with nothing received. A time-out after an answer shows in the
    // comparison below, where the body would be "ok<timeout>".
    EXPECT_NE(got.find("<timeout>"), 0u) << c.name;
    // The empty case is split off because find would then give npos, and npos + 4 wraps to 3, past
    // the end of an empty string, so substr would throw.
    std::string body = got.empty() ? "" : got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.answer) << c.name;
  }
}

TEST(ServerBounds, ShutdownCutsStalledClientsAtTheDeadline) {
  ServerOptions o = Patient();
  o.shutdown_timeout = milliseconds(50);
  const Router router = Echo();
  Running running(router, o);
  Raw header(running.server().Port()), body(running.server().Port());
  ASSERT_TRUE(header.Send("GET / HTTP/1.1\r\nHost: x"));
  // Announces 9 bytes and sends 4, so the server keeps waiting for 5 more.
  ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n1234"));
  // Both are being read before the shutdown begins.
  Raw probe(running.server().Port());
  ASSERT_TRUE(probe.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(probe.ReadAnswer().find("\r\n\r\nok"), std::string::npos);

  running.Stop();  // returns although neither client ever finishes
  EXPECT_TRUE(running.result());
  // Cut without an answer: the unfinished request gets no error status, only the close.
  EXPECT_EQ(header.ReadToEnd(), "");
  EXPECT_EQ(body.ReadToEnd(), "");
  EXPECT_EQ(probe.ReadToEnd(), "");  // the idle one is closed too
}

TEST(ServerBounds, IdleConnectionsAddNoThreads) {
  ServerOptions o = Patient();
  o.max_connections_per_address = 0;
  o.io_threads = 2;
  o.workers = 4;
  const Router router = Echo();
  Running running(router, o);
  {
    Raw first(running.server().Port());
    ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(first.ReadAnswer().find("ok"), std::string::npos);
  }
  // Counted only after an answered request, so the serving threads are already running and are not
  // mistaken for ones the idle connections added.
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Raw>(running.server().Port()));
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    // Answered, and kept open.
    ASSERT_NE(idle.back()->ReadAnswer().find("\r\n\r\nok"), std::string::npos) << i;
  }
  EXPECT_EQ(ThreadCount(), before);
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// A router whose "/wait" holds its caller at the gate.
Router Held(Gate& gate) {
  Router router = Echo();
  router.GET("/wait", [&gate](Context& c) {
    gate.Arrive();
    c.Data(200, "text/plain", "done");
  });
  return router;
}

// Room for a few thousand loopback connections in one process.
void RaiseDescriptorLimit() {
  rlimit l{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
  l.rlim_cur = l.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
  ASSERT_GE(l.rlim_cur, 4096u);
}

TEST(ServerCap, WaitingConnectionsGiveWayOldestFirst) {
  RaiseDescriptorLimit();
  struct Case {
    const char* name;
    std::string sent;  // by each of the connections holding the cap
    bool answered;     // they are answered first (and then kept alive)
  } cases[] = {
      {"idle keep-alive", kGet, true},
      {"header still arriving", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", false},
  };
  const Router router = Echo();
  for (const auto& c : cases) {
    ServerOptions o = Patient();
    o.max_connections_per_address = 0;
    Running running(router, o);
    std::vector<std::unique_ptr<Raw>> held;
    // Fills the cap exactly, one connection after another, so held[0] has waited longest. The next
    // connection is the 1025th and has to displace one.
    for (size_t i = 0; i < o.max_connections; ++i) {
      held.push_back(std::make_unique<Raw>(running.server().Port(), "127.0.0.2"));
      ASSERT_TRUE(held.back()->Send(c.sent)) << c.name << " " << i;
      if (c.answered) {
        ASSERT_NE(held.back()->ReadAnswer().find("\r\n\r\nok"), std::string::npos) << i;
      }
    }
    Raw fresh(running.server().Port());
    ASSERT_TRUE(fresh.Send(kGet));
    EXPECT_NE(fresh.ReadAnswer().find("\r\n\r\nok"), std::string::npos) << c.name;
    EXPECT_EQ(held.front()->ReadToEnd(), "") << c.name;  // the oldest gave way
    // The second oldest is still open: one newcomer displaces one connection, not several.
    EXPECT_TRUE(held[1]->Open()) << c.name;
    EXPECT_TRUE(held.back()->Open()) << c.name;
  }
}

TEST(ServerCap, BusyConnectionsHoldTheirPlace) {
  ServerOptions o = Patient();
  o.max_connections = 2;
  // One I/O thread: a connection whose answer the client has read is idle
  // before the next connection is accepted.
  o.io_threads = 1;
  Gate gate;
  const Router router = Held(gate);
  Running running(router, o);
  Raw busy(running.server().Port()), idle(running.server().Port());
  ASSERT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.WaitArrived(1);
  ASSERT_TRUE(idle.Send(kGet));
  ASSERT_NE(idle.ReadAnswer().find("ok"), std::string::npos);

  Raw second(running.server().Port());  // takes the idle one's place
  ASSERT_TRUE(second.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.ReadToEnd(), "");
  // Both places must be held by running handlers before the third connects; until then the second
  // connection might still count as waiting and give way.
  gate.WaitArrived(2);
  Raw third(running.server().Port());  // nobody waits: closed at once
  (void)third.Send(kGet);
  EXPECT_EQ(third.ReadToEnd(), "");

  gate.Open();
  EXPECT_NE(busy.ReadAnswer().find("\r\n\r\ndone"), std::string::npos);
  EXPECT_NE(second.ReadAnswer().find("\r\n\r\ndone"), std::string::npos);
}

TEST(ServerCap, OneAddressHoldsItsShare) {
  ServerOptions o = Patient();
  o.max_connections_per_address = 2;
  Gate gate;
  const Router router = Held(gate);
  Running running(router, o);
  const int port = running.server().Port();
  Raw first(port, "127.0.0.2"), second(port, "127.0.0.2");
  for (Raw* r : {&first, &second}) {
    ASSERT_TRUE(r->Send(kGet));
    ASSERT_NE(r->ReadAnswer().find("ok"), std::string::npos);
  }
  Raw third(port, "127.0.0.2");  // the address's oldest waiting one gives way
  ASSERT_TRUE(third.Send(kGet));
  EXPECT_NE(third.ReadAnswer().find("ok"), std::string::npos);
  EXPECT_EQ(first.ReadToEnd(), "");
  EXPECT_TRUE(second.Open());

  for (Raw* r : {&second, &third}) ASSERT_TRUE(r->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The idle requests earlier did not touch the gate, so 2 means that second and third are both in
  // their handlers.
  gate.WaitArrived(2);
  Raw fourth(port, "127.0.0.2");  // the address's connections are all busy
  (void)fourth.Send(kGet);
  // Refused with the server far below its total cap, so it is the share alone that closes it.
  EXPECT_EQ(fourth.ReadToEnd(), "");
  Raw other(port);  // another address is served
  ASSERT_TRUE(other.Send(kGet));
  EXPECT_NE(other.ReadAnswer().find("ok"), std::string::npos);
  // Has to happen before the scope ends, as the Running destructor waits for the two held
  // handlers.
  gate.Open();
}

TEST(ServerCap, TrustedProxiesCountForTheForwardedAddress) {
  ServerOptions o = Patient();
  o.max_connections_per_address = 2;
  o.trusted_proxies = *ParseNetworks("127.0.0.3/32");
  const Router router = Echo();
  Running running(router, o);
  const int port = running.server().Port();
  auto get = [](std::string_view forwarded) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 192.0.2.1, " + std::string(forwarded) +
           "\r\n\r\n";
  };
  // More connections than the share from the proxy, each for another client.
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Raw>(port, "127.0.0.3"));
    ASSERT_TRUE(clients.back()->Send(get(base::Sprintf("198.51.100.%d", i))));
    ASSERT_NE(clients.back()->ReadAnswer().find("ok"), std::string::npos) << i;
  }
  // One client's third connection: its oldest gives way.
  std::vector<std::unique_ptr<Raw>> one;
  for (int i = 0; i < 3; ++i) {
    one.push_back(std::make_unique<Raw>(port, "127.0.0.3"));
    ASSERT_TRUE(one.back()->Send(get("203.0.113.9")));
    ASSERT_NE(one.back()->ReadAnswer().find("ok"), std::string::npos) << i;
  }
  // The share of 2 is full with one[0] and one[1] when the third arrives. The oldest of that
  // forwarded address goes, while the four older connections of other clients stay.
  EXPECT_EQ(one[0]->ReadToEnd(), "");
  EXPECT_TRUE(one[1]->Open());
  for (auto& c : clients) EXPECT_TRUE(c->Open());
}

TEST(ServerBounds, BodiesOverTheLimitGet413) {
  constexpr size_t MiB = 1 << 20;
  ServerOptions o = Patient();
  // Nothing for other paths leaves them the default of 1 MiB. "%62" decodes to "b", so 2 MiB to
  // "/%62ig" passes only when the limit is looked up by the decoded path.
  o.body_limit_for = [](std::string_view path) -> std::optional<uint64_t> {
    if (path == "/big") return 8 * MiB;
    return std::nullopt;
  };
  const Router router = Echo();
  Running running(router, o);
  struct Case {
    const char* path;
    size_t size;
    int status;
  } cases[] = {
      {"/", MiB, 200},
      {"/", MiB + 1, 413},
      {"/big", 8 * MiB, 200},  // a path of its own
      {"/big", 8 * MiB + 1, 413},
      {"/%62ig", 2 * MiB, 200},  // matched on the decoded path
  };
  for (const auto& c : cases) {
    // A new client for each case, so none depends on the state in which a 413 leaves its
    // connection.
    auto res = Client().Post(running.Url(c.path), "text/plain", std::string(c.size, 'x'));
    ASSERT_TRUE(res) << c.path << " " << c.size << ": " << res.error().Text();
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.size;
    if (c.status == 200) {
      EXPECT_EQ(res->body, std::to_string(c.size));
    }
  }
  // Without a length the limit holds while the body is read.
  Raw chunked(running.server().Port());
  std::string chunk(MiB / 2, 'x');
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(chunked.Send(head));
  // Each chunk is 0x80000 = 524288 bytes, so the second brings the data alone to 1 MiB and its
  // framing goes over. No closing zero chunk is sent, so the refusal has to come before the body
  // ends. A send may fail once the server has refused, hence the break.
  for (int i = 0; i < 3; ++i) {
    if (!chunked.Send(base::Sprintf("%x\r\n", chunk.size()) + chunk + "\r\n")) break;
  }
  EXPECT_EQ(chunked.ReadAnswer().rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u);
}

// The process's resident size in bytes.
size_t Resident() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ServerBounds, ChunkFramingCountsAgainstTheLimits) {
  constexpr size_t MiB = 1 << 20;
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each extension is 2 MiB / 3 = 699050 bytes, so the first chunk fits in the 1 MiB body limit
  // and the second passes it, with 2 bytes of data at most.
  std::string many_extensions;  // 3 bytes of data, 2 MiB of extensions
  for (int i = 0; i < 3; ++i)
    many_extensions += "1;e=" + std::string(MiB * 2 / 3, 'e') + "\r\nx\r\n";
  struct Case {
    const char* name;
    std::string sent;    // after the head
    size_t repeat;       // times the last part of sent is sent again
    const char* answer;  // its status line
    // Also picks how the answer is read: the accepted request leaves the connection open, where
    // reading to the end would wait out the minute.
    bool closed;
  } cases[] = {
      {"extension and trailer", "3;name=\"v\"\r\nabc\r\n0;end\r\nX-Sum: 1\r\n\r\n", 0,
       "HTTP/1.1 200 OK\r\n", false},
      {"64 MiB chunk extension", "1;e=", 64, "HTTP/1.1 413 Payload Too Large\r\n", true},
      {"extensions past the body limit", many_extensions, 0, "HTTP/1.1 413 Payload Too Large\r\n",
       true},
      {"trailer past the header limit", "1\r\nx\r\n0\r\nX-Long: ", 2,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
  };
  const Router router = Echo();
  Running running(router, Patient());
  for (const auto& c : cases) {
    Raw raw(running.server().Port());
    const size_t before = Resident();
    // Sent on a thread of its own: the server stops reading at the refusal.
    std::thread sender([&] {
      if (!raw.Send(head + c.sent)) return;
      // One 1 MiB buffer is sent repeatedly, so the 64 MiB case costs the test little memory. A
      // server that kept the whole extension would exceed the 16 MiB of growth allowed below.
      const std::string mib(MiB, 'a');
      for (size_t i = 0; i < c.repeat; ++i) {
        if (!raw.Send(mib)) return;
      }
    });
    const std::string got = c.closed ? raw.ReadToEnd() : raw.ReadAnswer();
    sender.join();
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << c.name << ": " << got.substr(0, 80);
    if (c.closed) {
      EXPECT_EQ(got.find("<timeout>"), std::string::npos) << c.name;
    }
    // The sanitizers keep memory of their own (TSan's shadow grows with the
    // threads' first touches), so the size is looked at in plain builds only.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(_GLIBCXX_TSAN)
    EXPECT_LT(Resident(), before + 16 * MiB) << c.name;
#else
    (void)before;
#endif
  }
}

TEST(ServerBounds, AFullQueueAnswers503) {
  ServerOptions o = Patient();
  o.workers = 1;
  o.queue = 1;
  Gate gate;
  Router router;
  router.GET("/wait", [&](Context& c) {
    gate.Arrive();
    c.Data(200, "text/plain", "done");
  });
  Running running(router, o);
  // One request in the worker, one in the queue, one too many.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> statuses;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto res = Client().Get(running.Url("/wait"));
      std::lock_guard lock(mu);
      // -1 marks a request that got no answer at all, so a dropped connection cannot pass for a
      // refusal.
      statuses.push_back(res ? res->status : -1);
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    // With the gate closed, neither the request in the worker nor the queued one can finish, so
    // the first status to arrive has to be the refusal.
    cv.wait(lock, [&] { return !statuses.empty(); });
    EXPECT_EQ(statuses, std::vector<int>{503});
  }
  gate.Open();
  for (auto& t : callers) t.join();
  // The refusal was recorded first; the two 200s come after Open, the queued request passing the
  // open gate once the worker is free. The callers are joined, so no lock is needed.
  EXPECT_EQ(statuses, (std::vector<int>{503, 200, 200}));
}

}  // namespace
}  // namespace tillwork::http
