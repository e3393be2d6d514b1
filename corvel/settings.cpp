/*
 * Keeps the process-wide settings in one object that is built on first use with the defaults in
 * place. The protocol, codec, registry and logger are each stored and loaded through a Published,
 * while the creaters and the filter list share one mutex. Getters return by value, so a caller
 * keeps what it got even if the setting is replaced later.
 */
#include "corvel/settings.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "corvel/codec/proto/codec.h"
#include "corvel/published.h"
#include "corvel/protocol/tcp/tcp.h"
#include "corvel/transport/socket/socket.h"

namespace corvel {
namespace {

// Its list is const and empty, so threads can share one instance without a lock.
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
  Published<const Protocol> protocol{std::make_shared<tcp::TCPProtocol>()};
  Published<const Codec> codec{std::make_shared<proto::codec>()};
  Published<Registry> registry{NewDefaultRegistry()};
  Published<Logger> log{NewDefaultLogger()};
  std::mutex mu;  // guards the two creaters and the filters
  TransporterCreater transporterCreater = [] { return std::make_shared<socket::Socket>(); };
  ServerTransporterCreater serverTransporterCreater = [] {
    return std::make_shared<socket::ServerSocket>();
  };
  std::vector<std::shared_ptr<ServerFilter>> globalServerFilters;
};

// Built on first call, so static initializers elsewhere can use it, and not destroyed, so threads
// still running at exit can too.
Settings& settings() {
  static Settings* s = new Settings;  // lives for the process
  return *s;
}

}  // namespace

std::shared_ptr<Registry> NewDefaultRegistry() { return std::make_shared<defaultRegistry>(); }

void RegisterProtocol(std::shared_ptr<const Protocol> p) {
  settings().protocol.Store(std::move(p));
}
void RegisterCodec(std::shared_ptr<const Codec> c) { settings().codec.Store(std::move(c)); }
void RegisterRegistry(std::shared_ptr<Registry> r) { settings().registry.Store(std::move(r)); }
void RegisterLogger(std::shared_ptr<Logger> l) { settings().log.Store(std::move(l)); }

// Replaces both creaters under one lock. Passing nullptr clears that side and does not keep the
// old one.
void RegisterTransporter(TransporterCreater client, ServerTransporterCreater server) {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.transporterCreater = std::move(client);
  s.serverTransporterCreater = std::move(server);
}

// Replaces the whole list; it does not append.
void RegisterGlobalServerFilters(std::vector<std::shared_ptr<ServerFilter>> filters) {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.globalServerFilters = std::move(filters);
}

// The Copy is kept per thread and belongs to this setting alone, so each such getter declares its
// own.
std::shared_ptr<const Protocol> CurrentProtocol() {
  thread_local Published<const Protocol>::Copy c;
  return settings().protocol.Load(c);
}
std::shared_ptr<const Codec> CurrentCodec() {
  thread_local Published<const Codec>::Copy c;
  return settings().codec.Load(c);
}
std::shared_ptr<Registry> CurrentRegistry() {
  thread_local Published<Registry>::Copy c;
  return settings().registry.Load(c);
}
std::shared_ptr<Logger> logger() {
  thread_local Published<Logger>::Copy c;
  return settings().log.Load(c);
}

// Returns a copy so the creater is called after the lock is released; one that itself calls into
// these settings would otherwise deadlock.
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
