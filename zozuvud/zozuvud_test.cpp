#include "zozuvud/zozuvud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "corvel/message.h"
#include "corvel/protocol/tcp/tcp.h"
#include "corvel/registry/nacos/nacos.h"
#include "corvel/settings.h"
#include "corvel/test_support.h"
#include "corvel/transport/socket/socket.h"
#include "corvel/util/local_ip.h"
#include "testing/env.h"
#include "testing/nacos/naming_server.h"

// POSIX leaves this declaration to the program; it hands the test's environment on to the child.
extern char** environ;

namespace zozuvud {
namespace {

using google::protobuf::StringValue;
using tillwork::testing::FreePort;
using tillwork::testing::HttpRequest;
using tillwork::testing::HttpResponse;
using tillwork::testing::NacosNamingServer;

// Init keeps a reference to its configuration for the life of the process.
Config& Settings(const NacosNamingServer& naming, std::string addr) {
  // Static so that the returned reference stays valid after the test ends. Every call overwrites
  // the same object.
  static Config c;
  c = Config{.Name = "caller",
             .Key = "test-key",
             .Addr = std::move(addr),
             .NacosNamesapceID = "",
             .NacosIP = naming.Host(),
             .NacosPort = static_cast<uint64_t>(naming.Port())};
  return c;
}

TEST(Init, AddrForms) {
  NacosNamingServer naming;
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"7001", ":7001"},                   // a bare port
      {"10.0.0.5:7001", "10.0.0.5:7001"},  // unchanged
      {":7001", ":7001"},
      {"", ":"},  // a lone colon
  };
  for (const Case& k : cases) {
    Config& c = Settings(naming, k.addr);
    ASSERT_TRUE(Init(c)) << k.addr;
    EXPECT_EQ(c.Addr, k.want) << k.addr;
  }
}

// The registry pointer must be the same before and after, which shows that the address is refused
// before anything is installed.
TEST(Init, TwoColonsInstallNothing) {
  NacosNamingServer naming;
  auto before = corvel::CurrentRegistry();
  Config c = Settings(naming, "10.0.0.5:7001:1");
  auto st = Init(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "addr invalid");
  EXPECT_EQ(corvel::CurrentRegistry(), before);
}

// Tells who called: the "app" and "appkey" of the request's metadata.
struct Who {
  static std::vector<corvel::MethodDesc> MethodTable() {
    return {corvel::Method("Who", &Who::Call)};
  }
  // A call without metadata fails rather than answering "/", so a missing filter is told apart
  // from empty credentials.
  tillwork::base::Status Call(const corvel::Context& ctx, const StringValue&, StringValue* out) {
    corvel::MetaDataPtr md = corvel::GetMetaData(ctx);
    if (md == nullptr) return tillwork::base::Fail("no metadata");
    out->set_value((*md)["app"] + "/" + (*md)["appkey"]);
    return {};
  }
};

// Init accepts an empty address and turns it into ":", so the error comes only when the service is
// registered. The last check shows that the new form is written back into the caller's object.
TEST(QuickServe, EmptyAddrFailsAtRegistration) {
  NacosNamingServer naming;
  Config& c = Settings(naming, "");
  auto st = QuickServe(c, std::make_shared<Who>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to register service: invalid service addr[" +
                                   corvel::util::GetLocalIPv4() + ":]");
  EXPECT_EQ(c.Addr, ":");
}

// Registration comes before listening: wait until the port accepts.
bool WaitListening(int port) {
  // At most 500 tries 10 ms apart, about five seconds. Each try takes a new socket, since POSIX
  // leaves the state of one whose connect failed unspecified.
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Auth, EveryCallCarriesNameAndKey) {
  corvel::testsupport::SettingsScope scope;
  NacosNamingServer naming;
  ASSERT_TRUE(Init(Settings(naming, "127.0.0.1:1")));

  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto server = corvel::NewServer("callee");
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Register(std::make_shared<Who>()));
  std::thread serving([&] { (void)(*server)->Serve("tcp", addr); });
  bool up =
      naming.WaitUntil([&] { return !naming.Instances("callee").empty(); }) && WaitListening(port);
  if (!up) {
    (void)(*server)->Close();
    serving.join();
    FAIL() << "callee did not come up";
  }

  auto client = corvel::NewClient();
  auto md = std::make_shared<corvel::MetaData>(corvel::MetaData{{"trace", "t1"}});
  corvel::Context ctx = corvel::SetMetaData(corvel::Context::Background(), md);
  StringValue in, out;
  ASSERT_TRUE(client->Call(ctx, "callee.Who", &in, &out));
  EXPECT_EQ(out.value(), "caller/test-key");
  // Added into the caller's own map.
  EXPECT_EQ(*md, (corvel::MetaData{{"app", "caller"}, {"appkey", "test-key"}, {"trace", "t1"}}));

  (void)client->Close();
  ASSERT_TRUE((*server)->Close());
  serving.join();
}

