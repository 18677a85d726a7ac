/*
 * Pins down the order of StreamId, by guid and then by index with both compared as unsigned bytes,
 * and the sorted, duplicate-free StreamSet that rests on it.
 */
#include "Nimbo/Ferrow/StreamId.h"

#include <gtest/gtest.h>

namespace Nimbo {
namespace {

// Sets just the two bytes that the cases vary, so that they alone decide each comparison.
StreamId Make(std::uint8_t firstGuidByte, std::uint8_t index) {
  StreamId id;
  id.guid.bytes[0] = firstGuidByte;
  id.index = index;
  return id;
}

TEST(StreamIdTest, OrdersGuidFirstThenUnsignedIndex) {
  struct Case {
    StreamId a, b;
    bool aLess;
  } cases[] = {
      {Make(1, 0), Make(1, 1), true},
      {Make(1, 100), Make(1, 200), true},  // unsigned: 200 is not negative
      {Make(1, 200), Make(1, 100), false},
      {Make(1, 255), Make(2, 0), true},  // a smaller guid wins
      {Make(2, 0), Make(1, 255), false},
      {Make(0x7F, 0), Make(0x80, 0), true},  // guid bytes unsigned too
      {Make(3, 3), Make(3, 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.aLess)
        << int(c.a.guid.bytes[0]) << "/" << int(c.a.index) << " vs "
        << int(c.b.guid.bytes[0]) << "/" << int(c.b.index);
  }
}

TEST(StreamIdTest, SetKeepsEachStreamOnceInOrder) {
  // Four ids go in, three stay. Compared as a signed byte, index 200 would be -56 and come before
  // 100.
  StreamSet set{Make(2, 0), Make(1, 200), Make(1, 100), Make(1, 100)};
  ASSERT_EQ(set.size(), 3u);
  auto it = set.begin();
  EXPECT_EQ(*it++, Make(1, 100));
  EXPECT_EQ(*it++, Make(1, 200));
  EXPECT_EQ(*it++, Make(2, 0));
}

}  // namespace
}  // namespace Nimbo
