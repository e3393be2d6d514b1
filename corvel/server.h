#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "corvel/context.h"
#include "corvel/filter.h"
#include "corvel/method.h"
#include "corvel/registry.h"
#include "platform/base/error.h"

namespace corvel {

// Server options; none so far.
struct ServerOption {};

struct serverState;

// Serves the methods of one registered receiver under one service name. Each
// accepted connection is read on a thread of its own; each request runs on the
// request pool and writes its response as one whole frame.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Files the receiver under the server's name. T lists its methods in a static
  // MethodTable() (see method.h). A std::shared_ptr<const T> offers only T's
  // const methods. The metadata is not used.
  template <class T>
  [[nodiscard]] base::Status Register(std::shared_ptr<T> rcvr, const MetaData& metadata = {}) {
    (void)metadata;
    using C = std::remove_const_t<T>;
    return registerService(std::shared_ptr<const void>(rcvr, rcvr.get()),
                           methoddetail::TypeName<C>(), C::MethodTable(), !std::is_const_v<T>);
  }

  // Takes effect where the server wraps: request handling and serving at Serve,
  // closing at Close.
  void AddFilter(std::shared_ptr<ServerFilter> f);

  // Registers with the registry in force, listens and accepts until closed.
  // "host:port"; an empty host or 0.0.0.0 means the first non-loopback IPv4
  // address of the host, which is both advertised and listened on.
  [[nodiscard]] base::Status Serve(const std::string& network, const std::string& address);

  // Waits for the requests in flight, closes the listener, deregisters and
  // forgets the services. A second Close does nothing.
  [[nodiscard]] base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(const std::string&, ServerOption);
  explicit Server(std::shared_ptr<serverState> s) : s_(std::move(s)) {}
  base::Status registerService(std::shared_ptr<const void> rcvr, std::string typ,
                               std::vector<MethodDesc> table, bool byReference);

  std::shared_ptr<serverState> s_;
};

// A server named name with the protocol, codec and server transport in force
// and a copy of the global server filters.
[[nodiscard]] base::Result<std::unique_ptr<Server>> NewServer(const std::string& name,
                                                              ServerOption option = {});

// Replaces how the accept loop waits after a temporary failure (tests); an
// empty function restores sleeping.
void SetAcceptRetryWait(std::function<void(std::chrono::milliseconds)> wait);

}  // namespace corvel
