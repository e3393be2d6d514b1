/*
 * Runs a long poll on a thread of its own: pause, send the ids known so far, pass each namespace
 * in the answer to the handler, repeat. A namespace's new id is stored only after its handler
 * succeeds, so a failed one is asked for again with the old id. mu_ guards the thread handle and
 * the stop flag and is released during requests and handler calls.
 */
#include "confcenter/poller.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/format.h"
#include "platform/httpclient/client.h"

namespace tillwork::confcenter {
namespace {

base::Error BadAnswer(std::string_view why) {
  return base::Error(base::Sprintf("decoding notifications: %s", why));
}

}  // namespace

// An unknown namespace gives -1, the same id the longPoller constructor stores for each configured
// name.
int64_t notificatonRepo::getNotificationID(const std::string& ns) const {
  return notifications.Load(ns).value_or(-1);
}

// An empty name or a zero id is left out of its entry: "app" with id 0 gives
// [{"namespaceName":"app"}], with id -1 both members.
std::string notificatonRepo::toString() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  notifications.Range([&](const std::string& ns, const int64_t& id) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    if (!ns.empty()) item["namespaceName"] = ns;
    if (id != 0) item["notificationId"] = id;
    list.push_back(std::move(item));
    return true;
  });
  // With the default handler, dump throws on a name that is not valid UTF-8; replace substitutes
  // the bad bytes.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A null document is an empty list and a null entry a default notification, but one malformed
// entry rejects the whole answer.
base::Result<std::vector<notification>> parseNotifications(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail(BadAnswer(base::Sprintf("invalid JSON at byte %d", e.byte)));
  }
  std::vector<notification> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return base::Fail(BadAnswer("not a JSON array"));
  for (const auto& item : doc) {
    notification n;
    if (item.is_null()) {
      out.push_back(std::move(n));
      continue;
    }
    if (!item.is_object()) return base::Fail(BadAnswer("an entry is not an object"));
    if (auto it = item.find("namespaceName"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) return base::Fail(BadAnswer("namespaceName is not a text"));
      n.NamespaceName = it->get<std::string>();
    }
    if (auto it = item.find("notificationId"); it != item.end() && !it->is_null()) {
      // The parser stores non-negative integers as unsigned, so 9223372036854775808 would pass the
      // integer test and turn negative in get<int64_t>.
      bool fits = it->is_number_integer() &&
                  (!it->is_number_unsigned() ||
                   it->get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()});
      if (!fits) return base::Fail(BadAnswer("notificationId is not an integer"));
      n.NotificationID = it->get<int64_t>();
    }
    out.push_back(std::move(n));
  }
  return out;
}

httpGetter::httpGetter(std::chrono::milliseconds timeout)
    : client_(std::make_unique<httpclient::Client>(httpclient::Options{.timeout = timeout})) {}

httpGetter::~httpGetter() = default;

// An answer with an error status still counts as a success here; poll judges the status.
base::Result<httpAnswer> httpGetter::request(const std::string& url) {
  auto resp = client_->Get(url);
  if (!resp) return base::Fail(resp.error());
  return httpAnswer{resp->status, std::move(resp->body)};
}

longPoller::longPoller(const Conf& c, std::chrono::milliseconds interval,
                       std::chrono::milliseconds poll_timeout, Handler h)
    : conf(c), pollerInterval(interval), requester(poll_timeout), handler(std::move(h)) {
  for (const auto& ns : conf.NameSpaceNames) notifications.setNotificationID(ns, -1);
}

longPoller::~longPoller() {
  stop();
  join();
}

void longPoller::start() {
  std::lock_guard lock(mu_);
  // The handle stays joinable after stop, so a restart needs join first; otherwise this returns
  // with stopped_ still true.
  if (thread_.joinable()) return;
  stopped_ = false;
  thread_ = std::thread([this] { watchUpdates(); });
}

void longPoller::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void longPoller::join() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // Joining under the lock would deadlock, since watchUpdates needs mu_ to see the flag.
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  // A thread cannot join itself, which matters if a handler leads here.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void longPoller::watchUpdates() {
  std::unique_lock lock(mu_);
  // The pause also comes before the first request, and stop cuts it short.
  while (!cv_.wait_for(lock, pollerInterval, [this] { return stopped_; })) {
    lock.unlock();
    // The poller tries again after the next pause; a failed namespace keeps
    // its id and is asked for again.
    (void)pumpUpdates();
    lock.lock();
  }
}

base::Result<std::vector<notification>> longPoller::poll() {
  std::string url =
      "http://" + conf.IP +
      base::Sprintf("/notifications/v2?appId=%s&cluster=%s&notifications=%s",
                    httpclient::QueryEscape(conf.AppID), httpclient::QueryEscape(conf.Cluster),
                    httpclient::QueryEscape(notifications.toString()));
  auto answer = requester.request(url);
  if (!answer) return base::Fail(answer.error());
  // The centre's wait ended with nothing changed.
  if (answer->status == 304) return std::vector<notification>{};
  if (answer->status != 200)
    return base::Fail(base::Sprintf("long poll: status %d", answer->status));
  return parseNotifications(answer->body);
}

base::Status longPoller::pumpUpdates() {
  auto list = poll();
  if (!list) return base::Fail(list.error());
  base::Status last;
  for (const auto& n : *list) {
    if (auto st = handler(n.NamespaceName); st) {
      notifications.setNotificationID(n.NamespaceName, n.NotificationID);
    } else {
      // Later namespaces are still handled; the caller sees just the last failure.
      last = st;
    }
  }
  return last;
}

}  // namespace tillwork::confcenter
