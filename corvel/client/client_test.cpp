/*
 * Checks the registry-driven client end to end over real loopback connections, and the default
 * balancer on a hand-set clock. The fixture puts a fixed-list registry and a counting dialer in
 * force, so a test can tell from their counters whether the client looked up instances, dialed or
 * reused a connection. Gates in the dialer, the served desk and the hanging-up peer fix the moment
 * at which a call is in flight, where a sleep would only make it likely. The registry and
 * transporter are process-wide settings, so they are registered before a client makes its first
 * call.
 */
#include "corvel/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvel/client/test_support.h"
#include "corvel/errors.h"
#include "corvel/io.h"
#include "corvel/registry/nacos/nacos.h"
#include "testing/clock.h"
#include "testing/env.h"
#include "testing/nacos/naming_server.h"

namespace corvel {
namespace {

using clienttest::Gate;
using clienttest::HangingUpPeer;
using clienttest::StringValue;
using clienttest::TestServer;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Gives fixed instances and records what was asked.
class ListRegistry final : public Registry {
 public:
  base::Status Register(const ServiceInfo&) override { return {}; }
  base::Status Deregister(const ServiceInfo&) override { return {}; }
  // Records the name before notifying, so WaitAsked can tell that a caller has reached its lookup.
  // The list goes out as a copy and is empty until Set is called.
  std::vector<ServiceInfo> GetServices(const std::string& name) override {
    std::lock_guard lock(mu_);
    asked_.push_back(name);
    cv_.notify_all();
    return list_;
  }
  void Stop() override { stops_.fetch_add(1); }

  void Set(std::vector<ServiceInfo> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // n is a total since the registry was made, not a number of new lookups.
  void WaitAsked(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return asked_.size() >= n; });
  }
  int Stops() const { return stops_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceInfo> list_;
  std::vector<std::string> asked_;
  std::atomic<int> stops_{0};
};

// Counts dials; a dial can be held at a gate and made to fail.
class Dialer {
 public:
  // Intercepts only Dial; everything else goes straight to the inner socket. It holds a raw
  // pointer to the Dialer, which must outlive the connections made through it.
  class Sock final : public Transporter {
   public:
    explicit Sock(Dialer* d) : d_(d) {}
    base::Status Dial(std::string_view network, std::string_view address) override {
      d_->dials.fetch_add(1);
      d_->dialer = std::this_thread::get_id();
      // Opened before the hold, so a test that waits on entered knows the dial is counted and
      // under way.
      d_->entered.Open();
      // release is a latch: once open, later dials pass it even while hold is still true.
      if (d_->hold) d_->release.Wait();
      // Tested after the hold, so a failure can be kept back until a second caller is waiting for
      // this dial.
      if (d_->fail) return base::Fail("dial refused");
      return inner_.Dial(network, address);
    }
    base::Result<size_t> Read(std::span<uint8_t> b) override { return inner_.Read(b); }
    base::Result<size_t> Write(std::span<const uint8_t> b) override { return inner_.Write(b); }
    base::Status Close() override { return inner_.Close(); }
    std::string LocalAddr() const override { return inner_.LocalAddr(); }
    std::string RemoteAddr() const override { return inner_.RemoteAddr(); }

   private:
    Dialer* d_;
    socket::Socket inner_;
  };

  std::atomic<int> dials{0};
  std::atomic<std::thread::id> dialer;
  std::atomic<bool> hold{false}, fail{false};
  Gate entered, release;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterLogger(log);
    RegisterRegistry(registry);
    // Each connection gets its own Sock, all reporting to the one Dialer. The server side's
    // creater is set by the same call, so the current one is handed back unchanged.
    RegisterTransporter([d = &dialer] { return std::make_shared<Dialer::Sock>(d); },
                        CurrentServerTransporterCreater());
  }

