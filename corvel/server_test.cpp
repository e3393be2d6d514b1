#include "corvel/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "corvel/codec/proto/codec.h"
#include "corvel/errors.h"
#include "corvel/protocol/tcp/tcp.h"
#include "corvel/test_support.h"
#include "corvel/transport/socket/socket.h"
#include "corvel/util/local_ip.h"

// Frames are written with designated initializers; the fields left out keep
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvel {
namespace {

using google::protobuf::StringValue;
using namespace std::chrono_literals;

// Reply type of Ping. It is not a Protocol Buffers message, and the answer to such a method is
// expected to be StatusOK with no body.
struct Empty {};

// A latch a test opens once.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter that has just seen it false cannot miss the
  // notification before it sleeps.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once if the gate is already open, so it does not matter which side arrives first.
  // Nothing closes a gate again.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Desk {
  static std::vector<MethodDesc> MethodTable() {
    return {Method("Echo", &Desk::Echo),       Method("Fail", &Desk::Fail),
            Method("AddMeta", &Desk::AddMeta), Method("Slow", &Desk::Slow),
            Method("Ping", &Desk::Ping),       Method("Throw", &Desk::Throw),
            Method("Hold", &Desk::Hold)};
  }
  base::Status Echo(const Context&, const StringValue& in, StringValue* out) {
    out->set_value(in.value());
    return {};
  }
  base::Status Fail(const Context&, const StringValue&, StringValue*) { return base::Fail("boom"); }
  base::Status AddMeta(const Context& ctx, const StringValue&, StringValue*) {
    SetMeta(ctx, "added", "yes");
    return {};
  }
  base::Status Slow(const Context&, const StringValue&, StringValue* out) {
    entered.Open();
    release.Wait();
    out->set_value("slow done");
    return {};
  }
  base::Status Ping(const Context&, const StringValue&, Empty*) { return {}; }
  base::Status Throw(const Context&, const StringValue&, StringValue*) {
    throw std::runtime_error("bad state");
  }

  // Runs until a permit is given; counts the calls running and begun.
  base::Status Hold(const Context&, const StringValue& in, StringValue* out) {
    std::unique_lock lock(holdMu);
    ++holding;
    ++holdsBegun;
    maxHolding = std::max(maxHolding, holding);
    holdCv.notify_all();
    holdCv.wait(lock, [&] { return permits > 0; });
    --permits;
    --holding;
    out->set_value(in.value());
    return {};
  }
  void Permit(int n) {
    std::lock_guard lock(holdMu);
    permits += n;
    holdCv.notify_all();
  }
  // Waits until n calls of Hold run at once; false after 10 s.
  bool WaitHolding(int n) {
    std::unique_lock lock(holdMu);
    return holdCv.wait_for(lock, 10s, [&] { return holding == n; });
  }
  int Holding() {
    std::lock_guard lock(holdMu);
    return holding;
  }

  Gate entered, release;
  std::mutex holdMu;
  std::condition_variable holdCv;
  int holding = 0, maxHolding = 0, holdsBegun = 0;
  long permits = 0;
};

// Counts finished requests (their response written, or not written at all).
class Counting final : public ServerFilter {
 public:
  // The returned handler keeps a bare this, so the filter has to outlive the requests that run
  // through it; the fixture and the server share ownership of it.
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next](const Context& ctx, Message& q, Message& r,
                        const std::shared_ptr<Transporter>& c) {
      // Counting comes after next returns, so a counted request has also left the filters inside
      // this one.
      next(ctx, q, r, c);
      std::lock_guard lock(mu_);
      ++done_;
      cv_.notify_all();
    };
  }
  // Tests for at least n, not exactly n, since more requests may finish before the waiter wakes.
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= n; });
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

// One frame as a test wants it on the wire. The defaults make a request to the service name Start
// uses, so a test names only what differs.
struct Frame {
  uint32_t type = MessageTypeRequest;
  std::string service = "pay";
  std::string method;
  uint64_t seq = 1;
  MetaData meta;
  std::string body;
  std::string error;
};

// The wire form of a StringValue: Body("hi") is the four bytes 0A 02 68 69, that is the tag of
// field 1, the length 2 and the text. Body("") is empty, because a default value is not written.
std::string Body(const std::string& v) {
  StringValue s;
  s.set_value(v);
  return s.SerializeAsString();
}

std::string Encode(const Frame& f) {
  MessagePtr m = GetMessage();
  m->header->SetType(f.type);
  m->header->SetService(f.service);
  m->header->SetMethod(f.method);
  m->header->SetSeq(f.seq);
  m->header->SetError(f.error);
  for (const auto& [k, v] : f.meta) m->header->SetMeta(k, v);
  m->Data = f.body;
  std::string buf;
  EXPECT_TRUE(tcp::TCPProtocol().EncodeMessage(*m, buf));
  PutMessage(std::move(m));
  return buf;
}

