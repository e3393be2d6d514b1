#include "platform/http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/stdlog.h"
#include "platform/base/wake.h"

namespace tillwork::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// What a closed connection still reads and drops after an error answer, so
// that the peer sees the answer rather than a reset.
constexpr size_t kLingerBytes = 8 << 20;

// A fixed set of threads taking tasks from a queue of bounded length. Each
// idle worker sleeps on a wake-up of its own, released after the lock is let
// go, so that a woken worker does not wait for the lock its waker holds.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  void Start(size_t threads, size_t queue) {
    std::lock_guard lock(mu_);
    capacity_ = queue;
    size_ = std::max<size_t>(threads, 1);
    for (size_t i = 0; i < size_; ++i) {
      slots_.push_back(std::make_unique<Slot>());
      threads_.emplace_back([this, slot = slots_.back().get()] { Loop(*slot); });
    }
  }

  // False when every worker is busy and the queue is full.
  bool TrySubmit(Task task) {
    Slot* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || tasks_.size() + busy_ >= capacity_ + size_) return false;
      tasks_.push_back(std::move(task));
      // A worker on its way to the queue wakes the next one if more is left.
      if (waking_ == 0) wake = TakeIdleLocked();
    }
    if (wake != nullptr) wake->wake.Give();
    return true;
  }

  // Runs what is queued, then ends the threads.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      while (Slot* s = TakeIdleLocked()) s->wake.Give();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Slot {
    base::Wake wake;
  };

  // The worker that went idle last (its processor the likeliest to be awake);
  // counted as waking until it reaches the queue.
  Slot* TakeIdleLocked() {
    if (idle_.empty()) return nullptr;
    Slot* s = idle_.back();
    idle_.pop_back();
    ++waking_;
    return s;
  }

  void Loop(Slot& me) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (tasks_.empty() && !stopping_) {
        idle_.push_back(&me);
        lock.unlock();
        me.wake.Sleep();
        lock.lock();
        --waking_;
      }
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      ++busy_;
      Slot* next = !tasks_.empty() && waking_ == 0 ? TakeIdleLocked() : nullptr;
      lock.unlock();
      if (next != nullptr) next->wake.Give();
      task();
      task = nullptr;
      lock.lock();
      --busy_;
    }
  }

  std::mutex mu_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Slot>> slots_;  // one per thread
  std::vector<Slot*> idle_;                   // waiting for a task, the latest last
  size_t capacity_ = 0, size_ = 0, busy_ = 0;
  size_t waking_ = 0;  // woken workers that have not reached the queue yet
  bool stopping_ = false;
};

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

struct AddressHash {
  size_t operator()(const Address& a) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
  }
};

Address AddressOf(const asio::ip::address& a) {
  if (a.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  }
  return a.to_v6().to_bytes();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the unparsed rest of a chunked body is its last chunk and trailer:
// the end of the previous chunk's data, a size of zeros, a whole line.
bool InTrailer(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  size_t zeros = pending.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  if (pending[zeros] != ';' && pending[zeros] != '\r' && pending[zeros] != ' ' &&
      pending[zeros] != '\t') {
    return false;
  }
  return pending.find("\r\n", zeros) != std::string_view::npos;
}

size_t HexDigits(uint64_t n) {
  size_t digits = 1;
  while (n >>= 4) ++digits;
  return digits;
}

}  // namespace

