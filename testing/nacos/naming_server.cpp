/*
 * Answers naming calls from one in-memory State, which the HTTP handler and the test hooks share
 * under one mutex. A request enters Serve, is recorded, may wait while a hold is on, is offered to
 * the interceptor, and otherwise goes to Handle, which parses it and lists, beats, registers or
 * removes. Expiry has no thread of its own: Handle and the hooks that read or change instances
 * call Expire first, so ageing takes effect at the next access. Serve and Handle lock the mutex
 * themselves; the State helpers below them expect the caller to hold it.
 */
#include "testing/nacos/naming_server.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace tillwork::testing {
namespace {

using nlohmann::json;
using Params = std::map<std::string, std::string>;

constexpr std::string_view kPrefix = "/nacos/v1/ns/";
// Both codes travel in a JSON body under HTTP status 200, so only the body tells a missed beat
// from a good one.
constexpr int kBeatOk = 10200;
constexpr int kBeatNotFound = 20404;

// key=value pairs joined by '&'; the first value of a key wins.
void ParseForm(std::string_view s, Params& out) {
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    // try_emplace keeps an existing key, so "a=1&a=2&b" yields a="1" and b="".
    out.try_emplace(std::move(key), std::move(value));
  }
}

// An empty value counts as absent: "clusterName=" gives the fallback just as a missing clusterName
// does.
std::string Param(const Params& p, const char* key, std::string fallback = "") {
  auto it = p.find(key);
  return it == p.end() || it->second.empty() ? fallback : it->second;
}

// Gives the fallback when absent or empty, and nothing for other spellings such as "1" or "True",
// which callers turn into a 400.
std::optional<bool> Flag(const Params& p, const char* key, bool fallback) {
  auto it = p.find(key);
  if (it == p.end() || it->second.empty()) return fallback;
  if (it->second == "true") return true;
  if (it->second == "false") return false;
  return std::nullopt;
}

std::optional<uint64_t> ParsePort(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits in 1..65535: "", "0", "80x" and "65536" all give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return v;
}

// "orders" with no group becomes "DEFAULT_GROUP@@orders"; a name that already holds "@@" is kept
// and the group parameter ignored.
std::string GroupedName(const std::string& service, const std::string& group) {
  if (service.find("@@") != std::string::npos) return service;
  return (group.empty() ? "DEFAULT_GROUP" : group) + "@@" + service;
}

// Keeps equal names in different namespaces apart, for example "public##DEFAULT_GROUP@@orders".
std::string ServiceKey(const std::string& ns, const std::string& grouped) {
  return (ns.empty() ? "public" : ns) + "##" + grouped;
}

HttpResponse Text(int status, std::string body) {
  return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

HttpResponse Json(const json& body) {
  return HttpResponse{200, {{"Content-Type", "application/json"}}, body.dump()};
}

}  // namespace

struct NacosNamingServer::State {
  struct Entry {
    NacosInstance instance;
    // Set on registering, on adding through a hook and on each accepted beat; SetHealthy leaves it
    // alone.
    base::TimePoint last_beat;
  };

  Options options;
  mutable std::mutex mu;
  // Held requests and WaitUntil callers wait here for different conditions, hence notify_all
  // throughout.
  mutable std::condition_variable changed;
  std::map<std::string, std::vector<Entry>> services;  // by ServiceKey
  std::vector<HttpRequest> requests;
  Interceptor interceptor;
  // Holding: requests that `hold_which` picks wait until the hold ends or
  // `release_which` picks them.
  bool holding = false;
  bool stopping = false;
  std::function<bool(const HttpRequest&)> hold_which, release_which;
  size_t held = 0;

  base::TimePoint Now() const { return options.clock->Now(); }

