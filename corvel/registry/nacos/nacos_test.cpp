/*
 * Runs the registry against an in-process naming server and checks both what callers get and which
 * requests were sent. Connect builds a registry with short intervals and, by default, a clock that
 * stands still, so a repeated selection happens only where a test causes it. Selections counts the
 * lookups that GetServices sends, apart from the client's own polling for changes. In each test
 * the server is declared before the registry, so the registry and its client end first.
 */
#include "corvel/registry/nacos/nacos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "corvel/test_support.h"
#include "testing/clock.h"
#include "testing/nacos/naming_server.h"

namespace corvel::nacos {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using tillwork::testing::HttpRequest;
using tillwork::testing::HttpResponse;
using tillwork::testing::NacosInstance;
using tillwork::testing::NacosNamingServer;

// Lookups of an empty list select again only when the test moves the clock.
const tillwork::base::Clock& StillClock() {
  // Static because registries keep a reference to the clock, which has to outlive them all.
  static const tillwork::testing::ManualClock clock;
  return clock;
}

std::shared_ptr<NacosRegistry> Connect(const NacosNamingServer& server,
                                       const tillwork::base::Clock& clock = StillClock(),
                                       uint64_t listenInterval = 20) {
  naming::ClientConfig config;
  config.TimeoutMs = 2000;
  config.ListenInterval = listenInterval;  // 20: change notices arrive quickly
  config.BeatInterval = 20;
  naming::ServerConfig s;
  s.IpAddr = server.Host();
  s.Port = static_cast<uint64_t>(server.Port());
  auto r = NewNacosRegistry(config, {s}, clock);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return *r;
}

// Selections and the client's polls for changes use the same path; only the healthyOnly query
// tells them apart.
bool IsSelection(const HttpRequest& r) {
  return r.path == "/nacos/v1/ns/instance/list" && r.Query("healthyOnly") == "true";
}

size_t Selections(const NacosNamingServer& server) {
  size_t n = 0;
  for (const HttpRequest& r : server.Requests()) n += IsSelection(r) ? 1 : 0;
  return n;
}

ServiceInfo Info(const std::string& name, const std::string& addr) {
  return ServiceInfo{name + "@" + addr, name, addr, {}};
}

TEST(ParseAddr, Forms) {
  struct Case {
    std::string addr, host;
    uint64_t port;
  } cases[] = {
      {"10.0.0.5:7001", "10.0.0.5", 7001}, {":7001", "", 7001}, {"10.0.0.5", "", 0},  // no colon
      {"10.0.0.5:x", "10.0.0.5", 0},                          // port not a number
      {"10.0.0.5:70x", "10.0.0.5", 0},     {"a:1:2", "", 0},  // two colons
  };
  // Host and port are compared together: a bad port keeps the host, while a wrong number of colons
  // empties both.
  for (const Case& c : cases) {
    EXPECT_EQ(parseAddr(c.addr), std::make_pair(c.host, c.port)) << c.addr;
  }
}

TEST(NacosRegistry, RegisterAndDeregister) {
  NacosNamingServer server;
  auto reg = Connect(server);
  ASSERT_TRUE(reg->Register(Info("pay", "10.0.0.5:7001")));

  // Asks the naming server itself, which shows that the values set in Register arrived and not
  // merely that the call succeeded.
  auto in = server.Find("pay", "10.0.0.5", 7001);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->weight, 10);
  EXPECT_TRUE(in->enabled);
  EXPECT_TRUE(in->healthy);
  EXPECT_TRUE(in->ephemeral);

  ASSERT_TRUE(reg->Deregister(Info("pay", "10.0.0.5:7001")));
  EXPECT_FALSE(server.Find("pay", "10.0.0.5", 7001).has_value());
}

