/*
 * Builds the deployment settings from an optional YAML file and then from environment variables,
 * and keeps the result as a shared, constant snapshot. ReadDeploySettings gets the environment
 * through its arguments; LoadDeploySettings passes it the process's own and stores the result only
 * on success. Both sources find a field by its setting tag, so a new Field line needs no change
 * here. A reader that holds Deploy()'s result is not affected by a later load.
 */
#include "configs/deploy.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/format.h"
#include "platform/base/shared_value.h"

namespace tillwork::configs {
namespace {

using base::Fail;
using base::Sprintf;

constexpr std::string_view kFileVariable = "TILLWORK_SETTINGS";
constexpr std::string_view kNetworksSetting = "callback_networks_";

std::string lower(std::string_view s) {
  std::string out(s);
  // Through unsigned char, because tolower is undefined for negative values.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// For example, "vivo_pay_base" becomes "TILLWORK_VIVO_PAY_BASE".
std::string variableName(std::string_view setting) {
  std::string name = "TILLWORK_";
  for (char ch : setting) name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return name;
}

// Sets the field named `key`; false when no setting has that name.
bool assign(DeploySettings& s, std::string_view key, std::string value) {
  bool found = false;
  base::ForEachField(s, [&](const auto& desc, std::string& field) {
    // The walk cannot stop early, so found also keeps a moved-from value from being assigned
    // again.
    if (!found && desc.Key("setting") == key) {
      field = std::move(value);
      found = true;
    }
  });
  return found;
}

// On an error s may already be partly filled; the caller must drop it.
base::Status readFile(const std::string& path, DeploySettings& s) {
  std::ifstream in(path);
  if (!in) return Fail(Sprintf("deployment settings: cannot open %q", path));
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    // The mark tells where; the message never quotes the document.
    return Fail(Sprintf("deployment settings: %q is not YAML (line %d)", path, e.mark.line + 1));
  }
  // An empty file is valid and sets nothing.
  if (root.IsNull()) return {};
  if (!root.IsMap()) return Fail(Sprintf("deployment settings: %q is not a mapping", path));
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) {
      return Fail(Sprintf("deployment settings: %q holds a key that is not a text", path));
    }
    std::string key = entry.first.Scalar();
    std::string value;
    if (entry.second.IsScalar()) {
      // The scalar's text as written, so 1234 needs no quotes. A key without a value gives the
      // empty text.
      value = entry.second.Scalar();
    } else if (!entry.second.IsNull()) {
      return Fail(Sprintf("deployment settings: %s is not a text", key));
    }
    // Comes before assign(), which does not know these names. The bare prefix names no pay type
    // and ends as an unknown setting.
    if (key.starts_with(kNetworksSetting) && key.size() > kNetworksSetting.size()) {
      s.CallbackNetworks[lower(key.substr(kNetworksSetting.size()))] = std::move(value);
      continue;
    }
    if (!assign(s, key, std::move(value))) {
      return Fail(Sprintf("deployment settings: unknown setting %q in %q", key, path));
    }
  }
  return {};
}

// Null until the first successful load.
base::SharedValue<const DeploySettings> current;

}  // namespace

base::Result<DeploySettings> ReadDeploySettings(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::vector<std::string>& names) {
  DeploySettings s;
  // Read first so that variables can override it. A bad file fails the whole read, whatever the
  // variables hold.
  if (auto file = getenv(std::string(kFileVariable)); file && !file->empty()) {
    if (auto st = readFile(*file, s); !st) return Fail(st.error());
  }
  base::ForEachField(s, [&](const auto& desc, std::string& field) {
    auto value = getenv(variableName(desc.Key("setting")));
    if (value && !value->empty()) field = *value;
  });
  const std::string prefix = variableName(kNetworksSetting);
  for (const std::string& name : names) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    auto value = getenv(name);
    if (value && !value->empty()) s.CallbackNetworks[lower(name.substr(prefix.size()))] = *value;
  }
  return s;
}

base::Status LoadDeploySettings() {
  std::vector<std::string> names;
  // The list ends with a null pointer. Only the part before "=" is kept.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  auto s = ReadDeploySettings(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      names);
  if (!s) return Fail(s.error());
  current.store(std::make_shared<const DeploySettings>(std::move(*s)));
  return {};
}

std::shared_ptr<const DeploySettings> Deploy() {
  auto s = current.load();
  return s ? s : std::make_shared<const DeploySettings>();
}

}  // namespace tillwork::configs
