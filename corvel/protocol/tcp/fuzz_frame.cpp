/*
 * Checks that whatever decodes also survives encoding and decoding again. FuzzFrames uses the same
 * input twice, first as a bare header and then as a stream of frames. Input that fails to decode
 * is a normal outcome, while a round trip that changes a value traps.
 */
#include "corvel/protocol/tcp/fuzz_frame.h"

#include <string>
#include <string_view>

#include "corvel/codec/proto/pb_header.h"
#include "corvel/io.h"
#include "corvel/protocol/tcp/tcp.h"

namespace corvel::tcp {
namespace {

bool SameHeader(const proto::PBHeader& a, const proto::PBHeader& b) {
  // A missing map and an empty one compare equal here.
  auto meta = [](const proto::PBHeader& h) { return h.MetaData ? *h.MetaData : MetaData{}; };
  return a.Service == b.Service && a.Method == b.Method && a.Error == b.Error &&
         meta(a) == meta(b) && a.Seq == b.Seq && a.Type == b.Type && a.Status == b.Status &&
         a.XXX_unrecognized == b.XXX_unrecognized;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void RoundTripHeader(const proto::PBHeader& h) {
  auto bytes = h.Marshal();
  Check(bytes.has_value() && bytes->size() == h.Size());
  proto::PBHeader again;
  Check(again.Unmarshal(*bytes).has_value());
  Check(SameHeader(h, again));
}

}  // namespace

int FuzzFrames(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  proto::PBHeader h;
  if (h.Unmarshal(input)) RoundTripHeader(h);

  TCPProtocol protocol;
  BytesReader r(input);
  // The loop ends because each decoded frame consumes at least 12 bytes and the end of input is
  // itself a failure.
  for (;;) {
    auto m = protocol.DecodeMessage(r);
    if (!m) break;
    std::string frame;
    Check(protocol.EncodeMessage(**m, frame).has_value());
    BytesReader again(frame);
    auto m2 = protocol.DecodeMessage(again);
    Check(m2.has_value() && again.Remaining() == 0 && (*m2)->Data == (*m)->Data);
    // The casts rely on the codec in force making PBHeader objects.
    Check(SameHeader(static_cast<const proto::PBHeader&>(*(*m)->header),
                     static_cast<const proto::PBHeader&>(*(*m2)->header)));
    PutMessage(std::move(*m));
    PutMessage(std::move(*m2));
  }
  return 0;
}

}  // namespace corvel::tcp
