#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvel/protocol.h"
#include "corvel/util/bytepool/bytepool.h"

namespace corvel::tcp {

// Frame layout, numbers big-endian:
//   0  2  magic 0xAC 0xDF
//   2  1  type, always TCPProtocolMessageTypeRPC
//   3  1  reserved, written 0, ignored on reading
//   4  4  total length: 12 + header length + body length
//   8  4  header length
//  12  .. header, then body
inline constexpr uint8_t magic[2] = {0xAC, 0xDF};
inline constexpr uint8_t TCPProtocolMessageTypeRPC = 0;
inline constexpr size_t TCPProtocolPrefixLength = 4;
inline constexpr uint32_t kFrameOverhead = 12;

// The largest total length a frame may declare (16 MiB). A longer frame is
// refused before anything of it is read or allocated, and ends the connection
// like any other decoding failure.
inline constexpr uint32_t MaxMessageLength = 16 << 20;

// 4-byte arrays for the prefix and the total length.
bytepool::RatedBytePool& size4bp();

class TCPProtocol final : public Protocol {
 public:
  [[nodiscard]] base::Status EncodeMessage(const Message& m, std::string& buf) const override;
  [[nodiscard]] base::Result<MessagePtr> DecodeMessage(Reader& r) const override;
  size_t FrameSize(std::string_view head) const override;
};

}  // namespace corvel::tcp
