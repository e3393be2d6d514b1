#pragma once

#include <cstdint>

// Heap allocations made through operator new since the program started.
int64_t AllocationCount();
