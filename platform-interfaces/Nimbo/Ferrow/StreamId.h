// StreamId names one recorded stream: a Guid and an index byte, 17 bytes back
// to back wherever a StreamId is copied (frames, records). StreamSet, the
// ordered set of streams that commands and read conditions carry, orders them
// guid first (Guid::Compare), then by the index compared unsigned.
#pragma once

#include <cstdint>
#include <set>

#include "Nimbo/Base/Guid.h"

namespace Nimbo {

struct StreamId {
  Guid guid;
  std::uint8_t index = 0;
};

static_assert(sizeof(StreamId) == 17, "a StreamId is 17 bytes, no padding");
static_assert(alignof(StreamId) == 1, "a StreamId is copied unaligned");

inline bool operator<(const StreamId& a, const StreamId& b) {
  const int c = a.guid.Compare(b.guid);
  if (c != 0) return c < 0;
  return a.index < b.index;  // both uint8_t: an unsigned comparison
}
inline bool operator==(const StreamId& a, const StreamId& b) {
  return a.guid.Compare(b.guid) == 0 && a.index == b.index;
}
inline bool operator!=(const StreamId& a, const StreamId& b) {
  return !(a == b);
}

using StreamSet = std::set<StreamId>;

}  // namespace Nimbo