  // Ephemeral instances that stopped beating turn unhealthy, then go.
  void Expire() {
    const base::TimePoint now = Now();
    for (auto& [key, entries] : services) {
      std::erase_if(entries, [&](Entry& e) {
        if (!e.instance.ephemeral) return false;
        // The limits are exclusive. With the defaults an instance quiet for exactly 15 s is still
        // healthy, at 20 s it is unhealthy, and past 30 s it is gone. Nothing here sets healthy
        // back to true; a beat does that.
        const auto quiet = now - e.last_beat;
        if (quiet > options.remove_after) return true;
        if (quiet > options.unhealthy_after) e.instance.healthy = false;
        return false;
      });
    }
  }

  // A null cluster matches any, so the earliest added entry at that address wins. The pointer goes
  // into the service's vector and must not be used after the lock is dropped or entries are added
  // or removed.
  Entry* FindEntry(const std::string& key, const std::string& ip, uint64_t port,
                   const std::string* cluster) {
    auto it = services.find(key);
    if (it == services.end()) return nullptr;
    for (Entry& e : it->second) {
      if (e.instance.ip == ip && e.instance.port == port &&
          (cluster == nullptr || e.instance.cluster == *cluster)) {
        return &e;
      }
    }
    return nullptr;
  }

  // Address and cluster identify an entry. Registering again replaces everything else, health,
  // enabled flag and metadata included, and counts as a beat.
  void Upsert(const std::string& key, NacosInstance instance) {
    Entry* e = FindEntry(key, instance.ip, instance.port, &instance.cluster);
    if (e != nullptr) {
      e->instance = std::move(instance);
      e->last_beat = Now();
    } else {
      services[key].push_back(Entry{std::move(instance), Now()});
    }
  }