struct Server::Impl {
  class Conn;

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        loops(MakeLoops(options.io_threads)),
        acceptor(asio::make_strand(*loops.front())) {}

  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }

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
      tcp::resolver resolver(*loops.front());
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
      if (running) return base::Fail("http: server already serving");
      running = true;
      pool.Start(options.workers, options.queue);
      for (auto& l : loops) work.emplace_back(l->get_executor());
      asio::post(acceptor.get_executor(), [this] { Accept(); });
    }
    std::vector<std::thread> io;
    for (size_t i = 1; i < loops.size(); ++i) {
      io.emplace_back([this, l = loops[i].get()] { RunIo(*l); });
    }
    RunIo(*loops.front());
    for (auto& t : io) t.join();
    pool.Stop();
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
    return {};
  }

  void RunIo(asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        base::stdlog::Println("http: I/O thread:", e.what());
      }
    }
  }

  // On the acceptor's strand.
  void Accept() {
    if (!acceptor.is_open()) return;
    asio::io_context& io = *loops[next_loop++ % loops.size()];
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket s) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly instead of spinning.
        auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                          std::chrono::milliseconds(5));
        timer->async_wait([this, timer](beast::error_code) { Accept(); });
        return;
      }
      Admit(std::move(s));
      Accept();
    });
  }

  void Admit(tcp::socket s);
  void Ended(Conn* c);
  // Counts a proxied connection's request for the address it names; false
  // when that address holds its share and none of its connections gives way.
  bool Attribute(Conn& c, const Address& a);
  // The connection that has waited longest (of one address, or of any), made
  // to give way; nothing when none waits. It is null when it is ending anyway.
  std::optional<std::shared_ptr<Conn>> ClaimOldestLocked(const Address* of);
  size_t CountLocked(const Address& a) const {
    auto it = per_address.find(a);
    return it == per_address.end() ? 0 : it->second;
  }
  void CountLocked(Conn& c, const Address& a);
  void UncountLocked(Conn& c);

  uint64_t BodyLimit(std::string_view target) const {
    if (!options.body_limit_for) return options.body_limit;
    Request probe;
    probe.target = std::string(target);
    Context c(std::move(probe));
    return options.body_limit_for(c.Path()).value_or(options.body_limit);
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

  void Shutdown();

  Handler handler;
  const ServerOptions options;
  // One event loop per I/O thread; a connection stays on the loop it was
  // given, so its reads, writes and timers need no hand-off between them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  tcp::acceptor acceptor;  // on a strand of its own once serving
  size_t next_loop = 0;    // the loop of the next connection; on the acceptor's strand
  WorkerPool pool;
  std::atomic<bool> stopping{false};  // the shutting flag, read by connections
  std::mutex mu;                      // everything below
  std::condition_variable cv;
  int bound_port = 0;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  size_t evicting = 0;  // connections in conns made to give way
  std::unordered_map<Address, size_t, AddressHash> per_address;  // connections counted for each
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  bool running = false;   // Serve has started the I/O threads
  bool shutting = false;  // Shutdown has begun
  bool draining = false;  // a Shutdown call is waiting for the connections
  bool finished = false;  // Serve has stopped every thread
};

