#pragma once

#include <functional>

#include "corvel/filter.h"
#include "corvel/server.h"

namespace corvel::graceful {

// Serves until the process is told to stop: quit, terminate and interrupt
// close Server and then run OnClose; hang-up returns at once, closing nothing,
// while serving goes on.
class Graceful final : public ServerFilter {
 public:
  Graceful(corvel::Server* server, std::function<void()> onClose)
      : Server(server), OnClose(std::move(onClose)) {}

  ServeFunc FilterServe(ServeFunc next) override;

  corvel::Server* Server;
  std::function<void()> OnClose;  // run after a clean close
};

}  // namespace corvel::graceful
