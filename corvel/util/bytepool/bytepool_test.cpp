/*
 * Checks the pool's limits on width and count, and uses data pointers to prove that storage is
 * reused rather than copied.
 */
#include "corvel/util/bytepool/bytepool.h"

#include <gtest/gtest.h>

namespace corvel::bytepool {
namespace {

TEST(RatedBytePool, GetFromEmptyPoolMakesZeroedArray) {
  RatedBytePool p(2, 4);
  EXPECT_EQ(p.Get(), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(p.Width(), 4u);
}

TEST(RatedBytePool, PutKeepsOnlyWideEnoughArraysUpToMax) {
  RatedBytePool p(2, 4);
  p.Put(std::vector<uint8_t>(3));  // too narrow: dropped
  EXPECT_EQ(p.Capacity(), 0u);
  std::vector<uint8_t> wide(8, 7);
  // Moving a vector and shrinking it both keep its heap block, so this pointer identifies the
  // array later.
  const uint8_t* storage = wide.data();
  p.Put(std::move(wide));  // cut to the width
  p.Put(std::vector<uint8_t>(4));
  p.Put(std::vector<uint8_t>(4));  // pool full: dropped
  EXPECT_EQ(p.Capacity(), 2u);
  // The newest array comes out first, so this takes the 4-byte one and the next Get returns the
  // cut-down wide one.
  p.Get();
  std::vector<uint8_t> b = p.Get();
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(p.Capacity(), 0u);
}

TEST(RatedBytePool, ResetKeepsStorage) {
  std::vector<uint8_t> b(4, 1);
  const uint8_t* storage = b.data();
  b = RatedBytePool::Reset(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), storage);
}

}  // namespace
}  // namespace corvel::bytepool
