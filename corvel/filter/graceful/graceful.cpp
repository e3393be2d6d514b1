#include "corvel/filter/graceful/graceful.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/base/blocking_queue.h"

namespace corvel::graceful {
namespace {

// What ends the wait: the serve result or a signal number.
using Event = std::variant<base::Status, int>;

// Joins t; from t itself it lets it go.
void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

// The signals asked for and the thread that waits for them.
struct watch {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGHUP, SIGQUIT, SIGTERM};
  // Keeps the loop running between a signal and the next wait for one.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      io.get_executor()};
  std::thread thread;

  // Ends the wait and the thread; from the thread itself it only ends the wait.
  void Stop() {
    boost::system::error_code ec;
    signals.cancel(ec);
    work.reset();
    io.stop();
    JoinUnlessSelf(thread);
  }
};

namespace {

// After a hang-up: hang-ups are ignored, anything else closes in order.
void WatchAfterHangUp(const std::shared_ptr<watch>& w, corvel::Server* server,
                      std::function<void()> onClose) {
  w->signals.async_wait([w = std::weak_ptr<watch>(w), server, onClose = std::move(onClose)](
                            const boost::system::error_code& ec, int signo) mutable {
    if (ec) return;
    auto self = w.lock();
    if (!self) return;
    if (signo == SIGHUP) {
      WatchAfterHangUp(self, server, std::move(onClose));
      return;
    }
    self->Stop();  // the thread ends after this
    if (server->Close() && onClose) onClose();
  });
}

}  // namespace

Graceful::~Graceful() {
  std::lock_guard lock(mu_);
  if (after_) after_->Stop();
  // Serving after a hang-up on a server that was never closed.
  if (serving_.joinable()) serving_.detach();
}

ServeFunc Graceful::FilterServe(ServeFunc next) {
  return [this, next = std::move(next)](const std::string& network,
                                        const std::string& address) -> base::Status {
    auto events = std::make_shared<base::BlockingQueue<Event>>(2);

    // Subscribed before serving starts, so a signal sent once the port answers
    // is never missed. Kill cannot be caught, so it is not asked for.
    auto w = std::make_shared<watch>();
    w->signals.add(SIGINT);
    w->signals.async_wait([events](const boost::system::error_code& ec, int signo) {
      if (!ec) events->Push(Event(signo));
    });
    // A thread that cannot be started fails serving; it never ends the process.
    try {
      // The thread keeps its watch until its loop has returned: a close after
      // a hang-up ends on this thread, and may let go of the last other hold.
      w->thread = std::thread([w] { w->io.run(); });
    } catch (const std::system_error& e) {
      return base::Fail(std::string("failed to start the signal thread: ") + e.what());
    }

    // Goes on serving after a hang-up. It is joined once the server is
    // closed, which ends it: nothing returns, or runs the hook, while it is
    // still inside the server.
    std::thread serving;
    try {
      serving = std::thread([events, next, network, address] {
        events->Push(Event(next(network, address)));
      });
    } catch (const std::system_error& e) {
      w->Stop();
      return base::Fail(std::string("failed to start serving: ") + e.what());
    }

    Event first = *events->Pop();
    if (auto* served = std::get_if<base::Status>(&first)) {
      serving.join();
      w->Stop();
      return *served;
    }
    if (std::get<int>(first) == SIGHUP) {
      {
        std::lock_guard lock(mu_);
        after_ = w;
        serving_ = std::move(serving);
      }
      WatchAfterHangUp(w, Server, OnClose);
      return {};
    }
    w->Stop();
    base::Status st = Server->Close();
    serving.join();
    if (!st) return st;
    if (OnClose) OnClose();
    return {};
  };
}

CloseFunc Graceful::FilterClose(CloseFunc next) {
  return [this, next = std::move(next)]() -> base::Status {
    base::Status st = next();
    std::shared_ptr<watch> w;
    std::thread serving;
    {
      std::lock_guard lock(mu_);
      w = after_;
      serving = std::move(serving_);
    }
    // From the watch's own thread the close was asked for by a signal; that
    // wait has ended already.
    if (w && w->thread.get_id() != std::this_thread::get_id()) w->Stop();
    JoinUnlessSelf(serving);
    return st;
  };
}

}  // namespace corvel::graceful
