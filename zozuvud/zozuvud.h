#pragma once

// Runs a service's RPC side with one call, and gives it the shared client with
// which it calls other services.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "corvel/client/client.h"
#include "corvel/server.h"
#include "platform/base/error.h"
#include "platform/base/shared_value.h"
#include "zozuvud/config.h"

namespace zozuvud {

namespace base = ::tillwork::base;

// Runs with the outcome of closing the shared client.
using CloseHook = std::function<void(const std::optional<base::Error>& err)>;

// A client handle that threads may read while another replaces it: each use
// sees the old client or the new one, whole.
class SharedClient {
 public:
  SharedClient() = default;
  SharedClient(const SharedClient& o) : p_(o.load()) {}
  SharedClient& operator=(const SharedClient& o) {
    store(o.load());
    return *this;
  }
  SharedClient& operator=(std::shared_ptr<corvel::Client> c) {
    store(std::move(c));
    return *this;
  }
  std::shared_ptr<corvel::Client> load() const { return p_.load(); }
  operator std::shared_ptr<corvel::Client>() const { return load(); }
  explicit operator bool() const { return load() != nullptr; }
  // The client stays alive until the end of the expression that uses it.
  std::shared_ptr<corvel::Client> operator->() const { return load(); }
  void reset() { store(nullptr); }

 private:
  void store(std::shared_ptr<corvel::Client> c) { p_.store(std::move(c)); }

  base::SharedValue<corvel::Client> p_;  // read on every call
};

// The shared client; empty until QuickServe has made it.
extern SharedClient Client;

// Settles c.Addr (a bare port becomes ":port", written back into c), takes its
// name and key as the call identity, installs the Nacos registry and the Auth
// filter.
[[nodiscard]] base::Status Init(Config& c);

// Replaces the name and key that Auth sends, as one pair: each call carries the
// old pair or the new one.
void SetCallIdentity(std::string name, std::string key);

// Init, then serves the receiver under c.Name on c.Addr until the process is
// told to stop or serving fails.
template <class T>
[[nodiscard]] base::Status QuickServe(Config& c, std::shared_ptr<T> rcvr, CloseHook onClose = {},
                                      corvel::ServerOption option = {});

// Puts "app" (the service name) and "appkey" (its key) into every call's
// metadata.
class Auth final : public corvel::ClientFilter {
 public:
  corvel::CallFunc FilterCall(corvel::CallFunc next) override;
  corvel::GoFunc FilterGo(corvel::GoFunc next) override;
};

namespace detail {
// The part of QuickServe that does not depend on the receiver's type.
base::Status serve(Config& c, const std::function<base::Status(corvel::Server&)>& registerRcvr,
                   CloseHook onClose, corvel::ServerOption option);
}  // namespace detail

template <class T>
base::Status QuickServe(Config& c, std::shared_ptr<T> rcvr, CloseHook onClose,
                        corvel::ServerOption option) {
  return detail::serve(
      c, [&rcvr](corvel::Server& s) { return s.Register(rcvr, corvel::MetaData{}); },
      std::move(onClose), std::move(option));
}

}  // namespace zozuvud
