#pragma once

// What the client's tests share: a served receiver that records every request,
// a listener that accepts and then hangs up, and dialing that can be held.

#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvel/client/client.h"
#include "corvel/method.h"
#include "corvel/server.h"
#include "corvel/settings.h"
#include "corvel/test_support.h"
#include "corvel/transport/socket/socket.h"

namespace corvel::clienttest {

using google::protobuf::StringValue;

// A latch opened once.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // False when d passed first.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the server saw of one request.
struct Seen {
  uint32_t type = 0;
  uint64_t seq = 0;
  std::string service, method;
  MetaData meta;
};

struct Desk {
  static std::vector<MethodDesc> MethodTable() {
    return {Method("Echo", &Desk::Echo), Method("Fail", &Desk::Fail),
            Method("Block", &Desk::Block)};
  }
  base::Status Echo(const Context&, const StringValue& in, StringValue* out) {
    out->set_value(in.value());
    return {};
  }
  base::Status Fail(const Context&, const StringValue&, StringValue*) { return base::Fail("boom"); }
  // Waits until the test opens release.
  base::Status Block(const Context&, const StringValue& in, StringValue* out) {
    entered.Open();
    release.Wait();
    out->set_value(in.value());
    return {};
  }
  Gate entered, release;
};

// Records every request and counts finished ones.
class Recorder final : public ServerFilter {
 public:
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next](const Context& ctx, Message& q, Message& r,
                        const std::shared_ptr<Transporter>& c) {
      const Header& h = *q.header;
      Seen s{h.GetType(), h.GetSeq(), h.GetService(), h.GetMethod(), {}};
      if (h.GetMetaData()) s.meta = *h.GetMetaData();
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
        cv_.notify_all();
      }
      next(ctx, q, r, c);
      std::lock_guard lock(mu_);
      ++done_;
      cv_.notify_all();
    };
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until pred holds over what was seen.
  void WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pred(seen_); });
  }
  void WaitDone(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int done_ = 0;
};

// A real server named name serving a Desk on a loopback port.
class TestServer {
 public:
  explicit TestServer(const std::string& name = "pay", const std::string& address = "127.0.0.1:0") {
    RegisterTransporter(CurrentTransporterCreater(), [l = listener_] { return l; });
    auto s = NewServer(name);
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    EXPECT_TRUE(server_->Register(desk));
    server_->AddFilter(recorder);
    serving_ = std::thread([this, address] { (void)server_->Serve("tcp", address); });
    addr_ = listener_->WaitListening();
  }
  ~TestServer() {
    desk->release.Open();
    (void)server_->Close();
    serving_.join();
  }
  const std::string& Addr() const { return addr_; }
  ServiceInfo Info(const std::string& name) const { return {name + "@" + addr_, name, addr_, {}}; }

  std::shared_ptr<Desk> desk = std::make_shared<Desk>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

 private:
  std::shared_ptr<testsupport::SignallingServerSocket> listener_ =
      std::make_shared<testsupport::SignallingServerSocket>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string addr_;
};

// Accepts one connection, reads a number of frames, then hangs up when told.
class HangingUpPeer {
 public:
  explicit HangingUpPeer(int frames) {
    EXPECT_TRUE(listener_.Listen("tcp", "127.0.0.1:0"));
    thread_ = std::thread([this, frames] {
      auto conn = listener_.Accept();
      if (!conn) return;
      BufferedReader r(**conn);
      for (int i = 0; i < frames; ++i) {
        auto m = CurrentProtocol()->DecodeMessage(r);
        if (!m) break;
        PutMessage(std::move(*m));
      }
      read_.Open();
      hangUp_.Wait();
      (void)(*conn)->Close();
    });
  }
  ~HangingUpPeer() {
    hangUp_.Open();
    (void)listener_.Close();
    thread_.join();
  }
  void WaitRead() { read_.Wait(); }
  void HangUp() { hangUp_.Open(); }
  std::string Addr() const { return listener_.Addr(); }

 private:
  socket::ServerSocket listener_;
  Gate read_, hangUp_;
  std::thread thread_;
};

// Accepts one connection and runs act on it, then keeps it open until Finish
// (or 20 s, after which GaveUp holds) and hangs up.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(Transporter&)> act) {
    EXPECT_TRUE(listener_.Listen("tcp", "127.0.0.1:0"));
    thread_ = std::thread([this, act = std::move(act)] {
      auto conn = listener_.Accept();
      if (!conn) return;
      act(**conn);
      if (!finish_.WaitFor(std::chrono::seconds(20))) gaveUp_ = true;
      (void)(*conn)->Close();
    });
  }
  ~RawPeer() {
    finish_.Open();
    (void)listener_.Close();
    thread_.join();
  }
  std::string Addr() const { return listener_.Addr(); }
  void Finish() { finish_.Open(); }
  // The peer hung up on its own before Finish.
  bool GaveUp() const { return gaveUp_; }

 private:
  socket::ServerSocket listener_;
  Gate finish_;
  std::atomic<bool> gaveUp_{false};
  std::thread thread_;
};

}  // namespace corvel::clienttest
