#pragma once

// The calling side: one reused connection per service instance, each carrying
// any number of concurrent calls matched by sequence number.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvel/context.h"
#include "corvel/registry.h"
#include "corvel/util/done_flag.h"
#include "platform/base/blocking_queue.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace corvel {

using ProtoMessage = google::protobuf::MessageLite;

inline constexpr int DefaultMaxConcurrentRequests = 1024;
inline constexpr int64_t DefaultHeartbeatInterval = 60;  // seconds

struct ClientOption {
  int MaxConcurrentRequests = 0;  // send queue capacity; 0: DefaultMaxConcurrentRequests
  bool DisableHeartbeat = false;
  int64_t HeartbeatInterval = 0;  // seconds; 0: DefaultHeartbeatInterval
};

struct Call;
using CallPtr = std::shared_ptr<Call>;
using CallQueue = base::BlockingQueue<CallPtr>;

// One outstanding call. It is completed exactly once: its Error set, then put
// on Done.
struct Call : std::enable_shared_from_this<Call> {
  std::string ServiceMethod;  // empty for a heartbeat
  const ProtoMessage* Args = nullptr;
  ProtoMessage* Reply = nullptr;
  std::optional<base::Error> Error;
  std::shared_ptr<CallQueue> Done;  // none for a call that its caller waits for
  uint64_t seq = 0;

  // Sets the outcome and puts the call on Done, if any (waiting while Done is
  // full).
  void complete(std::optional<base::Error> err);
  // Waits for completion until deadline (none: without end); false on time-out.
  bool waitDone(const std::optional<std::chrono::system_clock::time_point>& deadline);
  // Completes calls without Done whose outcome is already set. The waker wakes
  // the first caller only; each caller woken wakes two more, so the thread
  // that reads many answers at once does not pay a wake-up for each.
  static void completeAll(std::vector<CallPtr> calls);

 private:
  using batch = std::shared_ptr<const std::vector<CallPtr>>;
  static void wakeAt(const batch& b, size_t i);

  util::DoneFlag completed_;
  // Written before completed_ is set: the calls this one's waiter still has
  // to wake.
  batch batch_;
  size_t index_ = 0;
};

// The remote side's failure; its text is the remote error text unchanged.
base::Error ServiceError(std::string text);
bool IsServiceError(const base::Error& e);

using CallFunc = std::function<base::Status(const Context& ctx, const std::string& serviceMethod,
                                            const ProtoMessage* args, ProtoMessage* reply)>;
using GoFunc = std::function<CallPtr(const Context& ctx, const std::string& serviceMethod,
                                     const ProtoMessage* args, ProtoMessage* reply,
                                     std::shared_ptr<CallQueue> done)>;

// Wraps the calls of a client; the first filter added is the outermost.
class ClientFilter {
 public:
  virtual ~ClientFilter() = default;
  virtual CallFunc FilterCall(CallFunc next) = 0;
  virtual GoFunc FilterGo(GoFunc next) = 0;
};

// One connection to one instance.
class BaseClient {
 public:
  virtual ~BaseClient() = default;
  [[nodiscard]] virtual base::Status Call(const Context& ctx, const std::string& serviceMethod,
                                          const ProtoMessage* args, ProtoMessage* reply) = 0;
  // done nullptr: a new queue of capacity 10. A queue of capacity 0 is a
  // programming error (std::logic_error).
  virtual CallPtr Go(const Context& ctx, const std::string& serviceMethod, const ProtoMessage* args,
                     ProtoMessage* reply, std::shared_ptr<CallQueue> done) = 0;
  // ErrShutdown when already closing or closed.
  [[nodiscard]] virtual base::Status Close() = 0;
  // Closing or closed.
  virtual bool IsShutdown() const = 0;
};

// Dials address with a transport from the creater in force. The connection is
// closed at the latest when the returned handle goes.
[[nodiscard]] base::Result<std::shared_ptr<BaseClient>> NewBaseClient(const std::string& network,
                                                                      const std::string& address,
                                                                      ClientOption option);

// Calls "service.method" on an instance of the service found through the
// registry in force.
class Client {
 public:
  virtual ~Client() = default;
  [[nodiscard]] virtual base::Status Call(const Context& ctx, const std::string& serviceMethod,
                                          const ProtoMessage* args, ProtoMessage* reply) = 0;
  [[nodiscard]] virtual base::Result<CallPtr> Go(const Context& ctx,
                                                 const std::string& serviceMethod,
                                                 const ProtoMessage* args, ProtoMessage* reply,
                                                 std::shared_ptr<CallQueue> done) = 0;
  // Applies to connections made afterwards.
  virtual void AddFilter(std::shared_ptr<ClientFilter> f) = 0;
  // Closes every connection and stops the registry in force; later calls fail
  // with ErrShutdown.
  [[nodiscard]] virtual base::Status Close() = 0;
};

// A client with a copy of the global client filters.
std::shared_ptr<Client> NewClient(ClientOption option = {});
// Appends to the filters copied into clients made afterwards.
void AddClientFilter(std::shared_ptr<ClientFilter> f);

// Picks the instance to call.
class Balancer {
 public:
  virtual ~Balancer() = default;
  [[nodiscard]] virtual base::Result<ServiceInfo> Next(const std::vector<ServiceInfo>& services,
                                                       const Context& ctx,
                                                       const std::string& serviceMethod,
                                                       const ProtoMessage* args) = 0;
};

// ErrServiceListEmpty for none; otherwise the instance at the clock's Unix time
// in nanoseconds modulo their number.
std::shared_ptr<Balancer> NewDefaultBalancer(
    const tillwork::base::Clock& clock = tillwork::base::SystemClock());

}  // namespace corvel