class Conn {
 public:
  explicit Conn(const std::string& addr) {
    auto st = sock_.Dial("tcp", addr);
    EXPECT_TRUE(st) << st.error().Text();
  }
  void Send(const Frame& f) {
    const std::string buf = Encode(f);
    ASSERT_TRUE(sock_.Write(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size())));
  }
  MessagePtr Recv() {
    auto m = tcp::TCPProtocol().DecodeMessage(reader_);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }
  socket::Socket& Sock() { return sock_; }

 private:
  socket::Socket sock_;
  // Must stay declared after sock_, which it reads from. It may hold bytes past the frame just
  // decoded, so a test that reads the socket directly does so on a connection where Recv was not
  // used.
  BufferedReader reader_{sock_};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterLogger(log);
    RegisterRegistry(registry);
    // The lambda reads the member when it is called, not when it is registered, so a test that
    // assigns a new listener gets it in the servers it makes afterwards.
    RegisterTransporter([] { return std::make_shared<socket::Socket>(); },
                        [this] { return listener; });
  }

  void TearDown() override {
    desk->Permit(1 << 30);  // a test that failed half way leaves no call waiting
    if (server) {
      EXPECT_TRUE(server->Close());
    }
    if (serving.joinable()) serving.join();
  }

  // Serves desk on a loopback port; returns the address.
  std::string Start(const std::string& address = "127.0.0.1:0", ServerOption option = {}) {
    auto s = NewServer("pay", option);
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->Register(desk));
    server->AddFilter(counting);
    serving = std::thread([this, address] { serveResult = server->Serve("tcp", address); });
    // With port 0 the system picks the port, so the address to dial is known only once the
    // listener is bound. Waiting for it also keeps a test from dialling too early.
    return listener->WaitListening();
  }

  testsupport::SettingsScope scope;
  std::shared_ptr<testsupport::RecordingLogger> log =
      std::make_shared<testsupport::RecordingLogger>();
  std::shared_ptr<testsupport::RecordingRegistry> registry =
      std::make_shared<testsupport::RecordingRegistry>();
  std::shared_ptr<testsupport::SignallingServerSocket> listener =
      std::make_shared<testsupport::SignallingServerSocket>();
  std::shared_ptr<Desk> desk = std::make_shared<Desk>();
  std::shared_ptr<Counting> counting = std::make_shared<Counting>();
  std::unique_ptr<Server> server;
  std::thread serving;
  // Written by the serving thread without a lock; read it only after serving.join().
  base::Status serveResult;
};

// The service is left empty to show that a heartbeat is answered without looking up a service or
// method.
TEST_F(ServerTest, HeartbeatIsEchoedWithSeqAndMetadata) {
  Conn c(Start());
  c.Send({.type = MessageTypeHeartbeat, .service = "", .seq = 7, .meta = {{"app", "demo"}}});
  MessagePtr r = c.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header->GetType(), MessageTypeHeartbeat);
  EXPECT_EQ(r->header->GetSeq(), 7u);
  EXPECT_EQ(r->header->GetStatus(), StatusOK);
  EXPECT_EQ(r->header->GetMeta("app"), "demo");
  EXPECT_TRUE(r->Data.empty());
}

TEST_F(ServerTest, RequestsAndTheirAnswers) {
  struct Case {
    const char* name;
    Frame in;
    uint32_t status;
    std::string error;
    std::string body;
  };
  // The sequence number differs in each case, so an answer can't be taken for that of another one.
  // In the undecodable body the length byte says 9 but only the five bytes of "short" follow, so
  // parsing runs out of input.
  const Case cases[] = {
      {"echo", {.method = "Echo", .seq = 1, .body = Body("hi")}, StatusOK, "", Body("hi")},
      {"type 0 is a request",
       {.type = 0, .method = "Echo", .seq = 2, .body = Body("t0")},
       StatusOK,
       "",
       Body("t0")},
      {"type 12 is a request",
       {.type = MessageTypeResponse, .method = "Echo", .seq = 3, .body = Body("t12")},
       StatusOK,
       "",
       Body("t12")},
      {"dummy reply has no body", {.method = "Ping", .seq = 4}, StatusOK, "", ""},
      {"unknown method",
       {.method = "Refund", .seq = 5, .meta = {{"app", "demo"}}},
       StatusError,
       "can not find method: Refund",
       ""},
      {"unknown service",
       {.service = "shop", .method = "Echo", .seq = 6},
       StatusError,
       "can not find service: shop",
       ""},
      {"undecodable body",
       {.method = "Echo", .seq = 7, .body = "\x0A\x09short"},
       StatusError,
       "can not decode request",
       ""},
      {"method error", {.method = "Fail", .seq = 8}, StatusError, "boom", ""},
      {"method throws",
       {.method = "Throw", .seq = 10},
       StatusError,
       "method Throw failed: bad state",
       ""},
      {"filter error",
       {.type = MessageTypeFilterError, .method = "Echo", .seq = 9, .error = "denied"},
       StatusError,
       "denied",
       ""},
  };
  Conn c(Start());
  for (const Case& k : cases) {
    c.Send(k.in);
    MessagePtr r = c.Recv();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->header->GetType(), MessageTypeResponse) << k.name;
    EXPECT_EQ(r->header->GetSeq(), k.in.seq) << k.name;
    EXPECT_EQ(r->header->GetStatus(), k.status) << k.name;
    EXPECT_EQ(r->header->GetError(), k.error) << k.name;
    EXPECT_EQ(r->Data, k.body) << k.name;
    // Request metadata comes back on error answers too; the unknown method case covers that.
    for (const auto& [key, v] : k.in.meta) EXPECT_EQ(r->header->GetMeta(key), v) << k.name;
  }
  EXPECT_TRUE(
      log->Has("[ERROR] corvel.server.writeErrorResponse: server.requestHandle: "
               "can not find method: Refund"));
}

