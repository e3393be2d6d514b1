#pragma once

// The long poll on the centre's notification endpoint and the thread that runs it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "confcenter/conf.h"
#include "platform/base/concurrent_map.h"
#include "platform/base/error.h"

namespace tillwork::httpclient {
class Client;
}

namespace tillwork::confcenter {

// One entry of the long poll's list and answer.
struct notification {
  std::string NamespaceName;
  int64_t NotificationID = 0;
};

// The last notification id handled per namespace (-1 before the first).
class notificatonRepo {
 public:
  void setNotificationID(const std::string& ns, int64_t id) { notifications.Store(ns, id); }
  // -1 when the namespace has none.
  int64_t getNotificationID(const std::string& ns) const;
  // The compact JSON array of {"namespaceName","notificationId"} objects; an
  // empty name or a 0 id is left out of its object.
  std::string toString() const;

 private:
  base::ConcurrentMap<std::string, int64_t> notifications;
};

// The answer of a notification long poll, or why it is not one.
[[nodiscard]] base::Result<std::vector<notification>> parseNotifications(std::string_view body);

// A centre's answer: its status and whole body.
struct httpAnswer {
  int status = 0;
  std::string body;
};

// A plain GET with a time-out; an error for transport failures and time-outs.
class httpGetter {
 public:
  explicit httpGetter(std::chrono::milliseconds timeout);
  ~httpGetter();
  httpGetter(const httpGetter&) = delete;
  httpGetter& operator=(const httpGetter&) = delete;

  [[nodiscard]] base::Result<httpAnswer> request(const std::string& url);

 private:
  std::unique_ptr<httpclient::Client> client_;
};

class longPoller {
 public:
  using Handler = std::function<base::Status(const std::string& ns)>;

  longPoller(const Conf& conf, std::chrono::milliseconds interval,
             std::chrono::milliseconds poll_timeout, Handler handler);
  ~longPoller();
  longPoller(const longPoller&) = delete;
  longPoller& operator=(const longPoller&) = delete;

  // One pump in the caller's thread.
  [[nodiscard]] base::Status preload() { return pumpUpdates(); }
  // Starts the poller thread (once).
  void start();
  // Fires the stop signal; a pump in progress finishes first.
  void stop();
  // Waits for the poller thread to end (after stop).
  void join();

  // Polls once and hands every reported namespace to the handler; the last
  // handler error, or the poll's error. A namespace whose handler failed keeps
  // its id, so the next poll reports it again.
  [[nodiscard]] base::Status pumpUpdates();

 private:
  void watchUpdates();
  [[nodiscard]] base::Result<std::vector<notification>> poll();

  const Conf conf;
  const std::chrono::milliseconds pollerInterval;
  httpGetter requester;
  notificatonRepo notifications;
  Handler handler;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tillwork::confcenter
