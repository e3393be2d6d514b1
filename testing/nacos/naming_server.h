#pragma once

// A stand-in naming server on loopback: the v1 instance API under "/nacos"
// (register, deregister, beat, list) answered from memory. Ephemeral instances
// that stop beating turn unhealthy and are then removed, by the server's clock.
// Tests add, change and remove instances through hooks, can answer requests in
// their own way (refusals), and see every request received.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "testing/http/http_server.h"

namespace tillwork::testing {

struct NacosInstance {
  std::string ip;
  uint64_t port = 0;
  double weight = 1;
  bool enabled = true;
  bool healthy = true;
  bool ephemeral = true;
  std::string cluster = "DEFAULT";
  std::map<std::string, std::string> metadata{};
};

class NacosNamingServer {
 public:
  struct Options {
    const base::Clock* clock = nullptr;  // nullptr: the system clock
    std::chrono::milliseconds unhealthy_after{15000};
    std::chrono::milliseconds remove_after{30000};
    int64_t client_beat_interval_ms = 5000;  // told to beating clients
    int64_t cache_millis = 10000;            // told to listing clients
  };

  // Returns a response to send in place of the server's own, or nothing.
  using Interceptor = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

  NacosNamingServer();
  explicit NacosNamingServer(Options options);
  ~NacosNamingServer();
  NacosNamingServer(const NacosNamingServer&) = delete;
  NacosNamingServer& operator=(const NacosNamingServer&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const;

  // Services are named "group@@name", or by a plain name in "DEFAULT_GROUP"; the
  // empty namespace is "public". An instance is known by address and cluster;
  // the hooks that take an address act on its first cluster. Added instances
  // count as beating from the moment they are added; ephemeral ones expire
  // like registered ones unless `ephemeral` is false.
  void AddInstance(const std::string& service, NacosInstance instance, const std::string& ns = "");
  bool SetEnabled(const std::string& service, const std::string& ip, uint64_t port, bool enabled,
                  const std::string& ns = "");
  // A beat makes an ephemeral instance healthy again.
  bool SetHealthy(const std::string& service, const std::string& ip, uint64_t port, bool healthy,
                  const std::string& ns = "");
  bool RemoveInstance(const std::string& service, const std::string& ip, uint64_t port,
                      const std::string& ns = "");
  std::vector<NacosInstance> Instances(const std::string& service,
                                       const std::string& ns = "") const;
  std::optional<NacosInstance> Find(const std::string& service, const std::string& ip,
                                    uint64_t port, const std::string& ns = "") const;

  void SetInterceptor(Interceptor interceptor);

  // From Hold on, requests (those `which` picks, or all) wait unanswered, as at
  // a naming server that has stalled; they are seen by Requests on arrival and
  // handled when released, by the state and the clock of that moment.
  // HeldCount tells how many wait. Release with `which` lets the held requests
  // it picks, and later ones like them, through while the others stay held;
  // without, it ends the hold.
  void Hold(std::function<bool(const HttpRequest&)> which = nullptr);
  size_t HeldCount() const;
  void Release(std::function<bool(const HttpRequest&)> which = nullptr);
  // Answers every request with `status` until the interceptor is replaced.
  void RefuseAll(int status = 503);

  // Every request received, in order, refused ones included.
  std::vector<HttpRequest> Requests() const;
  size_t CountRequests(const std::string& method, const std::string& path) const;
  // Waits until `done` holds, checking after every request; false on time-out.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops answering: later connections are refused.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace tillwork::testing