TEST(NacosRegistry, InvalidAddressSendsNothing) {
  NacosNamingServer server;
  auto reg = Connect(server);
  for (std::string addr : {"10.0.0.5", "10.0.0.5:x", "10.0.0.5:0", "a:1:2"}) {
    auto st = reg->Register(Info("pay", addr));
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().Text(), "invalid service addr[" + addr + "]");
    st = reg->Deregister(Info("pay", addr));
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().Text(), "invalid service addr[" + addr + "]");
  }
  // Holds for the whole test, so neither connecting nor a refused address sends a request.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(NacosRegistry, RefusedRegistration) {
  NacosNamingServer server;
  auto reg = Connect(server);
  // The naming server answers, but not "ok".
  server.SetInterceptor([](const HttpRequest&) { return HttpResponse{200, {}, "fail"}; });
  // The reply has status 200, so the client returns false rather than an error, and the registry
  // supplies its own text. Deregister takes the same branch below.
  auto st = reg->Register(Info("pay", "10.0.0.5:7001"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to register service");
  st = reg->Deregister(Info("pay", "10.0.0.5:7001"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to deregister service");
}

TEST(NacosRegistry, FirstLookupKeepsEnabledInstances) {
  NacosNamingServer server;
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.1", .port = 1});
  // Healthy but disabled: the selection's healthyOnly filter does not cover this case, and
  // toServiceInfos has to drop it.
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.2", .port = 2, .enabled = false});
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.3", .port = 3});
  auto reg = Connect(server);

  auto list = reg->GetServices("pay");
  EXPECT_THAT(list, ElementsAre(Info("pay", "10.0.0.1:1"), Info("pay", "10.0.0.3:3")));
  EXPECT_EQ(list[0].Key, "pay@10.0.0.1:1");
  EXPECT_EQ(reg->GetServices("pay"), list);
  // Still one after two lookups: the second was answered from the cache.
  EXPECT_EQ(Selections(server), 1u);
}

TEST(NacosRegistry, ConcurrentFirstLookupsSelectOnce) {
  NacosNamingServer server;
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.1", .port = 1});
  auto reg = Connect(server);

  // Holds the first selection until the second lookup has started.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  server.SetInterceptor([&](const HttpRequest& r) -> std::optional<HttpResponse> {
    // Returning nullopt leaves the answer to the server, so polling and other requests pass while
    // the selection is held.
    if (!IsSelection(r)) return std::nullopt;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::nullopt;
  });

  std::vector<ServiceInfo> a, b;
  std::thread first([&] { a = reg->GetServices("pay"); });
  {
    std::unique_lock lock(mu);
    // Once the selection has reached the server, the first thread's placeholder is in the cache,
    // so the second lookup cannot become a first one.
    cv.wait(lock, [&] { return entered; });
  }
  std::thread second([&] { b = reg->GetServices("pay"); });
  // Only makes it likelier that the second lookup arrives while the first is held. If it comes
  // later it finds the cached list, and the checks below hold either way.
  std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  EXPECT_THAT(a, ElementsAre(Info("pay", "10.0.0.1:1")));
  EXPECT_EQ(a, b);
  EXPECT_EQ(Selections(server), 1u);
}

TEST(NacosRegistry, ChangeNoticesReplaceTheCachedList) {
  testsupport::SettingsScope scope;
  auto log = std::make_shared<testsupport::RecordingLogger>();
  RegisterLogger(log);
  NacosNamingServer server;
  auto reg = Connect(server);

  // No healthy instance: an empty list, cached and subscribed.
  EXPECT_TRUE(reg->GetServices("pay").empty());
  // The cached list is empty, so this call goes through reselect, which declines because the clock
  // has not moved since the first selection.
  EXPECT_TRUE(reg->GetServices("pay").empty());
  EXPECT_EQ(Selections(server), 1u);

  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.1", .port = 1});
  // These repeated lookups send no selection, again because the clock stands still; the instance
  // can come only through a change notice.
  ASSERT_TRUE(server.WaitUntil([&] { return !reg->GetServices("pay").empty(); }));
  EXPECT_THAT(reg->GetServices("pay"), ElementsAre(Info("pay", "10.0.0.1:1")));
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.2", .port = 2});
  ASSERT_TRUE(server.WaitUntil([&] { return reg->GetServices("pay").size() == 2; }));
  server.RemoveInstance("pay", "10.0.0.2", 2);
  ASSERT_TRUE(server.WaitUntil([&] { return reg->GetServices("pay").size() == 1; }));

  // Notices with no usable instance (disabled, unhealthy as after a stall,
  // none at all) keep the last list; the next usable one replaces it.
  auto polls = [&] { return server.CountRequests("GET", "/nacos/v1/ns/instance/list"); };
  auto kept = [&](const std::function<void()>& change) {
    change();
    // Read after the change, so the further polls counted below start when the server already has
    // the new state. With 10 seen, the wait ends at 13.
    const size_t seen = polls();
    EXPECT_TRUE(server.WaitUntil([&] { return polls() >= seen + 3; }));
    EXPECT_THAT(reg->GetServices("pay"), ElementsAre(Info("pay", "10.0.0.1:1")));
  };
  kept([&] { server.SetEnabled("pay", "10.0.0.1", 1, false); });
  kept([&] {
    // Enabled again first, so that being unhealthy is the only thing wrong with the instance in
    // this round.
    server.SetEnabled("pay", "10.0.0.1", 1, true);
    server.SetHealthy("pay", "10.0.0.1", 1, false);
  });
  kept([&] { server.RemoveInstance("pay", "10.0.0.1", 1); });
  EXPECT_THAT(log->Lines(),
              Contains("[INFO] naming server lists no usable instance of service[pay]: keeping "
                       "the last list"));
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.3", .port = 3});
  // Compares the whole list, since its size is 1 both before and after the replacement.
  ASSERT_TRUE(server.WaitUntil(
      [&] { return reg->GetServices("pay") == std::vector{Info("pay", "10.0.0.3:3")}; }));
  // One selection for the whole test: each later list came by notice.
  EXPECT_EQ(Selections(server), 1u);

  // After Stop the last list stands.
  reg->Stop();
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.2", .port = 2});
  size_t seen = server.Requests().size();
  // With a listen interval of 20, polling that went on would show up well within these 200 ms. The
  // wait is expected to time out.
  EXPECT_FALSE(server.WaitUntil([&] { return server.Requests().size() > seen; },
                                std::chrono::milliseconds(200)));
  EXPECT_THAT(reg->GetServices("pay"), ElementsAre(Info("pay", "10.0.0.3:3")));
}

// A service found empty is selected again, at most once a second and by one
// caller at a time, so a caller takes an instance as soon as the naming server
// lists it rather than at the next change notice.
TEST(NacosRegistry, EmptyListIsSelectedAgain) {
  // Its own clock, which this test moves; declared before the registry that refers to it.
  tillwork::testing::ManualClock clock;
  NacosNamingServer server;
  auto reg = Connect(server, clock);
  // No change notice comes: only selections can find the instance.
  server.Hold([](const HttpRequest& r) { return !IsSelection(r); });
  EXPECT_TRUE(reg->GetServices("pay").empty());
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.1", .port = 1});
  // The instance is already listed, but no time has passed on the clock, so reselect returns empty
  // without asking.
  EXPECT_TRUE(reg->GetServices("pay").empty());  // within the second
  EXPECT_EQ(Selections(server), 1u);

  // Exactly one interval is enough, because reselect declines only when less than that has passed.
  clock.Advance(NacosRegistry::kReselectEvery);
  // Callers at once: one selects, the others carry on with the empty list.
  server.Hold();
  std::vector<ServiceInfo> first;
  std::thread selecting([&] { first = reg->GetServices("pay"); });
  // Once the server has the second selection, its start time and running flag are set, so the
  // lookup that follows returns empty at once instead of blocking on the held request.
  EXPECT_TRUE(server.WaitUntil([&] { return Selections(server) == 2; }));
  EXPECT_TRUE(reg->GetServices("pay").empty());
  server.Release();
  // Joined before first is read, since the other thread writes it.
  selecting.join();
  EXPECT_THAT(first, ElementsAre(Info("pay", "10.0.0.1:1")));
  EXPECT_THAT(reg->GetServices("pay"), ElementsAre(Info("pay", "10.0.0.1:1")));
  EXPECT_EQ(Selections(server), 2u);
}

TEST(NacosRegistry, FailedSelectionIsLoggedAndRetried) {
  testsupport::SettingsScope scope;
  auto log = std::make_shared<testsupport::RecordingLogger>();
  RegisterLogger(log);
  NacosNamingServer server;
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.1", .port = 1});
  auto reg = Connect(server);

  server.RefuseAll();
  EXPECT_TRUE(reg->GetServices("pay").empty());
  auto lines = log->Lines();
  // A single line also shows that nothing was subscribed after the failed selection: with the
  // server refusing, that would have logged a second error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("[ERROR] failed to select instances: "));

  server.SetInterceptor(nullptr);
  // Succeeds although the clock has not moved: the failure removed the cache entry, so this is a
  // first lookup again, and those are not spaced.
  EXPECT_THAT(reg->GetServices("pay"), ElementsAre(Info("pay", "10.0.0.1:1")));
  // The refused selection counts too, as the server records it.
  EXPECT_EQ(Selections(server), 2u);
}

}  // namespace
}  // namespace corvel::nacos
