/*
 * Turns naming operations into HTTP requests against a list of servers and keeps two background
 * loops, one for heartbeats and one for polling. Registering an ephemeral instance files a task
 * that the beat loop sends when due; subscribing files a watch that the poll loop fetches,
 * compares with what each subscriber last received and delivers. Requests from callers and loops
 * alike go through Call, which picks servers and borrows a pooled HTTP client. The loops sleep on
 * one condition variable and share the maps under mu_, which is released during network calls and
 * callbacks. Close must end both loops before the object goes away.
 */
#include "platform/nacos/client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/stdlog.h"
#include "platform/httpclient/client.h"

namespace tillwork::nacos {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using Params = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

constexpr std::string_view kDefaultGroup = "DEFAULT_GROUP";
constexpr milliseconds kDefaultTimeout{10000};
constexpr milliseconds kDefaultBeatInterval{5000};
constexpr milliseconds kDefaultPollInterval{10000};
constexpr milliseconds kRetryFailedPoll{1000};
constexpr int kBeatNotFound = 20404;  // the server no longer knows the instance
constexpr size_t kMaxBodyInError = 200;

// Empty and "DEFAULT_GROUP" come out the same, so map keys built from either spelling meet in one
// entry.
std::string GroupOf(const std::string& group) {
  return group.empty() ? std::string(kDefaultGroup) : group;
}

// The server's form of a service name: group, "@@", name.
std::string GroupedName(const std::string& service, const std::string& group) {
  return GroupOf(group) + "@@" + service;
}

// Empty names are dropped without leaving stray commas: {"a", "", "b"} gives "a,b", and a list of
// only empty names gives "", which FetchList takes as no cluster filter.
std::string JoinClusters(const std::vector<std::string>& clusters) {
  std::string out;
  for (const std::string& c : clusters) {
    if (c.empty()) continue;
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// to_chars ignores the locale, so the decimal separator is a point whatever the process has set.
// The shortest exact form of a double fits well within 32 characters, so ec needs no check.
std::string Number(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

const char* Flag(bool v) { return v ? "true" : "false"; }

// Bounds what a server's error page adds to a message: a 500-byte body becomes its first 200 bytes
// plus "...".
std::string Shorten(std::string_view body) {
  if (body.size() <= kMaxBodyInError) return std::string(body);
  return std::string(body.substr(0, kMaxBodyInError)) + "...";
}

base::Status CheckService(const std::string& service) {
  if (service.empty()) return base::Fail("service name is empty");
  return {};
}

// The port arrives as 64 bits, so the upper bound has to be tested here: 65535 passes, while 0 and
// 65536 are refused before any request is made.
base::Status CheckAddress(const std::string& ip, uint64_t port) {
  if (ip.empty() || port == 0 || port > 65535) {
    return base::Fail(base::Sprintf("invalid instance address[%s:%d]", ip, port));
  }
  return {};
}

base::Error ClosedError() { return base::Error("naming client is closed"); }

// A field of a host entry, or `fallback` when absent or of another type.
template <class T>
T Get(const json& object, const char* key, T fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    // A number written as text does not count: "cacheMillis": "5000" yields the fallback, while
    // 5000 is read as it is.
    return it->is_number() ? it->get<T>() : fallback;
  }
}

struct InstanceList {
  std::vector<Instance> hosts;
  int64_t cache_millis = 0;
};

// All or nothing: one malformed host fails the whole list, so a poll never hands subscribers a
// partial list that looks like instances having left.
base::Result<InstanceList> ParseList(std::string_view body) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // fails the next test along with valid JSON of another kind.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object())
    return base::Fail("bad instance list from naming server: not a JSON object");
  InstanceList list;
  list.cache_millis = Get<int64_t>(doc, "cacheMillis", 0);
  auto hosts = doc.find("hosts");
  // A missing or null "hosts" is a successful empty list, not an error; the callers decide what
  // emptiness means.
  if (hosts == doc.end() || hosts->is_null()) return list;
  if (!hosts->is_array())
    return base::Fail("bad instance list from naming server: hosts is not a list");
  for (const json& h : *hosts) {
    if (!h.is_object())
      return base::Fail("bad instance list from naming server: a host is not an object");
    Instance in;
    in.Ip = Get<std::string>(h, "ip", "");
    auto port = h.find("port");
    // The address is the one part with no fallback. is_number_integer also turns away 8848.0 and
    // "8848", and the range test runs on the signed value so that a negative port is caught before
    // it is stored as unsigned.
    if (in.Ip.empty() || port == h.end() || !port->is_number_integer() ||
        port->get<int64_t>() <= 0 || port->get<int64_t>() > 65535) {
      return base::Fail("bad instance list from naming server: a host without a valid address");
    }
    in.Port = port->get<uint64_t>();
    in.InstanceId = Get<std::string>(h, "instanceId", "");
    in.Weight = Get<double>(h, "weight", 1.0);
    in.Healthy = Get<bool>(h, "healthy", true);
    in.Enable = Get<bool>(h, "enabled", true);
    in.Ephemeral = Get<bool>(h, "ephemeral", true);
    // Falls back to in.Healthy, so it must be read after that field.
    in.Valid = Get<bool>(h, "valid", in.Healthy);
    in.ClusterName = Get<std::string>(h, "clusterName", "");
    in.ServiceName = Get<std::string>(h, "serviceName", "");
    if (auto meta = h.find("metadata"); meta != h.end() && meta->is_object()) {
      for (const auto& [k, v] : meta->items()) {
        // Metadata values are kept as text: a string goes in without its quotes, anything else as
        // its JSON form, so 3 becomes "3" and true becomes "true".
        in.Metadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
      }
    }
    list.hosts.push_back(std::move(in));
  }
  return list;
}

// Lists compare as sets of instances: the server's order may vary between polls.
bool SameInstances(std::vector<Instance> a, std::vector<Instance> b) {
  // Both lists are taken by value because they are sorted here, which leaves the caller's list in
  // the server's order for delivery. Equality then covers every field, so a changed weight or
  // metadata entry counts as a change even when the addresses are the same.
  if (a.size() != b.size()) return false;
  auto less = [](const Instance& x, const Instance& y) {
    return std::tie(x.Ip, x.Port, x.ClusterName) < std::tie(y.Ip, y.Port, y.ClusterName);
  };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return a == b;
}

// Lock order: beat_run_mu_ or deliver_mu_ comes first and mu_ inside it. Code that holds mu_ must
// release it before taking either of the others, as both loops and Unsubscribe do, or two threads
// could wait for each other.
class Client final : public NamingClient {
 public:
  Client(const ClientConfig& config, std::vector<ServerConfig> servers)
      : config_(config), servers_(std::move(servers)) {
    for (ServerConfig& s : servers_) {
      // The empty path has to be filled in first, because front() on the next line needs a
      // character. "nacos/" ends up as "/nacos", ready to have a path such as "/v1/ns/instance"
      // appended.
      if (s.ContextPath.empty()) s.ContextPath = "/nacos";
      if (s.ContextPath.front() != '/') s.ContextPath.insert(0, "/");
      while (s.ContextPath.size() > 1 && s.ContextPath.back() == '/') s.ContextPath.pop_back();
      // A colon in the host means IPv6, which a URL needs in brackets so that its colons are not
      // read as the start of the port.
      std::string host = s.IpAddr.find(':') != std::string::npos ? "[" + s.IpAddr + "]" : s.IpAddr;
      bases_.push_back(s.Scheme + "://" + host + ":" + std::to_string(s.Port) + s.ContextPath);
    }
    http_options_.timeout = config.TimeoutMs > 0 ? milliseconds(config.TimeoutMs) : kDefaultTimeout;
    // The threads start only after bases_ and http_options_ are complete, since the loops read
    // both without a lock.
    beat_thread_ = std::thread([this] { BeatLoop(); });
    poll_thread_ = std::thread([this] { PollLoop(); });
    poll_thread_id_ = poll_thread_.get_id();
  }

  ~Client() override { Close(); }

  base::Result<bool> RegisterInstance(const RegisterInstanceParam& param) override {
    if (auto ok = CheckService(param.ServiceName); !ok) return std::unexpected(ok.error());
    if (auto ok = CheckAddress(param.Ip, param.Port); !ok) return std::unexpected(ok.error());
    if (closed_) return std::unexpected(ClosedError());
    auto done = SendRegister(param);
    // The task is filed only after the server accepted the registration, so a refused instance
    // never gets heartbeats. Registering the same address again replaces the task, and later beats
    // carry the new weight and metadata.
    if (done && *done && param.Ephemeral) {
      std::lock_guard lock(mu_);
      // The registration itself counts as the first sign of life, so the first beat is due one
      // interval later. No server interval is known yet, hence the 0: the configured value
      // applies, or else 5 seconds.
      beats_[BeatKey(param.ServiceName, param.GroupName, param.ClusterName, param.Ip, param.Port)] =
          BeatTask{param, SteadyClock::now() + BeatInterval(0), BeatInterval(0)};
      cv_.notify_all();
    }
    return done;
  }

  base::Result<bool> DeregisterInstance(const DeregisterInstanceParam& param) override {
    if (auto ok = CheckService(param.ServiceName); !ok) return std::unexpected(ok.error());
    if (auto ok = CheckAddress(param.Ip, param.Port); !ok) return std::unexpected(ok.error());
    if (closed_) return std::unexpected(ClosedError());
    {
      // Waits for a beat in flight, so that it cannot register the instance again.
      std::lock_guard running(beat_run_mu_);
      std::lock_guard lock(mu_);
      // Heartbeats end before the request goes out and stay ended even if the request fails.
      // Otherwise a beat sent after the removal could be told that the instance is unknown and
      // register it again.
      beats_.erase(
          BeatKey(param.ServiceName, param.GroupName, param.ClusterName, param.Ip, param.Port));
    }
    Params params = ServiceParams(param.ServiceName, param.GroupName);
    params.emplace_back("ip", param.Ip);
    params.emplace_back("port", std::to_string(param.Port));
    params.emplace_back("ephemeral", Flag(param.Ephemeral));
    if (!param.ClusterName.empty()) params.emplace_back("clusterName", param.ClusterName);
    auto answer = Call("DELETE", "/v1/ns/instance", params);
    if (!answer) return std::unexpected(answer.error());
    return answer->body == "ok";
  }

  base::Result<std::vector<Instance>> SelectInstances(const SelectInstancesParam& param) override {
    if (auto ok = CheckService(param.ServiceName); !ok) return std::unexpected(ok.error());
    if (closed_) return std::unexpected(ClosedError());
    auto list = FetchList(param.ServiceName, param.GroupName, JoinClusters(param.Clusters),
                          param.HealthyOnly);
    if (!list) return std::unexpected(list.error());
    std::vector<Instance> out;
    for (Instance& in : list->hosts) {
      // Health is checked here as well as asked for in the query, so the result holds to
      // HealthyOnly even if the server returns more than was requested.
      if (!param.HealthyOnly || in.Healthy) out.push_back(std::move(in));
    }
    if (out.empty()) return base::Fail(kInstanceListEmpty);
    return out;
  }

  base::Status Subscribe(std::shared_ptr<const SubscribeParam> param) override {
    if (!param) return base::Fail("subscription is empty");
    if (auto ok = CheckService(param->ServiceName); !ok) return ok;
    if (!param->SubscribeCallback) return base::Fail("subscribe callback is empty");
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ClosedError());
    // Identity is the record's address, not its contents: two records with equal fields are two
    // subscriptions, while the same record twice is an error.
    if (!active_.insert(param.get()).second) {
      return base::Fail(
          base::Sprintf("service[%s] is already subscribed with this record", param->ServiceName));
    }
    const std::string clusters = JoinClusters(param->Clusters);
    // Subscribers with the same service, group and cluster list share one watch and therefore one
    // request per interval. operator[] creates the watch for the first of them.
    Watch& w = watches_[WatchKey(*param)];
    w.service = param->ServiceName;
    w.group = param->GroupName;
    w.clusters = clusters;
    // param is moved from here, so its fields must be copied into the watch beforehand. The empty
    // last list makes the next usable poll count as a change for this subscriber, while the others
    // on the watch are skipped if nothing changed for them.
    w.subs.push_back(Subscriber{std::move(param), std::nullopt});
    w.due = SteadyClock::now();  // the new subscriber gets the current list soon
    cv_.notify_all();
    return {};
  }

  base::Status Unsubscribe(const std::shared_ptr<const SubscribeParam>& param) override {
    if (!param) return base::Fail("subscription is empty");
    {
      std::lock_guard lock(mu_);
      // Leaving active_ is what stops further callbacks: Deliver looks there just before each
      // call, even for a list it has already begun to hand out.
      if (active_.erase(param.get()) == 0) {
        return base::Fail(
            base::Sprintf("service[%s] is not subscribed with this record", param->ServiceName));
      }
      auto it = watches_.find(WatchKey(*param));
      if (it != watches_.end()) {
        std::erase_if(it->second.subs, [&](const Subscriber& s) { return s.param == param; });
        // Dropping the last subscriber drops the watch, and with it the polling. The poll loop may
        // be in a request for it at that moment, so it looks the key up again afterwards.
        if (it->second.subs.empty()) watches_.erase(it);
      }
    }
    // Lets a delivery in progress finish; from inside a callback there is none to wait for.
    if (std::this_thread::get_id() != poll_thread_id_) {
      std::lock_guard delivering(deliver_mu_);
    }
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      // A second call returns here at once, as when the destructor follows an explicit Close. The
      // flag changes under mu_ so that a loop cannot test it, miss the notification and then go to
      // sleep.
      if (closed_.exchange(true)) return;
      cv_.notify_all();
    }
    // Joined without mu_, which the loops need in order to leave. A request in flight is not cut
    // short, so this can take as long as that request does.
    if (beat_thread_.joinable()) beat_thread_.join();
    if (poll_thread_.joinable()) poll_thread_.join();
  }

