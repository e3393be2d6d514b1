#include "corvel/server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <unordered_map>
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
#include "corvel/util/adaptive_mutex.h"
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
  void Add() { n_.fetch_add(1); }
  void Done() {
    // Only a waiter needs the lock: it checks the count while holding it.
    if (n_.fetch_sub(1) == 1 && waiting_.load()) {
      std::lock_guard lock(mu_);
      zero_.notify_all();
    }
  }
  // Waits until the count is zero or the deadline passes; true when zero.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    waiting_.store(true);
    const bool zero = zero_.wait_until(lock, deadline, [&] { return n_.load() == 0; });
    waiting_.store(false);
    return zero;
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  std::atomic<int64_t> n_{0};
  std::atomic<bool> waiting_{false};
};


namespace asio = boost::asio;

constexpr size_t kDefaultWorkers = 64;
constexpr size_t kDefaultWorkQueue = 4096;
constexpr size_t kDefaultMaxInFlight = 256;
constexpr size_t kDefaultMaxOutgoingBytes = 4 << 20;
constexpr size_t kDefaultMaxInFlightBytes = 64 << 20;
constexpr std::chrono::milliseconds kDefaultWriteDeadline{10000};
constexpr std::chrono::milliseconds kDefaultCloseDeadline{30000};
// Reads of one connection per wake-up before the others get their turn.
constexpr int kReadsPerWake = 8;
constexpr size_t kScratchSize = 64 << 10;

ServerOption WithDefaults(ServerOption o) {
  if (o.IOThreads == 0) o.IOThreads = std::max(1u, std::thread::hardware_concurrency());
  if (o.Workers == 0) o.Workers = kDefaultWorkers;
  if (o.WorkQueue == 0) o.WorkQueue = kDefaultWorkQueue;
  if (o.MaxInFlight == 0) o.MaxInFlight = kDefaultMaxInFlight;
  if (o.MaxOutgoingBytes == 0) o.MaxOutgoingBytes = kDefaultMaxOutgoingBytes;
  if (o.MaxInFlightBytes == 0) o.MaxInFlightBytes = kDefaultMaxInFlightBytes;
  if (o.WriteDeadline.count() <= 0) o.WriteDeadline = kDefaultWriteDeadline;
  if (o.CloseDeadline.count() <= 0) o.CloseDeadline = kDefaultCloseDeadline;
  return o;
}

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The I/O threads, each with an event loop of its own, and the worker pool of
// one server.
struct engine {
  struct loop {
    asio::io_context io{1};  // run by one thread only
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };

  explicit engine(const ServerOption& o) : pool(o.Workers, o.WorkQueue), ioThreads(o.IOThreads) {}

  // Starts every thread it can; an error when not even one of a kind started.
  base::Status Start() {
    std::string err;
    for (size_t i = 0; i < ioThreads; ++i) {
      auto l = std::make_unique<loop>();
      try {
        l->thread = std::thread([io = &l->io] {
          pthread_setname_np(pthread_self(), "corvel-io");
          io->run();
        });
      } catch (const std::system_error& e) {
        err = e.what();
        break;
      }
      loops.push_back(std::move(l));
    }
    if (loops.empty()) return base::Fail("failed to start I/O threads: " + err);
    if (pool.Start(&err) == 0) return base::Fail("failed to start worker threads: " + err);
    if (!err.empty()) logger()->Errorf("corvel.server.serve: fewer threads started: %s", err);
    return {};
  }

  // The loop of the next connection, in turn.
  asio::io_context& Next() { return loops[next++ % loops.size()]->io; }

  // Lets the I/O threads end once their work is done and waits for them.
  void StopIO() {
    for (auto& l : loops) {
      l->work.reset();
      if (l->thread.get_id() == std::this_thread::get_id()) {
        l->thread.detach();
      } else if (l->thread.joinable()) {
        l->thread.join();
      }
    }
  }

  WorkerPool pool;
  size_t ioThreads;
  std::vector<std::unique_ptr<loop>> loops;  // made before any connection, kept to the end
  std::atomic<size_t> next{0};
};

