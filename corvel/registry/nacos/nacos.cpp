/*
 * Looks services up on a Nacos naming server, caches the answers as functions that return a list,
 * and registers or removes addresses. A first lookup runs from GetServices through selectHealthy,
 * and its result is cached before subscribe is called; from then on onChange swaps in newer lists.
 * While a cached list is empty, reselect asks the naming server again at intervals. Lookups and
 * notices meet in localCache_, whose entries are replaced whole and not edited, so a reader holds
 * one consistent list.
 */
#include "corvel/registry/nacos/nacos.h"

#include <charconv>
#include <condition_variable>
#include <optional>

#include "corvel/settings.h"
#include "platform/base/format.h"

namespace corvel::nacos {
namespace {

// The first lookup's outcome, which the threads arriving meanwhile wait for.
class pendingList {
 public:
  void Set(std::vector<ServiceInfo> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    cv_.notify_all();
  }
  std::vector<ServiceInfo> Wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a thread that arrives after Set return at once instead of waiting for a
    // notification already sent.
    cv_.wait(lock, [&] { return list_.has_value(); });
    return *list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<ServiceInfo>> list_;
};

// The function owns its list and hands out copies, so a caller that loaded it before a replacement
// can still call it.
std::shared_ptr<const getServicesFunc> fixedList(std::vector<ServiceInfo> list) {
  return std::make_shared<const getServicesFunc>([list = std::move(list)] { return list; });
}

}  // namespace

std::pair<std::string, uint64_t> parseAddr(const std::string& addr) {
  size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) {
    return {"", 0};
  }
  std::string_view port = std::string_view(addr).substr(colon + 1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size()) n = 0;
  return {addr.substr(0, colon), n};
}

// The registry keeps a reference to clock, which must therefore outlive it.
base::Result<std::shared_ptr<NacosRegistry>> NewNacosRegistry(
    const naming::ClientConfig& config, const std::vector<naming::ServerConfig>& servers,
    const tillwork::base::Clock& clock) {
  auto client = naming::NewNamingClient(config, servers);
  if (!client) return base::Fail(client.error());
  return std::make_shared<NacosRegistry>(std::move(*client), clock);
}

base::Result<std::shared_ptr<NacosRegistry>> NewNacosRegistryWithDefaultConfig(
    const std::string& namespaceId, const std::string& addr, uint64_t port) {
  naming::ClientConfig config;
  config.TimeoutMs = 10000;
  config.ListenInterval = 30000;
  config.BeatInterval = 0;
  config.NamespaceId = namespaceId;
  config.UpdateThreadNum = 20;
  config.NotLoadCacheAtStart = true;
  config.UpdateCacheWhenEmpty = true;
  config.OpenKMS = false;
  naming::ServerConfig server;
  server.IpAddr = addr;
  server.Port = port;
  server.ContextPath = "/nacos";
  return NewNacosRegistry(config, {server});
}

// client_ is the first member declared and so the last destroyed. Without this Close, a notice
// could still reach onChange after localCache_ is gone, since the callback holds a bare this.
NacosRegistry::~NacosRegistry() { client_->Close(); }

base::Status NacosRegistry::Register(const ServiceInfo& info) {
  auto [host, port] = parseAddr(info.Addr);
  if (port == 0) return base::Fail(base::Sprintf("invalid service addr[%s]", info.Addr));
  naming::RegisterInstanceParam p;
  p.Ip = host;
  p.Port = port;
  p.Weight = 10;
  p.Enable = true;
  p.Healthy = true;
  p.ClusterName = cluster_;
  p.ServiceName = info.Name;
  p.Ephemeral = true;
  auto ok = client_->RegisterInstance(p);
  if (!ok) return base::Fail(ok.error());
  // The call itself went through here, but the naming server did not accept the instance; a call
  // that failed has returned its own error above.
  if (!*ok) return base::Fail("failed to register service");
  return {};
}

base::Status NacosRegistry::Deregister(const ServiceInfo& info) {
  auto [host, port] = parseAddr(info.Addr);
  if (port == 0) return base::Fail(base::Sprintf("invalid service addr[%s]", info.Addr));
  // Cluster, service name and the ephemeral flag must match what Register sent, or the naming
  // server looks for a different instance.
  naming::DeregisterInstanceParam p;
  p.Ip = host;
  p.Port = port;
  p.ClusterName = cluster_;
  p.ServiceName = info.Name;
  p.Ephemeral = true;
  auto ok = client_->DeregisterInstance(p);
  if (!ok) return base::Fail(ok.error());
  if (!*ok) return base::Fail("failed to deregister service");
  return {};
}

std::vector<ServiceInfo> NacosRegistry::GetServices(const std::string& name) {
  if (auto f = localCache_.Load(name)) {
    // While the first lookup is still running this entry is its placeholder, and the call blocks
    // until pending is set.
    std::vector<ServiceInfo> list = (**f)();
    if (list.empty()) return reselect(name);
    return list;
  }

  auto pending = std::make_shared<pendingList>();
  auto placeholder = std::make_shared<const getServicesFunc>([pending] { return pending->Wait(); });
  auto [entry, inserted] = localCache_.LoadOrStore(name, placeholder);
  // Another thread stored its entry between Load and LoadOrStore; its outcome is shared, so no
  // second selection is sent.
  if (!inserted) return (*entry)();

  // Counts the first selection towards the spacing, so an empty result is not selected again at
  // once by reselect.
  reselectOf(name)->lastNanos.store(nowNanos());
  auto list = selectHealthy(name);
  if (!list) {
    // Removed before the waiters wake, so that the next lookup starts afresh rather than finding
    // an empty list held back by the spacing. Comparing with placeholder leaves any other entry
    // alone.
    localCache_.CompareAndDelete(name, placeholder);
    pending->Set({});
    return {};
  }
  pending->Set(*list);
  // Stored before subscribing: the other way round, this older list could overwrite one that a
  // notice had just brought.
  localCache_.Store(name, fixedList(*list));
  subscribe(name);
  return *list;
}