TEST_F(ServerTest, MetadataAddedByTheMethodGoesBack) {
  Conn c(Start());
  c.Send({.method = "AddMeta", .meta = {{"app", "demo"}}});
  MessagePtr r = c.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header->GetMeta("app"), "demo");
  EXPECT_EQ(r->header->GetMeta("added"), "yes");
}

// The metadata key alone suppresses the answer: its value is empty in the first request. The
// suppression covers the error of a method that ran, but not a request whose service can't be
// found.
TEST_F(ServerTest, IgnoreReplyWritesNothingEvenWhenTheMethodFails) {
  Conn c(Start());
  c.Send({.method = "Fail", .seq = 1, .meta = {{"corvel_ignore_reply", ""}}});
  // Without this wait the heartbeat could be answered while Fail was still running, and a late
  // answer to Fail would go unseen.
  counting->WaitFor(1);
  // Anything the ignored request wrote would come before this answer.
  c.Send({.type = MessageTypeHeartbeat, .seq = 2});
  MessagePtr r = c.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header->GetSeq(), 2u);

  // A service that is not there is still answered.
  c.Send({.service = "shop", .method = "Echo", .seq = 3, .meta = {{"corvel_ignore_reply", "yes"}}});
  r = c.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header->GetSeq(), 3u);
  EXPECT_EQ(r->header->GetError(), "can not find service: shop");
}

TEST_F(ServerTest, ConcurrentResponsesNeverInterleave) {
  Conn c(Start());
  // All requests are sent before the first answer is read, so they must fit the default limits:
  // 200 is below the 256 requests in flight, and the bodies add up to 50 * 20100 bytes, about 1
  // MB, below the 4 MiB of queued answers.
  constexpr int kRequests = 200;
  for (int i = 1; i <= kRequests; ++i) {
    c.Send({.method = "Echo",
            .seq = static_cast<uint64_t>(i),
            .body = Body(std::string(static_cast<size_t>(i) * 50, 'a' + i % 26))});
  }
  std::set<uint64_t> seen;
  for (int i = 0; i < kRequests; ++i) {
    MessagePtr r = c.Recv();
    ASSERT_TRUE(r);
    uint64_t seq = r->header->GetSeq();
    // Length and letter both follow from the sequence number, so mixed bytes of two answers would
    // show. Sequence 27 expects 1350 times 'b', as 27 % 26 is 1. Answers may come in any order.
    EXPECT_EQ(r->Data, Body(std::string(seq * 50, static_cast<char>('a' + seq % 26))));
    seen.insert(seq);
  }
  // As many distinct numbers as answers read means that no request was answered twice and none was
  // left out.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRequests));
}

// The gates fix the order: the method is running, Close has been entered, and only then may the
// method finish.
TEST_F(ServerTest, CloseWaitsForTheRequestInFlight) {
  Conn c(Start());
  c.Send({.method = "Slow", .seq = 5});
  desk->entered.Wait();

  // Close is entered while the request runs; the request finishes after that.
  struct CloseSignal final : ServerFilter {
    Gate closing;
    CloseFunc FilterClose(CloseFunc next) override {
      return [this, next] {
        closing.Open();
        return next();
      };
    }
  };
  auto signal = std::make_shared<CloseSignal>();
  // The server is already serving, yet this filter takes effect, since closing is wrapped when
  // Close is called.
  server->AddFilter(signal);
  // Starts at -1 so that a value never stored can't pass for a count of zero. The closer stores
  // the count after Close returns, so 1 means the request had finished by then.
  std::atomic<int> finishedBeforeClose{-1};
  std::thread closer([&] {
    EXPECT_TRUE(server->Close());
    finishedBeforeClose = counting->Done();
  });
  signal->closing.Wait();
  desk->release.Open();
  MessagePtr r = c.Recv();
  // Joined before the assertion on r: leaving the test with the thread still joinable would end
  // the process.
  closer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header->GetSeq(), 5u);
  EXPECT_EQ(finishedBeforeClose.load(), 1);
  serving.join();
  EXPECT_EQ(serveResult.error().Text(), "connection is shut down");
  EXPECT_TRUE(serveResult.error().Is(ErrShutdown()));
  EXPECT_EQ(registry->Deregistered().size(), 1u);
}

// A Serve that is running when the server closes ends with ErrShutdown, but one called afterwards
// returns success and registers nothing, so both registry counts stay at 1.
TEST_F(ServerTest, CloseTwiceAndServeAfterClose) {
  Start();
  EXPECT_TRUE(server->Close());
  EXPECT_TRUE(server->Close());
  serving.join();
  EXPECT_TRUE(server->Serve("tcp", "127.0.0.1:0"));  // closed: returns at once
  EXPECT_EQ(registry->Registered().size(), 1u);
  EXPECT_EQ(registry->Deregistered().size(), 1u);
}

