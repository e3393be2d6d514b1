/*
 * Runs the generator against real Redis servers and checks the IDs together with the counter left
 * on the server. INCR of a missing key gives 1, so a fresh key starts at block 1 and each further
 * load or renewal moves one block on. Tests of the 80 % renewal place the generator just below the
 * threshold with Reset and then wait for the log entry. The cluster test builds its own two-node
 * cluster first.
 */
#include "utils/idgen/redis/idgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/redis/client.h"
#include "platform/redis/cluster.h"
#include "testing/env.h"

namespace tillwork::idgen {
namespace {

using internal::kLowBits;
using ::testing::ElementsAre;

// The first ID is one past the start of the block, because Next counts up from the value given to
// Reset.
constexpr uint64_t kBlock1First = 1099511627777;  // 2^40 + 1

// Keeps log entries with their level in front. The mutex lets a test read them while another
// thread may still be writing.
class RecordingLogger : public internal::Logger {
 public:
  // Returns a copy once n entries are there, or after ten seconds whatever has arrived, so a
  // missing entry fails the caller's matcher instead of hanging the test.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entries_.size() >= n; });
    return entries_;
  }

 protected:
  void WriteInfo(std::string_view e) override { add("INFO " + std::string(e)); }
  void WriteWarn(std::string_view e) override { add("WARN " + std::string(e)); }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// In a process of its own, where no Init has run.
TEST(IdgenBeforeInit, GetIdIsAnError) {
  // The threadsafe style starts the test binary again for the child and runs only this test there,
  // so an Init from another test cannot have set the package-wide generator.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto r = GetId();
        std::fprintf(stderr, "%s", r ? "an id" : r.error().Text().c_str());
        std::exit(r ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^<idgen> the generator is not initialised$");
}

// The fixture's client uses database 3, the same one the tests pass to Init and the loads, so it
// sees the counter they increment.
class IdgenRedis : public ::testing::Test {
 protected:
  IdgenRedis() {
    redis::Options o;
    o.addr = testing::TestRedisAddr();
    o.db = 3;
    db3_ = std::make_unique<redis::Client>(o);
  }
  std::string Counter() { return db3_->Get(key_).value_or("absent"); }

  // Must stay declared before key_, whose initialiser calls it.
  testing::RedisKeySpace ks_;
  const std::string key_ = ks_.Key("idgen");
  std::unique_ptr<redis::Client> db3_;
};

TEST_F(IdgenRedis, InitTakesABlockAndGetIdCountsInIt) {
  ASSERT_TRUE(Init(testing::TestRedisAddr(), "", key_, 3).has_value());
  EXPECT_EQ(GetId().value(), kBlock1First);
  EXPECT_EQ(GetId().value(), kBlock1First + 1);
  EXPECT_EQ(Counter(), "1");

  // Every Init moves to a new block.
  ASSERT_TRUE(Init(testing::TestRedisAddr(), "", key_, 3).has_value());
  // The counter went from 1 to 2, so the rest of block 1 is abandoned and the next ID is 2 * 2^40
  // + 1 = 2199023255553.
  EXPECT_EQ(GetId().value(), (uint64_t{2} << kLowBits) + 1);
}

TEST_F(IdgenRedis, FailedInitKeepsThePreviousGenerator) {
  ASSERT_TRUE(Init(testing::TestRedisAddr(), "", key_, 3).has_value());
  EXPECT_EQ(GetId().value(), kBlock1First);
  ASSERT_TRUE(db3_->Do({"SET", key_, "16777215"}).has_value());  // INCR gives 0x1000000

  auto st = Init(testing::TestRedisAddr(), "", key_, 3);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "the h24 should not exceed 0xFFFFFF. tag: default");
  // The ID after kBlock1First shows that the old generator is still in place and has kept its
  // position.
  EXPECT_EQ(GetId().value(), kBlock1First + 1);
}

TEST_F(IdgenRedis, LoadErrors) {
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  ASSERT_TRUE(db3_->Do({"SET", ks_.Key("text"), "abc"}).has_value());
  struct Case {
    std::string addr;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      // checked before Redis is contacted
      {"", key_, "addr cannot be empty. tag: t"},
      {dead, "", "key cannot be empty. tag: t"},
      // Redis's errors come back unchanged
      {dead, key_, "redis: " + dead + ": Connection refused"},
      {testing::TestRedisAddr(), ks_.Key("text"), "ERR value is not an integer or out of range"},
  };
  for (const Case& tc : cases) {
    IDGen g = idgen::NewIDGen("t");
    // A known position: if a failed load had reached Reset, Next would not give 43 below.
    g.Generator().Reset(42);
    auto st = g.LoadH24FromRedis(tc.addr, "", tc.key, 3);
    ASSERT_FALSE(st.has_value()) << tc.error;
    EXPECT_EQ(st.error().Text(), tc.error);
    EXPECT_EQ(g.Next().value(), 43u);  // unchanged
    // No load has succeeded, so no renewal is stored and the call hits an empty std::function.
    EXPECT_THROW((void)g.RenewNow(), std::bad_function_call);
  }
}

// Loads from two keys, then renews. Each load takes block 1 of its own key, but the renewal goes
// back to key_ and raises it to 2; had the second load replaced the renewal, key_ would still be
// at 1.
TEST_F(IdgenRedis, TheFirstLoadIsTheRenewal) {
  IDGen g = idgen::NewIDGen("t");
  const std::string other = ks_.Key("other");
  ASSERT_TRUE(g.LoadH24FromRedis(testing::TestRedisAddr(), "", key_, 3).has_value());
  ASSERT_TRUE(g.LoadH24FromRedis(testing::TestRedisAddr(), "", other, 3).has_value());
  EXPECT_EQ(g.Next().value(), kBlock1First);  // block 1 of the other key

  ASSERT_TRUE(g.RenewNow().has_value());
  EXPECT_EQ(Counter(), "2");
  EXPECT_EQ(g.Next().value(), (uint64_t{2} << kLowBits) + 1);
}

TEST_F(IdgenRedis, RenewsByItselfPastEightyPercent) {
  auto log = std::make_shared<RecordingLogger>();
  IDGen g = idgen::NewIDGen("t", log);
  ASSERT_TRUE(g.LoadH24FromRedis(testing::TestRedisAddr(), "", key_, 3).has_value());
  // A block holds 2^40 IDs, which is 128 steps of 2^33. Step 103 is the first one past 80 %:
  // 102/128 is 79.7 %, 103/128 is 80.5 %.
  const uint64_t step = uint64_t{103} << 33;
  // One below the step, so that the next call lands exactly on it.
  g.Generator().Reset((uint64_t{1} << kLowBits) | (step - 1));
  EXPECT_EQ(g.Next().value(), (uint64_t{1} << kLowBits) | step);
  // Waiting for the entry comes before reading the counter, since the ID above is returned from
  // the old block whether or not the renewal has finished.
  EXPECT_THAT(log->WaitFor(1), ElementsAre("INFO <idgen> renew succeeded. tag: t"));
  EXPECT_EQ(Counter(), "2");
  EXPECT_EQ(g.Next().value(), (uint64_t{2} << kLowBits) + 1);
}

TEST_F(IdgenRedis, FailedRenewalIsLogged) {
  // A server of its own, so the test can use a plain key name and spoil its value.
  testing::RedisProcess server;
  auto log = std::make_shared<RecordingLogger>();
  IDGen g = idgen::NewIDGen("t", log);
  ASSERT_TRUE(g.LoadH24FromRedis(server.Addr(), "", "idgen", 0).has_value());
  redis::Options o;
  o.addr = server.Addr();
  // INCR fails on a value that is not an integer, so the first load works and the renewal cannot.
  ASSERT_TRUE(redis::Client(o).Do({"SET", "idgen", "nope"}).has_value());

  // Step 110 of 128 is 86 % of the block, again approached from one below. Next still succeeds
  // there; the failed renewal shows only in the log.
  g.Generator().Reset((uint64_t{1} << kLowBits) | ((uint64_t{110} << 33) - 1));
  ASSERT_TRUE(g.Next().has_value());
  EXPECT_THAT(log->WaitFor(1),
              ElementsAre("WARN <idgen> renew failed. tag: t, reason: ERR value is not an "
                          "integer or out of range"));
}

// Six threads draw 3000 IDs each while another calls Init up to five times. Each Init takes a new
// counter value, so the blocks do not overlap and all 18000 IDs must differ.
TEST_F(IdgenRedis, GetIdIsSafeWhileInitReplacesTheGenerator) {
  ASSERT_TRUE(Init(testing::TestRedisAddr(), "", key_, 3).has_value());
  constexpr int kThreads = 6, kEach = 3000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 5 && !done; ++i) EXPECT_TRUE(Init(testing::TestRedisAddr(), "", key_, 3));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the vectors are read after the joins, so
      // they need no lock.
      for (int i = 0; i < kEach; ++i) got[t].push_back(GetId().value());
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reloader.join();
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // In sorted order equal IDs are neighbours, so finding no equal pair proves there is no
  // duplicate.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Two masters, all slots split between them.
TEST(IdgenRedisCluster, LoadsThroughTheCluster) {
  // Bus ports of their own: the default, port + 10000, may lie beyond 65535.
  const int bus_a = testing::FreePort(), bus_b = testing::FreePort();
  testing::RedisProcess a("--cluster-enabled yes --cluster-port " + std::to_string(bus_a));
  testing::RedisProcess b("--cluster-enabled yes --cluster-port " + std::to_string(bus_b));
  redis::Options oa, ob;
  oa.addr = a.Addr();
  ob.addr = b.Addr();
  redis::Client ca(oa), cb(ob);
  // Redis accepts SET-CONFIG-EPOCH only on a node that knows no other nodes, so this has to come
  // before MEET. Different epochs spare the two masters a conflict to resolve.
  ASSERT_TRUE(ca.Do({"CLUSTER", "SET-CONFIG-EPOCH", "1"}).has_value());
  ASSERT_TRUE(cb.Do({"CLUSTER", "SET-CONFIG-EPOCH", "2"}).has_value());
  // By default a cluster reports ok only when all 16384 slots are served, so the two ranges must
  // cover 0 to 16383 without a gap.
  ASSERT_TRUE(ca.Do({"CLUSTER", "ADDSLOTSRANGE", "0", "8191"}).has_value());
  ASSERT_TRUE(cb.Do({"CLUSTER", "ADDSLOTSRANGE", "8192", "16383"}).has_value());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0;; ++round) {
    // With 50 ms between rounds, MEET is sent again about once a second.
    if (round % 20 == 0) {  // (again) start the handshake
      ASSERT_TRUE(
          cb.Do({"CLUSTER", "MEET", "127.0.0.1", std::to_string(a.Port()), std::to_string(bus_a)})
              .has_value());
    }
    // Each node judges the state from its own view, so both have to report ok.
    if (ca.Do({"CLUSTER", "INFO"}).value().str.find("cluster_state:ok") != std::string::npos &&
        cb.Do({"CLUSTER", "INFO"}).value().str.find("cluster_state:ok") != std::string::npos) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "cluster did not form";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Seeded with the node that does not own the key, so the load is redirected.
  const std::string key = "idgen";
  ASSERT_LT(redis::KeySlot(key), 8192);  // owned by a
  IDGen g = idgen::NewIDGen("c");
  ASSERT_TRUE(g.LoadH24FromRedisCluster({b.Addr()}, "", key).has_value());
  EXPECT_EQ(g.Next().value(), kBlock1First);
  ASSERT_TRUE(g.RenewNow().has_value());
  EXPECT_EQ(g.Next().value(), (uint64_t{2} << kLowBits) + 1);
  // Read directly from the owner: the load and the renewal each incremented the key once.
  EXPECT_EQ(ca.Get(key).value(), "2");

  auto st = g.LoadH24FromRedisCluster({}, "", key);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "addrs cannot be empty. tag: c");
  EXPECT_EQ(g.LoadH24FromRedisCluster({a.Addr()}, "", "").error().Text(),
            "key cannot be empty. tag: c");
}

}  // namespace
}  // namespace tillwork::idgen