// One connection. Everything but Handle runs on the connection's strand.
class Server::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl& server, tcp::socket s, const tcp::endpoint& peer, const Address& address, bool proxied)
      : s_(server),
        timer_(s.get_executor()),
        socket_(std::move(s)),
        remote_(peer.address().to_string() + ":" + std::to_string(peer.port())),
        address_(address),
        proxied_(proxied),
        buffer_(HeaderBuffer()),
        waiting_since_(Ticks()) {}
  ~Conn() { s_.Ended(this); }

  void Start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }
  // Shutdown has begun: an idle connection ends now.
  void Quiesce() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::Idle) self->Close();
    });
  }
  // The shutdown time-out has passed, or the connection gives way to another.
  void Cut() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  friend struct Impl;
  enum class State { Idle, Reading, Handling, Writing, Closed };
  using Parser = bhttp::request_parser<bhttp::string_body>;
  using Req = bhttp::request<bhttp::string_body>;
  using Res = bhttp::response<bhttp::string_body>;
  using Clock = std::chrono::steady_clock;

  // waiting_since_ while a request is being served, and once the connection
  // has been made to give way.
  static constexpr int64_t kBusy = 0, kEvicted = -1;
  static int64_t Ticks() { return std::max<int64_t>(1, Clock::now().time_since_epoch().count()); }

  // What the buffer may hold while a header is read; the parser stops at the
  // header limit first.
  size_t HeaderBuffer() const { return size_t{s_.options.header_limit} + (64 << 10); }

  // Counts the chunk framing with the data against the body limit.
  struct ChunkCounter {
    Conn* c;
    void operator()(uint64_t size, beast::string_view extensions, beast::error_code& ec) {
      // The size line (digits, extensions, its end) and the end of the data.
      c->framing_ += HexDigits(size) + extensions.size() + 4;
      c->payload_ += size;
      if (c->payload_ + c->framing_ > c->body_limit_) ec = bhttp::error::body_limit;
    }
  };

  // A waiting connection (idle or sending its header) may be made to give way
  // to a new one. False when it has been: it is closed.
  bool BeginWaiting() {
    int64_t v = kBusy;
    if (waiting_since_.compare_exchange_strong(v, Ticks()) || v != kEvicted) return true;
    Close();
    return false;
  }
  bool EndWaiting() {
    int64_t v = waiting_since_.load();
    while (v > 0 && !waiting_since_.compare_exchange_weak(v, kBusy)) {
    }
    if (v != kEvicted) return true;
    Close();
    return false;
  }

  // One timer per connection holds the deadline of what it does. A deadline
  // later than the timer's leaves the timer as it is; when the timer fires
  // before the deadline, it is set again for it.
  void Deadline(std::chrono::milliseconds d) {
    deadline_ = Clock::now() + d;
    if (!armed_ || deadline_ < armed_at_) Arm();
  }
  void NoDeadline() { deadline_ = Clock::time_point::max(); }
  void Arm() {
    armed_ = true;
    armed_at_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](beast::error_code ec) {
      self->OnTimer(ec, gen);
    });
  }
  void OnTimer(beast::error_code ec, uint64_t gen) {
    if (ec || gen != timer_gen_ || state_ == State::Closed) return;
    armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) return Close();
    Arm();
  }

  // Waits for the next request of a kept-alive connection.
  void Idle() {
    if (state_ == State::Closed) return;
    if (!BeginWaiting()) return;
    if (buffer_.size() > 0) return ReadHeader();  // sent before the answer
    if (s_.stopping.load()) return Close();
    buffer_.shrink_to_fit();  // an idle connection holds no large buffer
    buffer_.max_size(HeaderBuffer());
    state_ = State::Idle;
    Deadline(s_.options.idle_timeout);
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (self->state_ == State::Closed) return;
                              if (ec) return self->Close();
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    if (state_ == State::Closed) return;
    state_ = State::Reading;
    parser_.emplace();
    parser_->header_limit(s_.options.header_limit);
    // The limit depends on the path; it is set once the header is in.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    buffer_.max_size(HeaderBuffer());
    Deadline(s_.options.header_timeout);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) return ReadFailed(ec);
    if (!EndWaiting()) return;
    const Req& req = parser_->get();
    version_ = req.version();
    if (proxied_ && !s_.Attribute(*this, Forwarded(req))) {
      return Refuse(bhttp::status::service_unavailable);
    }
    uint64_t limit = s_.BodyLimit(std::string_view(req.target().data(), req.target().size()));
    if (auto length = parser_->content_length(); length && *length > limit) {
      return Refuse(bhttp::status::payload_too_large);
    }
    parser_->body_limit(limit);
    if (parser_->chunked()) {
      body_limit_ = limit;
      payload_ = framing_ = 0;
      parser_->on_chunk_header(chunk_counter_);
      // A size line, or the trailer, is never longer than a header may be.
      buffer_.max_size(std::max<size_t>(buffer_.size(), s_.options.header_limit));
    }
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      Deadline(s_.options.body_timeout);
      return bhttp::async_write(socket_, *cont,
                                [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                                  if (self->state_ == State::Closed) return;
                                  if (wec) return self->Close();
                                  self->ReadBody();
                                });
    }
    ReadBody();
  }

  // The address a proxy's request is for: the last entry of the last
  // X-Forwarded-For header, which the proxy added; the proxy's own without one.
  Address Forwarded(const Req& req) const {
    std::string_view forwarded;
    for (const auto& f : req) {
      if (beast::iequals(f.name_string(), "X-Forwarded-For")) {
        forwarded = std::string_view(f.value().data(), f.value().size());
      }
    }
    size_t comma = forwarded.rfind(',');
    if (comma != std::string_view::npos) forwarded.remove_prefix(comma + 1);
    return ParseAddress(Trim(forwarded)).value_or(address_);
  }

  void ReadBody() {
    Deadline(s_.options.body_timeout);
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (self->state_ == State::Closed) return;
                        if (ec) return self->ReadFailed(ec);
                        self->Dispatch();
                      });
  }

  void ReadFailed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit)
      return Refuse(bhttp::status::request_header_fields_too_large);
    if (ec == bhttp::error::body_limit) return Refuse(bhttp::status::payload_too_large);
    if (ec == bhttp::error::buffer_overflow) {
      // A chunk's size line or the trailer outgrew its bound.
      const auto pending = buffer_.data();
      return Refuse(
          InTrailer(std::string_view(static_cast<const char*>(pending.data()), pending.size()))
              ? bhttp::status::request_header_fields_too_large
              : bhttp::status::payload_too_large);
    }
    if (IsParseError(ec)) return Refuse(bhttp::status::bad_request);
    Close();  // the peer went away
  }

  void Dispatch() {
    state_ = State::Handling;
    NoDeadline();
    auto req = std::make_shared<Req>(parser_->release());
    parser_.reset();
    bool queued = s_.pool.TrySubmit([self = shared_from_this(), req] { self->Handle(*req); });
    if (!queued) Refuse(bhttp::status::service_unavailable);
  }
  // On a worker.
  void Handle(Req& req) {
    Request in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.host = std::string(req[bhttp::field::host]);
    in.remote_addr = remote_;
    for (const auto& f : req) in.headers.emplace_back(f.name_string(), f.value());
    in.body = std::move(req.body());
    Context c(std::move(in));
    if (c.BadPath()) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->state_ != State::Closed) self->Refuse(bhttp::status::bad_request);
      });
      return;
    }
    s_.Run(c);

    auto res = std::make_shared<Res>();
    res->version(version_);
    int status = c.ResponseStatus();
    if (status >= 100 && status <= 999) {
      res->result(static_cast<unsigned>(status));
      for (const auto& [k, v] : c.ResponseHeaders()) {
        if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
            beast::iequals(k, "Connection")) {
          continue;
        }
        res->insert(k, v);
      }
      res->body() = c.ResponseBody();
    } else {
      base::stdlog::Printf("http: invalid answer status %d", status);
      res->result(bhttp::status::internal_server_error);
    }
    bool keep_alive = req.keep_alive();
    bool head = req.method() == bhttp::verb::head;
    asio::post(socket_.get_executor(), [self = shared_from_this(), res, keep_alive, head] {
      if (self->state_ != State::Closed) self->Write(res, keep_alive, head);
    });
  }

  void Write(std::shared_ptr<Res> res, bool keep_alive, bool head) {
    state_ = State::Writing;
    keep_alive = keep_alive && !s_.stopping.load();
    res->keep_alive(keep_alive);
    res->prepare_payload();
    Deadline(s_.options.body_timeout);
    auto done = [self = shared_from_this(), res, keep_alive](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec || !keep_alive) return self->Close();
      self->Idle();
    };
    if (head) {
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
      bhttp::async_write_header(
          socket_, *sr,
          [sr, done = std::move(done)](beast::error_code ec, size_t n) mutable { done(ec, n); });
    } else {
      bhttp::async_write(socket_, *res, std::move(done));
    }
  }

  // A short plain answer for a request that is not served; the connection
  // then closes. While it lingers it may give way to a new one.
  void Refuse(bhttp::status status) {
    state_ = State::Writing;
    auto res = std::make_shared<Res>(status, version_);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::string(bhttp::obsolete_reason(status));
    res->prepare_payload();
    Deadline(s_.options.body_timeout);
    bhttp::async_write(socket_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, size_t) {
                         if (self->state_ == State::Closed) return;
                         if (ec) return self->Close();
                         beast::error_code ignored;
                         self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                         if (!self->BeginWaiting()) return;
                         self->buffer_.max_size(self->HeaderBuffer());
                         self->Deadline(self->s_.options.header_timeout);
                         self->Drain(0);
                       });
  }

  // Reads and drops what the peer still sends, up to a bound.
  void Drain(size_t dropped) {
    if (dropped >= kLingerBytes) return Close();
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(64 << 10),
                            [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
                              if (self->state_ == State::Closed) return;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->Drain(dropped + n);
                            });
  }

  void Close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    beast::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  Impl& s_;
  asio::steady_timer timer_;
  tcp::socket socket_;
  const std::string remote_;
  const Address address_;  // of the peer
  const bool proxied_;     // the peer is a trusted proxy
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  unsigned version_ = 11;
  State state_ = State::Reading;
  // The deadline; the expiry of the timer's wait, and which wait is current.
  Clock::time_point deadline_ = Clock::time_point::max(), armed_at_{};
  bool armed_ = false;
  uint64_t timer_gen_ = 0;
  // A chunked body's data and framing so far, and its limit.
  uint64_t payload_ = 0, framing_ = 0, body_limit_ = 0;
  ChunkCounter chunk_counter_{this};
  // Ticks since the connection waits, kBusy or kEvicted; claimed by the
  // server under its lock.
  std::atomic<int64_t> waiting_since_;
  // Under the server's lock: the address the connection is counted for.
  Address counted_for_{};
  bool counted_ = false;
};

