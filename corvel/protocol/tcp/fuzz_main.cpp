/*
 * Passes each libFuzzer input to FuzzFrames and returns its result.
 */
#include <cstddef>
#include <cstdint>

#include "corvel/protocol/tcp/fuzz_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return corvel::tcp::FuzzFrames(data, size);
}
