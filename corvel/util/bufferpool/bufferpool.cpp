#include "corvel/util/bufferpool/bufferpool.h"

#include <mutex>
#include <vector>

namespace corvel::bufferpool {
namespace {

constexpr size_t kMaxHeld = 1024;
// Buffers that grew beyond this are freed rather than kept for small frames.
constexpr size_t kMaxKeptCapacity = 64 << 10;

struct Pool {
  std::mutex mu;
  std::vector<Buffer> free;
};

Pool& defaultPool() {
  static Pool* p = new Pool;  // lives for the process
  return *p;
}

}  // namespace

Buffer Get() {
  Pool& p = defaultPool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      Buffer b = std::move(p.free.back());
      p.free.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

void Put(Buffer b) {
  if (b == nullptr || b->capacity() > kMaxKeptCapacity) return;
  b->clear();
  Pool& p = defaultPool();
  std::lock_guard lock(p.mu);
  if (p.free.size() < kMaxHeld) p.free.push_back(std::move(b));
}

}  // namespace corvel::bufferpool
