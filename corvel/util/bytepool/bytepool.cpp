/*
 * Keeps returned arrays on a mutex-guarded stack: Get pops the newest, Put pushes until maxSize
 * are held. Allocating a new array happens outside the lock.
 */
#include "corvel/util/bytepool/bytepool.h"

#include <utility>

namespace corvel::bytepool {

RatedBytePool::RatedBytePool(size_t maxSize_, size_t width) : maxSize(maxSize_), w(width) {}

std::vector<uint8_t> RatedBytePool::Get() {
  {
    std::lock_guard lock(mu);
    if (!c.empty()) {
      std::vector<uint8_t> b = std::move(c.back());
      c.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(w);
}

void RatedBytePool::Put(std::vector<uint8_t> b) {
  if (b.capacity() < w) return;
  b.resize(w);
  std::lock_guard lock(mu);
  if (c.size() >= maxSize) return;
  // Room for all slots is reserved at the first kept array, so later pushes never reallocate.
  if (c.capacity() == 0) c.reserve(maxSize);
  c.push_back(std::move(b));
}

size_t RatedBytePool::Capacity() const {
  std::lock_guard lock(mu);
  return c.size();
}

std::vector<uint8_t> RatedBytePool::Reset(std::vector<uint8_t> b) {
  b.clear();
  return b;
}

}  // namespace corvel::bytepool
