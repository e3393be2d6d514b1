/*
 * Holds one process-wide client behind a mutex. Start and StartWithConfFile both end in
 * StartWithConf, which swaps the new client in before starting it. DefaultClient hands out a
 * shared_ptr copy, so a caller can go on using its client after a replacement.
 */
#include "confcenter/confcenter.h"

#include <mutex>
#include <utility>

namespace tillwork::confcenter {
namespace {

struct DefaultHolder {
  std::mutex mu;
  std::shared_ptr<Client> client;
};

DefaultHolder& Default() {
  // Deliberately leaked: see DefaultClient.
  static DefaultHolder* holder = new DefaultHolder;
  return *holder;
}

}  // namespace

base::Status Start() {
  auto conf = NewConfWithENV();
  // A failure to get settings from the environment leads here and its error is dropped.
  if (!conf) return StartWithConfFile("confcenter.json");
  return StartWithConf(std::move(*conf));
}

base::Status StartWithConfFile(const std::string& file_name) {
  auto conf = NewConf(file_name);
  if (!conf) return base::Fail(conf.error());
  return StartWithConf(std::move(*conf));
}

base::Status StartWithConf(Conf conf, Timing timing) {
  if (conf.TagName.empty()) conf.TagName = "config";
  auto client = NewClient(std::move(conf), timing);
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(Default().mu);
    previous = std::exchange(Default().client, client);
  }
  // The replaced client stops when its last user lets go of it.
  previous.reset();
  // Runs outside the lock, and the client stays the default even if Start fails.
  return client->Start();
}

std::shared_ptr<Client> DefaultClient() {
  std::lock_guard lock(Default().mu);
  return Default().client;
}

void OnConfigChange(std::function<void(const ChangeEvent&)> callback) {
  if (auto client = DefaultClient()) client->OnConfigChange(std::move(callback));
}

}  // namespace tillwork::confcenter