class srvConn;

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

  std::mutex engineMu;  // guards eng
  std::unique_ptr<engine> eng;
  std::mutex connsMu;  // guards conns and cut
  std::unordered_map<srvConn*, std::shared_ptr<srvConn>> conns;
  bool cut = false;  // close has cut the connections; none is served any more
  std::mutex drainMu;
  std::condition_variable drained;

  ServiceInfo Info() {
    std::lock_guard lock(infoMu);
    return info;
  }

  base::Status serve(const std::string& network, const std::string& address);
  void serveTransport(const std::shared_ptr<Transporter>& conn);
  void forget(srvConn* c);
  // Wakes a close that waits for the connections to drain.
  void noteProgress() {
    if (!status.IsClosing()) return;
    std::lock_guard lock(drainMu);
    drained.notify_all();
  }
  bool allFlushed();
  void stopEngine();
  void requestHandle(const Context& ctx, Message& q, Message& r,
                     const std::shared_ptr<Transporter>& conn);
  void writeErrorResponse(Message& r, const std::shared_ptr<Transporter>& conn,
                          const std::string& text);
  void writeMessage(const std::shared_ptr<Transporter>& conn, const Message& m);
  base::Status close();
};


namespace {

// One served connection. Every use of the socket holds mu_; the I/O threads
// read it and finish writes, the worker threads queue answers through Write.
class srvConn final : public Transporter, public std::enable_shared_from_this<srvConn> {
 public:
  srvConn(serverState* s, asio::io_context& io, std::string local, std::string remote)
      : s_(s), opt_(s->option), sock_(io), timer_(io), local_(std::move(local)),
        remote_(std::move(remote)) {}

  // Takes the descriptor over; false (and the descriptor closed) when it cannot.
  bool Adopt(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
                    ss.ss_family == AF_INET6;
    boost::system::error_code ec;
    sock_.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (!ec) sock_.non_blocking(true, ec);
    fd_ = fd;
    if (ec) {
      if (sock_.is_open()) {
        sock_.close(ec);
      } else {
        ::close(fd);
      }
      return false;
    }
    return true;
  }

  void Start() {
    std::lock_guard lock(mu_);
    armReadLocked();
  }

