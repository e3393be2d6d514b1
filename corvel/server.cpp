#include "corvel/server.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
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
constexpr size_t kDefaultMaxParkedRequests = 16384;
constexpr size_t kDefaultMaxParkedBytes = size_t{512} << 20;
// What a parked request holds beside its body: its two messages, the task.
constexpr size_t kRequestOverhead = 1024;
// Freed buffers at least this large are given back to the system at once.
constexpr size_t kLargeBuffer = size_t{1} << 20;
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
  if (o.MaxParkedRequests == 0) o.MaxParkedRequests = kDefaultMaxParkedRequests;
  if (o.MaxParkedBytes == 0) o.MaxParkedBytes = kDefaultMaxParkedBytes;
  if (o.MaxConns == 0) {
    rlimit fds{};
    o.MaxConns = ::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY
                     ? std::max<size_t>(1, fds.rlim_cur / 2)
                     : 10000;
  }
  return o;
}

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Gives freed memory back to the system after a large buffer is freed; a
// buffer freed while another thread trims is covered by one more trim.
void TrimAfterLargeFree() {
  static std::atomic<int> due{0};
  if (due.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  int n;
  do {
    n = due.load(std::memory_order_acquire);
    ::malloc_trim(0);
  } while (due.fetch_sub(n, std::memory_order_acq_rel) != n);
}

// Large buffers are mapped on their own, so that freeing one gives its memory
// back to the system at once. Left to itself the allocator raises that size
// as large buffers come and go, and keeps up to twice as much free in each
// thread's heap for ever: many peers with large frames, once gone, would
// leave their memory with the process.
void KeepLargeBuffersMapped() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargeBuffer));
  });
}

