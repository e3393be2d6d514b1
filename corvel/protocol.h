#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corvel/io.h"
#include "corvel/message.h"

namespace corvel {

// Frames messages on a byte stream.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // Appends one whole frame to buf, or nothing on failure.
  [[nodiscard]] virtual base::Status EncodeMessage(const Message& m, std::string& buf) const = 0;
  // Reads exactly one frame.
  [[nodiscard]] virtual base::Result<MessagePtr> DecodeMessage(Reader& r) const = 0;
  // How many bytes of a stream that begins with head its next frame takes; 0
  // when head is too short to tell. A start that DecodeMessage refuses gives
  // the bytes it reads before refusing, so that decoding them reports why.
  virtual size_t FrameSize(std::string_view head) const = 0;
};

}  // namespace corvel