  base::Status Dial(std::string_view, std::string_view) override {
    return base::Fail("dial tcp: a served connection");
  }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    return base::Fail(base::Error::Wrap(op("read"), ErrNetClosing()));
  }
  // Queues data whole behind the answers before it; written at once when
  // nothing is queued and the socket takes it.
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(base::Error::Wrap(op("write"), ErrNetClosing()));
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (writing_) return data.size();
    // Nobody writes: this thread writes what is queued, its own answer and
    // those queued meanwhile, outside the lock; what the socket does not take
    // at once goes to the event loop.
    writing_ = direct_ = true;
    std::optional<base::Error> failed;
    while (!out_.empty() && !closed_) {
      batch_.swap(out_);
      out_.clear();
      batchOff_ = 0;
      lock.unlock();
      ssize_t n;
      do {
        n = ::send(fd_, batch_.data(), batch_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      const int errnum = errno;
      lock.lock();
      if (n < 0 && errnum != EAGAIN && errnum != EWOULDBLOCK) {
        failed = SysError(op("write"), errnum);
        break;
      }
      batchOff_ = n < 0 ? 0 : static_cast<size_t>(n);
      if (batchOff_ < batch_.size()) {
        direct_ = false;
        if (closed_) break;
        startAsyncLocked();
        return data.size();
      }
      batch_.clear();
      batchOff_ = 0;
    }
    writing_ = direct_ = false;
    if (closed_) {
      if (!reading_) releaseLocked();
      if (!failed) return base::Fail(base::Error::Wrap(op("write"), ErrNetClosing()));
    }
    if (failed) {
      closeLocked();
      return base::Fail(*failed);
    }
    armReadLocked();
    closeIfDoneLocked();
    lock.unlock();
    s_->noteProgress();
    return data.size();
  }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error::Wrap(op("close"), ErrNetClosing()));
    closeLocked();
    return {};
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // A request of `bytes` taken from this connection has been handled.
  void RequestDone(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      --inFlight_;
      inFlightBytes_ -= bytes;
      armReadLocked();
      closeIfDoneLocked();
    }
    s_->noteProgress();
  }

  bool Flushed() {
    std::lock_guard lock(mu_);
    return closed_ || (!writing_ && out_.empty());
  }

 private:
  std::string op(std::string_view what) const {
    return std::string(what) + " tcp " + local_ + "->" + remote_;
  }

  size_t queuedLocked() const { return out_.size() + (batch_.size() - batchOff_); }
  bool mayReadLocked() const {
    return !closed_ && !eof_ && deferred_.empty() && inFlight_ < opt_.MaxInFlight &&
           inFlightBytes_ < opt_.MaxInFlightBytes && queuedLocked() < opt_.MaxOutgoingBytes;
  }

  void armReadLocked() {
    if (waiting_ || !mayReadLocked()) return;
    waiting_ = true;
    sock_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->onReadable(ec);
                     });
  }

  // Reads and parses outside the lock (reading_ keeps the descriptor and in_
  // to this thread meanwhile); only handing the requests over takes it.
  void onReadable(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      waiting_ = false;
      if (closed_ || ec) return;
      if (!mayReadLocked()) {
        closeIfDoneLocked();
        return;
      }
      reading_ = true;
    }
    std::vector<MessagePtr> frames, refused;  // refused: read while closing
    std::vector<std::function<void()>> tasks;
    // The connection closed meanwhile: the refused requests go unanswered.
    auto closedMeanwhile = [&] {
      for (MessagePtr& q : refused) {
        PutMessage(std::move(q));
        s_->wg.Done();
      }
    };
    std::optional<base::Error> failed;
    bool ended = false;  // would block, end of stream or failure
    for (int round = 1;; ++round) {
      if (auto st = readOnce(frames); st != readState::more) {
        ended = true;
        if (st == readState::eof) {
          failed = partialFrameError();
        } else if (st == readState::failed) {
          failed = readError_;
        }
      }
      const size_t refusedBefore = refused.size();
      size_t bytes = 0;
      for (MessagePtr& m : frames) {
        bytes += m->Data.size();
        // Counted before closing is looked at, so that close either waits for
        // the request or the request sees close.
        s_->wg.Add();
        if (s_->status.IsClosing()) {
          refused.push_back(std::move(m));
        } else {
          tasks.push_back(newTask(std::move(m)));
        }
      }
      const size_t taken = frames.size();
      frames.clear();
      bool more;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          for (size_t i = 0; i < taken; ++i) s_->wg.Done();
          for (size_t i = refusedBefore; i < refused.size(); ++i) PutMessage(std::move(refused[i]));
          refused.resize(refusedBefore);
          tasks.clear();
        } else {
          inFlight_ += taken;
          inFlightBytes_ += bytes;
        }
        if (failed || (ended && readEof_)) eof_ = true;
        more = !ended && round < kReadsPerWake && mayReadLocked();
        if (!more && stopReadingLocked()) return closedMeanwhile();
      }
      // The pool's lock is not taken under the connection's: its workers take
      // the connection's to answer.
      if (!submit(tasks) && more) {
        std::lock_guard lock(mu_);
        if (stopReadingLocked()) return closedMeanwhile();
        more = false;
      }
      if (!more) break;
    }
    if (failed && !failed->Is(ErrEOF())) {
      logger()->Errorf("corvel.server.serveTransport: failed to read request: %v", *failed);
    }
    auto self = shared_from_this();
    size_t refusedBytes = 0;
    for (MessagePtr& q : refused) {
      refusedBytes += q->Data.size();
      MessagePtr r = CloneMessage(*q);
      r->header->SetType(MessageTypeResponse);
      s_->writeErrorResponse(*r, self, ErrShutdown().Text());
      PutMessage(std::move(r));
      PutMessage(std::move(q));
      s_->wg.Done();
    }
    std::lock_guard lock(mu_);
    inFlight_ -= refused.size();
    inFlightBytes_ -= refusedBytes;
    armReadLocked();
    closeIfDoneLocked();
  }

  enum class readState { more, wouldBlock, eof, failed };

  // One read from the socket, its whole frames decoded into frames. Runs
  // outside the lock, on the I/O thread, while reading_ is set.
  readState readOnce(std::vector<MessagePtr>& frames) {
    thread_local std::string scratch(kScratchSize, '\0');
    const bool own = !in_.empty();  // a frame is already begun: read on into in_
    char* dst;
    size_t room;
    if (!own) {
      dst = scratch.data();
      room = scratch.size();
    } else {
      // Storage grows with what arrived, never past the frame's own length.
      const size_t old = in_.size();
      const size_t need = s_->protocol->FrameSize(in_);
      room = std::max(old, size_t{16} << 10);
      if (need > old) room = std::min(room, need - old);
      in_.resize(old + room);
      dst = in_.data() + old;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, dst, room, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int errnum = errno;
    if (own) in_.resize(in_.size() - room + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errnum == EAGAIN || errnum == EWOULDBLOCK) return readState::wouldBlock;
      readError_ = SysError(op("read"), errnum);
      return readState::failed;
    }
    if (n == 0) {
      readEof_ = true;
      return readState::eof;
    }
    const std::string_view data = own ? std::string_view(in_) : std::string_view(dst, size_t(n));
    size_t used = 0;
    if (auto e = parse(data, used, frames)) {
      readError_ = *e;
      return readState::failed;
    }
    if (own) {
      in_.erase(0, used);
      if (in_.empty() && in_.capacity() > (size_t{64} << 10)) std::string().swap(in_);
    } else if (used < data.size()) {
      in_.assign(data.substr(used));
    }
    return readState::more;
  }

  // What a stream that ended with part of a frame in in_ failed with.
  std::optional<base::Error> partialFrameError() {
    if (in_.empty()) return std::nullopt;
    BytesReader partial(in_);
    auto m = s_->protocol->DecodeMessage(partial);
    if (!m) return m.error();
    PutMessage(std::move(*m));
    return base::Error(ErrUnexpectedEOF());
  }

  // Takes the whole frames at the start of data; used counts their bytes.
  std::optional<base::Error> parse(std::string_view data, size_t& used,
                                   std::vector<MessagePtr>& frames) {
    while (used < data.size()) {
      std::string_view rest = data.substr(used);
      const size_t need = s_->protocol->FrameSize(rest);
      if (need == 0 || need > rest.size()) return std::nullopt;
      BytesReader frame(rest.substr(0, need));
      auto m = s_->protocol->DecodeMessage(frame);
      if (!m) return m.error();
      used += need;
      frames.push_back(std::move(*m));
    }
    return std::nullopt;
  }

  // What a worker does with request q.
  std::function<void()> newTask(MessagePtr q) {
    const size_t bytes = q->Data.size();
    struct Pair {
      MessagePtr q, r;
      ~Pair() {
        PutMessage(std::move(r));
        PutMessage(std::move(q));
      }
    };
    auto pair = std::make_shared<Pair>();
    pair->r = CloneMessage(*q);
    pair->q = std::move(q);
    pair->r->header->SetType(MessageTypeResponse);
    return [self = shared_from_this(), pair, bytes]() mutable {
      serverState* s = self->s_;
      s->reqHandler(Context::Background(), *pair->q, *pair->r, self);
      pair.reset();
      s->wg.Done();
      self->RequestDone(bytes);
    };
  }

  // Ends a turn of reading outside the lock; true when the connection closed
  // meanwhile (and nothing more is to be done with it).
  bool stopReadingLocked() {
    reading_ = false;
    if (closed_ || eof_) in_ = std::string();
    if (!closed_) return false;
    if (!direct_) releaseLocked();
    return true;
  }

  // Hands the tasks to the pool in order (I/O thread, without the lock); what
  // the full pool does not take waits in deferred_ for room (and then false).
  bool submit(std::vector<std::function<void()>>& tasks) {
    size_t i = 0;
    while (i < tasks.size() && s_->eng->pool.TrySubmit(tasks[i])) ++i;
    const bool all = i == tasks.size();
    if (!all) {
      std::lock_guard lock(mu_);
      if (!closed_) {
        for (; i < tasks.size(); ++i) deferred_.push_back(std::move(tasks[i]));
        askRoomLocked();
      } else {
        for (; i < tasks.size(); ++i) s_->wg.Done();  // never to run
      }
    }
    tasks.clear();
    return all;
  }

  // The pool is full: hand the deferred requests over once it has room.
  void askRoomLocked() {
    if (roomAsked_) return;
    roomAsked_ = true;
    s_->eng->pool.OnRoom([self = shared_from_this()] {
      asio::post(self->sock_.get_executor(), [self] { self->onRoom(); });
    });
  }

  void onRoom() {
    std::lock_guard lock(mu_);
    roomAsked_ = false;
    while (!deferred_.empty()) {
      if (!s_->eng->pool.TrySubmit(deferred_.front())) {
        askRoomLocked();
        return;
      }
      deferred_.pop_front();
    }
    armReadLocked();
  }

  void startWriteLocked() {
    batch_.swap(out_);
    out_.clear();
    batchOff_ = 0;
    writing_ = true;
    startAsyncLocked();
  }

  // Writes batch_ from batchOff_ on the event loop, within the write deadline.
  void startAsyncLocked() {
    const uint64_t gen = ++writeGen_;
    timer_.expires_after(opt_.WriteDeadline);
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (!ec) self->onDeadline(gen);
    });
    continueWriteLocked();
  }

  void continueWriteLocked() {
    sock_.async_write_some(
        asio::buffer(batch_.data() + batchOff_, batch_.size() - batchOff_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->onWritten(ec, n);
        });
  }

  void onWritten(const boost::system::error_code& ec, size_t n) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (ec) {
        if (!WouldBlock(ec)) {
          logger()->Errorf("corvel.server.writeMessage: failed to write data: %s",
                           SysError(op("write"), ec.value()));
          closeLocked();
          return;
        }
        n = 0;
      }
      batchOff_ += n;
      if (batchOff_ < batch_.size()) {
        continueWriteLocked();
        return;
      }
      batch_.clear();
      batchOff_ = 0;
      if (batch_.capacity() > (size_t{64} << 10)) std::string().swap(batch_);
      if (!out_.empty()) {
        startWriteLocked();
      } else {
        writing_ = false;
        ++writeGen_;
        timer_.cancel();
      }
      armReadLocked();
      closeIfDoneLocked();
    }
    s_->noteProgress();
  }

  void onDeadline(uint64_t gen) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !writing_ || gen != writeGen_) return;
      logger()->Errorf("corvel.server.writeMessage: write deadline passed, closing %s", remote_);
      closeLocked();
    }
    s_->noteProgress();
  }

  // The peer has stopped sending and everything it asked for is answered.
  void closeIfDoneLocked() {
    if (eof_ && !closed_ && inFlight_ == 0 && deferred_.empty() && !writing_ && out_.empty()) {
      closeLocked();
    }
  }

  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.cancel(ec);
    timer_.cancel();
    out_ = std::string();
    if (!reading_) in_ = std::string();
    deferred_.clear();
    if (!direct_ && !reading_) releaseLocked();
    s_->forget(this);
  }

  // Gives the descriptor up once no thread writes to it outside the lock.
  void releaseLocked() {
    boost::system::error_code ec;
    if (sock_.is_open()) sock_.close(ec);
    batch_ = std::string();
    batchOff_ = 0;
  }

  serverState* const s_;  // outlives its connections: the server joins the threads first
  const ServerOption& opt_;
  util::AdaptiveMutex mu_;
  asio::ip::tcp::socket sock_;
  asio::steady_timer timer_;
  const std::string local_, remote_;
  std::string in_;             // bytes of a frame not yet complete
  std::string out_;            // answers queued behind the batch being written
  std::string batch_;          // the batch being written
  size_t batchOff_ = 0;        // written of batch_
  uint64_t writeGen_ = 0;      // tells a stale deadline from the current one
  std::deque<std::function<void()>> deferred_;  // read while the pool was full
  size_t inFlight_ = 0;
  size_t inFlightBytes_ = 0;  // bodies of the requests in flight
  bool waiting_ = false;  // a wait for input is outstanding, or input is being read
  bool writing_ = false;
  bool eof_ = false;  // nothing more is read
  bool closed_ = false;
  bool direct_ = false;   // a worker thread writes to fd_ outside the lock
  bool reading_ = false;  // the I/O thread reads fd_ and in_ outside the lock
  bool readEof_ = false;  // read by the I/O thread only
  base::Error readError_;
  bool roomAsked_ = false;
  int fd_ = -1;
};

}  // namespace

