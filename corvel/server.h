#pragma once

#include <chrono>
#include <cstddef>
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

// How a server uses threads and memory. Zero counts take the defaults.
struct ServerOption {
  size_t IOThreads = 0;  // threads reading and writing sockets; 0: the number of cores
  size_t Workers = 0;    // threads running the methods; 0: 64
  size_t WorkQueue = 0;  // requests waiting for a worker; 0: 4096
  // Requests of one connection read but not yet answered; no frame is taken
  // from the connection while it has this many. 0: 256. Heartbeats are
  // answered as they are read and do not count.
  size_t MaxInFlight = 0;
  // Bytes of the requests of one connection in flight before it is not read
  // further; 0: 64 MiB.
  size_t MaxInFlightBytes = 0;
  // Answers queued on one connection before it is not read further; 0: 4 MiB.
  size_t MaxOutgoingBytes = 0;
  // Requests and bytes parked on the whole server: requests read and not yet
  // answered, frames still arriving and answers not yet written. Past either,
  // no connection is read further until some are gone. 0: 16384 requests and
  // 512 MiB.
  size_t MaxParkedRequests = 0;
  size_t MaxParkedBytes = 0;
  // Connections served at once; one more is closed as soon as it is accepted.
  // 0: half the process's descriptor limit, leaving the rest to the others.
  size_t MaxConns = 0;
  // An answer that goes out no further for this long closes the connection;
  // 0: 10 s.
  std::chrono::milliseconds WriteDeadline{0};
  // How long Close waits for the requests in flight and their answers before
  // cutting the connections; 0: 30 s.
  std::chrono::milliseconds CloseDeadline{0};
};

struct serverState;

// Serves the methods of one registered receiver under one service name. The
// thread that calls Serve accepts; a fixed set of I/O threads reads and writes
// the connections without blocking, and the methods run on one bounded worker
// pool, each answer written as one whole frame.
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

  // Waits for the requests in flight and their answers (until the close
  // deadline, then cuts the connections), closes the listener, deregisters and
  // forgets the services. Requests read meanwhile are answered with
  // ErrShutdown. A second Close does nothing.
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
