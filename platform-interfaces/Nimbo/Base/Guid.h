// Guid is a 16-byte identifier held in the platform's in-memory layout: the
// first three groups of its text form little-endian, the last eight bytes as
// written. Frames and records copy these 16 bytes as they are.
#pragma once

#include <cstdint>
#include <string>

#include "Nimbo/Base/Export.h"

namespace Nimbo {

struct NIMBO_BASES_API Guid {
  std::uint8_t bytes[16] = {};

  // Negative, 0 or positive: a byte-wise comparison of the 16 bytes.
  int Compare(const Guid& other) const;

  // Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional, hex
  // digits of either case). Returns false and leaves `out` as it was for any
  // other text.
  static bool Parse(const std::string& text, Guid* out);
  // Upper-case text with braces.
  std::string ToString() const;

  bool operator==(const Guid& o) const { return Compare(o) == 0; }
  bool operator!=(const Guid& o) const { return Compare(o) != 0; }
};

static_assert(sizeof(Guid) == 16, "a Guid is 16 bytes");

}  // namespace Nimbo
