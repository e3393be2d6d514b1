/*
 * Test doubles that let assertions be made about calls which otherwise leave no trace. The two
 * recorders append to vectors under their own mutex and hand out copies, so a test can inspect
 * them while framework threads are still calling in. The signalling listener forwards to a real
 * socket and publishes its address through a condition variable, so a test can bind port 0 and
 * then learn where to dial. The settings scope must be constructed before a test registers its own
 * parts, since it saves whatever is current at that moment.
 */
#pragma once

// Stand-ins shared by the framework's tests: a logger and a registry that
// record, and a listener that reports when it listens.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel/logger.h"
#include "corvel/registry.h"
#include "corvel/settings.h"
#include "corvel/transport/socket/socket.h"

namespace corvel::testsupport {

class RecordingLogger final : public Logger {
 public:
  void Info(std::string_view t) override { Add("[INFO] ", t); }
  void Error(std::string_view t) override { Add("[ERROR] ", t); }
  void Debug(std::string_view t) override { Add("[DEBUG] ", t); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches the whole line with its level prefix: Info("up") is found as "[INFO] up", not as "up".
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  void Add(std::string_view level, std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + std::string(t));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RecordingRegistry final : public Registry {
 public:
  // While one of these holds a text, the matching call fails with it. They are public and set
  // without the lock, so set them before other threads use the registry.
  std::optional<std::string> failRegister, failDeregister;

  base::Status Register(const ServiceInfo& info) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a refused registration still shows up in Registered().
    registered.push_back(info);
    if (failRegister) return base::Fail(*failRegister);
    return {};
  }
  base::Status Deregister(const ServiceInfo& info) override {
    std::lock_guard lock(mu_);
    deregistered.push_back(info);
    if (failDeregister) return base::Fail(*failDeregister);
    return {};
  }
  std::vector<ServiceInfo> GetServices(const std::string&) override { return {}; }
  void Stop() override {}

  std::vector<ServiceInfo> Registered() {
    std::lock_guard lock(mu_);
    return registered;
  }
  std::vector<ServiceInfo> Deregistered() {
    std::lock_guard lock(mu_);
    return deregistered;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceInfo> registered, deregistered;
};

// A real listener that tells its address once it listens.
class SignallingServerSocket final : public ServerTransporter {
 public:
  base::Status Listen(std::string_view network, std::string_view address) override {
    auto st = inner_.Listen(network, address);
    // Taken only after the inner Listen has returned; address and flag then change together, and a
    // waiter can't see one without the other.
    std::lock_guard lock(mu_);
    addr_ = st ? inner_.Addr() : "";
    // Set on failure too, otherwise WaitListening would block forever after a failed Listen.
    listened_ = true;
    cv_.notify_all();
    return st;
  }
  base::Result<std::shared_ptr<Transporter>> Accept() override { return inner_.Accept(); }
  base::Status Close() override { return inner_.Close(); }
  // Waits for Listen; the address listened on, empty when listening failed.
  std::string WaitListening() {
    std::unique_lock lock(mu_);
    // The predicate covers a Listen that finished before the wait began: its notification is gone,
    // but the flag remains.
    cv_.wait(lock, [&] { return listened_; });
    return addr_;
  }

 private:
  socket::ServerSocket inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool listened_ = false;
  std::string addr_;
};

// Puts the framework's settings back as they were when the scope ends.
class SettingsScope {
 public:
  SettingsScope()
      : protocol_(CurrentProtocol()),
        codec_(CurrentCodec()),
        client_(CurrentTransporterCreater()),
        server_(CurrentServerTransporterCreater()),
        registry_(CurrentRegistry()),
        logger_(logger()) {}
  ~SettingsScope() {
    RegisterProtocol(protocol_);
    RegisterCodec(codec_);
    // Client and server creaters are registered by one call, so both have to be saved.
    RegisterTransporter(client_, server_);
    RegisterRegistry(registry_);
    RegisterLogger(logger_);
  }

 private:
  std::shared_ptr<const Protocol> protocol_;
  std::shared_ptr<const Codec> codec_;
  TransporterCreater client_;
  ServerTransporterCreater server_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace corvel::testsupport
