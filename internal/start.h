#pragma once

// The service's start-up: configuration and stores, timer jobs, the HTTP side
// with its routes behind the CORS layer, the RPC side on a thread of its own,
// then HTTP served on the calling thread until the RPC side has shut down.

#include <cstddef>
#include <optional>

#include "configs/deploy.h"
#include "corvel/server.h"
#include "platform/base/error.h"
#include "platform/http/server.h"

namespace tillwork::http {
class Context;
class Router;
}  // namespace tillwork::http

namespace tillwork::internal {

// Returns once the HTTP server has stopped. A failure to start stops the
// process with a message on standard error.
void Start();

// The CORS layer: five headers on every answer, 204 for every OPTIONS request.
void Cors(http::Context& c);

// The router with request logging, recovery, the CORS layer and the routes.
void BuildRouter(http::Router& router);

// What the deployment settings make of the HTTP side: the server's options
// (the App Store callback routes with a body limit of their own) and how much of
// an outside body a log line shows. An empty setting keeps the default; an
// error names the setting.
struct Serving {
  http::ServerOptions server;
  corvel::ServerOption rpc;
  uint64_t appstore_body_limit = 8 << 20;
  size_t body_log_limit = 4096;
};
[[nodiscard]] base::Result<Serving> ServingFrom(const configs::DeploySettings& s);

// The close hook of the RPC side: shuts HTTP down after the requests in
// progress and prints "service stop:" with the outcome.
void onCloseFunc(const std::optional<base::Error>& closed);

}  // namespace tillwork::internal