  HttpResponse Handle(const HttpRequest& req) {
    Params p;
    // The query is parsed before the body, so a key present in both keeps its query value.
    ParseForm(req.query, p);
    if (req.method == "POST" || req.method == "PUT") ParseForm(req.body, p);
    if (req.path.rfind(kPrefix, 0) != 0) return Text(404, "no such path");
    const std::string_view what = std::string_view(req.path).substr(kPrefix.size());
    const std::string service = Param(p, "serviceName");
    if (service.empty()) return Text(400, "caused: Param 'serviceName' is required.;");
    const std::string grouped = GroupedName(service, Param(p, "groupName"));
    const std::string key = ServiceKey(Param(p, "namespaceId"), grouped);

    std::lock_guard lock(mu);
    // Runs before dispatch, so a beat that comes after remove_after finds no entry and a listing
    // never shows one that is overdue.
    Expire();
    if (what == "instance/list" && req.method == "GET") return List(p, key, grouped);
    if (what == "instance/beat" && req.method == "PUT") return Beat(p, key);
    // A known path with the wrong method, such as a POST to instance/beat, also ends here as 404;
    // only "instance" itself answers 405.
    if (what != "instance") return Text(404, "no such path");

    std::string ip = Param(p, "ip");
    auto port = ParsePort(Param(p, "port"));
    if (ip.empty() || !port) return Text(400, "caused: invalid instance address;");
    const std::string cluster = Param(p, "clusterName", "DEFAULT");
    // Removing is idempotent: the answer is "ok" even if nothing matched. Without clusterName only
    // the entry in "DEFAULT" is removed.
    if (req.method == "DELETE") {
      auto it = services.find(key);
      if (it != services.end()) {
        std::erase_if(it->second, [&](const Entry& e) {
          return e.instance.ip == ip && e.instance.port == *port && e.instance.cluster == cluster;
        });
      }
      return Text(200, "ok");
    }
    if (req.method != "POST") return Text(405, "method not allowed");
    // Every field is checked before Upsert, so a 400 leaves the stored instances unchanged.
    NacosInstance in;
    in.ip = ip;
    in.port = *port;
    in.cluster = cluster;
    auto enabled = Flag(p, "enabled", true);
    auto healthy = Flag(p, "healthy", true);
    auto ephemeral = Flag(p, "ephemeral", true);
    if (!enabled || !healthy || !ephemeral) return Text(400, "caused: invalid flag;");
    in.enabled = *enabled;
    in.healthy = *healthy;
    in.ephemeral = *ephemeral;
    if (std::string w = Param(p, "weight"); !w.empty()) {
      auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), in.weight);
      if (ec != std::errc() || end != w.data() + w.size())
        return Text(400, "caused: invalid weight;");
    }
    if (std::string m = Param(p, "metadata"); !m.empty()) {
      // With exceptions off, malformed JSON gives a discarded value that is no object, so one
      // check covers bad syntax and wrong type.
      json meta = json::parse(m, nullptr, false);
      if (!meta.is_object()) return Text(400, "caused: invalid metadata;");
      // Values are stored as text: {"zone":"a","n":5} becomes zone="a" and n="5".
      for (const auto& [k, v] : meta.items())
        in.metadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    Upsert(key, std::move(in));
    return Text(200, "ok");
  }

  HttpResponse Beat(const Params& p, const std::string& key) {
    std::string ip = Param(p, "ip");
    std::string port_text = Param(p, "port");
    std::string cluster = Param(p, "clusterName");
    // The JSON only fills in what the plain parameters left empty. The null default makes a
    // missing member fail the type test rather than throw.
    if (std::string b = Param(p, "beat"); !b.empty()) {
      json beat = json::parse(b, nullptr, false);
      if (!beat.is_object()) return Text(400, "caused: invalid beat;");
      if (ip.empty() && beat.value("ip", json()).is_string()) ip = beat["ip"].get<std::string>();
      // Only a JSON number is taken, not a string such as "8080"; it is turned into text so that
      // ParsePort checks the range for both sources.
      if (port_text.empty() && beat.value("port", json()).is_number_unsigned()) {
        port_text = std::to_string(beat["port"].get<uint64_t>());
      }
      if (cluster.empty() && beat.value("cluster", json()).is_string()) {
        cluster = beat["cluster"].get<std::string>();
      }
    }
    // Defaulted only now, since an earlier default would hide the cluster named in the beat JSON.
    if (cluster.empty()) cluster = "DEFAULT";
    auto port = ParsePort(port_text);
    if (ip.empty() || !port) return Text(400, "caused: invalid instance address;");
    Entry* e = FindEntry(key, ip, *port, &cluster);
    // A beat never creates an instance; the client has to register again.
    if (e == nullptr) return Json({{"code", kBeatNotFound}});
    // Both are needed: Expire would soon clear healthy if last_beat stayed old, and a new
    // last_beat alone would not restore it.
    e->last_beat = Now();
    e->instance.healthy = true;
    return Json({{"clientBeatInterval", options.client_beat_interval_ms},
                 {"code", kBeatOk},
                 {"lightBeatEnabled", true}});
  }

  HttpResponse List(const Params& p, const std::string& key, const std::string& grouped) {
    auto healthy_only = Flag(p, "healthyOnly", false);
    if (!healthy_only) return Text(400, "caused: invalid healthyOnly;");
    const std::string clusters = Param(p, "clusters");
    std::vector<std::string> wanted;
    // "a,b" gives "a" (start becomes 2), then "b" (start becomes 4, past the size 3, and the loop
    // ends). An empty list leaves wanted empty, which means no cluster filter.
    for (size_t start = 0; !clusters.empty() && start <= clusters.size();) {
      size_t comma = clusters.find(',', start);
      if (comma == std::string::npos) comma = clusters.size();
      wanted.push_back(clusters.substr(start, comma - start));
      start = comma + 1;
    }
    json hosts = json::array();
    if (auto it = services.find(key); it != services.end()) {
      for (const Entry& e : it->second) {
        const NacosInstance& in = e.instance;
        // Disabled instances are still listed, with enabled false; only health and cluster filter
        // here.
        if (*healthy_only && !in.healthy) continue;
        if (!wanted.empty() &&
            std::find(wanted.begin(), wanted.end(), in.cluster) == wanted.end()) {
          continue;
        }
        hosts.push_back({{"instanceId",
                          in.ip + "#" + std::to_string(in.port) + "#" + in.cluster + "#" + grouped},
                         {"ip", in.ip},
                         {"port", in.port},
                         {"weight", in.weight},
                         {"healthy", in.healthy},
                         {"enabled", in.enabled},
                         {"ephemeral", in.ephemeral},
                         {"valid", in.healthy},
                         {"marked", false},
                         {"clusterName", in.cluster},
                         {"serviceName", grouped},
                         {"metadata", in.metadata}});
      }
    }
    // An unknown service gets this same 200 answer with empty hosts, not an error.
    return Json(
        {{"name", grouped},
         {"groupName", grouped.substr(0, grouped.find("@@"))},
         {"clusters", clusters},
         {"cacheMillis", options.cache_millis},
         {"hosts", hosts},
         {"lastRefTime",
          std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count()},
         {"checksum", ""},
         {"allIPs", false},
         {"reachProtectionThreshold", false},
         {"valid", true}});
  }

  HttpResponse Serve(const HttpRequest& req) {
    Interceptor intercept;
    {
      std::unique_lock lock(mu);
      // Recorded before any wait, so tests see a request while it is still held.
      requests.push_back(req);
      // The hold and release predicates run with mu held, so they must not call this server's
      // hooks, which lock the same mutex.
      auto free = [&] { return !holding || (release_which && release_which(req)); };
      const bool hold = holding && (!hold_which || hold_which(req)) && !free();
      // Counted before the notify, so a WaitUntil on HeldCount wakes to the new number.
      if (hold) ++held;
      changed.notify_all();
      if (hold) {
        // The wait gives up mu, so hooks and other requests go on. Once waiting, a request is
        // freed by release_which, the end of the hold or Stop; a later Hold with another filter
        // does not free it.
        changed.wait(lock, [&] { return stopping || free(); });
        --held;
        if (stopping) return Text(503, "stopping");
      }
      // Copied after the wait, so a released request meets the interceptor set by then, and called
      // without mu so that it may use the hooks.
      intercept = interceptor;
    }
    std::optional<HttpResponse> answer;
    if (intercept) answer = intercept(req);
    if (!answer) answer = Handle(req);
    // Notifies again because the first notify came before Handle changed any instance.
    changed.notify_all();
    return std::move(*answer);
  }
};

