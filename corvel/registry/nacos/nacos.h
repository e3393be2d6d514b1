#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvel/registry.h"
#include "platform/base/clock.h"
#include "platform/base/concurrent_map.h"
#include "platform/nacos/client.h"

namespace corvel::nacos {

namespace naming = ::tillwork::nacos;

// A service's current instance list.
using getServicesFunc = std::function<std::vector<ServiceInfo>()>;

// The registry over a Nacos naming server: servers register their address as an
// ephemeral instance; clients look services up once and then follow the naming
// server's change notices. A notice that lists no usable instance leaves the
// last list in place, so a naming server that stalls or loses its heartbeats
// for a while does not cut callers off from instances that still serve.
class NacosRegistry final : public Registry {
 public:
  // The clock spaces the lookups made again for a service whose list is empty.
  explicit NacosRegistry(std::unique_ptr<naming::NamingClient> client,
                         const tillwork::base::Clock& clock = tillwork::base::SystemClock())
      : client_(std::move(client)), clock_(clock) {}
  // Ends the naming client's threads before the cache they write goes.
  ~NacosRegistry() override;
  NacosRegistry(const NacosRegistry&) = delete;
  NacosRegistry& operator=(const NacosRegistry&) = delete;

  [[nodiscard]] base::Status Register(const ServiceInfo& info) override;
  [[nodiscard]] base::Status Deregister(const ServiceInfo& info) override;
  // The cached list of the service; the first lookup selects it, other threads
  // looking it up meanwhile wait for that outcome. While the list is empty, one
  // caller at a time, at most once per kReselectEvery, selects again, so a
  // caller takes an instance as soon as the naming server lists it.
  std::vector<ServiceInfo> GetServices(const std::string& name) override;
  // Ends the change notices; cached lists stay, and are not looked up again.
  void Stop() override;

  static constexpr std::chrono::milliseconds kReselectEvery{1000};

 private:
  // When the last selection of the service began, and whether one runs again.
  struct reselectState {
    std::atomic<bool> running{false};
    std::atomic<int64_t> lastNanos{INT64_MIN / 2};
  };

  std::shared_ptr<reselectState> reselectOf(const std::string& name);
  int64_t nowNanos() const;
  std::vector<ServiceInfo> reselect(const std::string& name);
  // The service's healthy instances (empty when it has none); nullopt, logged,
  // when the lookup failed.
  std::optional<std::vector<ServiceInfo>> selectHealthy(const std::string& name);
  void subscribe(const std::string& name);
  void onChange(const std::string& name, const std::vector<naming::Instance>& instances);
  std::vector<ServiceInfo> toServiceInfos(const std::string& name,
                                          const std::vector<naming::Instance>& instances) const;

  std::unique_ptr<naming::NamingClient> client_;
  const tillwork::base::Clock& clock_;
  const std::string cluster_;  // never set
  tillwork::base::ConcurrentMap<std::string, std::shared_ptr<const getServicesFunc>> localCache_;
  tillwork::base::ConcurrentMap<std::string, std::shared_ptr<reselectState>> reselects_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // guards subscribeParams_
  std::vector<std::shared_ptr<const naming::SubscribeParam>> subscribeParams_;
};

// Host and port of "host:port"; an empty host and 0 for anything else, and port
// 0 for a port that is not a decimal number.
std::pair<std::string, uint64_t> parseAddr(const std::string& addr);

[[nodiscard]] base::Result<std::shared_ptr<NacosRegistry>> NewNacosRegistry(
    const naming::ClientConfig& config, const std::vector<naming::ServerConfig>& servers,
    const tillwork::base::Clock& clock = tillwork::base::SystemClock());

// The settings the SDK uses, with the one naming server at addr:port.
[[nodiscard]] base::Result<std::shared_ptr<NacosRegistry>> NewNacosRegistryWithDefaultConfig(
    const std::string& namespaceId, const std::string& addr, uint64_t port);

}  // namespace corvel::nacos
