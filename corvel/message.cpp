#include "corvel/message.h"

#include <utility>

#include "corvel/settings.h"
#include "corvel/util/freelist.h"

namespace corvel {
namespace {

constexpr size_t kMaxHeld = 4096;
// Bodies that grew beyond this give their storage up rather than keep it pooled.
constexpr size_t kMaxKeptData = 64 << 10;

using MessagePool = util::FreeList<Message, struct messageTag>;

MessagePool& messagePool() {
  static MessagePool* p = new MessagePool(kMaxHeld);  // lives for the process
  return *p;
}

}  // namespace

void Message::Reset() {
  if (header) header->Reset();
  if (Data.capacity() > kMaxKeptData) {
    std::string().swap(Data);
  } else {
    Data.clear();
  }
}

MessagePtr GetMessage() {
  if (MessagePtr m = messagePool().Get()) return m;
  return CurrentCodec()->NewMessage();
}

void PutMessage(MessagePtr m) {
  if (m == nullptr || m->header == nullptr) return;
  m->Reset();
  messagePool().Put(std::move(m));
}

MessagePtr CloneMessage(const Message& src) {
  MessagePtr m = GetMessage();
  m->header = src.header->Clone();
  m->Data.clear();
  return m;
}

}  // namespace corvel
