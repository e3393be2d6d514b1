#include "platform/http/server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/stdlog.h"

namespace tillwork::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = 32 << 20;

// A short plain answer for requests that cannot be read; the connection closes.
void WriteError(tcp::socket& socket, unsigned version, bhttp::status status) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(bhttp::obsolete_reason(status));
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(socket, res, ec);
}

}  // namespace

struct Server::Impl {
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
    tcp::socket socket;
    int fd;
    bool idle = true;   // waiting for a request; guarded by mu
    bool done = false;  // socket closed; guarded by mu
    std::thread thread;
  };

  explicit Impl(Handler h) : handler(std::move(h)), acceptor(ioc) {}

  base::Status Listen(std::string_view addr) {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Fail(ListenError(addr, "missing port"));
    std::string host(addr.substr(0, colon));
    std::string_view port_text = addr.substr(colon + 1);
    unsigned port = 0;
    auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
      return base::Fail(ListenError(addr, "invalid port"));
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }

    std::lock_guard lock(mu);
    if (shutting) return base::Fail(ListenError(addr, "server closed"));
    if (acceptor.is_open()) return base::Fail(ListenError(addr, "already listening"));
    beast::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    if (host.empty()) {
      endpoints = {tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)),
                   tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port))};
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, std::string(port_text), ec);
      if (ec) return base::Fail(ListenError(addr, ec.message()));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    for (const auto& ep : endpoints) {
      acceptor.open(ep.protocol(), ec);
      if (ec) continue;
      // ":port" takes IPv4 too, through the IPv6 socket.
      if (ep.protocol() == tcp::v6() && host.empty()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
      }
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        bound_port = acceptor.local_endpoint().port();
        return {};
      }
      beast::error_code ignored;
      acceptor.close(ignored);
      // An address in use is final; another family will not help.
      if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
    }
    return base::Fail(ListenError(addr, ec ? ec.message() : "no address"));
  }

  static std::string ListenError(std::string_view addr, std::string_view why) {
    return "listen tcp " + std::string(addr) + ": " + std::string(why);
  }

  base::Status Serve() {
    {
      std::lock_guard lock(mu);
      if (!acceptor.is_open()) {
        if (shutting) return {};
        return base::Fail("http: server not listening");
      }
      ++serving;
    }
    for (;;) {
      tcp::socket socket(ioc);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      std::unique_lock lock(mu);
      if (shutting) break;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ReapLocked(lock);
      auto conn = std::make_shared<Conn>(std::move(socket));
      conn->thread = std::thread([this, conn] { ServeConn(*conn); });
      conns.push_back(std::move(conn));
    }
    // Shutdown owns the connections from here.
    std::unique_lock lock(mu);
    --serving;
    cv.notify_all();
    cv.wait(lock, [this] { return finished; });
    return {};
  }

  // Joins the threads of ended connections; lock is held on return.
  void ReapLocked(std::unique_lock<std::mutex>& lock) {
    std::list<std::shared_ptr<Conn>> ended;
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        ended.push_back(std::move(*it));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (ended.empty()) return;
    lock.unlock();
    for (auto& c : ended) c->thread.join();
    lock.lock();
  }

  void ServeConn(Conn& conn) {
    beast::error_code ec;
    tcp::endpoint peer = conn.socket.remote_endpoint(ec);
    std::string remote =
        ec ? std::string() : peer.address().to_string() + ":" + std::to_string(peer.port());
    beast::flat_buffer buffer;
    while (ServeOne(conn, buffer, remote)) {
    }
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    std::lock_guard lock(mu);
    conn.socket.close(ec);
    conn.done = true;
    cv.notify_all();
  }

  // Reads and answers one request; false when the connection is to end.
  bool ServeOne(Conn& conn, beast::flat_buffer& buffer, const std::string& remote) {
    {
      std::lock_guard lock(mu);
      if (shutting) return false;
      conn.idle = true;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    bhttp::read_header(conn.socket, buffer, parser, ec);
    {
      std::lock_guard lock(mu);
      conn.idle = false;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteError(conn.socket, 11, bhttp::status::request_header_fields_too_large);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteError(conn.socket, 11, bhttp::status::bad_request);
      }
      return false;
    }
    unsigned version = parser.get().version();
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      bhttp::write(conn.socket, cont, ec);
      if (ec) return false;
    }
    bhttp::read(conn.socket, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        WriteError(conn.socket, version, bhttp::status::payload_too_large);
      } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                 ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        WriteError(conn.socket, version, bhttp::status::bad_request);
      }
      return false;
    }
    bhttp::request<bhttp::string_body> req = parser.release();

    Request in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.host = std::string(req[bhttp::field::host]);
    in.remote_addr = remote;
    for (const auto& f : req) in.headers.emplace_back(f.name_string(), f.value());
    in.body = std::move(req.body());
    Context c(std::move(in));
    if (c.BadPath()) {
      WriteError(conn.socket, version, bhttp::status::bad_request);
      return false;
    }
    Run(c);

    bhttp::response<bhttp::string_body> res;
    res.version(version);
    int status = c.ResponseStatus();
    if (status >= 100 && status <= 999) {
      res.result(static_cast<unsigned>(status));
      for (const auto& [k, v] : c.ResponseHeaders()) {
        if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
            beast::iequals(k, "Connection")) {
          continue;
        }
        res.insert(k, v);
      }
      res.body() = c.ResponseBody();
    } else {
      base::stdlog::Printf("http: invalid answer status %d", status);
      res.result(bhttp::status::internal_server_error);
    }
    bool keep_alive = req.keep_alive();
    {
      std::lock_guard lock(mu);
      keep_alive = keep_alive && !shutting;
    }
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (req.method() == bhttp::verb::head) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(conn.socket, sr, ec);
    } else {
      bhttp::write(conn.socket, res, ec);
    }
    return !ec && keep_alive;
  }

  // The handler; a failure it lets out is answered with 500.
  void Run(Context& c) {
    try {
      handler(c);
    } catch (const std::exception& e) {
      base::stdlog::Println("http: handler failed:", e.what());
      c.AbortWithStatus(500);
    } catch (...) {
      base::stdlog::Println("http: handler failed");
      c.AbortWithStatus(500);
    }
  }

  void Shutdown() {
    std::unique_lock lock(mu);
    if (!shutting) {
      shutting = true;
      if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (auto& c : conns) {
        if (c->idle && !c->done) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    cv.wait(lock, [this] {
      if (serving > 0) return false;
      for (auto& c : conns) {
        if (!c->done) return false;
      }
      return true;
    });
    if (joining) {
      cv.wait(lock, [this] { return finished; });
      return;
    }
    joining = true;
    std::list<std::shared_ptr<Conn>> all;
    all.swap(conns);
    lock.unlock();
    for (auto& c : all) c->thread.join();
    lock.lock();
    beast::error_code ec;
    acceptor.close(ec);
    finished = true;
    cv.notify_all();
  }

  Handler handler;
  asio::io_context ioc;
  std::mutex mu;  // everything below
  std::condition_variable cv;
  tcp::acceptor acceptor;
  int bound_port = 0;
  std::list<std::shared_ptr<Conn>> conns;
  int serving = 0;        // Serve calls in their accept loop
  bool shutting = false;  // Shutdown has begun
  bool joining = false;   // a Shutdown call is joining the connections
  bool finished = false;  // and has joined them all
};

Server::Server(const Router& router)
    : impl_(std::make_unique<Impl>([&router](Context& c) { router.Serve(c); })) {}

Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

Server::~Server() { Shutdown(); }

base::Status Server::Listen(std::string_view addr) { return impl_->Listen(addr); }

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

base::Status Server::Serve() { return impl_->Serve(); }

base::Status Server::ListenAndServe(std::string_view addr) {
  if (auto st = Listen(addr); !st) return st;
  return Serve();
}

void Server::Shutdown() { impl_->Shutdown(); }

}  // namespace tillwork::http
