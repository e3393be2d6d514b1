/*
 * Runs one BaseClient at a time over loopback TCP and checks what callers see: sequence numbers,
 * error kinds, time-outs, shutdown and the delivery of answers. Most tests talk to a TestServer,
 * whose recorder shows what arrived and whose desk can hold a request open. Where a real server
 * would behave too well, a HangingUpPeer or RawPeer reads, stalls or answers by hand. Log lines
 * are checked through the fixture's recording logger. Ordering comes mainly from gates, queues and
 * recorder waits, so the order of the steps within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvel/client/client.h"
#include "corvel/client/test_support.h"
#include "corvel/errors.h"
#include "corvel/io.h"

namespace corvel {
namespace {

using clienttest::HangingUpPeer;
using clienttest::RawPeer;
using clienttest::Seen;
using clienttest::StringValue;
using clienttest::TestServer;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failed dial is recorded as a test failure and yields nullptr; the error is read only in that
// case, because the streamed part of the macro is evaluated only on failure.
std::shared_ptr<BaseClient> Dial(const std::string& addr, ClientOption option = {}) {
  auto bc = NewBaseClient("tcp", addr, option);
  EXPECT_TRUE(bc) << bc.error().Text();
  return bc ? *bc : nullptr;
}

StringValue Text(const std::string& v) {
  StringValue s;
  s.set_value(v);
  return s;
}

// The deadline is a fixed point on the system clock, taken when this is called, so Within(0 ms)
// has already run out when the call starts.
Context Within(std::chrono::milliseconds d) {
  return Context::Background().WithDeadline(std::chrono::system_clock::now() + d);
}

class BaseClientTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterLogger(log); }
  testsupport::SettingsScope scope;
  // A test that replaces this logger must also register the new one, since SetUp registers only
  // the first.
  std::shared_ptr<testsupport::RecordingLogger> log =
      std::make_shared<testsupport::RecordingLogger>();
};

TEST_F(BaseClientTest, SequenceNumbersStartAtOne) {
  TestServer server;
  auto bc = Dial(server.Addr());
  StringValue in = Text("hi"), out;
  ASSERT_TRUE(bc->Call(Context::Background(), "pay.Echo", &in, &out));
  EXPECT_EQ(out.value(), "hi");
  ASSERT_TRUE(bc->Call(Context::Background(), "pay.Echo", &in, &out));
  // The recorder stores a request before passing it to the handler, so both entries are present
  // once both answers are back.
  auto seen = server.recorder->All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].seq, 1u);
  EXPECT_EQ(seen[1].seq, 2u);
  EXPECT_EQ(seen[0].type, MessageTypeRequest);
  EXPECT_EQ(seen[0].service, "pay");
  EXPECT_EQ(seen[0].method, "Echo");
}

TEST_F(BaseClientTest, HeartbeatsAtTheIntervalShareTheCounter) {
  TestServer server;
  auto bc = Dial(server.Addr(), ClientOption{.HeartbeatInterval = 1});
  // Waits without a limit until two records exist, which keeps seen[0] and seen[1] below in range.
  server.recorder->WaitFor([](const std::vector<Seen>& s) { return s.size() >= 2; });
  auto seen = server.recorder->All();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].type, MessageTypeHeartbeat);
    EXPECT_EQ(seen[i].seq, i + 1);
    EXPECT_EQ(seen[i].service, "");
    EXPECT_TRUE(seen[i].meta.empty());
  }
  EXPECT_FALSE(bc->IsShutdown());

  StringValue in = Text("hi"), out;
  ASSERT_TRUE(bc->Call(Context::Background(), "pay.Echo", &in, &out));
  seen = server.recorder->All();
  EXPECT_EQ(seen.back().type, MessageTypeRequest);
  // Compared with the preceding record and not with a fixed number, because more than two
  // heartbeats may have gone out: after three of them the request carries 4.
  EXPECT_EQ(seen.back().seq, seen[seen.size() - 2].seq + 1);
}

TEST_F(BaseClientTest, RemoteFailureIsAServiceError) {
  TestServer server;
  auto bc = Dial(server.Addr());
  StringValue in, out;
  auto st = bc->Call(Context::Background(), "pay.Fail", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "boom");
  EXPECT_TRUE(IsServiceError(st.error()));

  // The failure for an unknown method also counts as a service error, and neither failure may cost
  // the connection.
  st = bc->Call(Context::Background(), "pay.Nope", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can not find method: Nope");
  EXPECT_TRUE(IsServiceError(st.error()));
  EXPECT_FALSE(bc->IsShutdown());
}

TEST_F(BaseClientTest, IllFormedMethod) {
  TestServer server;
  auto bc = Dial(server.Addr());
  StringValue in, out;
  // Without a dot the name cannot be split into service and method; the call must fail with no
  // request recorded at the server.
  auto st = bc->Call(Context::Background(), "Echo", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "corvel.baseClient.send: service.method request ill-formed: Echo");
  EXPECT_TRUE(server.recorder->All().empty());
}

TEST_F(BaseClientTest, ContextEndingFirstTimesOut) {
  TestServer server;
  auto bc = Dial(server.Addr());
  StringValue in = Text("late"), out;
  // Block cannot return before release is opened, so only the 50 ms deadline can end this call.
  auto st = bc->Call(Within(std::chrono::milliseconds(50)), "pay.Block", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClientRequestTimeout()));
  EXPECT_EQ(st.error().Text(), "client request timeout");

  // The late response is dropped, and the reply is left alone.
  server.desk->release.Open();
  // The first request must be finished at the server before the second is sent. Its late answer
  // then precedes the Echo answer on the connection, and the miss for sequence number 1 is logged
  // by the time Echo returns.
  server.recorder->WaitDone(1);
  StringValue next = Text("next");
  ASSERT_TRUE(bc->Call(Context::Background(), "pay.Echo", &next, &out));
  EXPECT_EQ(out.value(), "next");
  EXPECT_TRUE(log->Has("[ERROR] corvel.baseClient.recvLoop: pending miss: 1 pay.Block, " +
                       server.Addr() + ", error: "));
}

TEST_F(BaseClientTest, MetadataIsTheContextsOwnMap) {
  TestServer server;
  auto bc = Dial(server.Addr());
  Context ctx = SetMeta(Context::Background(), "app", "demo");
  StringValue in, out;
  ASSERT_TRUE(bc->Call(ctx, "pay.Echo", &in, &out));
  // The extra parentheses keep the macro from splitting the braced initializer at its commas.
  EXPECT_EQ(server.recorder->All()[0].meta, (MetaData{{"app", "demo"}}));

  // Ignore-reply: done once assembled; the entry goes into the context's map.
  Context quiet = ctx.WithValue(std::string(kIgnoreReplyKey), true);
  // Returns although Block is still held at release, which stays shut until the server is
  // destroyed; a call that waited for its reply would hang here.
  ASSERT_TRUE(bc->Call(quiet, "pay.Block", &in, &out));
  // The context quiet is derived from ctx and shares its metadata map, so the entry added during
  // the call is visible through ctx too.
  EXPECT_EQ(GetMetaData(ctx)->at("corvel_ignore_reply"), "yes");
  // The call may return before the server has read the request. The handler opens entered after
  // the recorder has stored it, so All()[1] exists from here on.
  server.desk->entered.Wait();
  EXPECT_EQ(server.recorder->All()[1].meta,
            (MetaData{{"app", "demo"}, {"corvel_ignore_reply", "yes"}}));
}

TEST_F(BaseClientTest, UnbufferedDoneQueueIsAProgrammingError) {
  TestServer server;
  auto bc = Dial(server.Addr());
  StringValue in, out;
  try {
    // Caught by hand, not with a throw-checking macro, so that the message can be compared as
    // well.
    bc->Go(Context::Background(), "pay.Echo", &in, &out, std::make_shared<CallQueue>(0));
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "corvel.baseClient.Go: done channel is unbuffered");
  }
}

TEST_F(BaseClientTest, GoPutsEachCallOnItsQueueOnce) {
  TestServer server;
  auto bc = Dial(server.Addr());
  // Room for more than the three calls, so completing one never has to wait for space.
  auto done = std::make_shared<CallQueue>(4);
  StringValue in[3] = {Text("a"), Text("b"), Text("c")}, out[3];
  for (int i = 0; i < 3; ++i) bc->Go(Context::Background(), "pay.Echo", &in[i], &out[i], done);
  // A set, since the order of completion is not assumed; a call delivered twice in place of
  // another would leave fewer than three numbers.
  std::set<uint64_t> seqs;
  for (int i = 0; i < 3; ++i) {
    CallPtr c = *done->Pop();
    EXPECT_FALSE(c->Error.has_value());
    seqs.insert(c->seq);
  }
  EXPECT_EQ(seqs, (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(done->Size(), 0u);
  EXPECT_EQ(out[2].value(), "c");
}

TEST_F(BaseClientTest, CloseFailsLaterCalls) {
  TestServer server;
  auto bc = Dial(server.Addr());
  ASSERT_TRUE(bc->Close());
  EXPECT_TRUE(bc->IsShutdown());
  // Closing is not idempotent in its result: the second Close reports ErrShutdown.
  auto again = bc->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrShutdown()));
  StringValue in, out;
  auto st = bc->Call(Context::Background(), "pay.Echo", &in, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "connection is shut down");
}

TEST_F(BaseClientTest, PeerHangingUpFailsEveryPendingCall) {
  HangingUpPeer peer(2);
  auto bc = Dial(peer.Addr());
  StringValue in, out[2];
  auto done = std::make_shared<CallQueue>(2);
  bc->Go(Context::Background(), "pay.Echo", &in, &out[0], done);
  bc->Go(Context::Background(), "pay.Echo", &in, &out[1], done);
  // Both frames must have been read before the hang-up, so that both calls are pending and not
  // still unsent. Pending calls then end with ErrUnexpectedEOF, while a call started later gets
  // ErrShutdown.
  peer.WaitRead();
  peer.HangUp();
  for (int i = 0; i < 2; ++i) {
    CallPtr c = *done->Pop();
    ASSERT_TRUE(c->Error.has_value());
    EXPECT_TRUE(c->Error->Is(ErrUnexpectedEOF())) << c->Error->Text();
  }
  EXPECT_TRUE(bc->IsShutdown());
  auto st = bc->Call(Context::Background(), "pay.Echo", &in, &out[0]);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrShutdown()));
}

// Answers read in one go wake their callers together; an answer whose next
// frame has not fully arrived must not wait for it.
TEST_F(BaseClientTest, AnswerIsDeliveredWhileTheNextFrameIsStillArriving) {
  RawPeer peer([](Transporter& conn) {
    // Both requests are taken in before anything is answered, so sequence numbers 1 and 2 are both
    // outstanding.
    BufferedReader r(conn);
    for (int i = 0; i < 2; ++i) {
      auto m = CurrentProtocol()->DecodeMessage(r);
      if (!m) return;
      PutMessage(std::move(*m));
    }
    auto answer = [](uint64_t seq) {
      MessagePtr m = CurrentCodec()->NewMessage();
      m->header->SetSeq(seq);
      m->header->SetType(MessageTypeResponse);
      m->header->SetStatus(StatusOK);
      m->Data = *CurrentCodec()->Encode(Text("pong"));
      std::string frame;
      EXPECT_TRUE(CurrentProtocol()->EncodeMessage(*m, frame));
      return frame;
    };
    // The waited-for call's answer whole, then half of the other one; hanging
    // up would end the wait for the rest and deliver the answer anyway.
    const std::string first = answer(1);
    std::string bytes = answer(2) + first.substr(0, first.size() / 2);
    (void)conn.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  });
  auto bc = Dial(peer.Addr());
  StringValue in = Text("ping"), goOut, out;
  auto done = std::make_shared<CallQueue>(1);
  bc->Go(Context::Background(), "pay.Echo", &in, &goOut, done);      // seq 1
  auto st = bc->Call(Context::Background(), "pay.Echo", &in, &out);  // seq 2
  // Must follow the Call: finishing earlier would let the peer hang up and so release an answer
  // that was being held back. If the client did wait for the rest of the frame, the peer would
  // give up after 20 s and GaveUp would show it.
  peer.Finish();
  EXPECT_FALSE(peer.GaveUp()) << "the answer waited for the next frame";
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out.value(), "pong");
  // Dropping the last handle closes the connection, which completes the call whose answer arrived
  // only in half.
  bc.reset();
  EXPECT_TRUE(done->Pop());  // the other call ends with the connection
}

// Many callers on one connection, their answers read and woken together: each
// gets its own answer, and one whose time runs out meanwhile still returns.
TEST_F(BaseClientTest, CallersWokenTogetherEachGetTheirOwnAnswer) {
  TestServer server;
  auto bc = Dial(server.Addr());
  constexpr int kCallers = 32, kCalls = 50;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique to each call, such as "3/7", so an answer handed to the wrong caller shows up as
        // a mismatch. The message objects live for one iteration only, so a reply must not be
        // written after its call has timed out.
        const std::string mine = std::to_string(c) + "/" + std::to_string(i);
        StringValue in = Text(mine), out;
        // Every fifth call has no time at all: it times out or is answered.
        const bool hurried = i % 5 == 0;
        auto st = bc->Call(hurried ? Within(std::chrono::milliseconds(0)) : Context::Background(),
                           "pay.Echo", &in, &out);
        if (!st) {
          // Only a time-out on a hurried call is acceptable. With 50 calls per thread, those are i
          // = 0, 5, ... 45, ten for each caller.
          if (!hurried || !st.error().Is(ErrClientRequestTimeout())) ++failed;
        } else if (out.value() != mine) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// A peer that stops reading, or takes the bytes too slowly, fails the writing
// call at the write time-out, measured over the whole write, and the connection
// with it, instead of holding every caller.
TEST_F(BaseClientTest, WriteTheTimeOutCannotFinishFailsAtTheTimeOut) {
  constexpr auto kLimit = std::chrono::milliseconds(400);
  std::atomic<bool> ended{false};  // the call has returned: the peer stops reading
  struct Case {
    const char* name;
    std::function<void(Transporter&)> peer;
  } cases[] = {
      {"never reads", [](Transporter&) {}},
      // Each wait for room ends within the limit, the whole write would not.
      {"reads 16 KiB every 20 ms",
       [&](Transporter& t) {
         // At 16 KiB per 20 ms, 12 MiB needs 768 reads, over 15 s, although room keeps appearing
         // well within the 400 ms limit.
         std::vector<uint8_t> buf(16 << 10);
         while (!ended && t.Read(buf)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new logger for each case, so the line logged by the first cannot satisfy the check of the
    // second.
    log = std::make_shared<testsupport::RecordingLogger>();
    RegisterLogger(log);
    ended = false;
    RawPeer peer(c.peer);
    socket::SetWriteTimeout(kLimit);
    auto bc = Dial(peer.Addr());
    // The short limit is in force only while dialing; the time bounds below rely on the connection
    // keeping the value it was dialed with.
    socket::SetWriteTimeout(std::chrono::seconds(10));
    // More than both sides' socket buffers hold.
    StringValue in = Text(std::string(size_t{12} << 20, 'x')), out;
    const auto start = std::chrono::steady_clock::now();
    // The call's own deadline only ends a write that has none.
    auto st = bc->Call(Within(std::chrono::seconds(5)), "pay.Echo", &in, &out);
    const auto took = std::chrono::steady_clock::now() - start;
    // Set before Finish, because the slow reader starts waiting for Finish only after its loop has
    // ended.
    ended = true;
    peer.Finish();
    EXPECT_FALSE(peer.GaveUp()) << "the write waited for the peer";
    EXPECT_FALSE(st);  // with the write's error, or the reader's once the socket closed
    EXPECT_GE(took, kLimit);
    // The call must end between 400 and 800 ms; one ended by its own 5 s deadline would fail here
    // too.
    EXPECT_LT(took, 2 * kLimit) << "each wait for room had a limit of its own";
    EXPECT_TRUE(bc->IsShutdown());
    EXPECT_THAT(log->Lines(),
                Contains(AllOf(HasSubstr("corvel.baseClient.sendLoop: failed to sending data"),
                               HasSubstr("i/o timeout"))));
  }
}

TEST_F(BaseClientTest, DialFailureIsReturned) {
  socket::ServerSocket taken;
  ASSERT_TRUE(taken.Listen("tcp", "127.0.0.1:0"));
  // Listening on port 0 gets a free port from the system. The address is read before closing, and
  // dialing it afterwards finds no listener.
  std::string addr = taken.Addr();
  ASSERT_TRUE(taken.Close());
  auto bc = NewBaseClient("tcp", addr, {});
  ASSERT_FALSE(bc);
  EXPECT_THAT(bc.error().Text(), StartsWith("dial tcp " + addr));
}

}  // namespace
}  // namespace corvel