// Frees s; large storage goes back to the system.
void Free(std::string& s) {
  const bool large = s.capacity() >= kLargeBuffer;
  std::string().swap(s);
  if (large) TrimAfterLargeFree();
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
    sweep.emplace(loops.front()->io);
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
  std::optional<asio::steady_timer> sweep;   // on the first loop, so it goes first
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

  // Parked on the whole server, summed over the connections.
  std::atomic<size_t> parkedRequests{0}, parkedBytes{0};
  // Connections with requests queued or running.
  std::atomic<size_t> busyConns{0};
  std::mutex stallMu;  // guards stalled and sweeping; taken under a connection's lock
  std::vector<std::weak_ptr<srvConn>> stalled;  // not read while the server is full
  bool sweeping = false;                        // the stalled connections are looked at in turn
  std::atomic<bool> anyStalled{false};
  std::atomic<bool> stopSweep{false};
  bool refusing = false;  // at the connection cap; guarded by connsMu

  bool mayPark() const {
    return parkedRequests.load(std::memory_order_relaxed) < option.MaxParkedRequests &&
           parkedBytes.load(std::memory_order_relaxed) < option.MaxParkedBytes;
  }
  // The workers one busy connection may hold while others wait.
  size_t share() const {
    return std::max<size_t>(
        1, option.Workers / std::max<size_t>(1, busyConns.load(std::memory_order_relaxed)));
  }
  void wakeStalled();
  void stall(std::weak_ptr<srvConn> c);
  void sweepStalled();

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
      : s_(s),
        opt_(s->option),
        sock_(io),
        timer_(io),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  // Takes the descriptor over; false (and the descriptor closed) when it cannot.
  bool Adopt(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const bool v6 =
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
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
    if (writing_) {
      syncParkedLocked();
      return data.size();
    }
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
        syncParkedLocked();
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
    syncParkedLocked();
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

  // A request of `bytes` taken from this connection has left the worker pool.
  void RequestDone(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      --inFlight_;
      inFlightBytes_ -= bytes;
      --pooled_;
      pumpLocked();
      syncParkedLocked();
      armReadLocked();
      closeIfDoneLocked();
    }
    s_->noteProgress();
  }

  bool Flushed() {
    std::lock_guard lock(mu_);
    return closed_ || (!writing_ && out_.empty());
  }

  // Looks whether the peer of a connection that waits for the server to have
  // room has gone, leaving a frame that can never be whole: the stream then
  // ends in it, and what it holds is let go of.
  void CheckHangUp() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->checkHangUpLocked();
    });
  }

  size_t Held() const { return held_.load(std::memory_order_relaxed); }

  // The server is full with begun frames alone: this one is let go of, so
  // that the others can go on.
  void Shed() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      if (self->closed_ || self->reading_ || !self->stalled_ || self->in_.empty()) return;
      logger()->Errorf(
          "corvel.server.serveTransport: connection %s is closed: the server is full and its "
          "frame is not whole",
          self->remote_);
      self->closeLocked();
    });
  }

  // The server has room again: read on if this connection waits for it.
  void Unstall() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->stalled_ = false;
      self->armReadLocked();
    });
  }

 private:
  // A request read and not yet handed to the pool, with its body's size.
  struct pending {
    std::function<void()> task;
    size_t bytes;
  };

  std::string op(std::string_view what) const {
    return std::string(what) + " tcp " + local_ + "->" + remote_;
  }

  size_t queuedLocked() const { return out_.size() + (batch_.size() - batchOff_); }
  // This connection's own bounds allow taking more frames in.
  bool mayReadLocked() const {
    return !closed_ && !eof_ && inFlight_ < opt_.MaxInFlight &&
           inFlightBytes_ < opt_.MaxInFlightBytes && queuedLocked() < opt_.MaxOutgoingBytes;
  }

  // While the I/O thread reads, it arms the next wait itself once it is done:
  // only it knows whether whole frames are left in in_.
  void armReadLocked() {
    if (waiting_ || reading_ || !mayReadLocked()) return;
    if (!s_->mayPark()) {
      // Told when the server has room; looked at again in case it has
      // meanwhile, so that the wake cannot pass between the two.
      stallLocked();
      if (!s_->mayPark()) return;
    }
    waiting_ = true;
    if (inWhole_) {
      // Whole frames wait in in_ already: no input needs to arrive for them.
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->onReadable({}); });
      return;
    }
    sock_.async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadable(ec); });
  }

  void setHeldLocked(size_t n) {
    inHeld_ = n;
    held_.store(n, std::memory_order_relaxed);
  }

  void stallLocked() {
    if (stalled_) return;
    stalled_ = true;
    s_->stall(weak_from_this());
  }

  void checkHangUpLocked() {
    if (closed_ || reading_ || !stalled_ || eof_ || in_.empty()) return;
    const size_t need = s_->protocol->FrameSize(in_);
    if (need == 0) return;  // a few bytes only
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;
    if ((p.revents & POLLERR) != 0) {  // reset: nothing more can be read or written
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      logger()->Errorf("corvel.server.serveTransport: failed to read request: %v",
                       SysError(op("read"), err != 0 ? err : ECONNRESET));
      closeLocked();
      return;
    }
    int avail = 0;
    if (::ioctl(fd_, FIONREAD, &avail) != 0 || in_.size() + static_cast<size_t>(avail) >= need) {
      return;
    }
    if (auto e = partialFrameError()) {
      logger()->Errorf("corvel.server.serveTransport: failed to read request: %v", *e);
    }
    eof_ = true;
    Free(in_);
    inWhole_ = false;
    setHeldLocked(0);
    syncParkedLocked();
    closeIfDoneLocked();
  }

  // Reads and parses outside the lock (reading_ keeps the descriptor and in_
  // to this thread meanwhile); only handing the requests over takes it.
  void onReadable(const boost::system::error_code& ec) {
    size_t budget;  // requests that may still be taken in
    {
      std::lock_guard lock(mu_);
      waiting_ = false;
      if (closed_ || ec) return;
      if (!mayReadLocked() || !s_->mayPark()) {
        armReadLocked();
        closeIfDoneLocked();
        return;
      }
      reading_ = true;
      budget = opt_.MaxInFlight - inFlight_;
    }
    std::vector<MessagePtr> frames, refused, beats;  // refused: read while closing
    std::vector<pending> tasks;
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
      if (auto st = readOnce(frames, budget); st != readState::more) {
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
        // Counted before closing is looked at, so that close either waits for
        // the request or the request sees close.
        s_->wg.Add();
        if (s_->status.IsClosing()) {
          bytes += m->Data.size();
          refused.push_back(std::move(m));
        } else if (m->header->GetType() == MessageTypeHeartbeat) {
          beats.push_back(std::move(m));
        } else {
          const size_t b = m->Data.size();
          bytes += b;
          tasks.push_back({newTask(std::move(m)), b});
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
          for (MessagePtr& q : beats) PutMessage(std::move(q));
          beats.clear();
          tasks.clear();
        } else {
          inFlight_ += taken - beats.size();
          inFlightBytes_ += bytes;
          for (pending& t : tasks) deferred_.push_back(std::move(t));
          tasks.clear();
          pumpLocked();
        }
        inWhole_ = !closed_ && hasWholeFrame();
        setHeldLocked(in_.capacity());
        budget = opt_.MaxInFlight > inFlight_ ? opt_.MaxInFlight - inFlight_ : 0;
        if (failed || (ended && readEof_)) eof_ = true;
        more = !ended && round < kReadsPerWake && mayReadLocked() && s_->mayPark();
        if (!more && stopReadingLocked()) return closedMeanwhile();
        syncParkedLocked();
      }
      answerHeartbeats(beats);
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
    syncParkedLocked();
    armReadLocked();
    closeIfDoneLocked();
  }

  // Heartbeats are answered as they are read, ahead of the requests queued
  // for the workers, so that a peer sees the connection alive however busy
  // they are.
  void answerHeartbeats(std::vector<MessagePtr>& beats) {
    if (beats.empty()) return;
    auto self = shared_from_this();
    for (MessagePtr& q : beats) {
      MessagePtr r = CloneMessage(*q);
      r->header->SetType(MessageTypeResponse);
      s_->reqHandler(Context::Background(), *q, *r, self);
      PutMessage(std::move(r));
      PutMessage(std::move(q));
      s_->wg.Done();
    }
    beats.clear();
  }

  enum class readState { more, wouldBlock, eof, failed };

  // in_ begins with a whole frame (or with bytes that decoding refuses).
  bool hasWholeFrame() const {
    const size_t need = s_->protocol->FrameSize(in_);
    return need != 0 && need <= in_.size();
  }

  // One read from the socket, or from in_ when it holds whole frames already,
  // at most budget requests decoded into frames (heartbeats beside them). Runs
  // outside the lock, on the I/O thread, while reading_ is set.
  readState readOnce(std::vector<MessagePtr>& frames, size_t& budget) {
    if (!in_.empty() && hasWholeFrame()) {
      size_t used = 0;
      if (auto e = parse(in_, used, frames, budget)) {
        readError_ = *e;
        return readState::failed;
      }
      in_.erase(0, used);
      if (in_.empty() && in_.capacity() > (size_t{64} << 10)) Free(in_);
      return readState::more;
    }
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
      const size_t before = in_.capacity();
      in_.resize(old + room);
      if (before >= kLargeBuffer && in_.capacity() != before) TrimAfterLargeFree();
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
    if (auto e = parse(data, used, frames, budget)) {
      readError_ = *e;
      return readState::failed;
    }
    if (own) {
      in_.erase(0, used);
      if (in_.empty() && in_.capacity() > (size_t{64} << 10)) Free(in_);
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

  // Takes the whole frames at the start of data, until budget requests are
  // taken; used counts their bytes.
  std::optional<base::Error> parse(std::string_view data, size_t& used,
                                   std::vector<MessagePtr>& frames, size_t& budget) {
    while (used < data.size() && budget > 0) {
      std::string_view rest = data.substr(used);
      const size_t need = s_->protocol->FrameSize(rest);
      if (need == 0 || need > rest.size()) return std::nullopt;
      BytesReader frame(rest.substr(0, need));
      auto m = s_->protocol->DecodeMessage(frame);
      if (!m) return m.error();
      used += need;
      if ((*m)->header->GetType() != MessageTypeHeartbeat) --budget;
      frames.push_back(std::move(*m));
    }
    return std::nullopt;
  }

  // What a worker does with request q. A request of a connection that has
  // closed meanwhile is not run: its answer would have nobody to go to.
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
      if (!self->gone_.load(std::memory_order_acquire)) {
        s->reqHandler(Context::Background(), *pair->q, *pair->r, self);
      }
      pair.reset();
      s->wg.Done();
      self->RequestDone(bytes);
    };
  }

  // Ends a turn of reading outside the lock; true when the connection closed
  // meanwhile (and nothing more is to be done with it).
  bool stopReadingLocked() {
    reading_ = false;
    if (closed_ || eof_) {
      Free(in_);
      inWhole_ = false;
      setHeldLocked(0);
    }
    if (!closed_) return false;
    if (!direct_) releaseLocked();
    return true;
  }

  // Hands the requests read to the pool in order. While other connections
  // wait for workers, this one keeps at most its share of them; beyond its
  // share it takes only a worker that is idle.
  void pumpLocked() {
    updateBusyLocked();
    while (!deferred_.empty() && !closed_) {
      const bool withinShare = pooled_ < s_->share();
      std::function<void()>& t = deferred_.front().task;
      if (!(withinShare ? s_->eng->pool.TrySubmit(t) : s_->eng->pool.TrySubmitIfIdle(t))) {
        if (withinShare) askRoomLocked();  // the pool's queue is full
        break;
      }
      deferred_.pop_front();
      ++pooled_;
    }
    updateBusyLocked();
  }

  void updateBusyLocked() {
    const bool busy = pooled_ > 0 || !deferred_.empty();
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
      s_->busyConns.fetch_add(1, std::memory_order_relaxed);
    } else {
      s_->busyConns.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Brings this connection's part of the server-wide parked counts up to
  // date. Small changes wait until they add up, so that a connection with a
  // request or two in flight does not touch the shared counts per request.
  void syncParkedLocked() {
    constexpr size_t kRequestSlack = 8, kByteSlack = 64 << 10;
    const size_t reqs = closed_ ? 0 : inFlight_;
    const size_t bytes = closed_ ? 0
                                 : inHeld_ + inFlightBytes_ + inFlight_ * kRequestOverhead +
                                       out_.capacity() + batch_.capacity();
    bool less = false;
    auto sync = [&](size_t now, size_t& told, std::atomic<size_t>& total, size_t slack) {
      const size_t diff = now > told ? now - told : told - now;
      if (diff == 0 || (diff < slack && now != 0)) return;
      if (now > told) {
        total.fetch_add(now - told, std::memory_order_relaxed);
      } else {
        total.fetch_sub(told - now, std::memory_order_relaxed);
        less = true;
      }
      told = now;
    };
    sync(reqs, toldRequests_, s_->parkedRequests, kRequestSlack);
    sync(bytes, toldBytes_, s_->parkedBytes, kByteSlack);
    if (less) s_->wakeStalled();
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
    pumpLocked();
    armReadLocked();
  }

  void startWriteLocked() {
    batch_.swap(out_);
    out_.clear();
    batchOff_ = 0;
    writing_ = true;
    startAsyncLocked();
  }

  // Writes batch_ from batchOff_ on the event loop. The connection is cut
  // when the peer takes nothing for the write deadline: looked at a few times
  // within it, progress being bytes that left the socket's queue.
  void startAsyncLocked() {
    const uint64_t gen = ++writeGen_;
    lastProgress_ = std::chrono::steady_clock::now();
    outqBase_ = unsentLocked();
    writtenSince_ = 0;
    armDeadlineLocked(gen);
    continueWriteLocked();
  }

  // Bytes in the socket's queue the peer has not taken yet.
  size_t unsentLocked() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

  void armDeadlineLocked(uint64_t gen) {
    timer_.expires_after(std::max(std::chrono::milliseconds(1), opt_.WriteDeadline / 4));
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (!ec) self->onDeadline(gen);
    });
  }

  void continueWriteLocked() {
    sock_.async_write_some(asio::buffer(batch_.data() + batchOff_, batch_.size() - batchOff_),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       size_t n) { self->onWritten(ec, n); });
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
      if (n > 0) {
        lastProgress_ = std::chrono::steady_clock::now();
        writtenSince_ += n;
      }
      batchOff_ += n;
      if (batchOff_ < batch_.size()) {
        continueWriteLocked();
        return;
      }
      batch_.clear();
      batchOff_ = 0;
      if (batch_.capacity() > (size_t{64} << 10)) Free(batch_);
      if (!out_.empty()) {
        startWriteLocked();
      } else {
        writing_ = false;
        ++writeGen_;
        timer_.cancel();
        if (out_.capacity() > (size_t{64} << 10)) Free(out_);
      }
      syncParkedLocked();
      armReadLocked();
      closeIfDoneLocked();
    }
    s_->noteProgress();
  }

  void onDeadline(uint64_t gen) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !writing_ || gen != writeGen_) return;
      const auto now = std::chrono::steady_clock::now();
      const size_t unsent = unsentLocked();
      if (unsent < outqBase_ + writtenSince_) lastProgress_ = now;  // the peer took some
      outqBase_ = unsent;
      writtenSince_ = 0;
      if (now - lastProgress_ < opt_.WriteDeadline) {
        armDeadlineLocked(gen);
        return;
      }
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
    gone_.store(true, std::memory_order_release);
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.cancel(ec);
    timer_.cancel();
    Free(out_);
    if (!reading_) {
      Free(in_);
      inWhole_ = false;
      setHeldLocked(0);
    }
    // Requests that never reached a worker are done with.
    for (pending& p : deferred_) {
      inFlightBytes_ -= p.bytes;
      s_->wg.Done();
    }
    inFlight_ -= deferred_.size();
    deferred_.clear();
    updateBusyLocked();
    if (!direct_ && !reading_) releaseLocked();
    syncParkedLocked();
    s_->forget(this);
  }

  // Gives the descriptor up once no thread writes to it outside the lock.
  void releaseLocked() {
    boost::system::error_code ec;
    if (sock_.is_open()) sock_.close(ec);
    Free(batch_);
    batchOff_ = 0;
  }

  serverState* const s_;  // outlives its connections: the server joins the threads first
  const ServerOption& opt_;
  util::AdaptiveMutex mu_;
  asio::ip::tcp::socket sock_;
  asio::steady_timer timer_;
  const std::string local_, remote_;
  std::string in_;         // bytes of frames not yet taken
  std::string out_;        // answers queued behind the batch being written
  std::string batch_;      // the batch being written
  size_t batchOff_ = 0;    // written of batch_
  uint64_t writeGen_ = 0;  // tells a stale deadline from the current one
  std::chrono::steady_clock::time_point lastProgress_;  // the write's last bytes out
  size_t outqBase_ = 0;                      // the socket's unsent bytes when last looked at
  size_t writtenSince_ = 0;                  // bytes given to the socket since then
  std::deque<pending> deferred_;             // read and not yet handed to the pool
  size_t inFlight_ = 0;                      // requests read and not yet done with
  size_t inFlightBytes_ = 0;                 // bodies of the requests in flight
  size_t pooled_ = 0;                        // requests in the pool, queued or running
  size_t inHeld_ = 0;                        // storage of in_, as last seen by the reader
  std::atomic<size_t> held_{0};              // inHeld_, for the server's sweep
  size_t toldRequests_ = 0, toldBytes_ = 0;  // this connection's part of the parked counts
  std::atomic<bool> gone_{false};            // closed_, for the workers
  bool busy_ = false;                        // counted in the server's busy connections
  bool stalled_ = false;                     // waits for the server to have room
  bool inWhole_ = false;                     // in_ holds a whole frame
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

