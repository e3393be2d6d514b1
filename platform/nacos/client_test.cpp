#include "platform/nacos/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "testing/clock.h"
#include "testing/nacos/naming_server.h"

namespace tillwork::nacos {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testing::NacosInstance;
using testing::NacosNamingServer;
using ::testing::StartsWith;

using testing::ManualClock;

// Polls and beats every 20 ms let a test wait for several of them in a fraction of a second. The
// 200 ms quiet periods used further down are ten such intervals.
ClientConfig FastConfig() {
  ClientConfig c;
  c.TimeoutMs = 2000;
  c.ListenInterval = 20;
  c.BeatInterval = 20;
  return c;
}

// Lists a single server, so every request of the client must show up in that server's records.
std::unique_ptr<NamingClient> Connect(const NacosNamingServer& server,
                                      ClientConfig config = FastConfig()) {
  auto client = NewNamingClient(config, {ServerConfig{server.Host(), uint64_t(server.Port())}});
  EXPECT_TRUE(client.has_value()) << client.error().Text();
  return std::move(*client);
}

// Group and cluster stay empty to exercise the defaults, and Ephemeral stays true, so a successful
// registration also starts heartbeats. The weight of 10 differs from the default 1, so a weight
// lost on the way would be noticed.
RegisterInstanceParam Registration(std::string ip, uint64_t port) {
  RegisterInstanceParam p;
  p.Ip = std::move(ip);
  p.Port = port;
  p.Weight = 10;
  p.ServiceName = "pay";
  return p;
}

// Has to name the same service, address and (default) group as Registration, or it would not hit
// the instance registered there.
DeregisterInstanceParam Deregistration(std::string ip, uint64_t port) {
  DeregisterInstanceParam p;
  p.Ip = std::move(ip);
  p.Port = port;
  p.ServiceName = "pay";
  return p;
}

TEST(NamingClient, CreationErrors) {
  // The key is the one thing wrong in its row: the server listed there is valid, so the refusal
  // can only come from the key.
  ClientConfig with_keys;
  with_keys.AccessKey = "ak";
  // Ports are 64 bits wide in ServerConfig, so 70000 reaches the check as it is; cut to 16 bits it
  // would pass as 4464.
  struct Case {
    const char* what;
    ClientConfig config;
    std::vector<ServerConfig> servers;
    std::string want;
  } cases[] = {
      // nothing to talk to
      {"no server", {}, {}, "no naming server given"},
      // a server without a usable port
      {"port 0", {}, {{"127.0.0.1", 0}}, "invalid naming server[127.0.0.1:0]"},
      {"big port", {}, {{"127.0.0.1", 70000}}, "invalid naming server[127.0.0.1:70000]"},
      // keys would otherwise be dropped silently
      {"keys", with_keys, {{"127.0.0.1", 8848}}, "naming server access keys are not supported"},
  };
  for (const Case& c : cases) {
    auto client = NewNamingClient(c.config, c.servers);
    ASSERT_FALSE(client.has_value()) << c.what;
    EXPECT_EQ(client.error().Text(), c.want) << c.what;
  }
}

TEST(NamingClient, RegisterAndDeregister) {
  NacosNamingServer server;
  ClientConfig config = FastConfig();
  // A namespace other than the default lets the test tell whether it is sent: the instance must be
  // found under "ns-1" and be absent from the default one.
  config.NamespaceId = "ns-1";
  config.BeatInterval = 3600'000;  // no beat within the test
  auto client = Connect(server, config);

  auto registered = client->RegisterInstance(Registration("10.0.0.5", 7001));
  ASSERT_TRUE(registered.has_value()) << registered.error().Text();
  EXPECT_TRUE(*registered);
  auto in = server.Find("pay", "10.0.0.5", 7001, "ns-1");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->weight, 10);
  EXPECT_TRUE(in->enabled);
  EXPECT_TRUE(in->healthy);
  EXPECT_TRUE(in->ephemeral);
  // Registration left the cluster name empty, so this is the default cluster's name.
  EXPECT_EQ(in->cluster, "DEFAULT");
  EXPECT_TRUE(server.Instances("pay").empty()) << "registered outside the namespace";
  // The last request is the registration only because no heartbeat can follow it; with
  // FastConfig's 20 ms a beat could take its place.
  const auto request = server.Requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/nacos/v1/ns/instance");
  // An empty group is filled in and joined to the service name with "@@".
  EXPECT_EQ(request.Query("serviceName"), "DEFAULT_GROUP@@pay");

  auto gone = client->DeregisterInstance(Deregistration("10.0.0.5", 7001));
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(server.Find("pay", "10.0.0.5", 7001, "ns-1").has_value());
}