// Sets the server up by hand instead of calling Start, because the request filters have to be
// added before Serve wraps them.
TEST_F(ServerTest, FirstFilterAddedIsOutermost) {
  struct Tracing final : ServerFilter {
    Tracing(std::string n, std::vector<std::string>& t) : name(std::move(n)), trace(t) {}
    RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
      return [this, next](const Context& ctx, Message& q, Message& r,
                          const std::shared_ptr<Transporter>& c) {
        trace.push_back(name + " in");
        next(ctx, q, r, c);
        trace.push_back(name + " out");
      };
    }
    std::string name;
    std::vector<std::string>& trace;
  };
  std::vector<std::string> trace;
  auto s = NewServer("pay");
  server = std::move(*s);
  ASSERT_TRUE(server->Register(desk));
  server->AddFilter(counting);  // outermost: done once the others are
  server->AddFilter(std::make_shared<Tracing>("a", trace));
  server->AddFilter(std::make_shared<Tracing>("b", trace));
  serving = std::thread([this] { serveResult = server->Serve("tcp", "127.0.0.1:0"); });
  Conn c(listener->WaitListening());
  c.Send({.method = "Echo"});
  ASSERT_TRUE(c.Recv());
  // The answer can reach the client before the filters have returned, so Recv alone would not
  // guarantee "a out". The counter's mutex also makes the unlocked trace visible to this thread.
  counting->WaitFor(1);
  EXPECT_EQ(trace, (std::vector<std::string>{"a in", "b in", "b out", "a out"}));
}

// The advertised address is the requested one with the host filled in. Port 0 stays 0 in it,
// because registration happens before the listener is bound.
TEST_F(ServerTest, AddressRules) {
  const std::string local = util::GetLocalIPv4();
  struct Case {
    std::string in;
    std::string advertised;  // empty: refused
  };
  const Case cases[] = {
      {"8080", ""},
      {"::1:8080", ""},
      {":0", local + ":0"},
      {"0.0.0.0:0", local + ":0"},
      {"127.0.0.1:0", "127.0.0.1:0"},
  };
  // Each case gets its own registry and listener, so entry 0 of the records belongs to that case.
  for (const Case& k : cases) {
    auto reg = std::make_shared<testsupport::RecordingRegistry>();
    RegisterRegistry(reg);
    auto sock = std::make_shared<testsupport::SignallingServerSocket>();
    RegisterTransporter(nullptr, [sock] { return sock; });
    auto s = NewServer("pay");
    ASSERT_TRUE(s);
    if (k.advertised.empty()) {
      auto st = (*s)->Serve("tcp", k.in);
      ASSERT_FALSE(st) << k.in;
      EXPECT_EQ(st.error().Text(), "serve addr invalid") << k.in;
      continue;
    }
    base::Status result;
    std::thread t([&] { result = (*s)->Serve("tcp", k.in); });
    // Serve must have got as far as listening before Close is called; on a server already closed
    // it would return success instead of ErrShutdown.
    EXPECT_NE(sock->WaitListening(), "") << k.in;
    ASSERT_TRUE((*s)->Close());
    t.join();
    ASSERT_EQ(reg->Registered().size(), 1u) << k.in;
    EXPECT_EQ(reg->Registered()[0].Name, "pay");
    EXPECT_EQ(reg->Registered()[0].Addr, k.advertised) << k.in;
    EXPECT_EQ(reg->Deregistered()[0].Addr, k.advertised) << k.in;
    EXPECT_TRUE(result.error().Is(ErrShutdown())) << k.in;
  }
}

TEST_F(ServerTest, ServeFailures) {
  // Registration comes first; its failure is wrapped.
  registry->failRegister = "registry down";
  auto s = NewServer("pay");
  auto st = (*s)->Serve("tcp", "127.0.0.1:0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to register service: registry down");

  // A listen failure is returned unchanged; the registration stays.
  registry->failRegister.reset();
  // Holds a port for the rest of the test, so the second server's listen on the same address
  // fails.
  socket::ServerSocket taken;
  ASSERT_TRUE(taken.Listen("tcp", "127.0.0.1:0"));
  listener = std::make_shared<testsupport::SignallingServerSocket>();
  auto s2 = NewServer("pay");
  st = (*s2)->Serve("tcp", taken.Addr());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp " + taken.Addr() + ": Address already in use");
  // Two Serve calls, two entries: this registry also records the registration it was told to
  // refuse.
  EXPECT_EQ(registry->Registered().size(), 2u);
}

// Fails every Accept with the errors it is given, then with a permanent one.
class FailingListener final : public ServerTransporter {
 public:
  explicit FailingListener(int temporary) : temporary_(temporary) {}
  base::Status Listen(std::string_view, std::string_view) override { return {}; }
  base::Result<std::shared_ptr<Transporter>> Accept() override {
    // The counter is tested before it drops, so a listener made with 9 fails nine times with
    // EMFILE, which counts as temporary, and from the tenth call on with EBADF, which ends Serve.
    if (temporary_-- > 0) return base::Fail(SysError("accept tcp 127.0.0.1:7001", EMFILE));
    return base::Fail(SysError("accept tcp 127.0.0.1:7001", EBADF));
  }
  // Succeeds unless a test has set closeError.
  base::Status Close() override {
    if (closeError) return base::Fail(*closeError);
    return {};
  }
  std::optional<std::string> closeError;

 private:
  int temporary_;
};