constexpr std::chrono::milliseconds kSweepEvery{100};

void serverState::stall(std::weak_ptr<srvConn> c) {
  bool start;
  {
    std::lock_guard lock(stallMu);
    stalled.push_back(std::move(c));
    anyStalled.store(true, std::memory_order_release);
    start = !sweeping;
    sweeping = true;
  }
  if (start) {
    asio::post(eng->sweep->get_executor(), [self = shared_from_this()] { self->sweepStalled(); });
  }
}

// On the first I/O thread, while connections wait for room: those whose peer
// has gone are let go of, so that they do not hold the room for ever.
void serverState::sweepStalled() {
  std::vector<std::weak_ptr<srvConn>> all;
  {
    std::lock_guard lock(stallMu);
    if (stalled.empty() || stopSweep.load()) {
      sweeping = false;
      return;
    }
    all = stalled;
  }
  std::vector<std::shared_ptr<srvConn>> begun;
  for (auto& w : all) {
    if (auto c = w.lock()) {
      c->CheckHangUp();
      if (c->Held() > 0) begun.push_back(std::move(c));
    }
  }
  // Full, with no request left to free room: only begun frames hold it, and
  // their peers may never send the rest. The largest are let go of until
  // there would be room again.
  const size_t bytes = parkedBytes.load(std::memory_order_relaxed);
  if (bytes >= option.MaxParkedBytes && parkedRequests.load(std::memory_order_relaxed) == 0) {
    std::sort(begun.begin(), begun.end(),
              [](const auto& a, const auto& b) { return a->Held() > b->Held(); });
    size_t freed = 0;
    const size_t excess = bytes - option.MaxParkedBytes / 8 * 7;
    for (auto& c : begun) {
      if (freed >= excess) break;
      freed += c->Held();
      c->Shed();
    }
  }
  begun.clear();
  eng->sweep->expires_after(kSweepEvery);
  eng->sweep->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      std::lock_guard lock(self->stallMu);
      self->sweeping = false;
      return;
    }
    self->sweepStalled();
  });
}