TEST(NamingClient, RegisterFailures) {
  // Builds an interceptor that answers every request with the given status and body. The text is
  // captured by copy, since the interceptor outlives the call that made it.
  auto body = [](int status, std::string text) {
    return [status, text](const testing::HttpRequest&) -> std::optional<testing::HttpResponse> {
      return testing::HttpResponse{status, {}, text};
    };
  };
  NacosNamingServer server;
  auto client = Connect(server);

  // An answer other than "ok" is a refusal, not an error.
  server.SetInterceptor(body(200, "error"));
  auto refused = client->RegisterInstance(Registration("10.0.0.5", 7001));
  ASSERT_TRUE(refused.has_value()) << refused.error().Text();
  EXPECT_FALSE(*refused);

  // Unlike the 200 with a wrong body above, a status of 500 is an error, and its text must carry
  // both the status and the server's message.
  server.SetInterceptor(body(500, "caused: boom;"));
  auto failed = client->RegisterInstance(Registration("10.0.0.5", 7001));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), StartsWith("naming server answered 500"));
  EXPECT_THAT(failed.error().Text(), HasSubstr("caused: boom;"));

  // Bad addresses never reach the server.
  const size_t before = server.Requests().size();
  // The first pair fixes the element type that the bare braces after it convert to. Ports 0 and
  // 65536 lie just outside the valid range 1 to 65535.
  for (auto [ip, port] : {std::pair{"", 7001}, {"10.0.0.5", 0}, {"10.0.0.5", 65536}}) {
    auto bad = client->RegisterInstance(Registration(ip, port));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(),
              "invalid instance address[" + std::string(ip) + ":" + std::to_string(port) + "]");
  }
  // The interceptor still answers 500, so a request that did go out would have changed the error
  // text as well as this count.
  EXPECT_EQ(server.Requests().size(), before);

  // With the listener gone the failure is one of transport. Just the prefix is compared, as the
  // rest depends on the system's error.
  server.Stop();
  auto unreachable = client->RegisterInstance(Registration("10.0.0.5", 7001));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().Text(), StartsWith("request naming server: "));
}

TEST(NamingClient, SecondServerTakesOver) {
  NacosNamingServer down, up;
  // The port is read while the server still runs; after Stop it serves as an address where nobody
  // answers.
  const int down_port = down.Port();
  down.Stop();
  auto client = NewNamingClient(FastConfig(), {ServerConfig{"127.0.0.1", uint64_t(down_port)},
                                               ServerConfig{up.Host(), uint64_t(up.Port())}});
  ASSERT_TRUE(client.has_value());
  // Two calls are made because one alone might begin with the live server and prove nothing about
  // the switch.
  for (int i = 0; i < 2; ++i) {  // whichever server the rotation starts with
    auto done = (*client)->RegisterInstance(Registration("10.0.0.5", 7001 + i));
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }
  // The calls used ports 7001 and 7002, so they count as two instances, and both must have landed
  // on the live server.
  EXPECT_EQ(up.Instances("pay").size(), 2u);
}