 private:
  struct BeatTask {
    RegisterInstanceParam param;
    SteadyClock::time_point due;
    milliseconds interval;
  };
  struct Subscriber {
    std::shared_ptr<const SubscribeParam> param;
    std::optional<std::vector<Instance>> last;  // what it was last handed
  };
  struct Watch {
    std::string service, group, clusters;
    SteadyClock::time_point due;
    int64_t cache_millis = 0;
    std::vector<Subscriber> subs;
  };

  // Service "orders" in the empty group and cluster "c1" gives "DEFAULT_GROUP@@orders#c1#"
  // followed by ip and port. Register and deregister must be given the same cluster name, or the
  // deregistration misses the task.
  static std::string BeatKey(const std::string& service, const std::string& group,
                             const std::string& cluster, const std::string& ip, uint64_t port) {
    return GroupedName(service, group) + "#" + cluster + "#" + ip + ":" + std::to_string(port);
  }
  // The order of clusters counts: {"a", "b"} and {"b", "a"} make separate watches, each polled by
  // itself.
  static std::string WatchKey(const SubscribeParam& p) {
    return GroupedName(p.ServiceName, p.GroupName) + "#" + JoinClusters(p.Clusters);
  }

  // Configuration wins over the server's wish, and the server's over the default; zero or less
  // means not given. PollInterval follows the same order.
  milliseconds BeatInterval(int64_t server_interval) const {
    if (config_.BeatInterval > 0) return milliseconds(config_.BeatInterval);
    if (server_interval > 0) return milliseconds(server_interval);
    return kDefaultBeatInterval;
  }
  milliseconds PollInterval(int64_t cache_millis) const {
    if (config_.ListenInterval > 0) return milliseconds(config_.ListenInterval);
    if (cache_millis > 0) return milliseconds(cache_millis);
    return kDefaultPollInterval;
  }