void serverState::forget(srvConn* c) {
  std::shared_ptr<srvConn> last;  // released outside the lock
  {
    std::lock_guard lock(connsMu);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    last = std::move(it->second);
    conns.erase(it);
  }
  // Every caller holds the connection too, so it does not end inside its own call.
}

bool serverState::allFlushed() {
  std::vector<std::shared_ptr<srvConn>> all;
  {
    std::lock_guard lock(connsMu);
    for (auto& [p, c] : conns) all.push_back(c);
  }
  for (auto& c : all) {
    if (!c->Flushed()) return false;
  }
  return true;
}

void serverState::stopEngine() {
  std::lock_guard lock(engineMu);
  if (!eng) return;
  eng->pool.Stop();
  eng->StopIO();
}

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
  s->option = WithDefaults(option);
  s->filters = GlobalServerFilters();
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() {
  if (s_->status.IsActive()) (void)Close();
  s_->stopEngine();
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
    std::lock_guard engLock(engineMu);
    if (!eng) {
      eng = std::make_unique<engine>(option);
      if (auto st = eng->Start(); !st) {
        logger()->Errorf("corvel.server.serve: %v", st.error());
        return st;
      }
    }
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
    serveTransport(*conn);
  }
  return base::Fail(ErrShutdown());
}

