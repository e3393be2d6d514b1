/*
 * Replaces the global operator new and delete over malloc and free, counting calls of the plain
 * new in an atomic that AllocationCount reads.
 */
#include "bench/corvel/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

int64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
