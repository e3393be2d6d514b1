#include "corvel/filter/graceful/graceful.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>
#include <thread>
#include <variant>

#include "platform/base/blocking_queue.h"

namespace corvel::graceful {
namespace {

// What ends the wait: the serve result or a signal number.
using Event = std::variant<base::Status, int>;

}  // namespace

ServeFunc Graceful::FilterServe(ServeFunc next) {
  return [this, next = std::move(next)](const std::string& network,
                                        const std::string& address) -> base::Status {
    auto events = std::make_shared<base::BlockingQueue<Event>>(2);

    // Subscribed before serving starts, so a signal sent once the port answers
    // is never missed. Kill cannot be caught, so it is not asked for.
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGHUP, SIGQUIT, SIGTERM);
    signals.add(SIGINT);
    signals.async_wait([events](const boost::system::error_code& ec, int signo) {
      if (!ec) events->Push(Event(signo));
    });
    std::thread signalThread([&io] { io.run(); });

    // Goes on serving after a hang-up.
    std::thread([events, next, network, address] {
      events->Push(Event(next(network, address)));
    }).detach();

    Event first = *events->Pop();
    signals.cancel();
    io.stop();
    signalThread.join();

    if (auto* served = std::get_if<base::Status>(&first)) return *served;
    if (std::get<int>(first) == SIGHUP) return {};
    if (auto st = Server->Close(); !st) return st;
    if (OnClose) OnClose();
    return {};
  };
}

}  // namespace corvel::graceful
