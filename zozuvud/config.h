#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/base/fields.h"

namespace zozuvud {

// The service's RPC section: where to serve, what to register as, and the
// naming server to register with.
struct Config {
  std::string Name;
  std::string Key;  // shared key sent with every outgoing call; never logged
  std::string Addr;
  std::string NacosNamesapceID;
  std::string NacosIP;
  uint64_t NacosPort = 0;

  static constexpr std::string_view TypeName() { return "zozuvud.Config"; }
  static constexpr auto Fields() {
    using tillwork::base::Field;
    return std::make_tuple(
        Field("Name", &Config::Name, R"(yaml:"name" json:"name")"),
        Field("Key", &Config::Key, R"(yaml:"key" json:"key")"),
        Field("Addr", &Config::Addr, R"(yaml:"addr" json:"addr")"),
        Field("NacosNamesapceID", &Config::NacosNamesapceID,
              R"(yaml:"nacos_namespaceid" json:"nacos_namespaceid")"),
        Field("NacosIP", &Config::NacosIP, R"(yaml:"nacos_ip" json:"nacos_ip")"),
        Field("NacosPort", &Config::NacosPort, R"(yaml:"nacos_port" json:"nacos_port")"));
  }
};

}  // namespace zozuvud
