#pragma once

// A stand-in configuration centre on loopback: namespaces of key/value pairs,
// each under a release key and a notification id. It answers the notification
// long poll (at once when a listed id is behind, else holding the request until
// something is published or its wait ends, then 304) and namespace fetches
// (304 when the release key sent is current). Tests publish, change and delete
// keys, or make either endpoint refuse with a status.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class ConfigCenter {
 public:
  struct Options {
    // How long a long poll is held when nothing changed.
    std::chrono::milliseconds poll_wait{500};
  };

  ConfigCenter();
  explicit ConfigCenter(Options options);
  ~ConfigCenter();
  ConfigCenter(const ConfigCenter&) = delete;
  ConfigCenter& operator=(const ConfigCenter&) = delete;

  // "127.0.0.1:<port>": the client's IP setting.
  std::string Addr() const;

  // Replaces the namespace's pairs under a new release key and a new id.
  void Publish(const std::string& ns, std::map<std::string, std::string> pairs);
  // One key set or removed, as a new release.
  void Set(const std::string& ns, const std::string& key, const std::string& value);
  void Delete(const std::string& ns, const std::string& key);
  // A new notification id with the release unchanged (its fetch answers 304).
  void Notify(const std::string& ns);

  // Answer every long poll / fetch with this status and no content; 0 serves again.
  void RefusePolls(int status);
  void RefuseFetches(int status);
  // The same for the fetches of one namespace only.
  void RefuseFetchesOf(const std::string& ns, int status);

  std::string ReleaseKey(const std::string& ns) const;
  int64_t NotificationID(const std::string& ns) const;

  // Every request received so far, in order.
  std::vector<HttpRequest> Requests() const;
  // The long polls / fetches among them.
  std::vector<HttpRequest> Polls() const;
  std::vector<HttpRequest> Fetches() const;
  // Waits until pred holds for the requests received so far; false on time-out.
  bool WaitForRequests(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Namespace {
    std::map<std::string, std::string> pairs;
    std::string release_key;
    int64_t id = 0;
  };

  HttpResponse Handle(const HttpRequest& req);
  HttpResponse Poll(const HttpRequest& req);
  HttpResponse Fetch(const HttpRequest& req);
  void NewRelease(const std::string& ns, Namespace& n);  // under mu_

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // publications, requests, closing
  std::map<std::string, Namespace> namespaces_;
  std::vector<HttpRequest> requests_;
  int refuse_polls_ = 0, refuse_fetches_ = 0;
  std::map<std::string, int> refuse_fetches_of_;
  int64_t releases_ = 0;
  bool closing_ = false;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
