// Delivery notification of a game server that takes it over RPC: a real server
// registered with a stand-in naming server and found through it by the SDK's
// shared client.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "corvel/client/client.h"
#include "corvel/method.h"
#include "corvel/server.h"
#include "corvel/settings.h"
#include "corvel/test_support.h"
#include "internal/handler/fixture_test.h"
#include "internal/handler/notify.h"
#include "testing/nacos/naming_server.h"
#include "zozuvud/zozuvud.h"

namespace tillwork::handler {
namespace {

// A game server's receiver: keeps what it was sent and answers with the status
// the test sets.
class GameDesk {
 public:
  struct Received {
    protocol::VerifyOrder verify;
    corvel::MetaData meta;
  };

  static std::vector<corvel::MethodDesc> MethodTable() {
    return {corvel::Method("Deliver", &GameDesk::Deliver)};
  }
  base::Status Deliver(const corvel::Context& ctx, const protocol::VerifyOrder& in,
                       protocol::ReplyCommon* out) {
    Received r{in, {}};
    if (corvel::MetaDataPtr md = corvel::GetMetaData(ctx)) r.meta = *md;
    {
      // The call is recorded before any stall, so a held call still shows in All. The guard's
      // scope ends here because the wait below takes the same mutex, and locking a std::mutex
      // twice on one thread is undefined.
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
    }
    if (stall.load()) {
      std::unique_lock lock(mu_);
      released_.wait(lock, [&] { return !stall.load(); });
    }
    out->set_status(status.load());
    out->set_msg(out->status() == 0 ? "ok" : "refused");
    return {};
  }
  std::vector<Received> All() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Clears the flag under mu_, so a handler cannot test it, find it set and then sleep through the
  // notification. With no call held nothing is woken, which lets TearDown call it after every
  // test.
  void Release() {
    {
      std::lock_guard lock(mu_);
      stall = false;
    }
    released_.notify_all();
  }

  std::atomic<int32_t> status{0};
  std::atomic<bool> stall{false};  // hold every call until Release

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<Received> received_;
};

class NotifyRpcTest : public testsupport::CoreTest {
 protected:
  NotifyRpcTest() {
    notify_type_ = "1";
    notify_url_ = "game.Deliver";
  }

  // Copies sdk_ as it stands at the call, so sdk_ has to be filled first; SetUp does that before
  // it hands over to CoreTest::SetUp.
  void configure(configs::confHost& cfg) override { *cfg.Server = sdk_; }

  void SetUp() override {
    sdk_ = zozuvud::Config{.Name = "tillwork",
                           .Key = key_,
                           .Addr = "127.0.0.1:1",
                           .NacosNamesapceID = "",
                           .NacosIP = naming_.Host(),
                           .NacosPort = static_cast<uint64_t>(naming_.Port())};
    CoreTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so this one has to
    // stop by itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(zozuvud::Init(sdk_));
    zozuvud::Client = corvel::NewClient(corvel::ClientOption{});

    // The creator returns the one listener_ the fixture holds, so WaitListening below watches the
    // very socket the server uses.
    corvel::RegisterTransporter(corvel::CurrentTransporterCreater(), [l = listener_] { return l; });
    auto server = corvel::NewServer("game");
    ASSERT_TRUE(server) << server.error().Text();
    game_ = std::move(*server);
    ASSERT_TRUE(game_->Register(desk_));
    const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
    // Serve holds its thread until the server is closed, hence a thread of its own. addr is
    // captured by value since the local ends with SetUp.
    serving_ = std::thread([this, addr] { (void)game_->Serve("tcp", addr); });
    // Two waits are needed: listening first, then the entry in the naming server. A test that
    // started before the second could look up "game" and find no instance.
    ASSERT_EQ(listener_->WaitListening(), addr);
    ASSERT_TRUE(naming_.WaitUntil([&] { return !naming_.Instances("game").empty(); }));
  }

  // The order matters: held handlers are let go first, the client closes before the server, and
  // Close precedes join, which would otherwise wait for a Serve still running. The timeout and
  // notifyMap outlive the fixture, so they are put back for the next test.
  void TearDown() override {
    desk_->Release();
    SetNotifyTimeout(kDefaultNotifyTimeout);
    if (zozuvud::Client) (void)zozuvud::Client->Close();
    zozuvud::Client.reset();
    if (game_) (void)game_->Close();
    if (serving_.joinable()) serving_.join();
    notifyMap.Clear();
    CoreTest::TearDown();
  }

  protocol::VerifyOrder Verify(const std::string& order_no) {
    protocol::VerifyOrder v;
    v.set_msg("ok");
    v.set_orderno(order_no);
    v.set_transactionid("tx-" + order_no);
    v.set_price(600);
    v.set_openid("player1");
    return v;
  }
  dao::Apps App() { return *dao::GetApps(app_); }

