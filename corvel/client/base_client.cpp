/*
 * Carries many concurrent calls over one connection. A call that expects an answer gets a sequence
 * number, is filed in the pending map, and is encoded and written by a calling thread; a receiver
 * thread matches incoming messages to the map by that number. A heartbeat thread sends calls with
 * an empty method name along the same path. Whoever takes a call out of pending completes it,
 * which keeps an answer, a time-out and a connection failure from completing it twice. When
 * reading or writing fails, the connection is closed and the calls still pending are failed.
 */
#include <google/protobuf/message_lite.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "corvel/client/client.h"
#include "corvel/errors.h"
#include "corvel/io.h"
#include "corvel/message.h"
#include "corvel/settings.h"
#include "corvel/status.h"
#include "corvel/util/adaptive_mutex.h"
#include "corvel/util/bufferpool/bufferpool.h"
#include "platform/base/concurrent_map.h"

namespace corvel {
namespace {

// Answers read in a row before their callers are woken.
constexpr size_t kMaxAnsweredBatch = 256;

// One sentinel, built on first use, is shared by ServiceError and IsServiceError, so the check
// goes by kind and not by text.
const base::Error& serviceErrorKind() {
  static const base::Error e = base::Error::Sentinel("service error");
  return e;
}

// Gives a pooled request message back however sending ends.
struct pooledMessage {
  MessagePtr m = GetMessage();
  ~pooledMessage() { PutMessage(std::move(m)); }
};

// The state a connection's three threads share with its handle.
class connState : public std::enable_shared_from_this<connState> {
 public:
  std::shared_ptr<const Protocol> protocol;
  std::shared_ptr<const Codec> codec;
  std::shared_ptr<Transporter> tr;
  // Callers woken together file their next calls at once: shards enough for them.
  tillwork::base::ConcurrentMap<uint64_t, CallPtr, std::hash<uint64_t>, 64> pending;
  Status status;
  ClientOption option;
  // Last number handed out; fetch_add(1) + 1 makes the first call 1. Heartbeats draw from it too.
  std::atomic<uint64_t> seq{0};

  CallPtr Go(const Context& ctx, const std::string& serviceMethod, const ProtoMessage* args,
             ProtoMessage* reply, std::shared_ptr<CallQueue> done);
  base::Status Call(const Context& ctx, const std::string& serviceMethod, const ProtoMessage* args,
                    ProtoMessage* reply);
  base::Status Close();

  void recvLoop();
  void heartbeat();

 private:
  void send(const Context& ctx, const CallPtr& call);
  // Queues a whole frame; the caller that finds nobody writing writes what is
  // queued, its own frame and those queued meanwhile, in as few writes as it can.
  void write(const std::string& frame);
  // Fails every pending call with err, once; later frames are not written.
  void finish(const base::Error& err);
  // Status is not guarded by hbMu_, but the lock is still needed: without it the notify could fall
  // between the heartbeat's check and its sleep, and be missed for a whole interval.
  void wakeHeartbeat() {
    std::lock_guard lock(hbMu_);
    hbCv_.notify_all();
  }

