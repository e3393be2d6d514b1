#include "corvel/settings.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "corvel/codec/proto/codec.h"
#include "corvel/protocol/tcp/tcp.h"
#include "corvel/transport/socket/socket.h"

namespace corvel {
namespace {

class defaultRegistry final : public Registry {
 public:
  base::Status Register(const ServiceInfo&) override { return {}; }
  base::Status Deregister(const ServiceInfo&) override { return {}; }
  std::vector<ServiceInfo> GetServices(const std::string&) override { return services_; }
  void Stop() override {}

 private:
  const std::vector<ServiceInfo> services_;
};

struct Settings {
  std::atomic<std::shared_ptr<const Protocol>> protocol{std::make_shared<tcp::TCPProtocol>()};
  std::atomic<std::shared_ptr<const Codec>> codec{std::make_shared<proto::codec>()};
  std::atomic<std::shared_ptr<Registry>> registry{NewDefaultRegistry()};
  std::atomic<std::shared_ptr<Logger>> log{NewDefaultLogger()};
  std::mutex mu;  // guards the two creaters and the filters
  TransporterCreater transporterCreater = [] { return std::make_shared<socket::Socket>(); };
  ServerTransporterCreater serverTransporterCreater = [] {
    return std::make_shared<socket::ServerSocket>();
  };
  std::vector<std::shared_ptr<ServerFilter>> globalServerFilters;
};

Settings& settings() {
  static Settings* s = new Settings;  // lives for the process
  return *s;
}

}  // namespace

std::shared_ptr<Registry> NewDefaultRegistry() { return std::make_shared<defaultRegistry>(); }

void RegisterProtocol(std::shared_ptr<const Protocol> p) {
  settings().protocol.store(std::move(p));
}
void RegisterCodec(std::shared_ptr<const Codec> c) { settings().codec.store(std::move(c)); }
void RegisterRegistry(std::shared_ptr<Registry> r) { settings().registry.store(std::move(r)); }
void RegisterLogger(std::shared_ptr<Logger> l) { settings().log.store(std::move(l)); }

void RegisterTransporter(TransporterCreater client, ServerTransporterCreater server) {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.transporterCreater = std::move(client);
  s.serverTransporterCreater = std::move(server);
}

void RegisterGlobalServerFilters(std::vector<std::shared_ptr<ServerFilter>> filters) {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.globalServerFilters = std::move(filters);
}

std::shared_ptr<const Protocol> CurrentProtocol() { return settings().protocol.load(); }
std::shared_ptr<const Codec> CurrentCodec() { return settings().codec.load(); }
std::shared_ptr<Registry> CurrentRegistry() { return settings().registry.load(); }
std::shared_ptr<Logger> logger() { return settings().log.load(); }

TransporterCreater CurrentTransporterCreater() {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  return s.transporterCreater;
}

ServerTransporterCreater CurrentServerTransporterCreater() {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  return s.serverTransporterCreater;
}

std::vector<std::shared_ptr<ServerFilter>> GlobalServerFilters() {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  return s.globalServerFilters;
}

}  // namespace corvel