  Params ServiceParams(const std::string& service, const std::string& group) const {
    Params p;
    p.emplace_back("serviceName", GroupedName(service, group));
    p.emplace_back("groupName", GroupOf(group));
    if (!config_.NamespaceId.empty()) p.emplace_back("namespaceId", config_.NamespaceId);
    return p;
  }

  // One request, trying the servers in turn from a rotating start; transport
  // failures and 5xx answers move on to the next server.
  base::Result<httpclient::Response> Call(const std::string& method, const std::string& path,
                                          const Params& params) {
    std::unique_ptr<httpclient::Client> http = TakeHttp();
    // Each call starts one server further on, which spreads the load. With three servers and a
    // start of 4 the order is 1, 2, 0. The counter protects no other data, so relaxed ordering is
    // enough.
    const size_t start = next_server_.fetch_add(1, std::memory_order_relaxed);
    base::Error last("no naming server");
    for (size_t i = 0; i < bases_.size(); ++i) {
      httpclient::Request req;
      req.method = method;
      req.url = bases_[(start + i) % bases_.size()] + path + "?" + httpclient::EncodeForm(params);
      auto r = http->Do(req);
      if (!r) {
        last = base::Error::Wrap("request naming server", r.error());
        continue;
      }
      if (r->status < 200 || r->status > 299) {
        last = base::Error(
            base::Sprintf("naming server answered %s: %s", r->status_line, Shorten(r->body)));
        // Any other status outside 2xx ends the loop, so a 4xx is reported as the answer without
        // asking the remaining servers. After several failures the caller sees only the last one.
        if (r->status >= 500) continue;
        break;
      }
      GiveHttp(std::move(http));
      return std::move(*r);
    }
    GiveHttp(std::move(http));
    return std::unexpected(last);
  }