  // Declared first and therefore destroyed last, after the logger, registry and dialer.
  testsupport::SettingsScope scope;
  std::shared_ptr<testsupport::RecordingLogger> log =
      std::make_shared<testsupport::RecordingLogger>();
  std::shared_ptr<ListRegistry> registry = std::make_shared<ListRegistry>();
  Dialer dialer;
};

TEST_F(ClientTest, ServiceIsEverythingBeforeTheLastPoint) {
  TestServer server("a.b");
  registry->Set({server.Info("a.b")});
  auto c = NewClient();
  StringValue in, out;
  in.set_value("x");
  // Splitting at the first point would look up service "a"; splitting at the last gives service
  // "a.b" and method "Echo".
  ASSERT_TRUE(c->Call(Context::Background(), "a.b.Echo", &in, &out));
  EXPECT_EQ(out.value(), "x");
  EXPECT_THAT(registry->Asked(), ElementsAre("a.b"));
  auto seen = server.recorder->All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].service, "a.b");
  EXPECT_EQ(seen[0].method, "Echo");

  // Without a point there is no service to look up, so the call fails before the registry is asked
  // and the lookup count stays at 1.
  auto st = c->Call(Context::Background(), "Echo", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "corvel.client.selectClient: service.method request ill-formed: Echo");
  EXPECT_EQ(registry->Asked().size(), 1u);
  (void)c->Close();
}

// The registry's list stays empty here. Go reports the error through its result, so there is no
// call whose Done could be waited on.
TEST_F(ClientTest, NoInstance) {
  auto c = NewClient();
  StringValue in, out;
  auto st = c->Call(Context::Background(), "pay.Echo", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "service list is empty");
  auto call = c->Go(Context::Background(), "pay.Echo", &in, &out, nullptr);
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().Is(ErrServiceListEmpty()));
  EXPECT_EQ(dialer.dials.load(), 0);
}

TEST_F(ClientTest, OneConnectionServesEveryCall) {
  TestServer server;
  registry->Set({server.Info("pay")});
  auto c = NewClient();
  StringValue in, out;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Call(Context::Background(), "pay.Echo", &in, &out));
  auto call = c->Go(Context::Background(), "pay.Echo", &in, &out, nullptr);
  ASSERT_TRUE(call);
  // Go was given no queue and made its own; Pop waits on it until the call is completed.
  EXPECT_FALSE((*call)->Done->Pop().value()->Error.has_value());
  EXPECT_EQ(dialer.dials.load(), 1);
  (void)c->Close();
}