// Serve runs on the test's own thread here, as the permanent failure makes it return without a
// Close. That is also why waits needs no lock.
TEST_F(ServerTest, AcceptBacksOffOnTemporaryFailures) {
  std::vector<int64_t> waits;
  SetAcceptRetryWait([&](std::chrono::milliseconds d) { waits.push_back(d.count()); });
  RegisterTransporter(nullptr, [] { return std::make_shared<FailingListener>(9); });
  auto s = NewServer("pay");
  auto st = (*s)->Serve("tcp", "127.0.0.1:7001");
  // The hook is global and refers to the local waits, so it is removed before anything can return
  // from the test.
  SetAcceptRetryWait(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to accept connection: accept tcp 127.0.0.1:7001: Bad file descriptor");
  // Nine temporary failures give nine waits. The wait doubles from 5 ms up to 640 ms, and the next
  // one, 1280, is held at 1000.
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000}));
  EXPECT_TRUE(
      log->Has("[ERROR] corvel.server.serve: Accept error: accept tcp 127.0.0.1:7001: "
               "Too many open files; retrying in 5ms"));
  EXPECT_TRUE(
      log->Has("[ERROR] corvel.server.serve: Accept error: accept tcp 127.0.0.1:7001: "
               "Too many open files; retrying in 1s"));
}

TEST_F(ServerTest, CloseReportsListenerAndDeregistrationFailures) {
  struct Case {
    std::optional<std::string> closeError, deregisterError;
    std::string want;  // empty: success
  };
  // A failed deregistration alone still counts as success; it shows only as a prefix to the
  // listener's error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "deregister failed", ""},
      {"close failed", std::nullopt, "close failed"},
      {"close failed", "deregister failed", "deregister failed: close failed"},
  };
  for (const Case& k : cases) {
    auto l = std::make_shared<FailingListener>(0);
    l->closeError = k.closeError;
    RegisterTransporter(nullptr, [l] { return l; });
    registry->failDeregister = k.deregisterError;
    auto s = NewServer("pay");
    // The server has never served, yet Close still closes its listener and reports the error from
    // it.
    auto st = (*s)->Close();
    if (k.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), k.want);
    }
  }
  registry->failDeregister.reset();
}

TEST_F(ServerTest, PeerThatSendsGarbageIsDropped) {
  Conn c(Start());
  const std::string junk = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(
      c.Sock().Write(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())));
  uint8_t b[1];
  // Blocks until the server drops the connection. The log is looked up straight after the EOF, so
  // the server has to log the error before it closes the socket.
  auto n = c.Sock().Read(b);  // the server's side goes away
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrEOF()));
  // 71 and 69 are 'G' and 'E', the first two bytes of the junk in decimal.
  EXPECT_TRUE(
      log->Has("[ERROR] corvel.server.serveTransport: failed to read request: "
               "protocol invalid, 4, 71, 69"));
  // Other connections are served as before.
  Conn other(listener->WaitListening());
  other.Send({.type = MessageTypeHeartbeat, .seq = 3});
  ASSERT_TRUE(other.Recv());
}

// Threads of this process.
size_t ThreadCount() {
  // Linux lists one directory entry per thread, named by its id; the test on the first character
  // skips "." and "..". The result is 0 if the directory can't be opened.
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The blocked Slow request keeps Close waiting, which holds the server in its closing state while
// more requests are sent on the same connection.
TEST_F(ServerTest, RequestReadWhileClosingIsAnsweredShutDown) {
  Conn c(Start());
  c.Send({.method = "Slow", .seq = 1});
  desk->entered.Wait();
  std::thread closer([&] { EXPECT_TRUE(server->Close()); });

  // Until close begins requests are served; from then on each is refused.
  uint64_t seq = 2;
  // There is no signal for the moment closing begins, so the loop sends one request at a time
  // until one is refused. Sequence 1 can't turn up among these answers, since its method is still
  // waiting for release.
  for (;; ++seq) {
    c.Send({.method = "Echo", .seq = seq, .body = Body("x")});
    MessagePtr r = c.Recv();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header->GetSeq(), seq);
    if (r->header->GetStatus() == StatusError) {
      EXPECT_EQ(r->header->GetError(), "connection is shut down");
      EXPECT_TRUE(r->Data.empty());
      break;
    }
    EXPECT_EQ(r->Data, Body("x"));
  }
  // The request in flight is still answered before close ends.
  desk->release.Open();
  MessagePtr r = c.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header->GetSeq(), 1u);
  StringValue out;
  ASSERT_TRUE(out.ParseFromString(r->Data));
  EXPECT_EQ(out.value(), "slow done");
  closer.join();
  EXPECT_EQ(registry->Deregistered().size(), 1u);
}

TEST_F(ServerTest, FullWorkQueueDefersRequestsWithoutLosingAny) {
  // Slow takes the only worker and one Echo the only queue place, so the other 48 requests have to
  // wait outside the queue.
  Conn c(Start("127.0.0.1:0", {.Workers = 1, .WorkQueue = 1}));
  c.Send({.method = "Slow", .seq = 1});
  desk->entered.Wait();
  constexpr uint64_t kRequests = 50;
  for (uint64_t i = 2; i <= kRequests; ++i) {
    c.Send({.method = "Echo", .seq = i, .body = Body(std::to_string(i))});
  }
  desk->release.Open();
  std::set<uint64_t> seen;
  for (uint64_t i = 1; i <= kRequests; ++i) {
    MessagePtr r = c.Recv();
    ASSERT_TRUE(r);
    // A full queue must delay requests and not refuse them, so every answer is a success.
    EXPECT_EQ(r->header->GetStatus(), StatusOK);
    // Sequence 1 is the Slow request, whose body is "slow done".
    if (r->header->GetSeq() > 1) {
      EXPECT_EQ(r->Data, Body(std::to_string(r->header->GetSeq())));
    }
    seen.insert(r->header->GetSeq());
  }
  EXPECT_EQ(seen.size(), kRequests);
}

