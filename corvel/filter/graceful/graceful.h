#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "corvel/filter.h"
#include "corvel/server.h"

namespace corvel::graceful {

struct watch;

// Serves until the process is told to stop: quit, terminate and interrupt
// close Server and then run OnClose; hang-up returns at once, closing nothing,
// while serving goes on, and a quit, terminate or interrupt after any number
// of hang-ups still closes Server and runs OnClose, on a thread of the filter's.
class Graceful final : public ServerFilter {
 public:
  Graceful(corvel::Server* server, std::function<void()> onClose)
      : Server(server), OnClose(std::move(onClose)) {}
  ~Graceful() override;

  ServeFunc FilterServe(ServeFunc next) override;
  // Stops watching for signals once the server is closed.
  CloseFunc FilterClose(CloseFunc next) override;

  corvel::Server* Server;
  std::function<void()> OnClose;  // run after a clean close

 private:
  std::mutex mu_;                 // guards after_ and serving_
  std::shared_ptr<watch> after_;  // the watch that goes on after a hang-up
  std::thread serving_;           // serving after a hang-up, joined on close
};

}  // namespace corvel::graceful