// The second caller arrives while the first one dials; nothing in between can
// be observed, so it is given a moment to reach the wait.
void CallTogether(const std::shared_ptr<Client>& c, Dialer& dialer, ListRegistry& registry,
                  base::Status& first, base::Status& second, std::thread::id& firstId) {
  // Set before the first thread starts, or its dial could run past the gate before the second
  // caller exists.
  dialer.hold = true;
  StringValue in, out1, out2;
  std::thread a([&] { first = c->Call(Context::Background(), "pay.Echo", &in, &out1); });
  dialer.entered.Wait();
  firstId = dialer.dialer.load();
  std::thread b([&] { second = c->Call(Context::Background(), "pay.Echo", &in, &out2); });
  // The first caller's lookup is number 1 and the second's number 2, so from here on the second
  // has at least reached the registry while the first is held in its dial.
  registry.WaitAsked(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must come before the joins: the first thread cannot end while its dial is held.
  dialer.release.Open();
  a.join();
  b.join();
}

// If the second caller did not wait for the dial in progress, it would start its own and the count
// would be 2.
TEST_F(ClientTest, CallersShareOneDial) {
  TestServer server;
  registry->Set({server.Info("pay")});
  auto c = NewClient();
  base::Status first, second;
  std::thread::id id;
  CallTogether(c, dialer, *registry, first, second, id);
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(second) << second.error().Text();
  EXPECT_EQ(dialer.dials.load(), 1);
  (void)c->Close();
}

TEST_F(ClientTest, FailedDialFailsEveryWaiter) {
  TestServer server;
  registry->Set({server.Info("pay")});
  auto c = NewClient();
  // Both switches apply to the same dial: it is first held, then fails once CallTogether opens
  // release.
  dialer.fail = true;
  base::Status first, second;
  std::thread::id id;
  CallTogether(c, dialer, *registry, first, second, id);
  EXPECT_EQ(dialer.dials.load(), 1);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  // The caller that dialed is told the cause; the one that waited for it gets only the general
  // text.
  EXPECT_EQ(first.error().Text(), "failed to create base client: dial refused");
  EXPECT_EQ(second.error().Text(), "failed to create base client");

  // Nothing of the failure is kept: the next call dials again.
  dialer.fail = false;
  StringValue in, out;
  // hold is still true, but release was opened earlier, so this dial does not wait.
  EXPECT_TRUE(c->Call(Context::Background(), "pay.Echo", &in, &out));
  EXPECT_EQ(dialer.dials.load(), 2);
  (void)c->Close();
}

// An error returned by the remote method is an ordinary answer: its text arrives unchanged and the
// connection stays usable, so the second call adds no dial.
TEST_F(ClientTest, ServiceErrorKeepsTheConnection) {
  TestServer server;
  registry->Set({server.Info("pay")});
  auto c = NewClient();
  StringValue in, out;
  auto st = c->Call(Context::Background(), "pay.Fail", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "boom");
  EXPECT_TRUE(IsServiceError(st.error()));
  ASSERT_TRUE(c->Call(Context::Background(), "pay.Echo", &in, &out));
  EXPECT_EQ(dialer.dials.load(), 1);
  (void)c->Close();
}

// One call's time-out closes the whole connection, so another call pending on it fails too and the
// next call has to dial again.
TEST_F(ClientTest, TimeoutDropsTheConnection) {
  TestServer server;
  registry->Set({server.Info("pay")});
  auto c = NewClient();
  StringValue in, out, other;
  // Another call pending on the same connection.
  auto pending = c->Go(Context::Background(), "pay.Block", &in, &other, nullptr);
  ASSERT_TRUE(pending);
  // Makes sure the first call is already held inside the server's handler, and so truly pending,
  // when the second one times out.
  server.desk->entered.Wait();

  auto st = c->Call(Context::Background().WithDeadline(std::chrono::system_clock::now() +
                                                       std::chrono::milliseconds(50)),
                    "pay.Block", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client request timeout");

  CallPtr failed = *(*pending)->Done->Pop();
  ASSERT_TRUE(failed->Error.has_value());
  // The failure arose on the calling side, so it must not look like an error sent by the service.
  EXPECT_FALSE(IsServiceError(*failed->Error));
  EXPECT_TRUE(failed->Error->Is(ErrNetClosing())) << failed->Error->Text();

  // Lets handlers still held in Block return. The gate cannot be closed again, so a later Block
  // would not wait.
  server.desk->release.Open();
  ASSERT_TRUE(c->Call(Context::Background(), "pay.Echo", &in, &out));
  EXPECT_EQ(dialer.dials.load(), 2);
  (void)c->Close();
}

// The peer accepts one connection and reads two frames from it, so both calls must be sharing that
// connection when it breaks.
TEST_F(ClientTest, PeerHangingUpFailsPendingCallsAndReconnects) {
  HangingUpPeer peer(2);
  registry->Set({{"pay@" + peer.Addr(), "pay", peer.Addr(), {}}});
  auto c = NewClient();
  StringValue in, out[2];
  base::Status results[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread(
        [&, i] { results[i] = c->Call(Context::Background(), "pay.Echo", &in, &out[i]); });
  }
  // Hanging up before both requests were read could catch a caller that has not sent yet, and its
  // error might then differ.
  peer.WaitRead();
  peer.HangUp();
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
  }

  // The next call connects anew.
  TestServer server;
  // Only the address differs from the entry used before, so the call has to give up the broken
  // connection and dial the new server.
  registry->Set({{"pay@" + peer.Addr(), "pay", server.Addr(), {}}});
  EXPECT_TRUE(c->Call(Context::Background(), "pay.Echo", &in, &out[0]));
  EXPECT_EQ(dialer.dials.load(), 2);
  (void)c->Close();
}

// One call goes through first, which brings the lookup, dial and request counts to 1. After Close
// both Call and Go must fail early enough to leave all three there.
TEST_F(ClientTest, ClosedClientTouchesNothing) {
  TestServer server;
  registry->Set({server.Info("pay")});
  auto c = NewClient();
  StringValue in, out;
  ASSERT_TRUE(c->Call(Context::Background(), "pay.Echo", &in, &out));
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(registry->Stops(), 1);

  auto st = c->Call(Context::Background(), "pay.Echo", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "connection is shut down");
  auto call = c->Go(Context::Background(), "pay.Echo", &in, &out, nullptr);
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().Is(ErrShutdown()));
  EXPECT_EQ(registry->Asked().size(), 1u);
  EXPECT_EQ(dialer.dials.load(), 1);
  EXPECT_EQ(server.recorder->All().size(), 1u);
}

