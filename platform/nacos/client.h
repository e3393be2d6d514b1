#pragma once

// A naming-service client over the naming server's HTTP open API (v1, under the
// context path "/nacos"): register and deregister instances (ephemeral ones are
// kept alive by heartbeats on the client's beat thread), select a service's
// healthy instances, and follow a service's instance list by polling it on the
// client's poll thread, calling back whenever it changed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace tillwork::nacos {

// Client settings. Only the empty forms of Endpoint, AccessKey, SecretKey and
// OpenKMS are supported (servers are always given as a list); the client keeps
// no disk cache and writes no log files, so CacheDir, LogDir and
// NotLoadCacheAtStart change nothing, and it polls on one thread whatever
// UpdateThreadNum says.
struct ClientConfig {
  uint64_t TimeoutMs = 10000;  // per request
  // Poll interval of subscriptions in ms; 0: the server's cacheMillis, else 10 s.
  uint64_t ListenInterval = 30000;
  // Heartbeat interval of ephemeral instances in ms; 0: the server's
  // clientBeatInterval, else 5 s.
  uint64_t BeatInterval = 0;
  std::string NamespaceId;  // empty: the server's default namespace
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  std::string RegionId;
  std::string CacheDir;
  std::string LogDir;
  int UpdateThreadNum = 20;
  bool NotLoadCacheAtStart = true;
  // With false, an empty list found by a poll is not handed to subscribers.
  bool UpdateCacheWhenEmpty = true;
  bool OpenKMS = false;
};

struct ServerConfig {
  std::string IpAddr;
  uint64_t Port = 8848;
  std::string ContextPath = "/nacos";  // empty: "/nacos"
  std::string Scheme = "http";
};

// One instance as the naming server lists it. Valid is the server's health
// verdict ("valid", or "healthy" when the server sends no "valid").
struct Instance {
  std::string InstanceId;
  std::string Ip;
  uint64_t Port = 0;
  double Weight = 0;
  bool Healthy = false;
  bool Enable = false;
  bool Ephemeral = false;
  bool Valid = false;
  std::string ClusterName;
  std::string ServiceName;
  std::map<std::string, std::string> Metadata;

  friend bool operator==(const Instance&, const Instance&) = default;
};

// Empty group names mean "DEFAULT_GROUP"; empty cluster names the server's
// default cluster.
struct RegisterInstanceParam {
  std::string Ip;
  uint64_t Port = 0;
  double Weight = 1;
  bool Enable = true;
  bool Healthy = true;
  std::map<std::string, std::string> Metadata;
  std::string ClusterName;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = true;
};

struct DeregisterInstanceParam {
  std::string Ip;
  uint64_t Port = 0;
  std::string ClusterName;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = true;
};

struct SelectInstancesParam {
  std::vector<std::string> Clusters;  // none or only empty names: every cluster
  std::string ServiceName;
  std::string GroupName;
  bool HealthyOnly = true;
};

// Called on the client's poll thread with the service's instances (healthy or
// not, in the server's order). The error is always empty: failed polls are not
// reported, the last list stands.
using SubscribeCallback = std::function<void(const std::vector<Instance>& services,
                                             const std::optional<base::Error>& err)>;

struct SubscribeParam {
  std::string ServiceName;
  std::vector<std::string> Clusters;
  std::string GroupName;
  nacos::SubscribeCallback SubscribeCallback;
};

// The text of SelectInstances' error when the service has no instance to give.
inline constexpr const char* kInstanceListEmpty = "instance list is empty!";

class NamingClient {
 public:
  virtual ~NamingClient() = default;

  // The success flag is the server's "ok"; its refusals and transport failures
  // are errors.
  [[nodiscard]] virtual base::Result<bool> RegisterInstance(const RegisterInstanceParam& param) = 0;
  [[nodiscard]] virtual base::Result<bool> DeregisterInstance(
      const DeregisterInstanceParam& param) = 0;

  // The instances that are healthy (HealthyOnly) or not, in the server's order;
  // the error kInstanceListEmpty when there are none.
  [[nodiscard]] virtual base::Result<std::vector<Instance>> SelectInstances(
      const SelectInstancesParam& param) = 0;

  // The first successful poll calls back with the current list, later polls
  // whenever it changed. A subscription is known by the record's identity.
  [[nodiscard]] virtual base::Status Subscribe(std::shared_ptr<const SubscribeParam> param) = 0;
  // Once this returns, the record's callback is not called again (a callback
  // running on another thread has finished).
  [[nodiscard]] virtual base::Status Unsubscribe(
      const std::shared_ptr<const SubscribeParam>& param) = 0;

  // Stops heartbeats and polls and joins the client's threads; registered
  // instances are left to expire. Later calls fail. Neither this nor the
  // destructor may run inside a subscription callback.
  virtual void Close() = 0;
};

// A client for the given servers (tried in turn when one cannot be reached).
[[nodiscard]] base::Result<std::unique_ptr<NamingClient>> NewNamingClient(
    const ClientConfig& config, const std::vector<ServerConfig>& servers);

}  // namespace tillwork::nacos
