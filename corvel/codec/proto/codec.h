#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvel/codec.h"

namespace corvel::proto {

// The Protocol Buffers codec: headers through PBHeader's own codec, bodies
// through libprotobuf.
class codec final : public Codec {
 public:
  [[nodiscard]] base::Result<std::string> Encode(
      const google::protobuf::MessageLite& m) const override;
  [[nodiscard]] base::Status Decode(std::string_view data,
                                    google::protobuf::MessageLite* m) const override;
  [[nodiscard]] base::Result<std::string> EncodeHeader(const Header& h) const override;
  [[nodiscard]] base::Status DecodeHeader(std::string_view data, Header* h) const override;
  MessagePtr NewMessage() const override;
};

// Encoding scratch state: the size of the previous encoding, used to size the
// next output.
struct cachedProtoBuffer {
  uint32_t lastMarshaledSize = 16;
};

// The scratch pool that body encodings take from and give back to.
std::unique_ptr<cachedProtoBuffer> getProtoBuffer();
void putProtoBuffer(std::unique_ptr<cachedProtoBuffer> b);

}  // namespace corvel::proto
