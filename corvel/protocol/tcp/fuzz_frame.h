#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel::tcp {

// Feeds data to the header decoder and to the frame reader; whatever decodes is
// encoded again and must decode to the same values. Traps on a mismatch.
int FuzzFrames(const uint8_t* data, size_t size);

}  // namespace corvel::tcp
