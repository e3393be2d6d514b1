#pragma once

// The client's settings, from the environment or from a JSON settings file.

#include <string>
#include <tuple>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::confcenter {

struct Conf {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> NameSpaceNames;
  std::string IP;  // host:port of the centre
  bool OneNamespaceMode = false;
  std::string TagName;
  bool EnableLocalCache = false;

  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("AppID", &Conf::AppID, R"(json:"appId")"),
        base::Field("Cluster", &Conf::Cluster, R"(json:"cluster")"),
        base::Field("NameSpaceNames", &Conf::NameSpaceNames, R"(json:"namespaceNames")"),
        base::Field("IP", &Conf::IP, R"(json:"ip")"),
        base::Field("OneNamespaceMode", &Conf::OneNamespaceMode, R"(json:"oneNamespaceMode")"),
        base::Field("TagName", &Conf::TagName, R"(json:"tagname")"),
        base::Field("EnableLocalCache", &Conf::EnableLocalCache, R"(json:"enable_local_cache")"));
  }
};

// Settings from confcenter_appid, confcenter_cluster ("default" when unset or
// empty), confcenter_namespaces (split at ","), confcenter_ip,
// confcenter_tagname and confcenter_onenamespacemode ("1" or "yes" only).
// The local copy is always off.
[[nodiscard]] base::Result<Conf> NewConfWithENV();

// Settings from a JSON file; missing keys stay empty. An open failure is also
// printed on standard output as "err: <error>".
[[nodiscard]] base::Result<Conf> NewConf(const std::string& file_name);

}  // namespace tillwork::confcenter
