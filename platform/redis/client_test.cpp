/*
 * Runs Client against real Redis servers and checks both the values and the exact error texts, so
 * a change of wording in the client breaks these tests. A client connects with its first command,
 * which is why a wrong address or password shows up there and not in the constructor. The password
 * test starts a server of its own, and the last test has many threads share one client.
 */
#include "platform/redis/client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/env.h"

namespace tillwork::redis {
namespace {

using testing::RedisKeySpace;

Options TestOptions(int db = 0) {
  Options o;
  o.addr = testing::TestRedisAddr();
  o.db = db;
  return o;
}

TEST(RedisClient, StringCommands) {
  RedisKeySpace ks;
  Client c(TestOptions(8));
  const std::string k = ks.Key("a");

  ASSERT_TRUE(c.Ping().has_value());
  EXPECT_EQ(c.SetNX(k, "v1", std::chrono::seconds(5)).value(), true);
  EXPECT_EQ(c.SetNX(k, "v2", std::chrono::seconds(5)).value(), false);  // NX keeps the first
  EXPECT_EQ(c.Get(k).value(), "v1");
  auto pttl = c.Do({"PTTL", k});
  ASSERT_TRUE(pttl.has_value());
  // PTTL answers in milliseconds, so an expiry of 5 s reads as at most 5000. A key without an
  // expiry would give -1 and an absent key -2, so the lower bound proves that SetNX passed the ttl
  // on.
  EXPECT_GT(pttl->integer, 0);
  EXPECT_LE(pttl->integer, 5000);

  auto missing = c.Get(ks.Key("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(Nil()));
  EXPECT_EQ(missing.error().Text(), "redis: nil");

  EXPECT_EQ(c.Incr(ks.Key("n")).value(), 1);
  EXPECT_EQ(c.Incr(ks.Key("n")).value(), 2);
  auto bad = c.Incr(k);  // not a number: Redis's own error text
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "ERR value is not an integer or out of range");

  // Two of the three keys exist; an absent key is just not counted, here and in Del below, and is
  // no error.
  EXPECT_EQ(c.Exists({k, ks.Key("n"), ks.Key("none")}).value(), 2);
  EXPECT_EQ(c.Expire(ks.Key("n"), std::chrono::seconds(100)).value(), true);
  EXPECT_EQ(c.Expire(ks.Key("none"), std::chrono::seconds(100)).value(), false);
  EXPECT_EQ(c.Del({k, ks.Key("none")}).value(), 1);
  EXPECT_EQ(c.Exists({k}).value(), 0);
}

TEST(RedisClient, HashCommands) {
  RedisKeySpace ks;
  Client c(TestOptions(8));
  const std::string h = ks.Key("h");

  auto absent = c.HGet(h, "f");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().Is(Nil()));
  EXPECT_EQ(c.HSet(h, "f", "x").value(), 1);
  EXPECT_EQ(c.HSet(h, "f", "y").value(), 0);  // updated, not added
  EXPECT_EQ(c.HGet(h, "f").value(), "y");
  // HINCRBY starts an absent field at 0, so 600 and then -100 leave 500. Redis keeps the number as
  // text, which HGet returns.
  EXPECT_EQ(c.HIncrBy(h, "total", 600).value(), 600);
  EXPECT_EQ(c.HIncrBy(h, "total", -100).value(), 500);
  EXPECT_EQ(c.HGet(h, "total").value(), "500");
  auto bad = c.HIncrBy(h, "f", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "ERR hash value is not an integer");
}

TEST(RedisClient, BinaryValuesAreKeptWhole) {
  RedisKeySpace ks;
  Client c(TestOptions());
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a". The NUL, CR and LF show that neither the request nor the answer is cut at a
  // terminator or line end.
  const std::string value("a\0b\r\n c", 7);
  ASSERT_TRUE(c.SetNX(ks.Key("bin"), value, std::chrono::seconds(5)).value());
  EXPECT_EQ(c.Get(ks.Key("bin")).value(), value);
}

TEST(RedisClient, NumberedDatabasesAreSeparate) {
  RedisKeySpace ks;
  Client db3(TestOptions(3));
  Client db0(TestOptions(0));
  // The same key name is used in both databases, so finding it in 3 but not in 0 shows that SELECT
  // took effect.
  ASSERT_TRUE(db3.SetNX(ks.Key("k"), "3", std::chrono::seconds(5)).value());
  EXPECT_EQ(db3.Exists({ks.Key("k")}).value(), 1);
  EXPECT_EQ(db0.Exists({ks.Key("k")}).value(), 0);
}

TEST(RedisClient, Password) {
  testing::RedisProcess server("--requirepass s3cret-pw");
  Options o;
  o.addr = server.Addr();

  Client none(o);
  auto r = none.Ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "NOAUTH Authentication required.");

  // Client takes its Options by value, so changing o here leaves the client built before as it
  // was.
  o.password = "wrong";
  Client wrong(o);
  r = wrong.Ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "WRONGPASS invalid username-password pair or user is disabled.");

  o.password = "s3cret-pw";
  o.db = 5;
  Client right(o);
  EXPECT_TRUE(right.Ping().has_value());
  // A plain key is enough, as this server was started for this test and its counter begins at 1.
  EXPECT_EQ(right.Incr("k").value(), 1);
}

TEST(RedisClient, TransportErrors) {
  struct Case {
    std::string addr;
    std::string error;
  };
  int port = testing::FreePort();
  const Case cases[] = {
      // nothing listens there
      {"127.0.0.1:" + std::to_string(port),
       "redis: 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
      // no port
      {"127.0.0.1", "redis: address 127.0.0.1: missing port"},
      // port out of range
      {"127.0.0.1:70000", "redis: address 127.0.0.1:70000: invalid host or port"},
  };
  // All three clients are built without complaint; the bad address is reported by the first
  // command, with the address in the text.
  for (const Case& tc : cases) {
    Options o;
    o.addr = tc.addr;
    Client c(o);
    auto r = c.Incr("k");
    ASSERT_FALSE(r.has_value()) << tc.addr;
    EXPECT_EQ(r.error().Text(), tc.error);
  }
}

TEST(RedisClient, ManyThreadsShareASmallPool) {
  RedisKeySpace ks;
  Options o = TestOptions(1);
  o.pool_size = 3;
  Client c(o);
  constexpr int kThreads = 12, kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!c.Incr(ks.Key("n")).has_value()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 12 threads times 200 increments make 2400. A command lost or sent twice on the 3 shared
  // connections would change the total, even if no call had failed.
  EXPECT_EQ(c.Get(ks.Key("n")).value(), std::to_string(kThreads * kEach));
}

}  // namespace
}  // namespace tillwork::redis
