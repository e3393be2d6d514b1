/*
 * Serves versioned namespaces over HTTP: a test's change raises a namespace's id and wakes the
 * held polls, a poll reports the new id, and a fetch returns the pairs. Handle logs a request,
 * then routes it to Poll or Fetch. mu_ guards the namespaces, the refusals and the log. Held polls
 * and WaitForRequests sleep on the same changed_, so it is signalled with notify_all and each
 * waiter rechecks its own condition.
 */
#include "testing/confcenter/config_center.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace tillwork::testing {
namespace {

constexpr std::string_view kPollPath = "/notifications/v2";
constexpr std::string_view kFetchPrefix = "/configs/";

// Cuts at slashes before unescaping, so an escaped slash stays inside its part. Empty parts are
// kept: "a//b" gives three, and an empty string gives one.
std::vector<std::string> SplitPath(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t slash = s.find('/');
    out.push_back(QueryUnescape(s.substr(0, slash)));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

// Bytes that are not valid UTF-8 are replaced in the output; with the default handler dump would
// throw.
HttpResponse Json(const nlohmann::json& body) {
  return HttpResponse{200,
                      {{"Content-Type", "application/json;charset=UTF-8"}},
                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

HttpResponse Status(int status) { return HttpResponse{status, {}, ""}; }

}  // namespace

ConfigCenter::ConfigCenter() : ConfigCenter(Options{}) {}

ConfigCenter::ConfigCenter(Options options)
    : options_(options),
      server_(std::make_unique<HttpServer>([this](const HttpRequest& r) { return Handle(r); })) {}

ConfigCenter::~ConfigCenter() {
  {
    // Set under mu_ so that a poll between its check and its sleep cannot miss it. Held polls are
    // woken before Stop, or they could stay held until poll_wait runs out.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  server_->Stop();
}

std::string ConfigCenter::Addr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

// The release counter is shared by all namespaces, while the id counts per namespace. Publishing
// "a", "b", then "a" again gives release-1-a with id 1, release-2-b with id 1 and release-3-a with
// id 2.
void ConfigCenter::NewRelease(const std::string& ns, Namespace& n) {
  n.release_key = "release-" + std::to_string(++releases_) + "-" + ns;
  ++n.id;
}

void ConfigCenter::Publish(const std::string& ns, std::map<std::string, std::string> pairs) {
  {
    std::lock_guard lock(mu_);
    Namespace& n = namespaces_[ns];
    n.pairs = std::move(pairs);
    NewRelease(ns, n);
  }
  changed_.notify_all();
}

void ConfigCenter::Set(const std::string& ns, const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(mu_);
    Namespace& n = namespaces_[ns];
    n.pairs[key] = value;
    NewRelease(ns, n);
  }
  changed_.notify_all();
}

void ConfigCenter::Delete(const std::string& ns, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    Namespace& n = namespaces_[ns];
    // Removing an absent key still makes a new release.
    n.pairs.erase(key);
    NewRelease(ns, n);
  }
  changed_.notify_all();
}

void ConfigCenter::Notify(const std::string& ns) {
  {
    std::lock_guard lock(mu_);
    ++namespaces_[ns].id;
  }
  changed_.notify_all();
}

// Read when a poll arrives, so polls already held are not refused.
void ConfigCenter::RefusePolls(int status) {
  std::lock_guard lock(mu_);
  refuse_polls_ = status;
}

void ConfigCenter::RefuseFetches(int status) {
  std::lock_guard lock(mu_);
  refuse_fetches_ = status;
}

void ConfigCenter::RefuseFetchesOf(const std::string& ns, int status) {
  std::lock_guard lock(mu_);
  refuse_fetches_of_[ns] = status;
}

std::string ConfigCenter::ReleaseKey(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = namespaces_.find(ns);
  return it == namespaces_.end() ? "" : it->second.release_key;
}

int64_t ConfigCenter::NotificationID(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = namespaces_.find(ns);
  return it == namespaces_.end() ? 0 : it->second.id;
}

std::vector<HttpRequest> ConfigCenter::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<HttpRequest> ConfigCenter::Polls() const {
  std::vector<HttpRequest> out;
  // Requests() returns a copy, so moving entries out leaves the log intact.
  for (auto& r : Requests()) {
    if (r.path == kPollPath) out.push_back(std::move(r));
  }
  return out;
}

std::vector<HttpRequest> ConfigCenter::Fetches() const {
  std::vector<HttpRequest> out;
  for (auto& r : Requests()) {
    if (r.path.starts_with(kFetchPrefix)) out.push_back(std::move(r));
  }
  return out;
}

bool ConfigCenter::WaitForRequests(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call methods of this object that lock it.
  return changed_.wait_for(lock, timeout, [&] { return pred(requests_); });
}

HttpResponse ConfigCenter::Handle(const HttpRequest& req) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  changed_.notify_all();
  if (req.method != "GET") return Status(405);
  if (req.path == kPollPath) return Poll(req);
  if (req.path.starts_with(kFetchPrefix)) return Fetch(req);
  return Status(404);
}

HttpResponse ConfigCenter::Poll(const HttpRequest& req) {
  // The client's list: namespace name to the id it last handled.
  std::map<std::string, int64_t> known;
  try {
    // A missing parameter parses as empty text, which throws and ends in 400, as does a list item
    // that is not an object.
    auto list = nlohmann::json::parse(req.Query("notifications").value_or(""));
    if (!list.is_array()) return Status(400);
    for (const auto& item : list) {
      known[item.value("namespaceName", std::string())] = item.value("notificationId", int64_t{0});
    }
  } catch (const nlohmann::json::exception&) {
    return Status(400);
  }
  if (!req.Query("appId") || !req.Query("cluster")) return Status(400);

  std::unique_lock lock(mu_);
  if (refuse_polls_ != 0) return Status(refuse_polls_);
  nlohmann::json answer = nlohmann::json::array();
  // Runs again at each wake-up, so it rebuilds the answer from scratch. Ids are compared for
  // difference, not order: a client sending -1 for a namespace at id 1 is answered at once. Names
  // not yet published are passed over, and the poll waits for them.
  const auto behind = [&] {
    answer = nlohmann::json::array();
    for (const auto& [ns, id] : known) {
      auto it = namespaces_.find(ns);
      if (it != namespaces_.end() && it->second.id != id) {
        answer.push_back({{"namespaceName", ns}, {"notificationId", it->second.id}});
      }
    }
    return !answer.empty();
  };
  // The wait releases mu_, letting publishers in. At the time-out the condition is checked once
  // more, so a change made just then is still reported. On closing the answer is still empty,
  // which gives 304.
  changed_.wait_for(lock, options_.poll_wait, [&] { return closing_ || behind(); });
  if (answer.empty()) return Status(304);
  return Json(answer);
}

HttpResponse ConfigCenter::Fetch(const HttpRequest& req) {
  // /configs/<app>/<cluster>/<namespace>
  auto parts = SplitPath(std::string_view(req.path).substr(kFetchPrefix.size()));
  if (parts.size() != 3) return Status(404);
  std::lock_guard lock(mu_);
  if (refuse_fetches_ != 0) return Status(refuse_fetches_);
  // The refusal of all fetches comes first. An entry set back to 0 stays in the map and counts as
  // no refusal.
  if (auto r = refuse_fetches_of_.find(parts[2]); r != refuse_fetches_of_.end() && r->second != 0) {
    return Status(r->second);
  }
  auto it = namespaces_.find(parts[2]);
  if (it == namespaces_.end()) return Status(404);
  // A client holding no release sends no key, which compares as empty and so differs from any
  // published release key.
  if (req.Query("releaseKey").value_or("") == it->second.release_key) return Status(304);
  return Json({{"appId", parts[0]},
               {"cluster", parts[1]},
               {"namespaceName", parts[2]},
               {"configurations", it->second.pairs},
               {"releaseKey", it->second.release_key}});
}

}  // namespace tillwork::testing