  testing::NacosNamingServer naming_;
  corvel::testsupport::SettingsScope scope_;
  const std::string key_ = testing::UniqueName("key");
  zozuvud::Config sdk_;
  std::shared_ptr<corvel::testsupport::SignallingServerSocket> listener_ =
      std::make_shared<corvel::testsupport::SignallingServerSocket>();
  std::shared_ptr<GameDesk> desk_ = std::make_shared<GameDesk>();
  std::unique_ptr<corvel::Server> game_;
  std::thread serving_;
};

// Each case starts from an order at status 2. Reply 0 brings it to 5 with nothing filed; reply 1
// brings it to 4 with an entry in notifyMap.
TEST_F(NotifyRpcTest, ReplyStatusDecidesTheOrder) {
  struct Case {
    int32_t reply;
    int64_t status;                    // of the order afterwards
    std::optional<std::string> error;  // of NotifyDeliver
  } cases[] = {
      {0, 5, std::nullopt},    // delivered
      {1, 4, "游戏发货失败"},  // refused by the game server, filed for retry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string order_no = NewOrderNo();
    AddOrder(order_no, 2);
    desk_->status = c.reply;
    auto st = NotifyDeliver(App(), Verify(order_no));
    EXPECT_EQ(st.has_value(), !c.error.has_value());
    if (!st && c.error) {
      EXPECT_EQ(st.error().Text(), *c.error);
    }
    EXPECT_EQ(StatusOf(order_no), c.status);
    auto filed = notifyMap.Load(order_no);
    EXPECT_EQ(filed.has_value(), c.error.has_value());
    if (filed) {
      EXPECT_EQ(filed->Number, 0);
      EXPECT_EQ(filed->Apps.NotifyURL, "game.Deliver");
    }

    auto received = desk_->All();
    ASSERT_FALSE(received.empty());
    const GameDesk::Received& got = received.back();
    EXPECT_EQ(got.verify.orderno(), order_no);
    EXPECT_EQ(got.verify.transactionid(), "tx-" + order_no);
    EXPECT_EQ(got.verify.price(), 600u);
    EXPECT_EQ(got.verify.openid(), "player1");
    EXPECT_EQ(got.verify.msg(), "ok");
    // The caller's identity travels in the request's metadata.
    ASSERT_EQ(got.meta.count("app"), 1u);
    EXPECT_EQ(got.meta.at("app"), "tillwork");
    ASSERT_EQ(got.meta.count("appkey"), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch prints this text and not the key itself.
    EXPECT_TRUE(got.meta.at("appkey") == key_) << "appkey is not the configured key";
  }
  // Two cases, two calls: the refused delivery was filed and not sent again at once.
  EXPECT_EQ(desk_->All().size(), 2u);
}

// A silent server counts as a failed call, so the order ends at 3, not at the 4 a refusal gives.
TEST_F(NotifyRpcTest, GameServerThatNeverAnswersFailsAtTheDeadline) {
  SetNotifyTimeout(std::chrono::seconds(1));
  desk_->stall = true;
  const std::string order_no = NewOrderNo();
  AddOrder(order_no, 2);
  auto st = NotifyDeliver(App(), Verify(order_no));
  // Released only after NotifyDeliver has returned, so the late answer of status 0 cannot have
  // decided the result.
  desk_->Release();
  EXPECT_FALSE(st);
  EXPECT_EQ(StatusOf(order_no), 3);
  ASSERT_TRUE(notifyMap.Load(order_no));
}

TEST_F(NotifyRpcTest, UnreachableGameServerMarksThree) {
  // A port that was free a moment ago has no listener, so connecting to it is refused.
  const uint64_t closed_port = static_cast<uint64_t>(testing::FreePort());
  naming_.AddInstance("gone", testing::NacosInstance{.ip = "127.0.0.1", .port = closed_port});
  struct Case {
    const char* url;
    std::string error;  // the client's own
  } cases[] = {
      // Registered but not listening.
      {"gone.Deliver", "failed to create base client: dial tcp 127.0.0.1:" +
                           std::to_string(closed_port) + ": Connection refused"},
      // Not registered at all.
      {"nobody.Deliver", "service list is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string order_no = NewOrderNo();
    AddOrder(order_no, 2);
    dao::Apps app = App();
    app.NotifyURL = c.url;
    auto st = NotifyDeliver(app, Verify(order_no));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(StatusOf(order_no), 3);
    auto filed = notifyMap.Load(order_no);
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->Number, 0);
  }
  EXPECT_TRUE(desk_->All().empty());
}

}  // namespace
}  // namespace tillwork::handler
