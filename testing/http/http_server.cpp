/*
 * Runs a blocking HTTP(S) server on loopback: one thread accepts, and a thread per connection
 * reads a request, passes it to the handler as an HttpRequest and writes the answer, until either
 * side ends the connection. The mutex mu guards the handler and the connection list with its idle
 * and done flags. Stopping has a fixed order: set the StopSignal, join the accept thread, shut
 * down idle connections, then join their threads.
 */
#include "testing/http/http_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tillwork::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A flag that is set once and not reset. Server and requests share it through a shared_ptr, so a
// copied request can still ask it after the server is gone.
class StopSignal {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return stopping_; });
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
};

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: '+' is a blank, %XX a byte; a malformed escape stays as is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      // For "%4a" this is 4 * 16 + 10 = 74, the letter J. A text ending in "%4" fails the length
      // test above and is copied unchanged.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

HttpHeaders ParseForm(std::string_view text) {
  HttpHeaders out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    // Splitting comes before decoding, so an escaped separator stays in its value:
    // "a=1&&b&c=x%26y" gives (a, 1), (b, empty) and (c, x&y).
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    out.emplace_back(QueryUnescape(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1)));
  }
  return out;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

constexpr std::uint64_t kBodyLimit = 64 << 20;

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::optional<std::string> HttpRequest::Query(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string k = QueryUnescape(pair.substr(0, eq));
    // Names are compared decoded and with case. For "a=1&a=2&b", a gives "1", b an empty string
    // and c nullopt.
    if (k == key) {
      return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

bool HttpRequest::WaitForStop(std::chrono::milliseconds timeout) const {
  if (stop == nullptr) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  return stop->Wait(timeout);
}

bool HttpRequest::Stopping() const { return stop != nullptr && stop->IsSet(); }

struct HttpServer::Impl {
  struct Conn {
    // fd comes from the member socket, which is declared first and so already filled. Stop() uses
    // this number and leaves the socket object to its thread.
    explicit Conn(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
    tcp::socket socket;
    int fd;
    bool idle = true;   // waiting for a request (or the handshake); guarded by mu
    bool done = false;  // socket closed; guarded by mu
    std::thread thread;
  };

  Impl(HttpHandler h, Options o)
      : options(o),
        handler(std::make_shared<const HttpHandler>(std::move(h))),
        acceptor(ioc),
        stop(std::make_shared<StopSignal>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    if (options.tls) {
      const TestCertificates& certs =
          options.untrusted ? TestCertificates::Untrusted() : TestCertificates::Get();
      tls.emplace(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3);
      tls->use_certificate_chain_file(certs.CertFile());
      tls->use_private_key_file(certs.KeyFile(), asio::ssl::context::pem);
    }
    // Started last, because the thread uses the acceptor, tls and stop. Connections made before it
    // runs wait in the listen queue.
    accept_thread = std::thread([this] { AcceptLoop(); });
  }

  std::shared_ptr<const HttpHandler> Handler() {
    std::lock_guard lock(mu);
    return handler;
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(ioc);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Looked at before the error: Stop() makes accept fail, which must end the loop, while any
      // other failure just tries again.
      if (stop->IsSet()) return;
      if (ec) continue;
      Reap();
      auto conn = std::make_shared<Conn>(std::move(socket));
      // Held until the connection is listed. Serve() needs mu to set done, so Reap() cannot meet a
      // finished connection whose thread is not yet assigned.
      std::lock_guard lock(mu);
      conn->thread = std::thread([this, conn] { Serve(*conn); });
      conns.push_back(std::move(conn));
    }
  }

  // Joins the threads of finished connections.
  void Reap() {
    std::list<std::shared_ptr<Conn>> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) c->thread.join();
  }

  void Serve(Conn& conn) {
    beast::error_code ec;
    tcp::endpoint peer = conn.socket.remote_endpoint(ec);
    std::string remote = peer.address().to_string() + ":" + std::to_string(peer.port());
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(conn.socket, *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      // No TLS close exchange: it would wait on the peer.
      if (!ec) ServeLoop(conn, stream, remote);
    } else {
      ServeLoop(conn, conn.socket, remote);
    }
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    // Closing and setting done under one lock keeps Stop() from shutting down fd after the system
    // has given that number to another socket.
    std::lock_guard lock(mu);
    conn.socket.close(ec);
    conn.done = true;
  }

  template <class Stream>
  void ServeLoop(Conn& conn, Stream& stream, const std::string& remote) {
    beast::flat_buffer buffer;
    for (;;) {
      {
        // Stop() sets the signal before it takes mu. Either it is seen here, or idle is already
        // true when Stop() goes through the connections and cuts the read short. Done in two
        // steps, a thread could wait for a request while Stop() waits for the thread.
        std::lock_guard lock(mu);
        if (stop->IsSet()) return;
        conn.idle = true;
      }
      beast::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      http::read_header(stream, buffer, parser, ec);
      {
        std::lock_guard lock(mu);
        conn.idle = false;
      }
      if (ec) return;
      // Such a client may hold the body back until told to go on, so the header is read on its own
      // first.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(stream, cont, ec);
        if (ec) return;
      }
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();

      HttpRequest in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      size_t q = in.target.find('?');
      in.path = in.target.substr(0, q);
      if (q != std::string::npos) in.query = in.target.substr(q + 1);
      for (const auto& f : req) in.headers.emplace_back(f.name_string(), f.value());
      in.body = std::move(req.body());
      in.remote_addr = remote;
      in.stop = stop;

      HttpResponse out = Call(in);
      if (out.status == kCloseConnection) return;
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(out.status));
      for (const auto& [k, v] : out.headers) {
        // prepare_payload() below sets these from the real body. Other headers go in with insert,
        // which keeps repeats such as two Set-Cookie lines.
        if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
        res.insert(k, v);
      }
      res.body() = std::move(out.body);
      // Needs the version set above, since HTTP/1.1 keeps a connection by default and HTTP/1.0
      // does not. During a stop the answer announces the close.
      res.keep_alive(req.keep_alive() && !stop->IsSet());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  HttpResponse Call(const HttpRequest& in) {
    // This copy keeps the handler alive through the call even if SetHandler() replaces it
    // meanwhile. mu is not held, so handlers can run side by side.
    auto h = Handler();
    try {
      if (*h) return (*h)(in);
      return HttpResponse{500, {}, "no handler"};
    } catch (const std::exception& e) {
      return HttpResponse{500, {}, std::string("handler failed: ") + e.what()};
    } catch (...) {
      return HttpResponse{500, {}, "handler failed"};
    }
  }

  void Stop() {
    // A second caller waits here until the first has finished, so the threads are joined whenever
    // Stop() returns.
    std::lock_guard stop_lock(stop_mu);
    if (stopped) return;
    stopped = true;
    // Must precede the shutdown that wakes accept: AcceptLoop would otherwise find the flag unset
    // and accept again.
    stop->Set();
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // After this join no connection can be added, so the list taken below is complete.
    accept_thread.join();
    beast::error_code ec;
    acceptor.close(ec);
    std::list<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      for (auto& c : conns) {
        if (c->idle && !c->done) ::shutdown(c->fd, SHUT_RDWR);
      }
      all.swap(conns);
    }
    for (auto& c : all) c->thread.join();
  }

  Options options;
  asio::io_context ioc;
  std::mutex mu;  // handler, conns
  std::shared_ptr<const HttpHandler> handler;
  std::list<std::shared_ptr<Conn>> conns;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::shared_ptr<StopSignal> stop;
  int port = 0;
  std::thread accept_thread;
  std::mutex stop_mu;
  bool stopped = false;
};

HttpServer::HttpServer(HttpHandler handler) : HttpServer(std::move(handler), Options{}) {}

HttpServer::HttpServer(HttpHandler handler, Options options)
    : impl_(new Impl(std::move(handler), options)) {}

HttpServer::~HttpServer() {
  // The threads work on *impl_, so they must be joined before it is deleted.
  Stop();
  delete impl_;
}

int HttpServer::Port() const { return impl_->port; }

std::string HttpServer::BaseUrl() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

void HttpServer::SetHandler(HttpHandler handler) {
  auto h = std::make_shared<const HttpHandler>(std::move(handler));
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(h);
}

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace tillwork::testing
