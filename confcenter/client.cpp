/*
 * Keeps the configured namespaces cached, follows the centre's changes and passes them to
 * watchers. The poller drives the work through handleNamespaceUpdate, which fetches and parses one
 * namespace, updates its cache and release key, may rewrite the backup file, and hands any
 * differences to the change queue. Reads are answered from the caches without a request. mu_
 * guards the queue pointer and the callback threads, fetchedMu_ the names fetched so far; neither
 * is held while waiting on the queue or a thread.
 */
#include "confcenter/client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/format.h"
#include "platform/httpclient/client.h"

namespace tillwork::confcenter {

// A fetched namespace as the centre answers it.
struct Client::result {
  std::string NamespaceName;
  std::map<std::string, std::string> Configurations;
  std::string ReleaseKey;
};

namespace {

base::Error BadResult(std::string_view why) {
  return base::Error(base::Sprintf("decoding config answer: %s", why));
}

}  // namespace

// Errors name where the answer went wrong, never its values: they hold secrets.
base::Result<Client::result> Client::parseResult(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    // Only the position is passed on, since the library's own message can quote the input.
    return base::Fail(BadResult(base::Sprintf("invalid JSON at byte %d", e.byte)));
  }
  Client::result r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return base::Fail(BadResult("not a JSON object"));
  // Copies an optional text field: a missing or null one leaves the target empty, any other type
  // than text is an error.
  const auto text = [&](const char* name, std::string& out) -> base::Status {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Fail(BadResult(base::Sprintf("%s is not a text", name)));
    out = it->get<std::string>();
    return {};
  };
  if (auto st = text("namespaceName", r.NamespaceName); !st) return base::Fail(st.error());
  if (auto st = text("releaseKey", r.ReleaseKey); !st) return base::Fail(st.error());
  if (auto it = doc.find("configurations"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(BadResult("configurations is not an object"));
    for (const auto& [k, v] : it->items()) {
      if (v.is_null()) {
        // Indexing alone creates the key with an empty text, so a null value counts as present and
        // is not reported as deleted.
        r.Configurations[k];
        continue;
      }
      if (!v.is_string()) {
        return base::Fail(BadResult(base::Sprintf("configuration %q is not a text", k)));
      }
      r.Configurations[k] = v.get<std::string>();
    }
  }
  return r;
}

std::string ChangeType::String() const {
  switch (value_) {
    case 0:
      return "ADD";
    case 1:
      return "MODIFY";
    case 2:
      return "DELETE";
    default:
      return "UNKNOW";
  }
}

// The poller gets the member conf, as c has already been moved from. Its handler captures this, so
// the poller must have ended before the client goes away.
Client::Client(Conf c, Timing timing)
    : conf(std::move(c)),
      requester(timing.FetchTimeout),
      poller(conf, timing.PollerInterval, timing.LongPollTimeout,
             [this](const std::string& ns) { return handleNamespaceUpdate(ns); }) {}

// Stop joins the poller, whose handler uses this client's members.
Client::~Client() { (void)Stop(); }

std::shared_ptr<Client> NewClient(Conf conf, Timing timing) {
  return std::make_shared<Client>(std::move(conf), timing);
}

base::Status Client::Start() {
  if (auto st = poller.preload(); !st) {
    // Without the local copy a failed preload ends the start here, and polling does not begin.
    if (!conf.EnableLocalCache) return st;
    if (auto filled = fillFromBackup(st.error()); !filled) return filled;
  }
  // Reset before polling starts, because deliveryChangeEvent drops events while this is set.
  stopped_ = false;
  poller.start();
  return {};
}

// With nothing fetched, the backup fills all the caches. Otherwise only the missing namespaces are
// taken, so that older copies do not overwrite fresh ones. With a, b and c configured and only a
// fetched, a file holding just b is not enough, and the preload's error is returned.
base::Status Client::fillFromBackup(const base::Error& why) {
  std::set<std::string> missing;
  bool none;
  {
    std::lock_guard lock(fetchedMu_);
    none = fetched_.empty();
    for (const auto& ns : conf.NameSpaceNames) {
      if (!fetched_.contains(ns)) missing.insert(ns);
    }
  }
  if (none) return caches.load(BackupFileName(conf));
  auto taken = caches.restore(BackupFileName(conf), missing);
  if (!taken || *taken != missing) return base::Fail(why);
  return {};
}

// Records the name, then tells whether each configured namespace has been fetched at least once.
// With a and b configured, fetching a gives false, then b gives true, as does each fetch after
// that.
bool Client::fetchedAll(const std::string& ns) {
  std::lock_guard lock(fetchedMu_);
  fetched_.insert(ns);
  for (const auto& name : conf.NameSpaceNames) {
    if (!fetched_.contains(name)) return false;
  }
  return true;
}

base::Status Client::Stop() {
  poller.stop();
  stopped_ = true;
  std::shared_ptr<ChangeQueue> queue;
  std::vector<std::thread> threads;
  {
    // The threads are taken out under the lock but joined outside it, since a callback may call a
    // method that needs mu_. updateChan is left null, so a later WatchUpdate makes a new queue.
    std::lock_guard lock(mu_);
    queue = std::move(updateChan);
    threads = std::move(callbacks_);
  }
  // Releases a hand-over in progress and ends the callback threads.
  if (queue) queue->Close();
  // Joined only after the queue is closed: the poller's thread may be blocked in Push, and without
  // the close this could wait forever.
  poller.join();
  for (auto& t : threads) {
    // A callback may itself call Stop, and a thread cannot join itself. Once detached it still has
    // its own queue pointer and callback.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  return {};
}

// The queue is made on first demand. Until then deliveryChangeEvent finds none and drops events,
// so a client without watchers does not block its poller.
std::shared_ptr<ChangeQueue> Client::WatchUpdate() {
  std::lock_guard lock(mu_);
  if (!updateChan) updateChan = std::make_shared<ChangeQueue>(0);
  return updateChan;
}

void Client::OnConfigChange(std::function<void(const ChangeEvent&)> callback) {
  // Called before the lock below, because WatchUpdate takes mu_ itself.
  std::shared_ptr<ChangeQueue> queue = WatchUpdate();
  std::lock_guard lock(mu_);
  callbacks_.emplace_back([queue, cb = std::move(callback)] {
    while (auto event = queue->Pop()) cb(*event);
  });
}

base::Status Client::handleNamespaceUpdate(const std::string& ns) {
  auto event = sync(ns);
  if (!event) return base::Fail(event.error());
  // The outer value is the result, the inner one the optional event, which is empty when nothing
  // changed.
  if (*event) deliveryChangeEvent(std::move(**event));
  return {};
}

base::Result<std::optional<ChangeEvent>> Client::sync(const std::string& ns) {
  // Empty before the first fetch; afterwards it names the release already held, which lets the
  // centre answer 304.
  std::string release_key = releaseKeyRepo.get(ns).value_or("");
  // The release key is escaped like the other parts, so that whatever the
  // centre chose as a key keeps the query intact.
  std::string url =
      "http://" + conf.IP +
      base::Sprintf("/configs/%s/%s/%s?releaseKey=%s&ip=%s", httpclient::QueryEscape(conf.AppID),
                    httpclient::QueryEscape(conf.Cluster), httpclient::QueryEscape(ns),
                    httpclient::QueryEscape(release_key), getLocalIP());
  auto answer = requester.request(url);
  if (!answer) return base::Fail(answer.error());
  // Only 304 means the release is unchanged; any other refusal is an error, so
  // the namespace keeps its id and is asked for again.
  if (answer->status == 304) return std::optional<ChangeEvent>();
  if (answer->status != 200) {
    return base::Fail(base::Sprintf("fetch of namespace %s: status %d", ns, answer->status));
  }
  auto fetched = parseResult(answer->body);
  if (!fetched) return base::Fail(fetched.error());

  return handleResult(*fetched);
}

// Makes the cache match the answer and collects the differences. With a=1 and b=2 cached and b=3
// and c=4 fetched, the event holds a as DELETE, b as MODIFY from 2 to 3, and c as ADD.
std::optional<ChangeEvent> Client::handleResult(const result& fetched) {
  // The answer's namespace, not the one asked for.
  ChangeEvent event{fetched.NamespaceName, {}};
  auto c = caches.mustGetCache(fetched.NamespaceName);
  // A copy, so the writes below do not disturb the comparison with the old values.
  auto before = c->dump();
  for (const auto& [k, old] : before) {
    if (!fetched.Configurations.contains(k)) {
      c->del(k);
      event.Changes[k] = Change{old, "", DELETE};
    }
  }
  for (const auto& [k, v] : fetched.Configurations) {
    c->set(k, v);
    auto it = before.find(k);
    if (it == before.end()) {
      event.Changes[k] = Change{"", v, ADD};
    } else if (it->second != v) {
      event.Changes[k] = Change{it->second, v, MODIFY};
    }
  }
  // Set after the pairs, so the key sent with the next fetch stands for pairs that are already
  // cached.
  releaseKeyRepo.set(fetched.NamespaceName, fetched.ReleaseKey);
  // Only a whole set from the centre replaces the copy: namespaces taken from
  // it at start stay there as they were until the centre gives them again.
  if (fetchedAll(fetched.NamespaceName) && conf.EnableLocalCache) {
    // The copy is a fallback only; the caches are current either way.
    (void)caches.dump(BackupFileName(conf));
  }
  // A new release with the same pairs updates the key but raises no event.
  if (event.Changes.empty()) return std::nullopt;
  return event;
}

void Client::deliveryChangeEvent(ChangeEvent event) {
  std::shared_ptr<ChangeQueue> queue;
  {
    // Only the pointer is copied under the lock. Push may block, and Stop needs mu_ to reach the
    // queue and close it.
    std::lock_guard lock(mu_);
    queue = updateChan;
  }
  if (!queue || stopped_) return;
  // Waits for a callback thread; false (dropped) once the client is stopped.
  (void)queue->Push(std::move(event));
}

std::string Client::GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                                const std::string& def) {
  // A read creates no namespace: that would change how the caches decode.
  auto c = caches.find(ns);
  if (!c) return def;
  auto v = c->get(key);
  // An empty value counts as missing, so callers get the default for both.
  if (!v || v->empty()) return def;
  return *v;
}

std::string Client::GetStringValue(const std::string& key, const std::string& def) {
  return GetStringValueWithNameSpace("application", key, def);
}

// Reads the same "content" key from which the caches decode ".yaml" and ".json" namespaces.
std::string Client::GetNameSpaceContent(const std::string& ns, const std::string& def) {
  return GetStringValueWithNameSpace(ns, "content", def);
}

// The keys come out sorted, as dump returns an ordered map; an unknown namespace gives an empty
// list and is not created.
std::vector<std::string> Client::GetAllKeys(const std::string& ns) const {
  std::vector<std::string> keys;
  if (auto c = caches.find(ns)) {
    for (auto& [k, v] : c->dump()) keys.push_back(k);
  }
  return keys;
}

// Gives the first IPv4 address outside loopback in the order the system lists them, or an empty
// text when there is none or the list cannot be read.
std::string getLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is checked before its family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    in_addr addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    // 127.0.0.0/8
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr) {
      out = text;
      break;
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tillwork::confcenter