// The service of serve_child.cpp in a process of its own.
class Child {
 public:
  // Two pipes become the child's standard input and output. The child also closes the parent's
  // ends: holding the write end of its own input, it would never see that input end, and Finish
  // would hang.
  Child(const std::string& name, const std::string& addr, int namingPort) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string port = std::to_string(namingPort);
    const char* argv[] = {ZOZUVUD_SERVE_CHILD, name.c_str(), addr.c_str(), port.c_str(), nullptr};
    EXPECT_EQ(
        posix_spawn(&pid_, ZOZUVUD_SERVE_CHILD, &fa, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed just above, so once it exits no writer is left and ReadLine
    // sees the end of the output.
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  // Kills a child that Finish has not already waited for, so a test that stops early leaves no
  // process behind. After Finish both pid_ and stdin_ are -1 and those steps are skipped.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    if (stdin_ >= 0) ::close(stdin_);
    std::fclose(stdout_);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The next line it wrote; empty at its end.
  std::string ReadLine() {
    // Blocks until the child writes a line or its output ends. fgets keeps the newline, which is
    // removed below so that lines compare directly.
    char buf[1024];
    if (std::fgets(buf, sizeof buf, stdout_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Ends its standard input and waits for it; its exit status.
  int Finish() {
    ::close(stdin_);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    stdin_ = -1;
    return Wait();
  }

 private:
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once waited for, the process id can be reused by the system, so it must not be signalled
    // again.
    pid_ = -1;
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137 and cannot
    // pass for the expected 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
};

class SignalTest : public ::testing::Test {
 protected:
  // Starts the service at a bare port, which it serves on the host's address,
  // and looks it up through a registry of the test's own.
  std::unique_ptr<Child> Start() {
    auto child = std::make_unique<Child>("echo", std::to_string(port), naming.Port());
    // Waits for the exact address and port, which also shows that the bare port was registered
    // under the host's own address.
    EXPECT_TRUE(naming.WaitUntil([&] { return naming.Find("echo", ip, port).has_value(); }));
    // It registers before it listens.
    for (int i = 0; i < 500; ++i) {
      corvel::socket::Socket probe;
      if (probe.Dial("tcp", ip + ":" + std::to_string(port))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tillwork::nacos::ClientConfig config;
    config.ListenInterval = 20;
    auto reg = corvel::nacos::NewNacosRegistry(
        config, {{naming.Host(), static_cast<uint64_t>(naming.Port()), "/nacos", "http"}});
    EXPECT_TRUE(reg);
    // Clients made in the test process look up "echo" through this registry.
    corvel::RegisterRegistry(*reg);
    return child;
  }

  // Declared first and so destroyed last, after the naming server.
  corvel::testsupport::SettingsScope scope;
  NacosNamingServer naming;
  const std::string ip = corvel::util::GetLocalIPv4();
  const uint64_t port = static_cast<uint64_t>(FreePort());
};

TEST_F(SignalTest, StopSignalsDrainDeregisterAndCloseTheClient) {
  struct Case {
    int sig;
    bool refuseDeregistration;  // the hook still runs
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGQUIT, false}, {SIGTERM, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sig);
    // Removes the interceptor a previous case may have left, so each case starts with normal
    // answers.
    naming.SetInterceptor(nullptr);
    auto child = Start();
    auto client = corvel::NewClient();
    StringValue in, out;
    in.set_value("in flight");
    // Written by the caller thread and read only after the join, so it needs no lock.
    tillwork::base::Status slow;
    std::thread caller(
        [&] { slow = client->Call(corvel::Context::Background(), "echo.Slow", &in, &out); });
    // Waiting for this line puts the signal inside the half second that Slow sleeps, with the call
    // still unanswered.
    EXPECT_EQ(child->ReadLine(), "slow entered");
    if (k.refuseDeregistration) {
      // Set after Start, so the registration has already gone through; only DELETE requests are
      // refused.
      naming.SetInterceptor([](const HttpRequest& r) -> std::optional<HttpResponse> {
        if (r.method == "DELETE") return HttpResponse{500, {}, "refused"};
        return std::nullopt;
      });
    }
    child->Signal(k.sig);
    caller.join();
    // The call under way gets its full answer although the stop signal came first.
    EXPECT_TRUE(slow) << slow.error().Text();
    EXPECT_EQ(out.value(), "in flight");

    // The order of the lines matters: the hook sees a clean close, its own call then fails because
    // the client is shut, and QuickServe returns last.
    EXPECT_EQ(child->ReadLine(), "hook: ok");
    EXPECT_EQ(child->ReadLine(), "after close: connection is shut down");
    EXPECT_EQ(child->ReadLine(), "returned: ok");
    // The instance is still listed exactly when its removal was refused.
    EXPECT_EQ(naming.Find("echo", ip, port).has_value(), k.refuseDeregistration);
    EXPECT_EQ(child->Finish(), 0);
    (void)client->Close();
    // Every case uses the same port, so an entry left behind would satisfy the wait in the next
    // Start before the new child has registered.
    naming.RemoveInstance("echo", ip, port);
  }
}

// The first line is "returned", with no hook line before it, so a hang-up ends QuickServe without
// closing anything. The child lives on because its main is reading standard input; the destructor
// ends it.
TEST_F(SignalTest, HangUpReturnsAndServingGoesOn) {
  auto child = Start();
  child->Signal(SIGHUP);
  EXPECT_EQ(child->ReadLine(), "returned: ok");

  auto client = corvel::NewClient();
  StringValue in, out;
  in.set_value("still here");
  ASSERT_TRUE(client->Call(corvel::Context::Background(), "echo.Echo", &in, &out));
  EXPECT_EQ(out.value(), "still here");
  EXPECT_TRUE(naming.Find("echo", ip, port).has_value());
  (void)client->Close();
}

// The server now runs without QuickServe waiting on it, yet SIGTERM must still let the call
// finish, close the client, run the hook and deregister. No second "returned" line is expected.
TEST_F(SignalTest, StopSignalAfterHangUpsStillClosesInOrder) {
  auto child = Start();
  child->Signal(SIGHUP);
  EXPECT_EQ(child->ReadLine(), "returned: ok");
  child->Signal(SIGHUP);  // later hang-ups change nothing

  auto client = corvel::NewClient();
  StringValue in, out;
  in.set_value("in flight");
  tillwork::base::Status slow;
  std::thread caller(
      [&] { slow = client->Call(corvel::Context::Background(), "echo.Slow", &in, &out); });
  // This being the next line also shows that the second hang-up printed nothing.
  EXPECT_EQ(child->ReadLine(), "slow entered");
  child->Signal(SIGTERM);
  caller.join();
  EXPECT_TRUE(slow) << slow.error().Text();
  EXPECT_EQ(out.value(), "in flight");
  EXPECT_EQ(child->ReadLine(), "hook: ok");
  EXPECT_EQ(child->ReadLine(), "after close: connection is shut down");
  EXPECT_FALSE(naming.Find("echo", ip, port).has_value());
  // Ending its input lets main go on; it waits for a running hook before it exits with 0.
  EXPECT_EQ(child->Finish(), 0);
  (void)client->Close();
}

// Peers that put off more calls than the workers take, then reset, leave
// nothing behind: the next stop signal is as fast as on a fresh service, not
// the whole close deadline (30 s).
TEST_F(SignalTest, StopAfterPeersThatPutOffCallsAndResetIsNotHeldUp) {
  auto child = Start();
  std::string frames;
  for (uint64_t seq = 1; seq <= 256; ++seq) {
    corvel::MessagePtr m = corvel::GetMessage();
    m->header->SetType(corvel::MessageTypeRequest);
    m->header->SetService("echo");
    m->header->SetMethod("Nap");
    m->header->SetSeq(seq);
    ASSERT_TRUE(corvel::tcp::TCPProtocol().EncodeMessage(*m, frames));
    corvel::PutMessage(std::move(m));
  }
  // 20 connections of 256 calls each: more than the 64 workers and the 4,096
  // places of their queue.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  std::vector<int> peers;
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frames.size()));
    peers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // taken in and put off
  for (int fd : peers) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->ReadLine(), "hook: ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(child->ReadLine(), "after close: connection is shut down");
  EXPECT_EQ(child->ReadLine(), "returned: ok");
  EXPECT_EQ(child->Finish(), 0);
}

}  // namespace
}  // namespace zozuvud
