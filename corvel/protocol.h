#pragma once

#include <string>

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
};

}  // namespace corvel