void serverState::wakeStalled() {
  if (!anyStalled.load(std::memory_order_acquire)) return;
  // Only once there is room for more than a few: waking every waiting
  // connection for one request done would only have them wait again.
  if (parkedRequests.load(std::memory_order_relaxed) > option.MaxParkedRequests / 8 * 7 ||
      parkedBytes.load(std::memory_order_relaxed) > option.MaxParkedBytes / 8 * 7) {
    return;
  }
  std::vector<std::weak_ptr<srvConn>> all;
  {
    std::lock_guard lock(stallMu);
    all.swap(stalled);
    anyStalled.store(false, std::memory_order_release);
  }
  for (auto& w : all) {
    if (auto c = w.lock()) c->Unstall();
  }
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
    KeepLargeBuffersMapped();
    if (!eng) {
      eng = std::make_unique<engine>(option);
      if (auto st = eng->Start(); !st) {
        logger()->Errorf("corvel.server.serve: %v", st.error());
        return st;
      }
    }
  }

  // Connections are accepted until the listener closes, closing included:
  // their requests are answered ErrShutdown at once rather than left waiting
  // in the backlog.
  std::chrono::milliseconds wait{0};
  for (;;) {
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
}

void serverState::serveTransport(const std::shared_ptr<Transporter>& conn) {
  bool full;
  {
    std::lock_guard lock(connsMu);
    full = conns.size() >= option.MaxConns;
    // Logged once each time the cap is reached.
    if (full && !refusing) {
      logger()->Errorf("corvel.server.serveTransport: %d connections open, closing new ones",
                       conns.size());
    }
    refusing = full;
  }
  if (full) {
    (void)conn->Close();
    return;
  }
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
  // The threads end before close does: none is left running a method, or
  // answering, while the process goes on to end.
  {
    std::lock_guard lock(engineMu);
    if (eng) {
      stopSweep.store(true);
      asio::post(eng->sweep->get_executor(), [this] { eng->sweep->cancel(); });
      eng->StopIO();
      eng->pool.Stop();
    }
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