void Server::Impl::Admit(tcp::socket s) {
  beast::error_code ec;
  const tcp::endpoint peer = s.remote_endpoint(ec);
  if (ec) {
    s.close(ec);
    return;
  }
  const Address address = AddressOf(peer.address());
  const bool proxied = Contains(options.trusted_proxies, address);
  const size_t share = options.max_connections_per_address;
  std::shared_ptr<Conn> c;
  std::optional<std::shared_ptr<Conn>> gives_way;
  {
    std::lock_guard lock(mu);
    bool room = false;
    if (shutting) {
      room = false;
    } else if (!proxied && share > 0 && CountLocked(address) >= share) {
      gives_way = ClaimOldestLocked(&address);
      room = gives_way.has_value();
    } else if (conns.size() - evicting >= options.max_connections) {
      gives_way = ClaimOldestLocked(nullptr);
      room = gives_way.has_value();
    } else {
      room = true;
    }
    if (room) {
      c = std::make_shared<Conn>(*this, std::move(s), peer, address, proxied);
      conns.emplace(c.get(), c);
      if (!proxied) CountLocked(*c, address);
    }
  }
  if (!c) {
    s.close(ec);
    return;
  }
  if (gives_way && *gives_way) (*gives_way)->Cut();
  c->Start();
}

