#pragma once

// The configuration-centre client: the caches of the followed namespaces, kept
// current by a poller thread (long poll, then a fetch of each changed
// namespace), change events for the application, and the local copy.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "confcenter/cache.h"
#include "confcenter/conf.h"
#include "confcenter/decode.h"
#include "confcenter/poller.h"
#include "platform/base/blocking_queue.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::confcenter {

// How a key changed: 0 ADD, 1 MODIFY, 2 DELETE.
class ChangeType {
 public:
  constexpr ChangeType() = default;
  constexpr explicit ChangeType(int value) : value_(value) {}
  constexpr int Value() const { return value_; }
  // "ADD", "MODIFY", "DELETE", else "UNKNOW".
  std::string String() const;
  friend constexpr bool operator==(ChangeType, ChangeType) = default;

 private:
  int value_ = 0;
};

inline constexpr ChangeType ADD{0};
inline constexpr ChangeType MODIFY{1};
inline constexpr ChangeType DELETE{2};

struct Change {
  std::string OldValue;
  std::string NewValue;
  confcenter::ChangeType ChangeType;

  friend bool operator==(const Change&, const Change&) = default;

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("OldValue", &Change::OldValue),
                           base::Field("NewValue", &Change::NewValue),
                           base::Field("ChangeType", &Change::ChangeType));
  }
};

struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Namespace", &ChangeEvent::Namespace),
                           base::Field("Changes", &ChangeEvent::Changes));
  }
};

using ChangeQueue = base::BlockingQueue<ChangeEvent>;

// Waits of the client; tests shorten them.
struct Timing {
  std::chrono::milliseconds PollerInterval{2000};    // pause after each pump
  std::chrono::milliseconds LongPollTimeout{90000};  // notification long poll
  std::chrono::milliseconds FetchTimeout{2000};      // namespace fetch
};

class Client {
 public:
  explicit Client(Conf conf, Timing timing = {});
  // Stops the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills the caches once in the caller's thread, then starts the poller
  // thread. A namespace the centre could not give fails the start unless, with
  // the local copy on, the backup file holds it; when the centre could give
  // nothing, the whole backup file stands in.
  [[nodiscard]] base::Status Start();
  // Stops the poller (waiting for a pump in progress), drops an event waiting
  // for hand-over, removes the change queue and ends the callback threads.
  base::Status Stop();

  // The change queue (a hand-over without buffer), created when absent.
  std::shared_ptr<ChangeQueue> WatchUpdate();
  // Calls `callback` on a thread of the client for every change event, one at
  // a time, in the order of the fetches.
  void OnConfigChange(std::function<void(const ChangeEvent&)> callback);

  // Decodes the caches into the record with the settings' one-namespace mode
  // and tag name.
  template <base::Record R>
  [[nodiscard]] base::Status Unmarshal(R& record) const {
    auto input = caches.decode(conf.OneNamespaceMode);
    if (!input) return base::Fail(input.error());
    return DecodeTree(*input, record, conf.TagName);
  }

  // The cached value when present and not empty, else `def`.
  std::string GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                          const std::string& def);
  // In the namespace "application".
  std::string GetStringValue(const std::string& key, const std::string& def);
  // The key "content" of the namespace.
  std::string GetNameSpaceContent(const std::string& ns, const std::string& def);
  // The namespace's keys, in no set order.
  std::vector<std::string> GetAllKeys(const std::string& ns) const;

  const Conf& Settings() const { return conf; }

 private:
  [[nodiscard]] base::Status handleNamespaceUpdate(const std::string& ns);
  struct result;
  [[nodiscard]] static base::Result<result> parseResult(std::string_view body);
  [[nodiscard]] base::Result<std::optional<ChangeEvent>> sync(const std::string& ns);
  std::optional<ChangeEvent> handleResult(const result& fetched);
  void deliveryChangeEvent(ChangeEvent event);
  [[nodiscard]] base::Status fillFromBackup(const base::Error& why);
  // Records a namespace fetched from the centre; true once every followed one was.
  bool fetchedAll(const std::string& ns);

  const Conf conf;
  std::mutex mu_;  // guards updateChan and callbacks_
  std::shared_ptr<ChangeQueue> updateChan;
  std::vector<std::thread> callbacks_;
  namespaceCache caches;
  cache releaseKeyRepo;
  httpGetter requester;
  longPoller poller;
  std::atomic<bool> stopped_{false};
  std::mutex fetchedMu_;
  std::set<std::string> fetched_;  // namespaces fetched from the centre
};

std::shared_ptr<Client> NewClient(Conf conf, Timing timing = {});

// The first IPv4, non-loopback address of the host's interfaces, in dotted
// decimal; empty when there is none.
std::string getLocalIP();

}  // namespace tillwork::confcenter
