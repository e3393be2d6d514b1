// Frames encoded and decoded per second, with the heap allocations each costs
// (allocs/frame): decoding a heartbeat takes its prefix arrays and its message
// from the pools and allocates nothing once warm.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/corvel/alloc_counter.h"
#include "corvel/codec/proto/pb_header.h"
#include "corvel/io.h"
#include "corvel/message.h"
#include "corvel/protocol/tcp/tcp.h"

namespace {

using corvel::MessagePtr;

// Builds the two shapes being compared: a heartbeat carries just a sequence number and a type,
// while a request adds service, method, two metadata pairs and 200 bytes of data.
MessagePtr Request(bool heartbeat) {
  MessagePtr m = corvel::GetMessage();
  m->header->SetSeq(123456);
  if (heartbeat) {
    m->header->SetType(corvel::MessageTypeHeartbeat);
    return m;
  }
  m->header->SetType(corvel::MessageTypeRequest);
  m->header->SetService("tillwork");
  m->header->SetMethod("Order");
  m->header->SetMeta("app", "demo-game");
  m->header->SetMeta("appkey", "k");
  m->Data.assign(200, 'x');
  return m;
}

void BM_EncodeFrame(benchmark::State& state) {
  MessagePtr m = Request(state.range(0) == 1);
  corvel::tcp::TCPProtocol p;
  std::string buf;
  // Read after the message is built, so its allocations are not charged to the frames. Growth of
  // buf in the first pass is charged, but spreads out over the iterations.
  int64_t before = AllocationCount();
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later frames reuse the same storage.
    buf.clear();
    if (!p.EncodeMessage(*m, buf)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/frame"] = benchmark::Counter(
      static_cast<double>(AllocationCount() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EncodeFrame)->ArgName("heartbeat")->Arg(1)->Arg(0);

void BM_DecodeFrame(benchmark::State& state) {
  constexpr int kFrames = 1024;
  MessagePtr m = Request(state.range(0) == 1);
  corvel::tcp::TCPProtocol p;
  std::string stream;
  // Each call appends, which leaves 1024 frames back to back in one stream for a single reader to
  // walk through.
  for (int i = 0; i < kFrames; ++i) (void)p.EncodeMessage(*m, stream);
  int64_t allocs = 0;
  for (auto _ : state) {
    // Building the reader is kept out of both the timing and the allocation count.
    state.PauseTiming();
    corvel::BytesReader r(stream);
    int64_t before = AllocationCount();
    state.ResumeTiming();
    for (int i = 0; i < kFrames; ++i) {
      auto got = p.DecodeMessage(r);
      if (!got) {
        state.SkipWithError("decode failed");
        break;
      }
      // Hands the message back for the next decode to reuse; without this the warm pool would run
      // dry and each frame would allocate.
      corvel::PutMessage(std::move(*got));
    }
    allocs += AllocationCount() - before;
  }
  // One iteration is 1024 frames, so 10 iterations count as 10240 items.
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["allocs/frame"] = benchmark::Counter(
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kFrames));
}
BENCHMARK(BM_DecodeFrame)->ArgName("heartbeat")->Arg(1)->Arg(0);

void BM_HeaderRoundTrip(benchmark::State& state) {
  MessagePtr m = Request(false);
  // The cast is unchecked: it needs GetMessage to supply a PBHeader as the header.
  const auto& h = static_cast<const corvel::proto::PBHeader&>(*m->header);
  corvel::proto::PBHeader out;
  for (auto _ : state) {
    auto bytes = h.Marshal();
    if (!bytes || !out.Unmarshal(*bytes)) state.SkipWithError("header codec failed");
    benchmark::DoNotOptimize(out.Seq);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderRoundTrip);

}  // namespace

BENCHMARK_MAIN();