TEST(NamingClient, BeatsKeepEphemeralInstancesAlive) {
  // Declared before the server, which holds a pointer to it, so that it is destroyed after the
  // server.
  ManualClock clock;
  NacosNamingServer server({.clock = &clock});
  auto client = Connect(server);
  ASSERT_TRUE(client->RegisterInstance(Registration("10.0.0.5", 7001)).value());

  auto beats = [&] { return server.CountRequests("PUT", "/nacos/v1/ns/instance/beat"); };
  for (int round = 0; round < 4; ++round) {
    // Each step of 10 s stays below the 16 s at which SilentInstancesExpire finds an instance
    // unhealthy, so one beat per round is enough to keep it healthy.
    clock.Advance(milliseconds(10'000));  // 40 s in all, past the removal age
    // Counted after the clock has moved, so the beat awaited next is one the server received at
    // the new time.
    const size_t seen = beats();
    ASSERT_TRUE(server.WaitUntil([&] { return beats() > seen; }));
    auto in = server.Find("pay", "10.0.0.5", 7001);
    ASSERT_TRUE(in.has_value()) << "round " << round;
    EXPECT_TRUE(in->healthy);
  }

  // The server forgot the instance: the next beat registers it again.
  ASSERT_TRUE(server.RemoveInstance("pay", "10.0.0.5", 7001));
  // The test makes no second register call, so the instance can only come back through the
  // client's beat thread.
  ASSERT_TRUE(server.WaitUntil([&] { return server.Find("pay", "10.0.0.5", 7001).has_value(); }));

  // After deregistering, beats stop and the instance stays gone.
  ASSERT_TRUE(client->DeregisterInstance(Deregistration("10.0.0.5", 7001)).value());
  // Taken once DeregisterInstance has returned: any beat counted from here on would be one too
  // many.
  const size_t after = beats();
  EXPECT_FALSE(server.WaitUntil([&] { return beats() > after; }, milliseconds(200)));
  EXPECT_FALSE(server.Find("pay", "10.0.0.5", 7001).has_value());
}

TEST(NamingClient, SilentInstancesExpire) {
  ManualClock clock;
  NacosNamingServer server({.clock = &clock});
  ClientConfig config = FastConfig();
  // One hour of real time, so the instance gets no beat while the manual clock runs ahead.
  config.BeatInterval = 3600'000;
  auto client = Connect(server, config);
  ASSERT_TRUE(client->RegisterInstance(Registration("10.0.0.5", 7001)).value());

  // At 16 s without a beat the instance is unhealthy but still listed.
  clock.Advance(milliseconds(16'000));
  auto in = server.Find("pay", "10.0.0.5", 7001);
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(in->healthy);
  // The advances add up to 31 s, by which time the instance has been removed altogether.
  clock.Advance(milliseconds(15'000));
  EXPECT_FALSE(server.Find("pay", "10.0.0.5", 7001).has_value());
}

TEST(NamingClient, SelectInstances) {
  NacosNamingServer server;
  // One usable instance, one disabled, one unhealthy, and a service of its own with nothing
  // healthy. Disabled and unhealthy are kept on separate instances to show that only health
  // filters.
  server.AddInstance("pay", {.ip = "10.0.0.1", .port = 7001});
  server.AddInstance("pay", {.ip = "10.0.0.2", .port = 7002, .enabled = false});
  server.AddInstance("pay", {.ip = "10.0.0.3", .port = 7003, .healthy = false});
  server.AddInstance("sick", {.ip = "10.0.0.4", .port = 7004, .healthy = false});
  NacosNamingServer down;
  const int down_port = down.Port();
  down.Stop();
  auto client = Connect(server);
  auto unreachable =
      NewNamingClient(FastConfig(), {ServerConfig{"127.0.0.1", uint64_t(down_port)}});
  // Creating a client succeeds even though its server is down; the failure appears with the first
  // request.
  ASSERT_TRUE(unreachable.has_value());

  SelectInstancesParam param;
  // A list holding just an empty name means every cluster. The query checked below must then carry
  // no "clusters" at all, not an empty one.
  param.Clusters = {""};
  param.ServiceName = "pay";
  auto found = client->SelectInstances(param);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);
  // Healthy ones in the server's order, the disabled one flagged as such.
  EXPECT_EQ((*found)[0].Ip, "10.0.0.1");
  EXPECT_EQ((*found)[0].Port, 7001u);
  EXPECT_TRUE((*found)[0].Enable);
  EXPECT_TRUE((*found)[0].Valid);
  EXPECT_EQ((*found)[1].Ip, "10.0.0.2");
  EXPECT_FALSE((*found)[1].Enable);
  const auto request = server.Requests().back();
  EXPECT_EQ(request.Query("healthyOnly"), "true");
  EXPECT_EQ(request.Query("clusters"), std::nullopt);

  // The client is held by reference, so the rows can mix the connected client with the one whose
  // server is down.
  struct Case {
    const char* what;
    NamingClient& client;
    std::string service;
    std::string want;
  } cases[] = {
      // no instance at all, or none healthy
      {"unknown", *client, "nobody", kInstanceListEmpty},
      {"unhealthy", *client, "sick", kInstanceListEmpty},
      {"unreachable", **unreachable, "pay", "request naming server: "},
  };
  for (const Case& c : cases) {
    // The same param is reused, so each row still asks for every cluster and healthy instances
    // only.
    param.ServiceName = c.service;
    auto r = c.client.SelectInstances(param);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_THAT(r.error().Text(), StartsWith(c.want)) << c.what;
  }
}

// Collects what a subscription is handed.
class Recorder {
 public:
  std::shared_ptr<SubscribeParam> Param(std::string service) {
    auto p = std::make_shared<SubscribeParam>();
    p->ServiceName = std::move(service);
    p->Clusters = {""};
    p->SubscribeCallback = [this](const std::vector<Instance>& list,
                                  const std::optional<base::Error>&) {
      // Callbacks arrive on the poll thread while the test thread reads, so every access to calls_
      // and thread_ takes this lock.
      std::lock_guard lock(mu_);
      std::string addrs;
      for (const Instance& in : list) {
        addrs += in.Ip + ":" + std::to_string(in.Port) + (in.Enable ? "" : "-off") + " ";
      }
      calls_.push_back(addrs);
      thread_ = std::this_thread::get_id();
      cv_.notify_all();
    };
    return p;
  }
  // Waits for call number n (from 1) and returns it.
  std::string Call(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; }))
      return "<none>";
    return calls_[n - 1];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::thread::id Thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  // Guards calls_ and thread_. Calls are appended and never dropped, so call number n stays at
  // index n - 1.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::thread::id thread_;
};

TEST(NamingClient, SubscriptionFollowsChanges) {
  NacosNamingServer server;
  server.AddInstance("pay", {.ip = "10.0.0.1", .port = 7001});
  auto client = Connect(server);
  Recorder rec;
  auto sub = rec.Param("pay");
  ASSERT_TRUE(client->Subscribe(sub).has_value());

  EXPECT_EQ(rec.Call(1), "10.0.0.1:7001 ");  // the current list first
  // Meaningful only after Call(1) has seen a callback: a thread id that was never set would differ
  // from the test's thread too.
  EXPECT_NE(rec.Thread(), std::this_thread::get_id());

  // Unchanged polls hand nothing on.
  auto polls = [&] { return server.CountRequests("GET", "/nacos/v1/ns/instance/list"); };
  size_t seen = polls();
  // The client polls and calls back on one thread, so when the third request arrives the first two
  // have been dealt with, callbacks included.
  ASSERT_TRUE(server.WaitUntil([&] { return polls() >= seen + 3; }));
  EXPECT_EQ(rec.Count(), 1u);

  server.AddInstance("pay", {.ip = "10.0.0.2", .port = 7002});
  EXPECT_EQ(rec.Call(2), "10.0.0.1:7001 10.0.0.2:7002 ");
  // Disabling does not take the instance off the list, but it makes the list differ from the last
  // one, which is enough for a call.
  ASSERT_TRUE(server.SetEnabled("pay", "10.0.0.1", 7001, false));
  EXPECT_EQ(rec.Call(3), "10.0.0.1:7001-off 10.0.0.2:7002 ");

  // A failing poll keeps the last list: no call with an empty one.
  server.RefuseAll();
  seen = polls();
  ASSERT_TRUE(server.WaitUntil([&] { return polls() >= seen + 2; }));
  EXPECT_EQ(rec.Count(), 3u);
  // Polls succeed again, and the list is the one handed on last, so recovering brings no call of
  // its own.
  server.SetInterceptor(nullptr);

  server.RemoveInstance("pay", "10.0.0.1", 7001);
  server.RemoveInstance("pay", "10.0.0.2", 7002);
  EXPECT_EQ(rec.Call(4), "");

  // The subscription is found by the identity of the record, so this must be the very pointer
  // given to Subscribe.
  ASSERT_TRUE(client->Unsubscribe(sub).has_value());
  const size_t calls = rec.Count();
  server.AddInstance("pay", {.ip = "10.0.0.3", .port = 7003});
  seen = polls();
  // Nothing polls the service any more.
  EXPECT_FALSE(server.WaitUntil([&] { return polls() > seen; }, milliseconds(200)));
  EXPECT_EQ(rec.Count(), calls);

  // The record was dropped by the first call, so a second one is an error that names the service.
  auto again = client->Unsubscribe(sub);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "service[pay] is not subscribed with this record");
}

TEST(NamingClient, EmptyListsCanBeHeldBack) {
  NacosNamingServer server;
  server.AddInstance("pay", {.ip = "10.0.0.1", .port = 7001});
  ClientConfig config = FastConfig();
  config.UpdateCacheWhenEmpty = false;
  auto client = Connect(server, config);
  Recorder rec;
  ASSERT_TRUE(client->Subscribe(rec.Param("pay")).has_value());
  EXPECT_EQ(rec.Call(1), "10.0.0.1:7001 ");

  server.RemoveInstance("pay", "10.0.0.1", 7001);
  auto polls = [&] { return server.CountRequests("GET", "/nacos/v1/ns/instance/list"); };
  const size_t seen = polls();
  // By the second poll after the removal, the first has seen the empty list and finished.
  ASSERT_TRUE(server.WaitUntil([&] { return polls() >= seen + 2; }));
  EXPECT_EQ(rec.Count(), 1u);
  server.AddInstance("pay", {.ip = "10.0.0.2", .port = 7002});
  // The second call is already the new instance: had the empty list been handed on, it would have
  // taken this number.
  EXPECT_EQ(rec.Call(2), "10.0.0.2:7002 ");
}

bool IsList(const testing::HttpRequest& r) { return r.path == "/nacos/v1/ns/instance/list"; }
bool IsBeat(const testing::HttpRequest& r) { return r.path == "/nacos/v1/ns/instance/beat"; }

// A naming server that holds one kind of request: the other goes on at its own
// pace, and the held ones fail at the request time-out.
TEST(NamingClient, HeldBeatsAndPollsDoNotHoldEachOther) {
  NacosNamingServer server;
  server.AddInstance("pay", {.ip = "10.0.0.1", .port = 7001});
  ClientConfig config = FastConfig();
  config.TimeoutMs = 300;
  auto client = Connect(server, config);
  RegisterInstanceParam own = Registration("10.0.0.5", 7001);
  own.ServiceName = "shop";
  ASSERT_TRUE(client->RegisterInstance(own).value());
  Recorder rec;
  ASSERT_TRUE(client->Subscribe(rec.Param("pay")).has_value());
  ASSERT_EQ(rec.Call(1), "10.0.0.1:7001 ");
  auto count = [&](bool (*which)(const testing::HttpRequest&)) {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += which(r);
    return n;
  };

  server.Hold(IsList);
  size_t beats = count(IsBeat), polls = count(IsList);
  // Beats every 20 ms go on; the held poll gives up and the next one is made.
  ASSERT_TRUE(server.WaitUntil([&] { return count(IsList) >= polls + 2; }));
  EXPECT_GE(count(IsBeat), beats + 5);
  server.Release();

  server.Hold(IsBeat);
  beats = count(IsBeat);
  server.AddInstance("pay", {.ip = "10.0.0.2", .port = 7002});
  EXPECT_EQ(rec.Call(2), "10.0.0.1:7001 10.0.0.2:7002 ");
  ASSERT_TRUE(server.WaitUntil([&] { return count(IsBeat) >= beats + 2; }));
  server.Release();
}

// A poll that failed is made again within a second, not a listen interval
// later: a subscriber hears from a naming server back from a stall at once.
TEST(NamingClient, FailedPollIsMadeAgainSoon) {
  NacosNamingServer server;
  server.AddInstance("pay", {.ip = "10.0.0.1", .port = 7001});
  ClientConfig config = FastConfig();
  config.TimeoutMs = 300;
  config.ListenInterval = 30'000;
  auto client = Connect(server, config);
  server.Hold(IsList);
  Recorder rec;
  ASSERT_TRUE(client->Subscribe(rec.Param("pay")).has_value());
  ASSERT_TRUE(server.WaitUntil(
      [&] { return server.CountRequests("GET", "/nacos/v1/ns/instance/list") >= 2; },
      milliseconds(5000)));
  server.Release();
  EXPECT_EQ(rec.Call(1), "10.0.0.1:7001 ");
}

TEST(NamingClient, UnsubscribeFromInsideCallback) {
  NacosNamingServer server;
  server.AddInstance("pay", {.ip = "10.0.0.1", .port = 7001});
  auto client = Connect(server);
  auto sub = std::make_shared<SubscribeParam>();
  // Written on the poll thread and read on the test's, hence atomic.
  std::atomic<int> calls{0};
  std::atomic<bool> unsubscribed{false};
  sub->ServiceName = "pay";
  // The record is captured by reference; a copied pointer inside its own callback would keep the
  // record alive forever. Unsubscribe normally waits for a running callback to finish, but here it
  // is called from that callback, so waiting would block for good.
  sub->SubscribeCallback = [&](const std::vector<Instance>&, const std::optional<base::Error>&) {
    ++calls;
    unsubscribed = client->Unsubscribe(sub).has_value();
  };
  ASSERT_TRUE(client->Subscribe(sub).has_value());
  ASSERT_TRUE(server.WaitUntil([&] { return unsubscribed.load(); }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(NamingClient, ClosedClientRefusesWork) {
  NacosNamingServer server;
  auto client = Connect(server);
  Recorder rec;
  // Gives Close a live subscription to stop, not just an idle client.
  ASSERT_TRUE(client->Subscribe(rec.Param("pay")).has_value());
  client->Close();
  SelectInstancesParam param;
  param.ServiceName = "pay";
  auto r = client->SelectInstances(param);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "naming client is closed");
  // A fresh record, so the refusal is due to the closed client and not to a repeated subscription.
  auto s = client->Subscribe(rec.Param("pay"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "naming client is closed");
}

}  // namespace
}  // namespace tillwork::nacos
