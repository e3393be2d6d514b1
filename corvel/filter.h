#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvel/context.h"
#include "corvel/message.h"
#include "corvel/transport.h"

namespace corvel {

using ServeFunc =
    std::function<base::Status(const std::string& network, const std::string& address)>;
using CloseFunc = std::function<base::Status()>;
using RequestHandlerFunc =
    std::function<void(const Context& ctx, Message& request, Message& response,
                       const std::shared_ptr<Transporter>& conn)>;

// Wraps the server's serve, request handling and close; each default passes the
// operation through unchanged. The first filter added is the outermost.
class ServerFilter {
 public:
  virtual ~ServerFilter() = default;
  virtual ServeFunc FilterServe(ServeFunc next) { return next; }
  virtual RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) { return next; }
  virtual CloseFunc FilterClose(CloseFunc next) { return next; }
};

}  // namespace corvel