TEST_F(ServerTest, PeerThatNeverReadsIsCutAtTheWriteDeadline) {
  const ServerOption option{.MaxInFlight = 4,
                            .MaxOutgoingBytes = 64 << 10,
                            .WriteDeadline = std::chrono::milliseconds(300)};
  Conn c(Start("127.0.0.1:0", option));
  // Large answers fill both socket buffers; the peer keeps sending and never
  // reads, until the server cuts it.
  const std::string big = Body(std::string(256 << 10, 'b'));
  MessagePtr m = GetMessage();
  m->header->SetType(MessageTypeRequest);
  m->header->SetService("pay");
  m->header->SetMethod("Echo");
  m->Data = big;
  std::string frame;
  ASSERT_TRUE(tcp::TCPProtocol().EncodeMessage(*m, frame));
  PutMessage(std::move(m));
  int sent = 0;
  for (;; ++sent) {
    auto n =
        c.Sock().Write(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    if (!n) break;
  }
  // The server stopped taking requests in once its answers could not go out;
  // the rest of what was sent waited in the socket buffers.
  EXPECT_LT(counting->Done(), sent);
  EXPECT_TRUE(log->Has("[ERROR] corvel.server.writeMessage: write deadline passed, closing " +
                       c.Sock().LocalAddr()));
  // Others are served as before.
  Conn other(listener->WaitListening());
  other.Send({.type = MessageTypeHeartbeat, .seq = 3});
  ASSERT_TRUE(other.Recv());
}

TEST_F(ServerTest, IdleConnectionsAddNoThreads) {
  const std::string addr = Start();
  {
    // The baseline must include the server's threads, so one exchange is completed before
    // counting. The scope then closes this connection.
    Conn first(addr);  // every thread of the server is running after one answer
    first.Send({.type = MessageTypeHeartbeat, .seq = 1});
    ASSERT_TRUE(first.Recv());
  }
  const size_t before = ThreadCount();
  // Both ends of each connection live in this process, so the descriptor limit has to allow more
  // than 10,000 open files.
  constexpr int kIdle = 5000;
  std::vector<std::unique_ptr<socket::Socket>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<socket::Socket>());
    ASSERT_TRUE(idle.back()->Dial("tcp", addr)) << i;
  }
  // Connections are accepted in order: once the last one is answered, every
  // one before it is served.
  Conn last(addr);
  last.Send({.type = MessageTypeHeartbeat, .seq = 2});
  ASSERT_TRUE(last.Recv());
  EXPECT_EQ(ThreadCount(), before);
}

// A peer on a plain socket, for what the framework's own socket does not do:
// a small receive buffer, sends that may stop part way, a reset, reads that
// give up.
class Peer final : public Reader {
 public:
  explicit Peer(const std::string& addr, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const size_t colon = addr.rfind(':');
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    EXPECT_TRUE(connected_) << addr;
  }
  ~Peer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // What the socket takes without waiting.
  size_t SendSome(std::string_view data) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Ends the connection with a reset.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // The next frame, or nullptr when none came within the time or the
  // connection ended.
  MessagePtr Recv(std::chrono::milliseconds within = 10s) {
    until_ = std::chrono::steady_clock::now() + within;
    auto m = tcp::TCPProtocol().DecodeMessage(reader_);
    return m ? std::move(*m) : nullptr;
  }
  // Whether the server ended the connection within the time.
  bool Ended(std::chrono::milliseconds within = 10s) {
    until_ = std::chrono::steady_clock::now() + within;
    uint8_t b;
    auto n = Read(std::span(&b, 1));
    return !n && n.error().Text() != "timed out";
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until_ - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1) {
      return base::Fail("timed out");
    }
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) return base::Fail(ErrEOF());
    if (n < 0) return base::Fail(std::strerror(errno));
    return static_cast<size_t>(n);
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::chrono::steady_clock::time_point until_;
  BufferedReader reader_{*this};
};

std::string HoldFrames(int n, uint64_t firstSeq = 1, const std::string& body = Body("h")) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += Encode({.method = "Hold", .seq = firstSeq + static_cast<uint64_t>(i), .body = body});
  }
  return out;
}

// Resident size of this process, in bytes.
size_t Resident() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// (The thread build undefines __SANITIZE_THREAD__ and defines _GLIBCXX_TSAN.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_GLIBCXX_TSAN)
constexpr bool kPlainMemory = false;  // the sanitizers keep memory of their own
#else
constexpr bool kPlainMemory = true;
#endif

