#include "corvel/util/bufferpool/bufferpool.h"

#include "corvel/util/freelist.h"

namespace corvel::bufferpool {
namespace {

constexpr size_t kMaxHeld = 1024;
// Buffers that grew beyond this are freed rather than kept for small frames.
constexpr size_t kMaxKeptCapacity = 64 << 10;

using Pool = util::FreeList<std::string, struct bufferTag>;

Pool& defaultPool() {
  static Pool* p = new Pool(kMaxHeld);  // lives for the process
  return *p;
}

}  // namespace

Buffer Get() {
  if (Buffer b = defaultPool().Get()) return b;
  return std::make_unique<std::string>();
}

void Put(Buffer b) {
  if (b == nullptr || b->capacity() > kMaxKeptCapacity) return;
  b->clear();
  defaultPool().Put(std::move(b));
}

}  // namespace corvel::bufferpool
