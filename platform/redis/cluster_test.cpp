/*
 * Checks KeySlot and ClusterClient against a real cluster of three masters, which the fixture
 * builds anew for each test, so counters start at 1. Setup starts the servers, gives each its
 * epoch and slots, introduces them to each other and waits until all report ready. The tests
 * change and inspect single nodes through the plain clients in admin_, which follow no redirects
 * and so show what one node really holds.
 */
#include "platform/redis/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "testing/env.h"

namespace tillwork::redis {
namespace {

ClusterOptions Seeds(std::vector<std::string> addrs) {
  ClusterOptions o;
  o.addrs = std::move(addrs);
  return o;
}

// Three masters on loopback, slots split in thirds, joined with CLUSTER MEET.
class RedisCluster : public ::testing::Test {
 protected:
  static constexpr int kNodes = 3;
  // Both ends are inclusive, as ADDSLOTSRANGE takes them, and together the ranges cover all 16384
  // slots. With a gap the nodes would not report cluster_state:ok under Redis's default settings.
  static constexpr int kRanges[kNodes][2] = {{0, 5460}, {5461, 10922}, {10923, 16383}};

  void SetUp() override {
    for (int i = 0; i < kNodes; ++i) {
      // The bus gets a free port of its own: the default, port + 10000, may
      // lie beyond 65535 or be taken.
      bus_ports_.push_back(testing::FreePort());
      servers_.push_back(std::make_unique<testing::RedisProcess>(
          "--cluster-enabled yes --cluster-node-timeout 5000 --cluster-port " +
          std::to_string(bus_ports_.back())));
      Options o;
      o.addr = servers_.back()->Addr();
      admin_.push_back(std::make_unique<Client>(o));
    }
    for (int i = 0; i < kNodes; ++i) {
      // This has to come before Meet: Redis accepts SET-CONFIG-EPOCH only while a node knows no
      // other node. The ids are kept for SETSLOT, which names nodes by id.
      ids_.push_back(Admin(i, {"CLUSTER", "MYID"}).str);
      // Distinct epochs spare the nodes resolving a collision.
      Admin(i, {"CLUSTER", "SET-CONFIG-EPOCH", std::to_string(i + 1)});
      Admin(i, {"CLUSTER", "ADDSLOTSRANGE", std::to_string(kRanges[i][0]),
                std::to_string(kRanges[i][1])});
    }
    // Wait until every node sees the whole cluster as ready; a handshake that
    // was lost is started again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0;; ++round) {
      // Round 0 makes the first introduction; after that it is repeated every 20 rounds, about
      // once a second with the 50 ms sleep.
      if (round % 20 == 0) Meet();
      bool ready = true;
      for (int i = 0; i < kNodes && ready; ++i) {
        std::string info = Admin(i, {"CLUSTER", "INFO"}).str;
        ready = info.find("cluster_state:ok") != std::string::npos &&
                info.find("cluster_known_nodes:3") != std::string::npos;
      }
      if (ready) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "cluster did not form";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void Meet() {
    for (int i = 0; i < kNodes; ++i) {
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        Admin(i, {"CLUSTER", "MEET", "127.0.0.1", std::to_string(servers_[j]->Port()),
                  std::to_string(bus_ports_[j])});
      }
    }
  }

  Reply Admin(int node, const std::vector<std::string>& args) {
    auto r = admin_[node]->Do(args);
    EXPECT_TRUE(r.has_value()) << args[0] << " " << (r ? "" : r.error().Text());
    // A failed command marks the test as failed but lets it go on with an empty reply, whose text
    // is "" and whose integer is 0.
    return r ? *r : Reply{};
  }

  // A key whose slot node `node` owns.
  static std::string KeyOn(int node, std::string_view prefix = "k") {
    // Tries prefix0, prefix1 and so on until the hash falls into the node's range. With about a
    // third of the slots per node, a few tries are usually enough.
    for (int i = 0;; ++i) {
      std::string k = std::string(prefix) + std::to_string(i);
      uint16_t s = KeySlot(k);
      if (s >= kRanges[node][0] && s <= kRanges[node][1]) return k;
    }
  }

  // Members are destroyed in reverse order, so the admin clients go before the servers they are
  // connected to.
  std::vector<int> bus_ports_;
  std::vector<std::unique_ptr<testing::RedisProcess>> servers_;
  std::vector<std::unique_ptr<Client>> admin_;
  std::vector<std::string> ids_;
};

TEST_F(RedisCluster, KeySlotAgreesWithTheServer) {
  // The odd keys cover the hash tag rules: a shared tag, an empty tag, an empty tag before a
  // filled one, and a brace that is never closed.
  for (std::string key : {"foo", "idgen", "", "{user1}.a", "{user1}.b", "a{}b", "{}{x}", "x{y"}) {
    EXPECT_EQ(KeySlot(key), Admin(0, {"CLUSTER", "KEYSLOT", key}).integer) << key;
  }
}

TEST_F(RedisCluster, IncrFollowsMovedFromOneSeed) {
  ClusterClient c(Seeds({servers_[0]->Addr()}));
  // The only seed is node 0, so keys of nodes 1 and 2 are first answered with MOVED. The second
  // Incr can use the owner learned from that.
  for (int node = 0; node < kNodes; ++node) {
    const std::string key = KeyOn(node);
    EXPECT_EQ(c.Incr(key).value(), 1) << key;
    EXPECT_EQ(c.Incr(key).value(), 2) << key;
    // The counter lives on the owning node.
    EXPECT_EQ(Admin(node, {"GET", key}).str, "2");
  }
}

TEST_F(RedisCluster, IncrFollowsAskDuringMigration) {
  const std::string key = KeyOn(0, "m");
  const std::string slot = std::to_string(KeySlot(key));
  // The importing side is prepared first, so that node 1 is ready when node 0 begins to send ASK
  // for keys it does not hold.
  Admin(1, {"CLUSTER", "SETSLOT", slot, "IMPORTING", ids_[0]});
  Admin(0, {"CLUSTER", "SETSLOT", slot, "MIGRATING", ids_[1]});

  ClusterClient c(Seeds({servers_[0]->Addr()}));
  EXPECT_EQ(c.Incr(key).value(), 1);
  // ASK is not remembered, so this call asks node 0 again and is sent on to node 1 once more. The
  // counts below show that the key was created on node 1 alone.
  EXPECT_EQ(c.Incr(key).value(), 2);
  EXPECT_EQ(Admin(1, {"CLUSTER", "COUNTKEYSINSLOT", slot}).integer, 1);
  EXPECT_EQ(Admin(0, {"CLUSTER", "COUNTKEYSINSLOT", slot}).integer, 0);
}

TEST_F(RedisCluster, UnreachableSeedFallsThroughToTheNext) {
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  ClusterClient c(Seeds({dead, servers_[2]->Addr()}));
  // This takes two steps: the dead seed fails over to node 2, which then answers MOVED to node 1,
  // the owner of the key.
  EXPECT_EQ(c.Incr(KeyOn(1)).value(), 1);

  ClusterClient only_dead(Seeds({dead}));
  auto r = only_dead.Incr("k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "redis: " + dead + ": Connection refused");

  ClusterClient none(Seeds({}));
  EXPECT_EQ(none.Incr("k").error().Text(), "redis: cluster has no addresses");
}

}  // namespace
}  // namespace tillwork::redis
