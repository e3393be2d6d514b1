#pragma once

#include <memory>
#include <string>

#include "corvel/header.h"

namespace corvel {

// A header plus the encoded body.
struct Message {
  std::unique_ptr<Header> header;
  std::string Data;

  // What PutMessage does, without giving the message back: the header reset,
  // Data emptied (its storage kept).
  void Reset();
};

using MessagePtr = std::unique_ptr<Message>;

// A message from the pool; a new one from the codec in force when it is empty.
MessagePtr GetMessage();
// Resets the message and gives it back.
void PutMessage(MessagePtr m);
// A pooled message with a clone of src's header (sharing its metadata map) and
// empty Data.
MessagePtr CloneMessage(const Message& src);

}  // namespace corvel
