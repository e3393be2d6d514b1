/*
 * Builds a Conf from the environment or from a JSON file and returns failures as values. The
 * environment route treats unset and empty variables alike, which is why plain empty() checks can
 * find missing settings. The file route reads, parses, checks for an object and decodes, stopping
 * at the first failure; it neither fills in a cluster nor demands an AppID or IP.
 */
#include "confcenter/conf.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "confcenter/backup.h"
#include "confcenter/decode.h"
#include "confcenter/tree.h"
#include "platform/base/format.h"

namespace tillwork::confcenter {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Keeps empty parts: "" gives one empty name, and "a,,b," gives "a", "", "b", "".
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    // Without a comma the length is npos, which takes the rest.
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

base::Result<Conf> NewConfWithENV() {
  Conf c;
  c.AppID = Env("confcenter_appid");
  c.Cluster = Env("confcenter_cluster");
  if (c.Cluster.empty()) c.Cluster = "default";
  c.NameSpaceNames = SplitComma(Env("confcenter_namespaces"));
  c.IP = Env("confcenter_ip");
  c.TagName = Env("confcenter_tagname");
  std::string mode = Env("confcenter_onenamespacemode");
  c.OneNamespaceMode = mode == "1" || mode == "yes";
  c.EnableLocalCache = false;
  if (c.AppID.empty() || c.IP.empty()) return base::Fail("environment variable not set");
  return c;
}

base::Result<Conf> NewConf(const std::string& file_name) {
  auto text = ReadWholeFile(file_name);
  if (!text) {
    std::fputs(base::Sprintln("err:", text.error()).c_str(), stdout);
    std::fflush(stdout);
    return base::Fail(text.error());
  }
  auto tree = ParseJson(*text);
  if (!tree) return base::Fail(base::Error::Wrap("decoding " + file_name, tree.error()));
  if (tree->kind != Node::Kind::Map) {
    return base::Fail(base::Sprintf("decoding %s: expected a JSON object, got %s", file_name,
                                    KindName(tree->kind)));
  }
  Conf c;
  if (auto st = DecodeTree(*tree, c, "json"); !st) {
    return base::Fail(base::Error::Wrap("decoding " + file_name, st.error()));
  }
  return c;
}

}  // namespace tillwork::confcenter
