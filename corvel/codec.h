#pragma once

#include <string>
#include <string_view>

#include "corvel/message.h"
#include "platform/base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace corvel {

// Turns headers and bodies into bytes and back.
class Codec {
 public:
  virtual ~Codec() = default;
  [[nodiscard]] virtual base::Result<std::string> Encode(
      const google::protobuf::MessageLite& m) const = 0;
  // Resets m, then fills it from data.
  [[nodiscard]] virtual base::Status Decode(std::string_view data,
                                            google::protobuf::MessageLite* m) const = 0;
  [[nodiscard]] virtual base::Result<std::string> EncodeHeader(const Header& h) const = 0;
  [[nodiscard]] virtual base::Status DecodeHeader(std::string_view data, Header* h) const = 0;
  // A new message with an empty header.
  virtual MessagePtr NewMessage() const = 0;
};

}  // namespace corvel