std::optional<std::vector<ServiceInfo>> NacosRegistry::selectHealthy(const std::string& name) {
  naming::SelectInstancesParam p;
  p.Clusters = {cluster_};
  p.ServiceName = name;
  p.HealthyOnly = true;
  auto selected = client_->SelectInstances(p);
  if (selected) return toServiceInfos(name, *selected);
  // The client reports a service without instances as an error with this text. Turned into an
  // empty list, it is cached and subscribed like any other answer.
  if (selected.error().Text() == naming::kInstanceListEmpty) return std::vector<ServiceInfo>{};
  logger()->Errorf("failed to select instances: %s", selected.error().Text());
  return std::nullopt;
}

std::shared_ptr<NacosRegistry::reselectState> NacosRegistry::reselectOf(const std::string& name) {
  if (auto st = reselects_.Load(name)) return *st;
  // Threads racing here all get the one state that was stored, so they share its flag and time.
  return reselects_.LoadOrStore(name, std::make_shared<reselectState>()).first;
}

int64_t NacosRegistry::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

std::vector<ServiceInfo> NacosRegistry::reselect(const std::string& name) {
  if (stopped_.load()) return {};
  std::shared_ptr<reselectState> st = reselectOf(name);
  const int64_t now = nowNanos();
  // With a selection begun at 5000 ms, a call at 5999 ms returns empty and one at 6000 ms goes on.
  if (now - st->lastNanos.load() < std::chrono::nanoseconds(kReselectEvery).count()) return {};
  // exchange returns the old value, so of several callers past the time check, those that find a
  // selection running leave with an empty list instead of waiting.
  if (st->running.exchange(true)) return {};
  st->lastNanos.store(now);
  std::vector<ServiceInfo> list = selectHealthy(name).value_or(std::vector<ServiceInfo>{});
  // Fills only a list still empty: a change notice that came meanwhile is newer.
  // A first lookup that failed has no entry to fill; the next lookup makes it.
  if (!list.empty()) {
    if (auto cur = localCache_.Load(name); cur && (**cur)().empty()) {
      localCache_.Store(name, fixedList(list));
    }
  }
  // Cleared after the cache is filled; left set, it would keep this service from being selected
  // again.
  st->running.store(false);
  return list;
}

void NacosRegistry::subscribe(const std::string& name) {
  auto param = std::make_shared<naming::SubscribeParam>();
  param->ServiceName = name;
  param->Clusters = {cluster_};
  param->SubscribeCallback = [this, name](const std::vector<naming::Instance>& instances,
                                          const std::optional<base::Error>&) {
    onChange(name, instances);
  };
  std::shared_ptr<const naming::SubscribeParam> record = std::move(param);
  {
    std::lock_guard lock(mu_);
    // Kept because Stop must pass the same parameter object to Unsubscribe. It is recorded even if
    // Subscribe then fails, which is only logged: the list already cached stays in use.
    subscribeParams_.push_back(record);
  }
  if (auto st = client_->Subscribe(record); !st) {
    logger()->Errorf("failed to subscribe serivce[%s]: %s", name, st.error().Text());
  }
}

void NacosRegistry::onChange(const std::string& name,
                             const std::vector<naming::Instance>& instances) {
  std::vector<ServiceInfo> list = toServiceInfos(name, instances);
  if (list.empty()) {
    logger()->Infof("naming server lists no usable instance of service[%s]: keeping the last list",
                    name);
    return;
  }
  localCache_.Store(name, fixedList(std::move(list)));
}

std::vector<ServiceInfo> NacosRegistry::toServiceInfos(
    const std::string& name, const std::vector<naming::Instance>& instances) const {
  std::vector<ServiceInfo> out;
  out.reserve(instances.size());
  for (const naming::Instance& in : instances) {
    // Applies to selections and notices alike, so an instance that is disabled or not valid
    // reaches no caller.
    if (!in.Enable || !in.Valid) continue;
    ServiceInfo info;
    info.Addr = in.Ip + ":" + std::to_string(in.Port);
    info.Key = name + "@" + info.Addr;
    info.Name = name;
    out.push_back(std::move(info));
  }
  return out;
}

void NacosRegistry::Stop() {
  // Set first, so that lookups of empty lists start no new selection while the subscriptions are
  // being ended.
  stopped_.store(true);
  std::lock_guard lock(mu_);
  for (const auto& param : subscribeParams_) {
    if (auto st = client_->Unsubscribe(param); !st) {
      logger()->Errorf("failed to unsubscribe serivce[%s]: %s", param->ServiceName,
                       st.error().Text());
    }
  }
}

}  // namespace corvel::nacos