  std::atomic<bool> senderDone_{false};  // the final sweep of pending has begun
  util::AdaptiveMutex writeMu_;  // held for a few instructions by every caller
  // Callers wait here while the queue is full. The _any variant is needed because writeMu_ is not
  // a std::mutex.
  std::condition_variable_any writeRoom_;
  size_t roomWaiters_ = 0;
  std::string queued_, batch_;  // frames waiting; the frames being written
  size_t queuedFrames_ = 0;
  // True while one thread runs the write loop; that thread alone touches batch_. Guarded by
  // writeMu_, like the queue fields and finished_.
  bool writerActive_ = false;
  bool finished_ = false;
  std::mutex hbMu_;
  std::condition_variable hbCv_;
};

CallPtr connState::Go(const Context& ctx, const std::string& serviceMethod,
                      const ProtoMessage* args, ProtoMessage* reply,
                      std::shared_ptr<CallQueue> done) {
  auto call = std::make_shared<corvel::Call>();
  call->ServiceMethod = serviceMethod;
  call->Args = args;
  call->Reply = reply;
  call->seq = seq.fetch_add(1) + 1;
  if (done == nullptr) {
    done = std::make_shared<CallQueue>(10);
  } else if (done->Capacity() == 0) {
    // Refused before the call is filed or sent, so nothing is left to undo.
    throw std::logic_error("corvel.baseClient.Go: done channel is unbuffered");
  }
  call->Done = std::move(done);
  send(ctx, call);
  return call;
}

base::Status connState::Call(const Context& ctx, const std::string& serviceMethod,
                             const ProtoMessage* args, ProtoMessage* reply) {
  // Waited for here, so it needs no completion queue.
  auto call = std::make_shared<corvel::Call>();
  call->ServiceMethod = serviceMethod;
  call->Args = args;
  call->Reply = reply;
  call->seq = seq.fetch_add(1) + 1;
  send(ctx, call);
  if (!call->waitDone(ctx.Deadline())) {
    // Whoever takes the call out of pending completes it; a response arriving
    // later is a pending miss.
    if (pending.LoadAndDelete(call->seq)) call->complete(ErrClientRequestTimeout());
    // Ends at once if the call was completed just above. Otherwise the receiver has taken the call
    // and may still be decoding into reply, so returning early would let the caller free it too
    // soon. This wait also passes on the wake-ups of a batch the call belongs to.
    call->waitDone(std::nullopt);
  }
  if (call->Error) return base::Fail(*call->Error);
  return {};
}

void connState::send(const Context& ctx, const CallPtr& call) {
  if (status.IsClosing()) {
    call->complete(ErrShutdown());
    return;
  }
  const uint64_t n = call->seq;
  // Only the key's presence counts, not its value.
  const bool ignoreReply = ctx.Value(kIgnoreReplyKey) != nullptr;
  if (!ignoreReply) {
    // Filed before the frame is written, or a fast answer could arrive and find no call. The flag
    // is tested after filing, while finish sets it before sweeping, so a call that the sweep
    // misses is failed here.
    pending.Store(n, call);
    if (senderDone_.load()) {
      // Filed after the sender's final sweep: nobody else would complete it.
      if (pending.LoadAndDelete(n)) call->complete(ErrShutdown());
      return;
    }
  }
  // An ignore-reply call was never filed, so it is completed directly; any other is completed only
  // if it is still in pending.
  auto fail = [&](base::Error e) {
    if (ignoreReply || pending.LoadAndDelete(n)) call->complete(std::move(e));
  };

  pooledMessage req;
  Header& h = *req.m->header;
  h.SetSeq(n);
  const std::string& sm = call->ServiceMethod;
  if (sm.empty()) {
    h.SetType(MessageTypeHeartbeat);
  } else {
    h.SetType(MessageTypeRequest);
    // Splits at the last dot: "a.b.Echo" gives service "a.b" and method "Echo".
    size_t dot = sm.rfind('.');
    if (dot == std::string::npos) {
      fail(base::Error("corvel.baseClient.send: service.method request ill-formed: " + sm));
      return;
    }
    h.SetService(sm.substr(0, dot));
    h.SetMethod(sm.substr(dot + 1));
    if (MetaDataPtr md = GetMetaData(ctx)) h.SetMetaData(std::move(md));
    if (call->Args != nullptr) {
      auto body = codec->Encode(*call->Args);
      if (!body) {
        fail(body.error());
        return;
      }
      req.m->Data = std::move(*body);
    }
  }

  bufferpool::Buffer buf = bufferpool::Get();
  if (ignoreReply) h.SetMeta(std::string(kIgnoreReplyKey), "yes");
  base::Status st = protocol->EncodeMessage(*req.m, *buf);
  // With no answer to wait for, the call is complete once it is encoded. This comes before the
  // write, so a write error does not reach it.
  if (ignoreReply) call->complete(st ? std::nullopt : std::optional(st.error()));
  if (!st) {
    bufferpool::Put(std::move(buf));
    if (!ignoreReply) fail(st.error());
    return;
  }
  // Once the connection has finished, its sweep (or the check above) fails
  // the call.
  write(*buf);
  bufferpool::Put(std::move(buf));
}

void connState::write(const std::string& frame) {
  std::unique_lock lock(writeMu_);
  // The limit counts frames waiting in queued_, not those being written or awaiting answers. With
  // a limit of 2 and two frames queued, a third caller waits until the writer takes the batch.
  // Finishing also lets waiters go, since no writer would make room for them.
  auto room = [&] {
    return finished_ || queuedFrames_ < static_cast<size_t>(option.MaxConcurrentRequests);
  };
  if (!room()) {
    ++roomWaiters_;
    writeRoom_.wait(lock, room);
    --roomWaiters_;
  }
  if (finished_) return;
  queued_.append(frame);
  ++queuedFrames_;
  // The active writer will take this frame: it looks at queued_ again under the lock before it
  // clears writerActive_.
  if (writerActive_) return;
  writerActive_ = true;
  while (!queued_.empty() && !finished_) {
    batch_.swap(queued_);
    queued_.clear();
    queuedFrames_ = 0;
    if (roomWaiters_ > 0) writeRoom_.notify_all();
    // Unlocked during the write so that other callers can queue frames, which then go out together
    // in the next batch.
    lock.unlock();
    auto written =
        tr->Write(std::span(reinterpret_cast<const uint8_t*>(batch_.data()), batch_.size()));
    lock.lock();
    batch_.clear();
    if (!written) {
      writerActive_ = false;
      // finish locks writeMu_ itself, so the lock has to be released first.
      lock.unlock();
      logger()->Errorf("corvel.baseClient.sendLoop: failed to sending data, %s: %s",
                       tr->RemoteAddr(), written.error().Text());
      // Marked as closing before the socket closes, so new calls are turned away in send.
      status.TryClosing();
      (void)tr->Close();
      finish(written.error());
      return;
    }
  }
  writerActive_ = false;
}

// Both the writer and the receiver may get here; the first one's error is used for the sweep and
// the second returns early. The order matters: stop the writes, raise senderDone_, then sweep, so
// that a call filed during the sweep is failed by it or by send.
void connState::finish(const base::Error& err) {
  {
    std::lock_guard lock(writeMu_);
    if (finished_) return;
    finished_ = true;
    queued_ = std::string();
    queuedFrames_ = 0;
    writeRoom_.notify_all();
  }
  senderDone_.store(true);
  pending.Range([&](const uint64_t& n, const CallPtr&) {
    // A time-out or an answer may have taken the call since Range reached it; then it is left
    // alone.
    if (auto call = pending.LoadAndDelete(n)) (*call)->complete(err);
    return true;
  });
}

void connState::recvLoop() {
  BufferedReader reader(*tr);
  base::Error reason;
  // Waited-for calls answered by what has been read so far; their callers are
  // woken together before a read that may wait (the next frame is not whole in
  // the buffer).
  std::vector<CallPtr> answered;
  // Calls with a queue are completed at once. Waited-for calls only get their error stored here
  // and are signalled with the batch.
  auto done = [&](const CallPtr& call, std::optional<base::Error> err) {
    if (call->Done != nullptr) {
      call->complete(std::move(err));
      return;
    }
    call->Error = std::move(err);
    answered.push_back(call);
  };
  for (;;) {
    const std::string_view buffered = reader.Buffered();
    const size_t next = protocol->FrameSize(buffered);
    // With two whole 40-byte frames and 10 bytes of a third in the buffer, the first two are
    // decoded without a wake-up between them, and both callers are woken before the third is read.
    if (next == 0 || next > buffered.size() || answered.size() >= kMaxAnsweredBatch) {
      Call::completeAll(std::move(answered));
      answered.clear();
    }
    auto msg = protocol->DecodeMessage(reader);
    if (!msg) {
      reason = msg.error();
      break;
    }
    pooledMessage resp{std::move(*msg)};
    const Header& h = *resp.m->header;
    std::optional<CallPtr> call = pending.LoadAndDelete(h.GetSeq());
    if (!call) {
      logger()->Errorf("corvel.baseClient.recvLoop: pending miss: %d %s.%s, %s, error: %s",
                       h.GetSeq(), h.GetService(), h.GetMethod(), tr->RemoteAddr(), h.GetError());
      continue;
    }
    if (!h.GetError().empty()) {
      // The text comes from the remote side, so it becomes a service error and the connection
      // stays in use.
      done(*call, ServiceError(h.GetError()));
      continue;
    }
    if (h.GetType() != MessageTypeHeartbeat && (*call)->Reply != nullptr) {
      if (auto st = codec->Decode(resp.m->Data, (*call)->Reply); !st) {
        // A body that can't be decoded fails its own call and then ends the connection.
        done(*call, base::Error("reading body " + st.error().Text()));
        reason = st.error();
        break;
      }
    }
    done(*call, std::nullopt);
  }
  // These calls have already left pending, so finish would not find them and their callers would
  // wait forever.
  Call::completeAll(std::move(answered));

  // Read before ToClosed changes the status: an end of stream after a local close is reported as a
  // shutdown, and one that nobody here asked for as an unexpected EOF.
  const bool wasClosing = status.IsClosing();
  status.ToClosed();
  if (reason.Is(ErrEOF())) reason = wasClosing ? ErrShutdown() : ErrUnexpectedEOF();
  // Nobody reads the socket any more.
  (void)tr->Close();
  finish(reason);
  wakeHeartbeat();
}

void connState::heartbeat() {
  if (option.DisableHeartbeat) return;
  const auto interval = std::chrono::seconds(option.HeartbeatInterval);
  for (;;) {
    {
      std::unique_lock lock(hbMu_);
      // True means the connection is closing; false means the interval passed and a heartbeat is
      // due.
      if (hbCv_.wait_for(lock, interval, [&] { return status.IsClosing(); })) break;
    }
    // The empty name makes send mark the message as a heartbeat. The loop waits for its answer
    // before starting the next interval, and any failure closes the connection.
    auto st = Call(Context::Background(), "", nullptr, nullptr);
    if (!st) {
      logger()->Errorf("failed to sent heartbeat: %s", st.error().Text());
      break;
    }
  }
  (void)Close();
}

// Only the first closer gets through; later ones get ErrShutdown. Pending calls are not failed
// here: the receiver does that when its read ends.
base::Status connState::Close() {
  if (!status.TryClosing()) return base::Fail(ErrShutdown());
  wakeHeartbeat();
  return tr->Close();
}

// The handle: closes the connection and joins its threads when it goes.
class baseClient final : public BaseClient {
 public:
  explicit baseClient(std::shared_ptr<connState> s) : s_(std::move(s)) {
    // Each thread holds its own reference to the state, not to this handle, so the threads do not
    // keep the handle alive.
    receiver_ = std::thread([s = s_] {
      pthread_setname_np(pthread_self(), "corvel-recv");
      s->recvLoop();
    });
    try {
      heartbeat_ = std::thread([s = s_] {
        pthread_setname_np(pthread_self(), "corvel-beat");
        s->heartbeat();
      });
    } catch (...) {
      (void)s_->Close();
      // Destroying a joinable std::thread ends the process, so the receiver is stopped and joined
      // before rethrowing.
      receiver_.join();
      throw;
    }
  }
  ~baseClient() override {
    (void)s_->Close();
    heartbeat_.join();
    receiver_.join();
  }

