/*
 * Raises real signals in the test process while a server runs under the graceful filter, and
 * checks what Serve returns, whether the hook ran and what was deregistered. The fixture wires a
 * listener, a recording registry and a counting hook into a new server, serves on a second thread,
 * raises one signal and hands back the result of Serve. The listeners wrap a signalling socket to
 * make closing fail or to stretch the end of an Accept.
 */
#include "corvel/filter/graceful/graceful.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <thread>

#include "corvel/method.h"
#include "corvel/settings.h"
#include "corvel/test_support.h"

namespace corvel::graceful {
namespace {

using google::protobuf::StringValue;

struct Desk {
  static std::vector<MethodDesc> MethodTable() { return {Method("Echo", &Desk::Echo)}; }
  base::Status Echo(const Context&, const StringValue& in, StringValue* out) {
    out->set_value(in.value());
    return {};
  }
};

// A listener whose Close fails after closing.
class FailingClose final : public ServerTransporter {
 public:
  base::Status Listen(std::string_view n, std::string_view a) override {
    return inner.Listen(n, a);
  }
  base::Result<std::shared_ptr<Transporter>> Accept() override { return inner.Accept(); }
  // Closes the inner socket before failing, so a pending Accept can return and the filter's join
  // of the serving thread can finish.
  base::Status Close() override {
    (void)inner.Close();
    return base::Fail("close tcp: broken");
  }
  testsupport::SignallingServerSocket inner;
};

// A listener whose Accept, once the listener is closed, is slow to return,
// and that tells whether an Accept is still running.
class SlowToReturn final : public ServerTransporter {
 public:
  base::Status Listen(std::string_view n, std::string_view a) override {
    return inner.Listen(n, a);
  }
  base::Result<std::shared_ptr<Transporter>> Accept() override {
    ++accepting;
    auto conn = inner.Accept();
    // The count is still raised during this pause, so a filter that returned without joining the
    // serving thread would leave accepting at 1.
    if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --accepting;
    return conn;
  }
  base::Status Close() override { return inner.Close(); }
  testsupport::SignallingServerSocket inner;
  std::atomic<int> accepting{0};
};

// The signals go to this very process; the filter subscribes to them before
// serving starts, so once the port listens they are caught.
class GracefulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterLogger(std::make_shared<testsupport::RecordingLogger>());
    RegisterRegistry(registry);
  }

  // signalling must be the socket inside listener, or listener itself, since the wait for the port
  // goes through it.
  base::Status ServeUntil(int sig, std::shared_ptr<ServerTransporter> listener,
                          testsupport::SignallingServerSocket& signalling) {
    RegisterTransporter(CurrentTransporterCreater(), [listener] { return listener; });
    auto s = NewServer("pay");
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->Register(std::make_shared<Desk>()));
    server->AddFilter(std::make_shared<Graceful>(server.get(), [this] {
      // Counting and notifying under mu means a waiter cannot miss the wake-up, nor see the count
      // and destroy cv while notify_all still runs.
      std::lock_guard lock(mu);
      ++closed;
      cv.notify_all();
    }));
    base::Status result;
    std::thread serving([&] { result = server->Serve("tcp", "127.0.0.1:0"); });
    EXPECT_NE(signalling.WaitListening(), "");
    std::raise(sig);
    // The join makes result, written by the other thread, readable without a lock.
    serving.join();
    return result;
  }

  testsupport::SettingsScope scope;
  std::shared_ptr<testsupport::RecordingRegistry> registry =
      std::make_shared<testsupport::RecordingRegistry>();
  std::unique_ptr<Server> server;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> closed{0};
};

TEST_F(GracefulTest, TerminateClosesThenRunsTheHook) {
  auto l = std::make_shared<SlowToReturn>();
  EXPECT_TRUE(ServeUntil(SIGTERM, l, l->inner));
  EXPECT_EQ(l->accepting.load(), 0);  // serving had ended
  EXPECT_EQ(closed.load(), 1);
  ASSERT_EQ(registry->Deregistered().size(), 1u);
  EXPECT_EQ(registry->Deregistered()[0].Addr, "127.0.0.1:0");
}

TEST_F(GracefulTest, FailedCloseIsReturnedAndSkipsTheHook) {
  auto l = std::make_shared<FailingClose>();
  registry->failDeregister = "deregistration refused";
  // SIGINT is added to the watch separately from the other signals, so this covers that path too.
  auto st = ServeUntil(SIGINT, l, l->inner);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "deregistration refused: close tcp: broken");
  EXPECT_EQ(closed.load(), 0);
}

TEST_F(GracefulTest, HangUpLeavesTheServerServing) {
  auto l = std::make_shared<SlowToReturn>();
  EXPECT_TRUE(ServeUntil(SIGHUP, l, l->inner));
  EXPECT_EQ(closed.load(), 0);
  EXPECT_TRUE(registry->Deregistered().empty());
  // Close passes through FilterClose, which joins the serving thread kept since the hang-up, so no
  // Accept remains afterwards.
  ASSERT_TRUE(server->Close());  // still open until now
  EXPECT_EQ(l->accepting.load(), 0);
  EXPECT_EQ(registry->Deregistered().size(), 1u);
}

TEST_F(GracefulTest, StopSignalAfterHangUpsStillClosesInOrder) {
  auto l = std::make_shared<testsupport::SignallingServerSocket>();
  EXPECT_TRUE(ServeUntil(SIGHUP, l, *l));
  std::raise(SIGHUP);  // ignored from now on
  // If the second hang-up is still being handled, the signal set queues this one for the next
  // wait.
  std::raise(SIGTERM);
  std::unique_lock lock(mu);
  // Serve returned at the first hang-up, so the hook runs on the watch's thread and has to be
  // waited for.
  cv.wait(lock, [&] { return closed.load() == 1; });
  EXPECT_EQ(registry->Deregistered().size(), 1u);
}

}  // namespace
}  // namespace corvel::graceful