// Frames are counted against the bound as they are parsed, not per read: one
// write of 3,000 small requests never has more than 256 of them taken in.
TEST_F(ServerTest, PipelinedRequestsAreTakenInUpToTheBound) {
  Peer p(Start("127.0.0.1:0", {.Workers = 300}));
  constexpr int kRequests = 3000;
  p.Send(HoldFrames(kRequests));
  ASSERT_TRUE(desk->WaitHolding(256));
  std::this_thread::sleep_for(100ms);  // time for a 257th to show, were it let in
  EXPECT_EQ(desk->Holding(), 256);
  desk->Permit(kRequests);
  std::set<uint64_t> seen;
  for (int i = 0; i < kRequests; ++i) {
    MessagePtr r = p.Recv();
    ASSERT_TRUE(r) << i;
    seen.insert(r->header->GetSeq());
  }
  EXPECT_EQ(seen.size(), size_t{kRequests});
  EXPECT_EQ(desk->maxHolding, 256);
}

// Heartbeats are answered as they are read, however busy the workers are.
TEST_F(ServerTest, HeartbeatIsAnsweredWhileEveryWorkerIsBusy) {
  const std::string addr = Start("127.0.0.1:0", {.Workers = 4});
  Peer busy(addr), other(addr);
  busy.Send(HoldFrames(200));
  ASSERT_TRUE(desk->WaitHolding(4));
  for (Peer* p : {&busy, &other}) {
    p->Send(Encode({.type = MessageTypeHeartbeat, .service = "", .seq = 9}));
    MessagePtr r = p->Recv(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header->GetType(), MessageTypeHeartbeat);
    EXPECT_EQ(r->header->GetSeq(), 9u);
  }
  EXPECT_EQ(desk->Holding(), 4);
  desk->Permit(200);
}