NacosNamingServer::NacosNamingServer() : NacosNamingServer(Options{}) {}

NacosNamingServer::NacosNamingServer(Options options) : state_(std::make_unique<State>()) {
  if (options.clock == nullptr) options.clock = &base::SystemClock();
  // Options must be in place before the HTTP server exists, as its handler reads them. The
  // handler's raw pointer stays good because http_ is declared after state_ and so destroyed
  // first.
  state_->options = options;
  http_ = std::make_unique<HttpServer>(
      [s = state_.get()](const HttpRequest& req) { return s->Serve(req); });
}

NacosNamingServer::~NacosNamingServer() { Stop(); }

int NacosNamingServer::Port() const { return http_->Port(); }

void NacosNamingServer::AddInstance(const std::string& service, NacosInstance instance,
                                    const std::string& ns) {
  std::lock_guard lock(state_->mu);
  state_->Expire();
  state_->Upsert(ServiceKey(ns, GroupedName(service, "")), std::move(instance));
}

bool NacosNamingServer::SetEnabled(const std::string& service, const std::string& ip, uint64_t port,
                                   bool enabled, const std::string& ns) {
  std::lock_guard lock(state_->mu);
  state_->Expire();
  auto* e = state_->FindEntry(ServiceKey(ns, GroupedName(service, "")), ip, port, nullptr);
  if (e == nullptr) return false;
  // Lasts until the client registers again, which replaces the whole instance.
  e->instance.enabled = enabled;
  return true;
}

bool NacosNamingServer::SetHealthy(const std::string& service, const std::string& ip, uint64_t port,
                                   bool healthy, const std::string& ns) {
  std::lock_guard lock(state_->mu);
  state_->Expire();
  auto* e = state_->FindEntry(ServiceKey(ns, GroupedName(service, "")), ip, port, nullptr);
  if (e == nullptr) return false;
  // last_beat stays as it was, so an ephemeral instance already quiet for longer than
  // unhealthy_after turns unhealthy again at the next Expire. A false set here lasts until the
  // next beat or registration.
  e->instance.healthy = healthy;
  return true;
}

