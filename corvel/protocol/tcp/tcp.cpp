/*
 * Turns messages into length-prefixed frames and back. Decoding reads the prefix, then the total
 * length, then the rest, and checks each step before reading on. The codec in force handles the
 * header bytes, while the body is carried as it is. Messages and the small 4-byte arrays come from
 * pools, and decoding failures give them back. FrameSize follows the same checks as DecodeMessage
 * on bytes already in memory, so the two must change together.
 */
#include "corvel/protocol/tcp/tcp.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "corvel/settings.h"

namespace corvel::tcp {
namespace {

// Most significant byte first: 300 is written as 00 00 01 2C.
void PutUint32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t Uint32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
}

// Hands a pooled array back however decoding ends.
class PooledArray {
 public:
  PooledArray() : b_(size4bp().Get()) {}
  ~PooledArray() { size4bp().Put(std::move(b_)); }
  // A copy would hand the pool a second array for a single Get.
  PooledArray(const PooledArray&) = delete;
  PooledArray& operator=(const PooledArray&) = delete;
  std::span<uint8_t> Span() { return b_; }
  const uint8_t* Data() const { return b_.data(); }

 private:
  std::vector<uint8_t> b_;
};

// Reads n bytes into d. Storage grows with what has arrived (64 KiB, then
// doubling), so a peer that declares a long frame and sends little of it holds
// little memory.
base::Status readRest(Reader& r, size_t n, std::string& d) {
  constexpr size_t kFirstChunk = 64 << 10;
  size_t got = 0;
  while (got < n) {
    // For n = 300000 the chunks are 65536, 65536, 131072 and finally the 37856 that remain.
    size_t chunk = std::min(n - got, std::max(kFirstChunk, got));
    d.resize(got + chunk);
    auto st = ReadFull(r, std::span(reinterpret_cast<uint8_t*>(d.data()) + got, chunk));
    if (!st) {
      // A stream that ends after the first chunk ended inside the frame.
      if (got > 0 && st.error().Is(ErrEOF())) return base::Fail(ErrUnexpectedEOF());
      return st;
    }
    got += chunk;
  }
  return {};
}

}  // namespace

bytepool::RatedBytePool& size4bp() {
  static auto* p = new bytepool::RatedBytePool(10240, 4);  // lives for the process
  return *p;
}

base::Status TCPProtocol::EncodeMessage(const Message& m, std::string& buf) const {
  auto header = CurrentCodec()->EncodeHeader(*m.header);
  if (!header) return base::Fail(base::Error::Wrap("failed to encode message", header.error()));
  // The sum is made in 64 bits so that it cannot wrap before the range check below.
  const uint64_t total = uint64_t{kFrameOverhead} + header->size() + m.Data.size();
  if (total > std::numeric_limits<uint32_t>::max()) {
    return base::Fail("failed to encode message: message length invalid");
  }
  // Everything that can be refused has been checked by now, which is how a failure leaves buf as
  // it was.
  buf.reserve(buf.size() + total);
  buf.push_back(static_cast<char>(magic[0]));
  buf.push_back(static_cast<char>(magic[1]));
  buf.push_back(static_cast<char>(TCPProtocolMessageTypeRPC));
  buf.push_back(0);
  PutUint32(buf, static_cast<uint32_t>(total));
  PutUint32(buf, static_cast<uint32_t>(header->size()));
  buf.append(*header);
  buf.append(m.Data);
  return {};
}

size_t TCPProtocol::FrameSize(std::string_view head) const {
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  if (head.size() < TCPProtocolPrefixLength) return 0;
  // DecodeMessage refuses such a start after the prefix alone, hence 4 bytes and no wait for the
  // length.
  if (p[0] != magic[0] || p[1] != magic[1] || p[2] != TCPProtocolMessageTypeRPC) {
    return TCPProtocolPrefixLength;
  }
  if (head.size() < 8) return 0;
  const uint32_t total = Uint32(p + 4);
  // Here the refusal comes after the length has been read, so 8 bytes are enough to report it.
  if (total < kFrameOverhead || total > MaxMessageLength) return 8;
  return total;
}

base::Result<MessagePtr> TCPProtocol::DecodeMessage(Reader& r) const {
  PooledArray prefix;
  if (auto st = ReadFull(r, prefix.Span()); !st) {
    // Left unwrapped, so that a caller sees a stream that ends between frames as plain ErrEOF.
    if (st.error().Is(ErrEOF())) return base::Fail(st.error());
    return base::Fail(base::Error::Wrap("failed to read tcp message prefix", st.error()));
  }
  const uint8_t* p = prefix.Data();
  if (p[0] != magic[0] || p[1] != magic[1]) {
    return base::Fail("protocol invalid, " + std::to_string(TCPProtocolPrefixLength) + ", " +
                      std::to_string(p[0]) + ", " + std::to_string(p[1]));
  }
  if (p[2] != TCPProtocolMessageTypeRPC) return base::Fail("protocol type invalid");

  PooledArray totalBytes;
  if (auto st = ReadFull(r, totalBytes.Span()); !st) return base::Fail(st.error());
  const uint32_t total = Uint32(totalBytes.Data());
  // This lower bound also keeps the subtractions below from wrapping: total - 8 is at least 4, so
  // the header length is always there to read.
  if (total < kFrameOverhead) return base::Fail("message length invalid");
  if (total > MaxMessageLength) return base::Fail("message length exceeds limit");

  // The rest (header length, header, body) is read into the pooled message's
  // own storage; the body is what remains once the header is cut off.
  MessagePtr m = GetMessage();
  if (auto st = readRest(r, total - 8, m->Data); !st) {
    PutMessage(std::move(m));
    return base::Fail(st.error());
  }
  const std::string& d = m->Data;
  const uint32_t headerLen = Uint32(reinterpret_cast<const uint8_t*>(d.data()));
  // With total 20 there are 8 bytes for header and body, so a header length of 9 is refused.
  if (headerLen > total - kFrameOverhead) {
    PutMessage(std::move(m));
    return base::Fail("message length invalid");
  }
  // The codec gets a view into Data, so the erase has to wait until the header is decoded.
  if (auto st =
          CurrentCodec()->DecodeHeader(std::string_view(d).substr(4, headerLen), m->header.get());
      !st) {
    PutMessage(std::move(m));
    return base::Fail(st.error());
  }
  // Drops the 4 length bytes and the header, which moves the body to the front of the same
  // storage.
  m->Data.erase(0, 4 + size_t{headerLen});
  return m;
}

}  // namespace corvel::tcp
