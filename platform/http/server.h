#pragma once

// The HTTP/1.1 server: a fixed set of I/O threads reads and writes every
// connection without blocking, and the handlers run on one bounded pool of
// worker threads. Every request runs the handler on a Context; whatever the
// handler ends with is the answer (200 and an empty body when it wrote nothing,
// 500 when it threw).
//
// Bounds: a connection cap, a share of it per source address, a time for the
// whole header, one for the whole body and for writing the answer, one for an
// idle keep-alive connection, a header size limit (431) and a body limit (413).
// A request that finds every worker busy and the pool's queue full is answered
// 503.
//
// At the cap, or at its address's share, a new connection takes the place of
// the connection that has waited longest while idle or still sending its
// header (at its share: of that address); when every connection is busy the
// new one is closed at once. A connection from a trusted proxy counts for the
// address its request's last X-Forwarded-For entry names.
//
// A chunked body's size lines and extensions count with its data against the
// body limit (413); its trailer, like a header, may not exceed the header
// limit (431).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/http/networks.h"
#include "platform/http/router.h"

namespace tillwork::http {

struct ServerOptions {
  size_t io_threads = 2;
  size_t workers = 16;
  size_t queue = 64;  // requests waiting for a worker
  size_t max_connections = 1024;
  size_t max_connections_per_address = 256;  // 0: no share
  Networks trusted_proxies{};
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};  // also for writing an answer
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds shutdown_timeout{30'000};
  uint32_t header_limit = 1 << 20;
  uint64_t body_limit = 1 << 20;
  // The body limit of a request by its decoded path, when it differs from
  // body_limit; nothing keeps body_limit.
  std::function<std::optional<uint64_t>(std::string_view path)> body_limit_for{};
};

class Server {
 public:
  // The router is kept by reference and must outlive the server.
  explicit Server(const Router& router, ServerOptions options = {});
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // shuts down
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds addr: "host:port", ":port" for all interfaces, port 0 for one the
  // system picks. A port that cannot be bound is an error.
  [[nodiscard]] base::Status Listen(std::string_view addr);
  // The bound port; 0 before Listen.
  int Port() const;
  // Accepts and serves connections on the I/O threads (the calling thread is
  // one of them) until Shutdown, then returns once every connection has ended.
  [[nodiscard]] base::Status Serve();
  [[nodiscard]] base::Status ListenAndServe(std::string_view addr);

  // Stops accepting and closes idle connections; requests in progress are
  // answered with "Connection: close". Connections still open when the
  // shutdown time-out has passed are cut; handlers still running are waited
  // for. Returns when every connection has ended. Safe to call from any thread
  // but a handler's, and more than once.
  void Shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tillwork::http