  // A client belongs to one call at a time and goes back through GiveHttp on both ways out of
  // Call. The pool grows to the largest number of calls that ran at once; a new client is built
  // outside the lock.
  std::unique_ptr<httpclient::Client> TakeHttp() {
    {
      std::lock_guard lock(http_mu_);
      if (!idle_http_.empty()) {
        auto c = std::move(idle_http_.back());
        idle_http_.pop_back();
        return c;
      }
    }
    return std::make_unique<httpclient::Client>(http_options_);
  }
  void GiveHttp(std::unique_ptr<httpclient::Client> c) {
    std::lock_guard lock(http_mu_);
    idle_http_.push_back(std::move(c));
  }

  base::Result<bool> SendRegister(const RegisterInstanceParam& param) {
    Params params = ServiceParams(param.ServiceName, param.GroupName);
    params.emplace_back("ip", param.Ip);
    params.emplace_back("port", std::to_string(param.Port));
    params.emplace_back("weight", Number(param.Weight));
    params.emplace_back("enabled", Flag(param.Enable));
    params.emplace_back("healthy", Flag(param.Healthy));
    params.emplace_back("ephemeral", Flag(param.Ephemeral));
    if (!param.ClusterName.empty()) params.emplace_back("clusterName", param.ClusterName);
    if (!param.Metadata.empty()) params.emplace_back("metadata", json(param.Metadata).dump());
    auto answer = Call("POST", "/v1/ns/instance", params);
    if (!answer) return std::unexpected(answer.error());
    return answer->body == "ok";
  }