void Server::Impl::Ended(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  if (c->waiting_since_.load() == Conn::kEvicted) --evicting;
  UncountLocked(*c);
  cv.notify_all();
}

bool Server::Impl::Attribute(Conn& c, const Address& a) {
  std::optional<std::shared_ptr<Conn>> gives_way;
  {
    std::lock_guard lock(mu);
    if (c.counted_ && c.counted_for_ == a) return true;
    UncountLocked(c);
    const size_t share = options.max_connections_per_address;
    if (share > 0 && CountLocked(a) >= share) {
      gives_way = ClaimOldestLocked(&a);
      if (!gives_way) return false;
    }
    CountLocked(c, a);
  }
  if (gives_way && *gives_way) (*gives_way)->Cut();
  return true;
}

std::optional<std::shared_ptr<Server::Impl::Conn>> Server::Impl::ClaimOldestLocked(
    const Address* of) {
  for (;;) {
    Conn* oldest = nullptr;
    int64_t since = std::numeric_limits<int64_t>::max();
    for (const auto& [p, weak] : conns) {
      const int64_t v = p->waiting_since_.load(std::memory_order_relaxed);
      if (v > 0 && v < since && (of == nullptr || (p->counted_ && p->counted_for_ == *of))) {
        oldest = p;
        since = v;
      }
    }
    if (oldest == nullptr) return std::nullopt;
    // It may have begun a request meanwhile; then look again.
    if (oldest->waiting_since_.compare_exchange_strong(since, Conn::kEvicted)) {
      ++evicting;
      UncountLocked(*oldest);
      return conns[oldest].lock();
    }
  }
}

void Server::Impl::CountLocked(Conn& c, const Address& a) {
  ++per_address[a];
  c.counted_for_ = a;
  c.counted_ = true;
}

void Server::Impl::UncountLocked(Conn& c) {
  if (!c.counted_) return;
  c.counted_ = false;
  auto it = per_address.find(c.counted_for_);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

void Server::Impl::Shutdown() {
  std::unique_lock lock(mu);
  // A connection ends when its last reference goes, which takes mu: the
  // references taken here are dropped with mu released.
  auto each = [&](void (Conn::*act)()) {
    std::vector<std::shared_ptr<Conn>> live;
    for (auto& [p, weak] : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    lock.unlock();
    for (auto& c : live) ((*c).*act)();
    live.clear();
    lock.lock();
  };
  if (!shutting) {
    shutting = true;
    stopping.store(true);
    if (!running) {
      beast::error_code ec;
      acceptor.close(ec);
      return;
    }
    asio::post(acceptor.get_executor(), [this] {
      beast::error_code ec;
      acceptor.close(ec);
    });
    each(&Conn::Quiesce);
  }
  if (!running) return;
  if (draining) {
    cv.wait(lock, [this] { return finished; });
    return;
  }
  draining = true;
  auto deadline = std::chrono::steady_clock::now() + options.shutdown_timeout;
  if (!cv.wait_until(lock, deadline, [this] { return conns.empty(); })) {
    each(&Conn::Cut);
    // Handlers still running finish; their answers find the connection closed.
    cv.wait(lock, [this] { return conns.empty(); });
  }
  work.clear();
  cv.wait(lock, [this] { return finished; });
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(
          std::make_shared<Impl>([&router](Context& c) { router.Serve(c); }, std::move(options))) {}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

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
