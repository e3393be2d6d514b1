#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvel::bytepool {

// A bounded store of byte arrays of one width. Get and Put never wait for an
// array: Get makes a new zeroed one when none is held, Put drops what does not
// fit.
class RatedBytePool {
 public:
  RatedBytePool(size_t maxSize, size_t width);

  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;

  // An array of exactly Width() bytes. A held array keeps whatever was last
  // written into it; callers overwrite it.
  std::vector<uint8_t> Get();
  // Keeps the array (cut to the width) unless its capacity is below the width
  // or the pool is full.
  void Put(std::vector<uint8_t> b);

  // The number of arrays held now.
  size_t Capacity() const;
  size_t Width() const { return w; }

  // The same storage with length 0.
  static std::vector<uint8_t> Reset(std::vector<uint8_t> b);

 private:
  mutable std::mutex mu;
  std::vector<std::vector<uint8_t>> c;
  const size_t maxSize;
  const size_t w;
};

}  // namespace corvel::bytepool