// One connection with many slow calls holds no more than the workers it
// already has: another connection's call takes the first worker that frees.
TEST_F(ServerTest, OnePeerDoesNotStarveTheOthers) {
  const std::string addr = Start("127.0.0.1:0", {.Workers = 4});
  Peer greedy(addr), polite(addr);
  greedy.Send(HoldFrames(1000));
  ASSERT_TRUE(desk->WaitHolding(4));
  // A heartbeat is answered as it is read: once it is, the call before it
  // waits for a worker.
  polite.Send(Encode({.method = "Echo", .seq = 1, .body = Body("mine")}) +
              Encode({.type = MessageTypeHeartbeat, .seq = 2}));
  MessagePtr beat = polite.Recv(5s);
  ASSERT_TRUE(beat);
  ASSERT_EQ(beat->header->GetType(), MessageTypeHeartbeat);
  // One worker frees: the polite call goes next, not another greedy one
  // (which would hold the worker until more permits come).
  desk->Permit(1);
  MessagePtr r = polite.Recv(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Data, Body("mine"));
  desk->Permit(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(greedy.Recv()) << i;
}

// A connection that resets has its queued calls dropped unrun, and they are
// done with: close then waits only for the calls really running.
TEST_F(ServerTest, CallsOfAResetConnectionAreDroppedAndDoNotHoldTheClose) {
  const std::string addr = Start("127.0.0.1:0", {.Workers = 2, .WorkQueue = 1});
  {
    Peer p(addr);
    p.Send(HoldFrames(100));
    ASSERT_TRUE(desk->WaitHolding(2));
    p.Reset();
  }
  // The server sees the reset when it reads on.
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto sawReset = [&] {
    for (const std::string& l : log->Lines()) {
      if (l.find("failed to read request") != std::string::npos) return true;
    }
    return false;
  };
  while (!sawReset() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sawReset());
  desk->Permit(100);
  Peer after(addr);
  after.Send(Encode({.method = "Echo", .seq = 1, .body = Body("x")}));
  ASSERT_TRUE(after.Recv());
  {
    std::lock_guard lock(desk->holdMu);
    EXPECT_EQ(desk->holdsBegun, 2);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the close deadline is 30 s
}

// The write deadline runs from the last bytes that went out: a peer that
// reads slowly but steadily is served to the end.
TEST_F(ServerTest, SlowSteadyReaderIsNotCut) {
  const ServerOption option{.MaxOutgoingBytes = 64 << 20,
                            .WriteDeadline = std::chrono::milliseconds(300)};
  Peer p(Start("127.0.0.1:0", option), 16 << 10);
  constexpr int kAnswers = 2;
  const std::string big = Body(std::string(1 << 20, 'b'));
  for (int i = 1; i <= kAnswers; ++i) {
    p.Send(Encode({.method = "Echo", .seq = static_cast<uint64_t>(i), .body = big}));
  }
  // About 1 MiB a second: the whole takes several deadlines.
  size_t got = 0;
  std::string buf(32 << 10, '\0');
  const size_t want = kAnswers * Encode({.method = "Echo", .body = big}).size();
  const auto start = std::chrono::steady_clock::now();
  while (got < want && std::chrono::steady_clock::now() - start < 30s) {
    const ssize_t n = ::recv(p.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) got += static_cast<size_t>(n);
    std::this_thread::sleep_for(15ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(got, want);
  for (const std::string& l : log->Lines()) EXPECT_EQ(l.find("write deadline"), std::string::npos);
}

// While close waits for the requests in flight, new connections are still
// accepted and every request on them is answered ErrShutdown at once.
TEST_F(ServerTest, ConnectionOpenedDuringTheDrainIsAnsweredShutDown) {
  const std::string addr = Start();
  Conn c(addr);
  c.Send({.method = "Slow", .seq = 1});
  desk->entered.Wait();
  std::thread closer([&] { EXPECT_TRUE(server->Close()); });
  MessagePtr r;
  for (uint64_t seq = 1;; ++seq) {  // until close has begun
    Peer late(addr);
    late.Send(Encode({.method = "Echo", .seq = seq, .body = Body("x")}));
    late.Send(Encode({.method = "Echo", .seq = seq + 1000, .body = Body("y")}));
    r = late.Recv(5s);
    ASSERT_TRUE(r) << "not answered during the drain";
    if (r->header->GetStatus() == StatusError) {
      EXPECT_EQ(r->header->GetError(), "connection is shut down");
      MessagePtr second = late.Recv(5s);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->header->GetError(), "connection is shut down");
      break;
    }
  }
  EXPECT_TRUE(registry->Deregistered().empty());  // still waiting for the slow call
  desk->release.Open();
  closer.join();
  EXPECT_EQ(registry->Deregistered().size(), 1u);
}

// Past the connection cap a new connection is closed at once; the ones
// served go on, and once one leaves a new one is served again.
TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAtOnce) {
  const std::string addr = Start("127.0.0.1:0", {.MaxConns = 3});
  std::vector<std::unique_ptr<Peer>> served;
  for (uint64_t i = 1; i <= 3; ++i) {
    served.push_back(std::make_unique<Peer>(addr));
    served.back()->Send(Encode({.type = MessageTypeHeartbeat, .seq = i}));
    ASSERT_TRUE(served.back()->Recv());
  }
  Peer over(addr);
  EXPECT_TRUE(over.Ended(5s));
  served[2]->Send(Encode({.type = MessageTypeHeartbeat, .seq = 4}));
  EXPECT_TRUE(served[2]->Recv());
  EXPECT_TRUE(
      log->Has("[ERROR] corvel.server.serveTransport: 3 connections open, closing new ones"));

  served.erase(served.begin());
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (uint64_t seq = 5;; ++seq) {  // until the server has seen the one that left
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    Peer again(addr);
    again.Send(Encode({.type = MessageTypeHeartbeat, .seq = seq}));
    if (again.Recv(1s)) break;
  }
}

// Requests parked on many connections stay within the server-wide bound;
// every one is still answered once the workers are free.
TEST_F(ServerTest, ParkedRequestsAcrossConnectionsStayWithinTheBound) {
  constexpr size_t kBound = 16 << 20;
  const std::string addr =
      Start("127.0.0.1:0", {.Workers = 4, .MaxParkedRequests = 2000, .MaxParkedBytes = kBound});
  const size_t before = Resident();
  constexpr int kConns = 400, kEach = 64;
  const std::string frames = HoldFrames(kEach, 1, Body(std::string(4 << 10, 'p')));
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kConns; ++i) {
    peers.push_back(std::make_unique<Peer>(addr));
    peers.back()->SendSome(frames);  // what the socket takes: the server may stop reading
  }
  ASSERT_TRUE(desk->WaitHolding(4));
  std::this_thread::sleep_for(200ms);  // the server reads what it will
  // Unbounded, the 25,600 requests of 4 KiB would hold over 100 MiB.
  if (kPlainMemory) {
    EXPECT_LT(Resident() - std::min(Resident(), before), 3 * kBound);
  }
  desk->Permit(kConns * kEach);
  peers.resize(1);
  Peer last(addr);
  last.Send(Encode({.method = "Echo", .seq = 1, .body = Body("x")}));
  EXPECT_TRUE(last.Recv(30s));
}

// Peers that send most of a frame near the size ceiling and stall hold no
// more than the bound, and the memory is given back once they leave.
TEST_F(ServerTest, StalledLargeFramesStayWithinTheBoundAndAreGivenBack) {
  constexpr size_t kBound = 32 << 20;
  const std::string addr = Start("127.0.0.1:0", {.MaxParkedBytes = kBound});
  std::string frame = Encode({.method = "Echo", .body = Body(std::string((16 << 20) - 64, 'f'))});
  frame.resize(frame.size() - 1);  // the last byte never comes
  ::malloc_trim(0);                // what making the frame took
  const size_t before = Resident();
  constexpr int kPeers = 200;
  {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<Peer>(addr));
    std::vector<size_t> sent(kPeers, 0);
    for (int round = 0; round < 4; ++round) {  // as much as the sockets take
      for (int i = 0; i < kPeers; ++i) {
        sent[i] += peers[i]->SendSome(std::string_view(frame).substr(sent[i]));
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);  // the server reads what it will
    if (kPlainMemory) {
      EXPECT_LT(Resident() - std::min(Resident(), before), 3 * kBound);
    }
    for (auto& p : peers) p->Reset();
  }
  // Gone: the server sees each end and frees what it held.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (kPlainMemory && Resident() > before + kBound && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  if (kPlainMemory) {
    EXPECT_LT(Resident() - std::min(Resident(), before), kBound);
  }
  Peer next(addr);
  next.Send(Encode({.method = "Echo", .seq = 1, .body = Body("x")}));
  EXPECT_TRUE(next.Recv(10s));
}

}  // namespace
}  // namespace corvel