void serverState::serveTransport(const std::shared_ptr<Transporter>& conn) {
  const std::string local = conn->LocalAddr(), remote = conn->RemoteAddr();
  const int fd = conn->ReleaseHandle();
  if (fd < 0) {
    logger()->Errorf("corvel.server.serveTransport: connection %s has no socket to serve", remote);
    (void)conn->Close();
    return;
  }
  auto c = std::make_shared<srvConn>(this, eng->Next(), local, remote);
  if (!c->Adopt(fd)) {
    logger()->Errorf("corvel.server.serveTransport: connection %s cannot be served", remote);
    return;
  }
  {
    std::lock_guard lock(connsMu);
    if (cut) return;  // the socket closes with c
    conns.emplace(c.get(), c);
  }
  c->Start();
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
  // Requests in flight are answered, within the deadline; then every
  // connection is cut, stalled peers included.
  const auto deadline = std::chrono::steady_clock::now() + option.CloseDeadline;
  if (wg.WaitUntil(deadline)) {
    std::unique_lock lock(drainMu);
    while (!allFlushed() && std::chrono::steady_clock::now() < deadline) {
      drained.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                      std::chrono::milliseconds(50)));
    }
  }
  std::vector<std::shared_ptr<srvConn>> all;
  {
    std::lock_guard lock(connsMu);
    cut = true;
    for (auto& [p, c] : conns) all.push_back(c);
  }
  for (auto& c : all) (void)c->Close();
  all.clear();
  {
    std::lock_guard lock(engineMu);
    if (eng) eng->StopIO();
  }
  base::Status c = tr->Close();
  base::Status d = CurrentRegistry()->Deregister(Info());
  serviceMap.Clear();
  status.ToClosed();
  if (c) return {};
  if (d) return c;
  return base::Fail(d.error().Text() + ": " + c.error().Text());
}

}  // namespace corvel
