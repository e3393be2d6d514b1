#pragma once

// The HTTP/1.1 server: each connection is served on a thread of its own, with
// keep-alive and no time-outs of its own. Every request runs the handler on a
// Context; whatever the handler ends with is the answer (200 and an empty body
// when it wrote nothing, 500 when it threw).

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/http/router.h"

namespace tillwork::http {

class Server {
 public:
  // The router is kept by reference and must outlive the server.
  explicit Server(const Router& router);
  explicit Server(Handler handler);
  ~Server();  // shuts down
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds addr: "host:port", ":port" for all interfaces, port 0 for one the
  // system picks. A port that cannot be bound is an error.
  [[nodiscard]] base::Status Listen(std::string_view addr);
  // The bound port; 0 before Listen.
  int Port() const;
  // Accepts and serves connections until Shutdown, then returns once every
  // connection has ended.
  [[nodiscard]] base::Status Serve();
  [[nodiscard]] base::Status ListenAndServe(std::string_view addr);

  // Stops accepting, closes idle connections, waits without a deadline for the
  // requests in progress (each then answered with "Connection: close"), and
  // returns when every connection has ended. Safe to call from any thread and
  // more than once.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tillwork::http
