/*
 * Sends each call to one instance of its service: the registry lists the instances, the balancer
 * picks one, and a cache keyed by instance supplies its connection. The first caller to need an
 * instance stores a slot and dials, while others wait on that slot. Filters are wrapped around a
 * connection's handles once, when it is made. A Call that fails with anything but a service error
 * drops the connection from the cache and closes it, so a later call dials again.
 */
#include "corvel/client/client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "corvel/errors.h"
#include "corvel/settings.h"
#include "platform/base/concurrent_map.h"

namespace corvel {
namespace {

// Must be held for any use of the list returned by globalClientFilters.
std::mutex globalFiltersMu;
std::vector<std::shared_ptr<ClientFilter>>& globalClientFilters() {
  static auto* filters = new std::vector<std::shared_ptr<ClientFilter>>;  // lives for the process
  return *filters;
}

// Built on first use and shared by all clients in the process.
Balancer& balancer() {
  static const std::shared_ptr<Balancer> b = NewDefaultBalancer();
  return *b;
}

// A connection with its calls wrapped by the client's filters.
struct filterClient {
  std::shared_ptr<BaseClient> bc;
  GoFunc goHandle;
  CallFunc callHandle;
};

// The cache entry of one instance: empty while the connection is being made,
// then the connection, or nothing when making it failed.
class clientSlot {
 public:
  // Once only.
  void Set(std::shared_ptr<filterClient> fc) {
    std::lock_guard lock(mu_);
    fc_ = std::move(fc);
    // Set under the lock so a waiter can't miss the notify between its check and its sleep. The
    // release pairs with the acquire in Get, which makes fc_ visible to readers that take no lock.
    ready_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  std::shared_ptr<filterClient> Get() {
    // fc_ never changes once ready_ is set, so readers then need no lock.
    if (!ready_.load(std::memory_order_acquire)) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ready_.load(std::memory_order_relaxed); });
    }
    return fc_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> ready_{false};
  std::shared_ptr<filterClient> fc_;
};

using SlotPtr = std::shared_ptr<clientSlot>;

// Carries the key and slot along with the connection, so that Call can later remove exactly the
// entry it used.
struct selected {
  std::string key;
  SlotPtr slot;
  std::shared_ptr<filterClient> fc;
};

class client final : public Client {
 public:
  client(ClientOption option, std::vector<std::shared_ptr<ClientFilter>> filters)
      : option_(option), filters_(std::move(filters)) {}

  base::Status Call(const Context& ctx, const std::string& serviceMethod, const ProtoMessage* args,
                    ProtoMessage* reply) override {
    if (closed_.load()) return base::Fail(ErrShutdown());
    auto sel = selectClient(ctx, serviceMethod, args);
    if (!sel) return base::Fail(sel.error());
    base::Status st = sel->fc->callHandle(ctx, serviceMethod, args, reply);
    // A service error came from the remote side, so the connection works and is kept. A time-out
    // is not one: it closes the connection for the other callers on it too.
    if (!st && !IsServiceError(st.error())) {
      // Removes the entry only if it is still this slot; a newer connection stored by another
      // caller stays.
      clients_.CompareAndDelete(sel->key, sel->slot);
      (void)sel->fc->bc->Close();
    }
    return st;
  }

  base::Result<CallPtr> Go(const Context& ctx, const std::string& serviceMethod,
                           const ProtoMessage* args, ProtoMessage* reply,
                           std::shared_ptr<CallQueue> done) override {
    if (closed_.load()) return base::Fail(ErrShutdown());
    auto sel = selectClient(ctx, serviceMethod, args);
    if (!sel) return base::Fail(sel.error());
    // The outcome is not known yet, so a failure does not drop the entry here; getClient replaces
    // the connection once it reports being shut down.
    return sel->fc->goHandle(ctx, serviceMethod, args, reply, std::move(done));
  }

  // Applies to connections made from now on; cached ones keep the handles they were built with.
  void AddFilter(std::shared_ptr<ClientFilter> f) override {
    std::lock_guard lock(filtersMu_);
    filters_.push_back(std::move(f));
  }

