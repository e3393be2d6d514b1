#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace corvel {

namespace base = ::tillwork::base;

// One service instance.
struct ServiceInfo {
  std::string Key;   // name@addr for instances found through a registry
  std::string Name;  // service name
  std::string Addr;  // host:port
  std::map<std::string, std::string> Meta;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// Where services announce themselves and are found.
class Registry {
 public:
  virtual ~Registry() = default;
  [[nodiscard]] virtual base::Status Register(const ServiceInfo& info) = 0;
  [[nodiscard]] virtual base::Status Deregister(const ServiceInfo& info) = 0;
  virtual std::vector<ServiceInfo> GetServices(const std::string& name) = 0;
  virtual void Stop() = 0;
};

}  // namespace corvel