  base::Result<InstanceList> FetchList(const std::string& service, const std::string& group,
                                       const std::string& clusters, bool healthy_only) {
    Params params = ServiceParams(service, group);
    if (!clusters.empty()) params.emplace_back("clusters", clusters);
    params.emplace_back("healthyOnly", Flag(healthy_only));
    auto answer = Call("GET", "/v1/ns/instance/list", params);
    if (!answer) return std::unexpected(answer.error());
    return ParseList(answer->body);
  }

  // One heartbeat; the server's verdict that it lost the instance registers it again.
  void Beat(const std::string& key, const RegisterInstanceParam& p) {
    Params params = ServiceParams(p.ServiceName, p.GroupName);
    params.emplace_back("ip", p.Ip);
    params.emplace_back("port", std::to_string(p.Port));
    // Fixed to true because RegisterInstance files beat tasks only for ephemeral instances.
    params.emplace_back("ephemeral", "true");
    if (!p.ClusterName.empty()) params.emplace_back("clusterName", p.ClusterName);
    json beat = {
        {"cluster", p.ClusterName}, {"ip", p.Ip},
        {"port", p.Port},           {"metadata", p.Metadata},
        {"scheduled", true},        {"serviceName", GroupedName(p.ServiceName, p.GroupName)},
        {"weight", p.Weight}};
    params.emplace_back("beat", beat.dump());
    auto answer = Call("PUT", "/v1/ns/instance/beat", params);
    if (!answer) {
      base::stdlog::Printf("naming client: beat of %s failed: %s", key, answer.error().Text());
      return;
    }
    json doc = json::parse(answer->body, nullptr, false);
    if (!doc.is_object()) return;
    if (Get<int64_t>(doc, "code", 0) == kBeatNotFound) {
      // Runs while BeatLoop holds beat_run_mu_, so DeregisterInstance waits for this too. A
      // failure is only logged: the task stays filed, and the next beat brings the matter up
      // again.
      auto again = SendRegister(p);
      if (!again || !*again) {
        base::stdlog::Printf("naming client: registering %s again failed: %s", key,
                             again ? std::string("refused") : again.error().Text());
      }
    }
    if (int64_t server_interval = Get<int64_t>(doc, "clientBeatInterval", 0); server_interval > 0) {
      std::lock_guard lock(mu_);
      if (auto it = beats_.find(key); it != beats_.end()) {
        // Takes effect one beat late, because the next due time was set before this beat was sent.
        // With nothing configured and a server asking for 10000 ms, an instance registered at 0 s
        // beats at 5 s, 10 s and then 20 s.
        it->second.interval = BeatInterval(server_interval);
      }
    }
  }

