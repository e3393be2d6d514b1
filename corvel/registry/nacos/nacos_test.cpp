/*
 * Runs NacosRegistry with a real naming client against a local test naming server. The server
 * records its requests, and counting the selection queries among them shows whether a lookup was
 * answered from the cache. Interceptors replace or delay answers to produce refusals and
 * overlapping lookups. Changes made on the server reach the registry asynchronously, so tests wait
 * for them with WaitUntil instead of checking once.
 */
#include "corvel/registry/nacos/nacos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvel/test_support.h"
#include "testing/nacos/naming_server.h"

namespace corvel::nacos {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using tillwork::testing::HttpRequest;
using tillwork::testing::HttpResponse;
using tillwork::testing::NacosInstance;
using tillwork::testing::NacosNamingServer;

std::shared_ptr<NacosRegistry> Connect(const NacosNamingServer& server) {
  naming::ClientConfig config;
  config.TimeoutMs = 2000;
  config.ListenInterval = 20;  // change notices arrive quickly
  config.BeatInterval = 20;
  naming::ServerConfig s;
  s.IpAddr = server.Host();
  s.Port = static_cast<uint64_t>(server.Port());
  auto r = NewNacosRegistry(config, {s});
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return *r;
}

// The path alone is not enough: healthyOnly=true, which GetServices sets for its query, marks a
// selection among requests for instance lists.
bool IsSelection(const HttpRequest& r) {
  return r.path == "/nacos/v1/ns/instance/list" && r.Query("healthyOnly") == "true";
}

// Counts over everything recorded since the server was created, so expected numbers are totals for
// the test.
size_t Selections(const NacosNamingServer& server) {
  size_t n = 0;
  for (const HttpRequest& r : server.Requests()) n += IsSelection(r) ? 1 : 0;
  return n;
}

// Builds the same key and empty Meta as the registry does, so whole entries can be compared with
// ==.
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
  for (const Case& c : cases) {
    EXPECT_EQ(parseAddr(c.addr), std::make_pair(c.host, c.port)) << c.addr;
  }
}

TEST(NacosRegistry, RegisterAndDeregister) {
  NacosNamingServer server;
  auto reg = Connect(server);
  ASSERT_TRUE(reg->Register(Info("pay", "10.0.0.5:7001")));

  auto in = server.Find("pay", "10.0.0.5", 7001);
  ASSERT_TRUE(in.has_value());
  // The weight and the flags below are not in ServiceInfo; Register fills them in itself.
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
  // Holds only because connecting sends no request either.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(NacosRegistry, RefusedRegistration) {
  NacosNamingServer server;
  auto reg = Connect(server);
  // The naming server answers, but not "ok".
  server.SetInterceptor([](const HttpRequest&) { return HttpResponse{200, {}, "fail"}; });
  // Status 200 makes the call itself succeed, so the registry reports its own fixed text and not a
  // client error.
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
  // Healthy but disabled, so it has to be dropped by the registry's own filter.
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.2", .port = 2, .enabled = false});
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.3", .port = 3});
  auto reg = Connect(server);

  auto list = reg->GetServices("pay");
  EXPECT_THAT(list, ElementsAre(Info("pay", "10.0.0.1:1"), Info("pay", "10.0.0.3:3")));
  EXPECT_EQ(list[0].Key, "pay@10.0.0.1:1");
  // Answered from the cache, which the count of one selection below confirms.
  EXPECT_EQ(reg->GetServices("pay"), list);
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
  // Returning nullopt lets the server answer as usual. Only selections are held, so other requests
  // pass without delay.
  server.SetInterceptor([&](const HttpRequest& r) -> std::optional<HttpResponse> {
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
    // The placeholder is stored before the query is sent, so once the selection has arrived the
    // second lookup is sure to find an entry.
    cv.wait(lock, [&] { return entered; });
  }
  std::thread second([&] { b = reg->GetServices("pay"); });
  // Only gives the second thread a chance to block on the placeholder. If it runs later it reads
  // the finished list, and the expectations below hold either way.
  std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // a and b are written by the threads without a lock, so both must be joined before they are
  // read.
  first.join();
  second.join();
  EXPECT_THAT(a, ElementsAre(Info("pay", "10.0.0.1:1")));
  EXPECT_EQ(a, b);
  EXPECT_EQ(Selections(server), 1u);
}

TEST(NacosRegistry, ChangeNoticesReplaceTheCachedList) {
  NacosNamingServer server;
  auto reg = Connect(server);

  // No healthy instance: an empty list, cached and subscribed.
  EXPECT_TRUE(reg->GetServices("pay").empty());
  // The empty result was cached too: this lookup adds no selection.
  EXPECT_TRUE(reg->GetServices("pay").empty());
  EXPECT_EQ(Selections(server), 1u);

  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.1", .port = 1});
  // The lookup is repeated until a notice has replaced the cached empty list.
  ASSERT_TRUE(server.WaitUntil([&] { return !reg->GetServices("pay").empty(); }));
  EXPECT_THAT(reg->GetServices("pay"), ElementsAre(Info("pay", "10.0.0.1:1")));

  // Disabled: the notice holds no usable instance.
  server.SetEnabled("pay", "10.0.0.1", 1, false);
  ASSERT_TRUE(server.WaitUntil([&] { return reg->GetServices("pay").empty(); }));

  server.SetEnabled("pay", "10.0.0.1", 1, true);
  ASSERT_TRUE(server.WaitUntil([&] { return !reg->GetServices("pay").empty(); }));
  // An empty notice empties the list.
  server.RemoveInstance("pay", "10.0.0.1", 1);
  ASSERT_TRUE(server.WaitUntil([&] { return reg->GetServices("pay").empty(); }));
  // Still the single selection from the start, so each change above came through notices.
  EXPECT_EQ(Selections(server), 1u);

  // After Stop the last list stands.
  reg->Stop();
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.2", .port = 2});
  // Taken after Stop, so any later request would show that the registry is still following the
  // service.
  size_t seen = server.Requests().size();
  // Expects the wait to time out: 200 ms covers ten listen intervals of 20 ms.
  EXPECT_FALSE(server.WaitUntil([&] { return server.Requests().size() > seen; },
                                std::chrono::milliseconds(200)));
  // The instance added after Stop stays unknown, since the lookup reads the cache and does not
  // query again.
  EXPECT_TRUE(reg->GetServices("pay").empty());
}

TEST(NacosRegistry, FailedSelectionIsLoggedAndRetried) {
  // Created before the global logger is replaced.
  testsupport::SettingsScope scope;
  auto log = std::make_shared<testsupport::RecordingLogger>();
  RegisterLogger(log);
  NacosNamingServer server;
  server.AddInstance("pay", NacosInstance{.ip = "10.0.0.1", .port = 1});
  auto reg = Connect(server);

  server.RefuseAll();
  // The caller sees only an empty list; the log line checked below is what tells a failure from a
  // service without instances.
  EXPECT_TRUE(reg->GetServices("pay").empty());
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("[ERROR] failed to select instances: "));

  // Ends the refusal, so the next query gets a normal answer.
  server.SetInterceptor(nullptr);
  EXPECT_THAT(reg->GetServices("pay"), ElementsAre(Info("pay", "10.0.0.1:1")));
  // The refused query is recorded as well: one failed and one retried make 2. Had the failure been
  // cached, the count would have stayed at 1.
  EXPECT_EQ(Selections(server), 2u);
}

}  // namespace
}  // namespace corvel::nacos