  base::Status Call(const Context& ctx, const std::string& serviceMethod, const ProtoMessage* args,
                    ProtoMessage* reply) override {
    return s_->Call(ctx, serviceMethod, args, reply);
  }
  CallPtr Go(const Context& ctx, const std::string& serviceMethod, const ProtoMessage* args,
             ProtoMessage* reply, std::shared_ptr<CallQueue> done) override {
    return s_->Go(ctx, serviceMethod, args, reply, std::move(done));
  }
  base::Status Close() override { return s_->Close(); }
  bool IsShutdown() const override { return s_->status.IsClosing(); }

 private:
  std::shared_ptr<connState> s_;
  std::thread receiver_, heartbeat_;
};

}  // namespace

base::Error ServiceError(std::string text) {
  return base::Error::OfKind(std::move(text), serviceErrorKind());
}

bool IsServiceError(const base::Error& e) { return e.Is(serviceErrorKind()); }

void Call::complete(std::optional<base::Error> err) {
  // Stored before the push and the signal, because whoever they wake reads it.
  Error = std::move(err);
  if (Done) Done->Push(shared_from_this());
  // Whoever completes a call holds it, so it outlives this.
  completed_.Set();
}

// Waits for completion, then wakes up to two further calls of the same batch. In a batch of five,
// call 0 wakes 1 and 2, and call 1 wakes 3 and 4, so the receiver signals just one.
bool Call::waitDone(const std::optional<std::chrono::system_clock::time_point>& deadline) {
  if (!completed_.Wait(deadline)) return false;
  // The batch holds the calls and each woken call holds the batch; moving it out breaks that
  // cycle.
  const batch b = std::move(batch_);
  if (b) {
    for (size_t k = 2 * index_ + 1; k <= 2 * index_ + 2 && k < b->size(); ++k) wakeAt(b, k);
  }
  return true;
}

// Each call given here must have a thread in waitDone, or the calls below it in the tree are never
// woken. That is why calls with a queue are kept out.
void Call::completeAll(std::vector<CallPtr> calls) {
  if (calls.empty()) return;
  wakeAt(std::make_shared<const std::vector<CallPtr>>(std::move(calls)), 0);
}

void Call::wakeAt(const batch& b, size_t i) {
  Call& c = *(*b)[i];  // held by the batch
  // Whoever sees the call completed wakes the next ones, so the batch goes
  // with it.
  c.batch_ = b;
  c.index_ = i;
  c.completed_.Set();
}

base::Result<std::shared_ptr<BaseClient>> NewBaseClient(const std::string& network,
                                                        const std::string& address,
                                                        ClientOption option) {
  auto s = std::make_shared<connState>();
  TransporterCreater create = CurrentTransporterCreater();
  if (create) s->tr = create();
  if (s->tr == nullptr) return base::Fail("transporter undefined");
  if (auto st = s->tr->Dial(network, address); !st) return base::Fail(st.error());
  s->protocol = CurrentProtocol();
  if (s->protocol == nullptr) return base::Fail("protocol undefined");
  s->codec = CurrentCodec();
  if (s->codec == nullptr) return base::Fail("codec undefined");
  if (option.MaxConcurrentRequests == 0)
    option.MaxConcurrentRequests = DefaultMaxConcurrentRequests;
  if (option.HeartbeatInterval == 0) option.HeartbeatInterval = DefaultHeartbeatInterval;
  // Set before the handle starts its threads, which read the option without a lock.
  s->option = option;
  try {
    return std::make_shared<baseClient>(s);
  } catch (const std::system_error& e) {
    (void)s->tr->Close();
    return base::Fail(std::string("failed to start connection threads: ") + e.what());
  }
}

}  // namespace corvel
