#include "corvel/server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "corvel/errors.h"
#include "corvel/settings.h"
#include "corvel/status.h"
#include "corvel/util/bufferpool/bufferpool.h"
#include "corvel/util/local_ip.h"
#include "corvel/worker_pool.h"
#include "platform/base/concurrent_map.h"

namespace corvel {
namespace {

constexpr std::chrono::milliseconds kFirstRetryWait{5};
constexpr std::chrono::milliseconds kMaxRetryWait{1000};

std::mutex retryWaitMu;
std::function<void(std::chrono::milliseconds)> retryWait;

void WaitBeforeRetry(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> w;
  {
    std::lock_guard lock(retryWaitMu);
    w = retryWait;
  }
  if (w) {
    w(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool IsExportedName(const std::string& name) {
  return !name.empty() && std::isupper(static_cast<unsigned char>(name[0])) != 0;
}

struct methodType {
  MethodDesc desc;
  bool IsDummyReply() const { return desc.dummyReply; }
};

struct service {
  std::string name;
  std::string typ;
  std::shared_ptr<const void> rcvr;
  std::map<std::string, methodType> methods;
};

// The served methods of a table; misfits are logged when report is set.
// Without a reference, methods that need one are not offered at all.
std::map<std::string, methodType> suitableMethods(const std::vector<MethodDesc>& table,
                                                  bool byReference, bool report) {
  std::map<std::string, methodType> out;
  auto misfit = [&](auto&&... args) {
    if (report) logger()->Errorf(args...);
  };
  for (const MethodDesc& m : table) {
    if (!IsExportedName(m.name)) continue;
    if (m.needsReference && !byReference) continue;
    if (m.numIn != 4) {
      misfit("corvel.suitableMethods: method %q has %d input parameters; needs exactly four",
             m.name, m.numIn);
      continue;
    }
    if (!m.contextFirst) {
      misfit("corvel.suitableMethods: method %q must take the call context as its first parameter",
             m.name);
      continue;
    }
    if (!m.argExported) {
      misfit("corvel.suitableMethods: argument type of method %q is not exported: %q", m.name,
             m.argType);
      continue;
    }
    if (!m.replyIsPointer) {
      misfit("corvel.suitableMethods: reply type of method %q is not a pointer: %q", m.name,
             m.replyType);
      continue;
    }
    if (!m.replyExported) {
      misfit("corvel.suitableMethods: reply type of method %q is not exported: %q", m.name,
             m.replyType);
      continue;
    }
    if (m.numOut != 1) {
      misfit("corvel.suitableMethods: method %q has %d output parameters; needs exactly one",
             m.name, m.numOut);
      continue;
    }
    if (!m.outIsError) {
      misfit("corvel.suitableMethods: return type of method %q is %q, must be error", m.name,
             m.outType);
      continue;
    }
    if (!m.newCall) {
      misfit("corvel.suitableMethods: method %q cannot be called", m.name);
      continue;
    }
    out.emplace(m.name, methodType{m});
  }
  return out;
}

// A count of requests in flight that close can wait on.
class waitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t n_ = 0;
};

}  // namespace

struct serverState : std::enable_shared_from_this<serverState> {
  std::mutex infoMu;  // guards info, and orders serve's start against close
  ServiceInfo info;
  ServerOption option;
  std::shared_ptr<const Protocol> protocol;
  std::shared_ptr<const Codec> codec;
  std::shared_ptr<ServerTransporter> tr;
  tillwork::base::ConcurrentMap<std::string, std::shared_ptr<const service>> serviceMap;
  RequestHandlerFunc reqHandler;
  std::vector<std::shared_ptr<ServerFilter>> filters;
  Status status;
  waitGroup wg;

  ServiceInfo Info() {
    std::lock_guard lock(infoMu);
    return info;
  }

  base::Status serve(const std::string& network, const std::string& address);
  void serveTransport(const std::shared_ptr<Transporter>& conn);
  void requestHandle(const Context& ctx, Message& q, Message& r,
                     const std::shared_ptr<Transporter>& conn);
  void writeErrorResponse(Message& r, const std::shared_ptr<Transporter>& conn,
                          const std::string& text);
  void writeMessage(const std::shared_ptr<Transporter>& conn, const Message& m);
  base::Status close();
};

void SetAcceptRetryWait(std::function<void(std::chrono::milliseconds)> wait) {
  std::lock_guard lock(retryWaitMu);
  retryWait = std::move(wait);
}

base::Result<std::unique_ptr<Server>> NewServer(const std::string& name, ServerOption option) {
  auto s = std::make_shared<serverState>();
  ServerTransporterCreater create = CurrentServerTransporterCreater();
  if (create) s->tr = create();
  if (s->tr == nullptr) return base::Fail("transporter undefined");
  s->protocol = CurrentProtocol();
  if (s->protocol == nullptr) return base::Fail("protocol undefined");
  s->codec = CurrentCodec();
  if (s->codec == nullptr) return base::Fail("codec undefined");
  s->info.Name = name;
  s->option = option;
  s->filters = GlobalServerFilters();
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() {
  if (s_->status.IsActive()) (void)Close();
}

base::Status Server::registerService(std::shared_ptr<const void> rcvr, std::string typ,
                                     std::vector<MethodDesc> table, bool byReference) {
  const std::string name = s_->Info().Name;
  auto svc = std::make_shared<service>();
  svc->name = name;
  svc->typ = std::move(typ);
  svc->rcvr = std::move(rcvr);
  svc->methods = suitableMethods(table, byReference, true);
  if (svc->methods.empty()) {
    if (!byReference && !suitableMethods(table, true, false).empty()) {
      return base::Fail("corvel.server.Register: type " + name +
                        " has no exported methods of suitable type (hint: pass a pointer to "
                        "value of that type)");
    }
    return base::Fail("corvel.server.Register: type " + name +
                      " has no exported methods of suitable type");
  }
  if (!s_->serviceMap.LoadOrStore(name, svc).second) {
    return base::Fail("corvel.server.Register: service already defined: " + name);
  }
  return {};
}

void Server::AddFilter(std::shared_ptr<ServerFilter> f) { s_->filters.push_back(std::move(f)); }

base::Status Server::Serve(const std::string& network, const std::string& address) {
  size_t colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return base::Fail("serve addr invalid");
  }
  std::string addr = address;
  std::string host = address.substr(0, colon);
  if (host.empty() || host == "0.0.0.0") addr = util::GetLocalIPv4() + address.substr(colon);
  {
    std::lock_guard lock(s_->infoMu);
    s_->info.Addr = addr;
  }

  std::weak_ptr<serverState> weak = s_;
  RequestHandlerFunc handler = [weak](const Context& ctx, Message& q, Message& r,
                                      const std::shared_ptr<Transporter>& conn) {
    if (auto s = weak.lock()) s->requestHandle(ctx, q, r, conn);
  };
  ServeFunc serveFn = [weak](const std::string& n, const std::string& a) -> base::Status {
    if (auto s = weak.lock()) return s->serve(n, a);
    return {};
  };
  for (auto it = s_->filters.rbegin(); it != s_->filters.rend(); ++it) {
    handler = (*it)->FilterRequestHandler(std::move(handler));
    serveFn = (*it)->FilterServe(std::move(serveFn));
  }
  s_->reqHandler = std::move(handler);
  return serveFn(network, addr);
}

base::Status Server::Close() {
  std::weak_ptr<serverState> weak = s_;
  CloseFunc closeFn = [weak]() -> base::Status {
    if (auto s = weak.lock()) return s->close();
    return {};
  };
  for (auto it = s_->filters.rbegin(); it != s_->filters.rend(); ++it) {
    closeFn = (*it)->FilterClose(std::move(closeFn));
  }
  return closeFn();
}

base::Status serverState::serve(const std::string& network, const std::string& address) {
  {
    // Held until listening so that a concurrent close either comes first (and
    // nothing starts) or finds the listener and the registration to undo.
    std::lock_guard lock(infoMu);
    if (status.IsClosing()) return {};
    if (auto st = CurrentRegistry()->Register(info); !st) {
      return base::Fail(base::Error::Wrap("failed to register service", st.error()));
    }
    if (auto st = tr->Listen(network, address); !st) return st;
  }

  std::chrono::milliseconds wait{0};
  while (!status.IsClosing()) {
    auto conn = tr->Accept();
    if (!conn) {
      if (status.IsClosing()) return base::Fail(ErrShutdown());
      if (IsTemporary(conn.error())) {
        wait = wait.count() == 0 ? kFirstRetryWait : std::min(wait * 2, kMaxRetryWait);
        logger()->Errorf("corvel.server.serve: Accept error: %v; retrying in %v", conn.error(),
                         DurationText(wait));
        WaitBeforeRetry(wait);
        continue;
      }
      return base::Fail(base::Error::Wrap("failed to accept connection", conn.error()));
    }
    std::thread([self = shared_from_this(), c = std::move(*conn)] {
      self->serveTransport(c);
    }).detach();
  }
  return base::Fail(ErrShutdown());
}

void serverState::serveTransport(const std::shared_ptr<Transporter>& conn) {
  BufferedReader reader(*conn);
  while (!status.IsClosing()) {
    auto req = protocol->DecodeMessage(reader);
    if (!req) {
      const base::Error& err = req.error();
      if (err.Is(ErrEOF())) return;
      if (err.Is(ErrNetClosing())) {
        logger()->Errorf("corvel.server.serveTransport: connection %s is closed",
                         conn->RemoteAddr());
      } else {
        logger()->Errorf("corvel.server.serveTransport: failed to read request: %v", err);
      }
      return;
    }
    struct Pair {
      MessagePtr q, r;
      ~Pair() {
        PutMessage(std::move(r));
        PutMessage(std::move(q));
      }
    };
    auto pair = std::make_shared<Pair>();
    pair->q = std::move(*req);
    pair->r = CloneMessage(*pair->q);
    pair->r->header->SetType(MessageTypeResponse);
    wg.Add();
    RequestPool().Submit([self = shared_from_this(), conn, pair]() mutable {
      self->reqHandler(Context::Background(), *pair->q, *pair->r, conn);
      pair.reset();
      self->wg.Done();
    });
  }
}

void serverState::requestHandle(const Context& ctx, Message& q, Message& r,
                                const std::shared_ptr<Transporter>& conn) {
  const Header& qh = *q.header;
  switch (qh.GetType()) {
    case MessageTypeHeartbeat:
      r.header->SetType(MessageTypeHeartbeat);
      writeMessage(conn, r);
      return;
    case MessageTypeFilterError:
      writeErrorResponse(r, conn, qh.GetError());
      return;
    default:
      break;
  }

  auto svc = serviceMap.Load(qh.GetService());
  if (!svc) {
    writeErrorResponse(r, conn, "can not find service: " + qh.GetService());
    return;
  }
  auto mt = (*svc)->methods.find(qh.GetMethod());
  if (mt == (*svc)->methods.end()) {
    writeErrorResponse(r, conn, "can not find method: " + qh.GetMethod());
    return;
  }
  const methodType& mtype = mt->second;
  std::unique_ptr<methodCall> call = mtype.desc.newCall((*svc)->rcvr.get());
  if (!call->DecodeArg(*codec, q.Data)) {
    writeErrorResponse(r, conn, "can not decode request");
    return;
  }

  Context callCtx = ctx;
  if (const MetaDataPtr& md = qh.GetMetaData(); md != nullptr && !md->empty()) {
    callCtx = SetMetaData(ctx, md);
  }
  base::Status result;
  try {
    result = call->Call(callCtx);
  } catch (const std::exception& e) {
    result = base::Fail(std::string("method ") + qh.GetMethod() + " failed: " + e.what());
  } catch (...) {
    result = base::Fail(std::string("method ") + qh.GetMethod() + " failed");
  }

  if (qh.MetaIsExist(std::string(kIgnoreReplyKey))) return;
  if (!result) {
    writeErrorResponse(r, conn, result.error().Text());
    return;
  }
  if (!mtype.IsDummyReply()) {
    auto body = call->EncodeReply(*codec);
    if (!body) {
      writeErrorResponse(r, conn, body.error().Text());
      return;
    }
    r.Data = std::move(*body);
  }
  r.header->SetStatus(StatusOK);
  writeMessage(conn, r);
}

void serverState::writeErrorResponse(Message& r, const std::shared_ptr<Transporter>& conn,
                                     const std::string& text) {
  logger()->Errorf("corvel.server.writeErrorResponse: server.requestHandle: %s", text);
  r.header->SetError(text);
  r.header->SetStatus(StatusError);
  r.Data.clear();
  writeMessage(conn, r);
}

void serverState::writeMessage(const std::shared_ptr<Transporter>& conn, const Message& m) {
  bufferpool::Buffer buf = bufferpool::Get();
  if (auto st = protocol->EncodeMessage(m, *buf); !st) {
    logger()->Errorf("corvel.server.writeMessage: failed to encode message: %s", st.error());
  } else if (auto n =
                 conn->Write(std::span(reinterpret_cast<const uint8_t*>(buf->data()), buf->size()));
             !n) {
    logger()->Errorf("corvel.server.writeMessage: failed to write data: %s", n.error());
  }
  bufferpool::Put(std::move(buf));
}

base::Status serverState::close() {
  {
    std::lock_guard lock(infoMu);
    if (!status.TryClosing()) return {};
  }
  wg.Wait();
  base::Status c = tr->Close();
  base::Status d = CurrentRegistry()->Deregister(Info());
  serviceMap.Clear();
  status.ToClosed();
  if (c) return {};
  if (d) return c;
  return base::Fail(d.error().Text() + ": " + c.error().Text());
}

}  // namespace corvel
