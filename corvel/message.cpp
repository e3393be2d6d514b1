#include "corvel/message.h"

#include <mutex>
#include <utility>
#include <vector>

#include "corvel/settings.h"

namespace corvel {
namespace {

constexpr size_t kMaxHeld = 4096;
// Bodies that grew beyond this give their storage up rather than keep it pooled.
constexpr size_t kMaxKeptData = 64 << 10;

struct MessagePool {
  std::mutex mu;
  std::vector<MessagePtr> free;
};

MessagePool& messagePool() {
  static MessagePool* p = new MessagePool;  // lives for the process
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
  MessagePool& p = messagePool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      MessagePtr m = std::move(p.free.back());
      p.free.pop_back();
      return m;
    }
  }
  return CurrentCodec()->NewMessage();
}

void PutMessage(MessagePtr m) {
  if (m == nullptr || m->header == nullptr) return;
  m->Reset();
  MessagePool& p = messagePool();
  std::lock_guard lock(p.mu);
  if (p.free.size() < kMaxHeld) p.free.push_back(std::move(m));
}

MessagePtr CloneMessage(const Message& src) {
  MessagePtr m = GetMessage();
  m->header = src.header->Clone();
  m->Data.clear();
  return m;
}

}  // namespace corvel