bool NacosNamingServer::RemoveInstance(const std::string& service, const std::string& ip,
                                       uint64_t port, const std::string& ns) {
  std::lock_guard lock(state_->mu);
  state_->Expire();
  auto it = state_->services.find(ServiceKey(ns, GroupedName(service, "")));
  if (it == state_->services.end()) return false;
  for (auto e = it->second.begin(); e != it->second.end(); ++e) {
    if (e->instance.ip == ip && e->instance.port == port) {
      // erase invalidates the iterator, so the loop must end here; the same address in a later
      // cluster stays.
      it->second.erase(e);
      return true;
    }
  }
  return false;
}

std::vector<NacosInstance> NacosNamingServer::Instances(const std::string& service,
                                                        const std::string& ns) const {
  std::lock_guard lock(state_->mu);
  state_->Expire();
  std::vector<NacosInstance> out;
  auto it = state_->services.find(ServiceKey(ns, GroupedName(service, "")));
  if (it == state_->services.end()) return out;
  // Callers get copies; changing them does not touch the server's state.
  for (const auto& e : it->second) out.push_back(e.instance);
  return out;
}

std::optional<NacosInstance> NacosNamingServer::Find(const std::string& service,
                                                     const std::string& ip, uint64_t port,
                                                     const std::string& ns) const {
  for (NacosInstance& in : Instances(service, ns)) {
    if (in.ip == ip && in.port == port) return std::move(in);
  }
  return std::nullopt;
}

void NacosNamingServer::SetInterceptor(Interceptor interceptor) {
  std::lock_guard lock(state_->mu);
  state_->interceptor = std::move(interceptor);
}

// Replaces any interceptor already set. Refused requests never reach Handle, so beats sent
// meanwhile do not count and instances age.
void NacosNamingServer::RefuseAll(int status) {
  SetInterceptor([status](const HttpRequest&) -> std::optional<HttpResponse> {
    return Text(status, "refused");
  });
}

std::vector<HttpRequest> NacosNamingServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t NacosNamingServer::CountRequests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const HttpRequest& r : state_->requests) n += r.method == method && r.path == path;
  return n;
}

bool NacosNamingServer::WaitUntil(const std::function<bool()>& done,
                                  std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // done runs without mu, so it may call Requests, HeldCount or Instances. A notify that falls
  // between this check and the wait is missed, which the 50 ms slices make good.
  while (!done()) {
    std::unique_lock lock(state_->mu);
    // Rechecked after every request, and now and then for changes by other means.
    if (state_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // Unlocked first because done may lock mu; this last check still counts a condition met in
      // the final slice.
      lock.unlock();
      return done();
    }
  }
  return true;
}

void NacosNamingServer::Hold(std::function<bool(const HttpRequest&)> which) {
  std::lock_guard lock(state_->mu);
  state_->holding = true;
  state_->hold_which = std::move(which);
  // A new hold forgets the picks of an earlier Release; requests already waiting stay held.
  state_->release_which = nullptr;
}

size_t NacosNamingServer::HeldCount() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

void NacosNamingServer::Release(std::function<bool(const HttpRequest&)> which) {
  {
    std::lock_guard lock(state_->mu);
    state_->release_which = std::move(which);
    // Tests the member, as `which` has been moved from. With a predicate the hold stays on and
    // this one replaces any earlier pick.
    if (!state_->release_which) {
      state_->holding = false;
      state_->hold_which = nullptr;
    }
  }
  state_->changed.notify_all();
}

void NacosNamingServer::Stop() {
  {
    std::lock_guard lock(state_->mu);
    // Set under mu so that a held request cannot check the flag and then sleep through the notify.
    // Held requests are woken with a 503 before the HTTP server is stopped. The destructor calls
    // Stop again after an explicit one, so http_->Stop() must accept a second call.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  http_->Stop();
}

}  // namespace tillwork::testing