  base::Status Close() override {
    // Set before the sweep, so calls that start later are refused.
    closed_.store(true);
    clients_.Range([](const std::string&, const SlotPtr& slot) {
      // Get waits for a dial still in progress, so that connection is closed too.
      if (auto fc = slot->Get()) (void)fc->bc->Close();
      return true;
    });
    CurrentRegistry()->Stop();
    return {};
  }

 private:
  base::Result<selected> selectClient(const Context& ctx, const std::string& serviceMethod,
                                      const ProtoMessage* args) {
    size_t dot = serviceMethod.rfind('.');
    if (dot == std::string::npos) {
      return base::Fail("corvel.client.selectClient: service.method request ill-formed: " +
                        serviceMethod);
    }
    std::vector<ServiceInfo> services =
        CurrentRegistry()->GetServices(serviceMethod.substr(0, dot));
    auto info = balancer().Next(services, ctx, serviceMethod, args);
    if (!info) return base::Fail(info.error());
    return getClient(*info);
  }

  base::Result<selected> getClient(const ServiceInfo& info) {
    if (auto slot = clients_.Load(info.Key)) {
      std::shared_ptr<filterClient> fc = (*slot)->Get();
      // A dial that failed while this caller waited is its outcome too.
      if (fc == nullptr) return base::Fail("failed to create base client");
      if (!fc->bc->IsShutdown()) return selected{info.Key, *slot, fc};
      clients_.CompareAndDelete(info.Key, *slot);
      (void)fc->bc->Close();
    }

    auto mine = std::make_shared<clientSlot>();
    // Of several callers arriving at once, one stores its slot and dials; the rest get that slot
    // back and wait for its result.
    auto [slot, inserted] = clients_.LoadOrStore(info.Key, mine);
    if (!inserted) {
      std::shared_ptr<filterClient> fc = slot->Get();
      if (fc == nullptr) return base::Fail("failed to create base client");
      return selected{info.Key, slot, fc};
    }

    auto bc = NewBaseClient("tcp", info.Addr, option_);
    if (!bc) {
      // Removed before the waiters are released, so a caller that tries again starts a new dial
      // instead of finding the failed slot. Without the Set they would wait forever.
      clients_.CompareAndDelete(info.Key, mine);
      mine->Set(nullptr);
      return base::Fail(base::Error::Wrap("failed to create base client", bc.error()));
    }
    auto fc = std::make_shared<filterClient>();
    fc->bc = std::move(*bc);
    // A plain pointer, because a handle that owned its own entry would keep it alive forever.
    BaseClient* conn = fc->bc.get();
    // The handles live inside the entry that owns the connection.
    fc->callHandle = [conn](const Context& c, const std::string& sm, const ProtoMessage* a,
                            ProtoMessage* r) { return conn->Call(c, sm, a, r); };
    fc->goHandle = [conn](const Context& c, const std::string& sm, const ProtoMessage* a,
                          ProtoMessage* r, std::shared_ptr<CallQueue> d) {
      return conn->Go(c, sm, a, r, std::move(d));
    };
    {
      std::lock_guard lock(filtersMu_);
      // Wrapped from last to first, so the first filter is outermost: with A and B added in that
      // order, a call passes A, then B, then the connection.
      for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
        fc->callHandle = (*it)->FilterCall(std::move(fc->callHandle));
        fc->goHandle = (*it)->FilterGo(std::move(fc->goHandle));
      }
    }
    // Published only once the filters are in place, so no waiter gets a half-built entry.
    mine->Set(fc);
    return selected{info.Key, mine, fc};
  }

  const ClientOption option_;
  tillwork::base::ConcurrentMap<std::string, SlotPtr> clients_;
  std::mutex filtersMu_;
  std::vector<std::shared_ptr<ClientFilter>> filters_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Client> NewClient(ClientOption option) {
  std::vector<std::shared_ptr<ClientFilter>> filters;
  {
    std::lock_guard lock(globalFiltersMu);
    // Copied, so filters registered globally later do not affect this client.
    filters = globalClientFilters();
  }
  return std::make_shared<client>(option, std::move(filters));
}

void AddClientFilter(std::shared_ptr<ClientFilter> f) {
  std::lock_guard lock(globalFiltersMu);
  globalClientFilters().push_back(std::move(f));
}

}  // namespace corvel