  void BeatLoop() {
    std::unique_lock lock(mu_);
    while (!closed_) {
      auto next = std::min_element(beats_.begin(), beats_.end(), [](const auto& a, const auto& b) {
        return a.second.due < b.second.due;
      });
      if (next == beats_.end()) {
        // Nothing to do until a notification. Every wake-up, spurious ones included, goes back to
        // the top and picks the earliest task afresh, so no predicate is needed.
        cv_.wait(lock);
        continue;
      }
      const auto now = SteadyClock::now();
      if (now < next->second.due) {
        const SteadyClock::time_point due = next->second.due;  // the entry may go while waiting
        cv_.wait_until(lock, due);
        continue;
      }
      // Rescheduled before sending, so the time a slow request takes is not added to the interval.
      next->second.due = now + next->second.interval;
      // Copies, because the map may change as soon as mu_ is released and the iterator could then
      // dangle.
      const std::string key = next->first;
      const RegisterInstanceParam param = next->second.param;
      lock.unlock();
      {
        std::lock_guard running(beat_run_mu_);
        bool still;
        {
          std::lock_guard relock(mu_);
          // Between releasing mu_ and taking beat_run_mu_ a deregistration may have run to its
          // end. Without this second look the beat would go out for a removed instance and could
          // bring it back.
          still = beats_.contains(key) && !closed_;
        }
        if (still) Beat(key, param);
      }
      lock.lock();
    }
  }

