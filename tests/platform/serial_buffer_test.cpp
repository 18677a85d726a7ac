/*
 * Follows a SerialBuffer through growing, shrinking, clearing and a size it cannot provide,
 * checking its bytes and reported size.
 */
#include "Nimbo/Base/SerialBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace Nimbo {
namespace {

TEST(SerialBufferTest, GrowsKeepingItsBytesAndAligned) {
  SerialBuffer buffer;
  EXPECT_EQ(buffer.GetBuffer(), nullptr);
  ASSERT_TRUE(buffer.Resize(10));
  std::memcpy(buffer.GetBuffer(), "0123456789", 10);
  // Growth from 10 to 100000 bytes will probably move the block, so the comparison below shows
  // that the old contents were carried over.
  ASSERT_TRUE(buffer.Resize(100000));
  EXPECT_EQ(std::memcmp(buffer.GetBuffer(), "0123456789", 10), 0);
  EXPECT_EQ(buffer.GetSize(), 100000u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.GetBuffer()) %
                alignof(std::max_align_t),
            0u);
  ASSERT_TRUE(buffer.Resize(4));
  EXPECT_EQ(buffer.GetSize(), 4u);
  buffer.Clear();
  EXPECT_EQ(buffer.GetSize(), 0u);
}

TEST(SerialBufferTest, ImpossibleSizeFailsWithoutChange) {
  SerialBuffer buffer;
  ASSERT_TRUE(buffer.Resize(3));
  // Half the range of size_t is more than an allocator can supply, yet the size of 3 must survive.
  EXPECT_FALSE(buffer.Resize(static_cast<std::size_t>(-1) / 2));
  EXPECT_EQ(buffer.GetSize(), 3u);
}

}  // namespace
}  // namespace Nimbo