// Records the order in which the filters run.
class Tagging final : public ClientFilter {
 public:
  Tagging(std::string tag, std::vector<std::string>* order) : tag_(std::move(tag)), order_(order) {}
  CallFunc FilterCall(CallFunc next) override {
    // The returned function captures this, and the filter points to the test's vector, so both
    // must outlive the calls made through it.
    return [this, next](const Context& ctx, const std::string& sm, const ProtoMessage* a,
                        ProtoMessage* r) {
      order_->push_back(tag_);
      // The tag is recorded before next runs, so the order shows nesting from the outside in. The
      // metadata travels in the context handed on, so the inner filter adds to what the outer one
      // set.
      return next(SetMeta(ctx, tag_, "1"), sm, a, r);
    };
  }
  GoFunc FilterGo(GoFunc next) override { return next; }

 private:
  std::string tag_;
  std::vector<std::string>* order_;
};

TEST_F(ClientTest, FirstFilterAddedIsOutermost) {
  TestServer server;
  registry->Set({server.Info("pay")});
  std::vector<std::string> order;
  auto c = NewClient();
  c->AddFilter(std::make_shared<Tagging>("first", &order));
  c->AddFilter(std::make_shared<Tagging>("second", &order));
  StringValue in, out;
  ASSERT_TRUE(c->Call(Context::Background(), "pay.Echo", &in, &out));
  EXPECT_THAT(order, ElementsAre("first", "second"));
  // The server sees both entries, which shows that the inner filter did not replace the outer
  // one's metadata.
  EXPECT_EQ(server.recorder->All()[0].meta, (MetaData{{"first", "1"}, {"second", "1"}}));
  (void)c->Close();
}

// With two instances the pick is the nanosecond count modulo 2: 4 and 8 give index 0, 5 and 7 give
// index 1.
TEST(DefaultBalancer, PicksByTheClock) {
  tillwork::testing::ManualClock clock(tillwork::base::TimePoint{});
  auto b = NewDefaultBalancer(clock);
  std::vector<ServiceInfo> two = {{"s@a:1", "s", "a:1", {}}, {"s@b:2", "s", "b:2", {}}};
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {{4, "a:1"}, {5, "b:2"}, {7, "b:2"}, {8, "a:1"}};  // 7: the same one twice in a row
  for (const Case& k : cases) {
    // The balancer reads this same clock at each pick, so moving it here decides the next result.
    clock.Set(tillwork::base::TimePoint(std::chrono::nanoseconds(k.ns)));
    auto got = b->Next(two, Context::Background(), "s.M", nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Addr, k.want) << k.ns;
  }
  // With a single instance the remainder is 0 whatever the time, so the clock plays no part.
  EXPECT_EQ(b->Next({two[1]}, Context::Background(), "s.M", nullptr)->Addr, "b:2");
  // An empty list has to be caught before the modulo, which would otherwise divide by zero.
  auto none = b->Next({}, Context::Background(), "s.M", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "service list is empty");
}

TEST(ClientOverNacos, CallsAnInstanceFoundThroughTheNamingServer) {
  testsupport::SettingsScope scope;
  tillwork::testing::NacosNamingServer naming;
  auto reg = nacos::NewNacosRegistryWithDefaultConfig("", naming.Host(),
                                                      static_cast<uint64_t>(naming.Port()));
  ASSERT_TRUE(reg);
  // Must precede the server's construction: the server registers itself with the registry in
  // force, and the client later looks it up in the same one.
  RegisterRegistry(*reg);
  // Chosen beforehand rather than left to the listener, so that the naming server can be searched
  // for exactly this port.
  const int port = tillwork::testing::FreePort();
  TestServer server("pay", "127.0.0.1:" + std::to_string(port));  // registers itself
  ASSERT_TRUE(naming.Find("pay", "127.0.0.1", static_cast<uint64_t>(port)).has_value());
  auto c = NewClient();
  StringValue in, out;
  in.set_value("over nacos");
  ASSERT_TRUE(c->Call(Context::Background(), "pay.Echo", &in, &out));
  EXPECT_EQ(out.value(), "over nacos");
  (void)c->Close();
}

}  // namespace
}  // namespace corvel