  void PollLoop() {
    std::unique_lock lock(mu_);
    while (!closed_) {
      auto next = std::min_element(
          watches_.begin(), watches_.end(),
          [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      if (next == watches_.end()) {
        cv_.wait(lock);
        continue;
      }
      const auto now = SteadyClock::now();
      if (now < next->second.due) {
        const SteadyClock::time_point due = next->second.due;  // the entry may go while waiting
        cv_.wait_until(lock, due);
        continue;
      }
      Watch& w = next->second;
      // Set before the request so that a Subscribe arriving meanwhile can move it forward to now;
      // setting it afterwards would overwrite that and leave the new subscriber waiting a full
      // interval.
      w.due = now + PollInterval(w.cache_millis);
      const std::string key = next->first;
      const std::string service = w.service, group = w.group, clusters = w.clusters;
      lock.unlock();
      // Asks for unhealthy instances too, so a change of health reaches subscribers as a change in
      // the list.
      auto list = FetchList(service, group, clusters, false);
      lock.lock();
      if (!list) {
        base::stdlog::Printf("naming client: polling service[%s] failed: %s",
                             GroupedName(service, group), list.error().Text());
        // Asked again soon, not a whole interval after a poll that may have
        // waited out its time-out: a naming server back from a stall is heard
        // from at once.
        if (auto it = watches_.find(key); it != watches_.end()) {
          // With a 30 s interval, a poll begun at 0 s that times out at 10 s is repeated at 11 s
          // instead of 30 s. The minimum keeps an earlier time, such as one set by a new
          // subscriber during the request.
          it->second.due = std::min(it->second.due, SteadyClock::now() + kRetryFailedPoll);
        }
        continue;
      }
      auto it = watches_.find(key);
      if (it == watches_.end()) continue;
      it->second.cache_millis = list->cache_millis;
      // The skipped list is not recorded in last either, so when the old instances return
      // unchanged, subscribers that already had them are not called.
      if (list->hosts.empty() && !config_.UpdateCacheWhenEmpty) continue;
      std::vector<std::shared_ptr<const SubscribeParam>> due_subs;
      for (Subscriber& s : it->second.subs) {
        if (s.last && SameInstances(*s.last, list->hosts)) continue;
        // Recorded before the callback runs, so one that throws is not given the same list again;
        // it is next called when the list differs.
        s.last = list->hosts;
        due_subs.push_back(s.param);
      }
      if (due_subs.empty()) continue;
      lock.unlock();
      Deliver(due_subs, list->hosts);
      lock.lock();
    }
  }

  void Deliver(const std::vector<std::shared_ptr<const SubscribeParam>>& subs,
               const std::vector<Instance>& hosts) {
    std::lock_guard delivering(deliver_mu_);
    for (const auto& s : subs) {
      {
        // mu_ is held only for the check, which leaves callbacks free to call Subscribe and
        // Unsubscribe. The shared pointers in subs keep a record alive even if an earlier callback
        // in this round unsubscribed it.
        std::lock_guard lock(mu_);
        if (closed_ || !active_.contains(s.get())) continue;
      }
      try {
        s->SubscribeCallback(hosts, std::nullopt);
      } catch (const std::exception& e) {
        base::stdlog::Printf("naming client: callback of service[%s] failed: %s", s->ServiceName,
                             e.what());
      } catch (...) {
        base::stdlog::Printf("naming client: callback of service[%s] failed", s->ServiceName);
      }
    }
  }

  const ClientConfig config_;
  std::vector<ServerConfig> servers_;
  std::vector<std::string> bases_;  // scheme, host, port and context path per server
  httpclient::Options http_options_;
  std::atomic<size_t> next_server_{0};

  std::mutex http_mu_;
  std::vector<std::unique_ptr<httpclient::Client>> idle_http_;

  std::mutex mu_;  // guards what follows; cv_ wakes both loops
  // Shared by two loops with different work, so wake-ups use notify_all; notify_one might rouse
  // only the loop that has nothing new.
  std::condition_variable cv_;
  // Atomic so that requests can test it without mu_, yet written under mu_ for the sake of the
  // waiting loops.
  std::atomic<bool> closed_{false};
  std::map<std::string, BeatTask> beats_;
  std::map<std::string, Watch> watches_;
  // Raw pointers used only as identities. The matching Subscriber owns the record and is added and
  // removed under the same lock, so an address cannot be reused while it is listed here.
  std::set<const SubscribeParam*> active_;

  std::mutex beat_run_mu_;  // held while a beat runs
  std::mutex deliver_mu_;   // held while callbacks run
  std::thread beat_thread_;
  std::thread poll_thread_;
  // Kept separately because join() in Close resets the id held by poll_thread_ itself.
  std::thread::id poll_thread_id_;
};

}  // namespace

// Everything is checked before the client is built, since its constructor already starts the
// threads. Unsupported settings are refused here instead of being silently ignored.
base::Result<std::unique_ptr<NamingClient>> NewNamingClient(
    const ClientConfig& config, const std::vector<ServerConfig>& servers) {
  if (servers.empty()) return base::Fail("no naming server given");
  for (const ServerConfig& s : servers) {
    if (s.IpAddr.empty() || s.Port == 0 || s.Port > 65535) {
      return base::Fail(base::Sprintf("invalid naming server[%s:%d]", s.IpAddr, s.Port));
    }
    if (s.Scheme != "http" && s.Scheme != "https") {
      return base::Fail(base::Sprintf("invalid naming server scheme[%s]", s.Scheme));
    }
  }
  if (!config.Endpoint.empty()) return base::Fail("naming server endpoints are not supported");
  if (!config.AccessKey.empty() || !config.SecretKey.empty()) {
    return base::Fail("naming server access keys are not supported");
  }
  if (config.OpenKMS) return base::Fail("KMS encryption is not supported");
  return std::unique_ptr<NamingClient>(std::make_unique<Client>(config, servers));
}

}  // namespace tillwork::nacos
