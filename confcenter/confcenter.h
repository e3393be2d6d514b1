#pragma once

// The package-wide client: started once by the application, then read by the
// package forms of OnConfigChange and Unmarshal.

#include <functional>
#include <memory>
#include <string>

#include "confcenter/client.h"
#include "confcenter/conf.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::confcenter {

// Settings from the environment, else from "confcenter.json" in the working
// directory; then StartWithConf.
[[nodiscard]] base::Status Start();
// Settings from the file, then StartWithConf.
[[nodiscard]] base::Status StartWithConfFile(const std::string& file_name);
// An empty TagName becomes "config"; a new client replaces the default client
// and is started.
[[nodiscard]] base::Status StartWithConf(Conf conf, Timing timing = {});

// The default client; null before StartWithConf. It is never destroyed at exit,
// so ending the process does not wait for a long poll.
std::shared_ptr<Client> DefaultClient();

// Registers the callback with the default client; nothing happens before one
// was started.
void OnConfigChange(std::function<void(const ChangeEvent&)> callback);

template <base::Record R>
[[nodiscard]] base::Status Unmarshal(R& record) {
  auto client = DefaultClient();
  if (!client) return base::Fail("confcenter: client not started");
  return client->Unmarshal(record);
}

// Start, then decode the default client's caches into the record.
template <base::Record R>
[[nodiscard]] base::Status StartAndUnmarshal(R& record) {
  if (auto st = Start(); !st) return st;
  return Unmarshal(record);
}

}  // namespace tillwork::confcenter
