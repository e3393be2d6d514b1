#include "zozuvud/zozuvud.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "corvel/filter/graceful/graceful.h"
#include "corvel/published.h"
#include "corvel/registry/nacos/nacos.h"
#include "corvel/settings.h"

namespace zozuvud {
namespace {

struct Identity {
  std::string name;
  std::string key;
};

// The name and key every call carries, replaced as one pair; set by Init from
// its section and by SetCallIdentity after a configuration reload.
corvel::Published<const Identity> identity{std::make_shared<const Identity>()};

corvel::Context withCredentials(const corvel::Context& ctx) {
  thread_local corvel::Published<const Identity>::Copy copy;
  // Both fields are read through this one pointer, so a concurrent SetCallIdentity cannot mix an
  // old name with a new key.
  const std::shared_ptr<const Identity>& id = identity.Load(copy);
  return corvel::SetMeta(corvel::SetMeta(ctx, "app", id->name), "appkey", id->key);
}

}  // namespace

SharedClient Client;

void SetCallIdentity(std::string name, std::string key) {
  identity.Store(std::make_shared<const Identity>(Identity{std::move(name), std::move(key)}));
}

// The address is checked before anything is installed, so a refused one leaves identity, registry
// and filters alone. "7001" becomes ":7001" and an empty address ":". If the registry cannot be
// made, the identity has already been replaced.
base::Status Init(Config& c) {
  size_t colon = c.Addr.find(':');
  if (colon == std::string::npos) {
    c.Addr = ":" + c.Addr;
  } else if (c.Addr.find(':', colon + 1) != std::string::npos) {
    return base::Fail("addr invalid");
  }
  SetCallIdentity(c.Name, c.Key);
  auto registry =
      corvel::nacos::NewNacosRegistryWithDefaultConfig(c.NacosNamesapceID, c.NacosIP, c.NacosPort);
  if (!registry) return base::Fail(registry.error());
  corvel::RegisterRegistry(std::move(*registry));
  corvel::AddClientFilter(std::make_shared<Auth>());
  return {};
}

corvel::CallFunc Auth::FilterCall(corvel::CallFunc next) {
  return [next = std::move(next)](const corvel::Context& ctx, const std::string& sm,
                                  const corvel::ProtoMessage* args, corvel::ProtoMessage* reply) {
    return next(withCredentials(ctx), sm, args, reply);
  };
}

corvel::GoFunc Auth::FilterGo(corvel::GoFunc next) {
  return [next = std::move(next)](const corvel::Context& ctx, const std::string& sm,
                                  const corvel::ProtoMessage* args, corvel::ProtoMessage* reply,
                                  std::shared_ptr<corvel::CallQueue> done) {
    return next(withCredentials(ctx), sm, args, reply, std::move(done));
  };
}

namespace detail {

base::Status serve(Config& c, const std::function<base::Status(corvel::Server&)>& registerRcvr,
                   CloseHook onClose, corvel::ServerOption option) {
  if (auto st = Init(c); !st) return st;
  auto server = corvel::NewServer(c.Name, std::move(option));
  if (!server) return base::Fail(server.error());
  if (auto st = registerRcvr(**server); !st) return st;
  std::shared_ptr<corvel::Client> client = corvel::NewClient(corvel::ClientOption{});
  Client = client;
  // The close step: the shared client, then the hook.
  auto finish = [onClose, client] {
    base::Status st = client->Close();
    if (onClose) onClose(st ? std::nullopt : std::optional(st.error()));
  };
  // A close on a stop signal that Serve returns from is finished here, once
  // the server and its threads are gone, so that the hook, and whatever the
  // process does after it, never runs beside them. One that comes after a
  // hang-up is finished where it happens: the server stays for the life of
  // the process.
  struct closing {
    std::mutex mu;
    bool returned = false, closed = false;
  };
  auto state = std::make_shared<closing>();
  corvel::Server* s = server->get();
  s->AddFilter(std::make_shared<corvel::graceful::Graceful>(s, [state, finish] {
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
      if (!state->returned) return;
    }
    finish();
  }));
  base::Status st = s->Serve("tcp", c.Addr);
  bool closed;
  {
    std::lock_guard lock(state->mu);
    state->returned = true;
    closed = state->closed;
  }
  if (closed) {
    server->reset();
    finish();
    return st;
  }
  static auto* serving = new std::vector<std::unique_ptr<corvel::Server>>;  // never destroyed
  if (st) serving->push_back(std::move(*server));
  return st;
}

}  // namespace detail
}  // namespace zozuvud
