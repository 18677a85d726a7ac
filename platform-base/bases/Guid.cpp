/*
 * Converts a Guid between its text form and its 16 stored bytes, and compares the stored bytes.
 * Parse and ToString apply the same reordering in opposite directions: the first three groups are
 * byte-reversed, the last two are kept as written. Text beginning 00112233 is thus stored as 33 22
 * 11 00.
 */
#include "Nimbo/Base/Guid.h"

#include <cstdio>
#include <cstring>

namespace Nimbo {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of the text form as byte counts; the first three are stored
// little-endian.
constexpr int kGroupBytes[5] = {4, 2, 2, 2, 6};

}  // namespace

// Orders by stored bytes, which is not text order: 00000001-... is stored as 01 00 00 00 and sorts
// after 00000100-..., stored as 00 01 00 00.
int Guid::Compare(const Guid& other) const {
  return std::memcmp(bytes, other.bytes, sizeof(bytes));
}

bool Guid::Parse(const std::string& text, Guid* out) {
  std::string s = text;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  // This one length check keeps every later index in range: 32 digits and 4 dashes use up exactly
  // 36 characters.
  if (s.size() != 36) return false;
  Guid g;
  std::size_t pos = 0;
  int byte = 0;
  for (int group = 0; group < 5; ++group) {
    if (group > 0) {
      if (s[pos] != '-') return false;
      ++pos;
    }
    std::uint8_t value[6];
    for (int i = 0; i < kGroupBytes[group]; ++i) {
      const int hi = HexValue(s[pos]);
      const int lo = HexValue(s[pos + 1]);
      if (hi < 0 || lo < 0) return false;
      value[i] = static_cast<std::uint8_t>(hi * 16 + lo);
      pos += 2;
    }
    const bool littleEndian = group < 3;
    for (int i = 0; i < kGroupBytes[group]; ++i) {
      g.bytes[byte + i] =
          littleEndian ? value[kGroupBytes[group] - 1 - i] : value[i];
    }
    byte += kGroupBytes[group];
  }
  if (out != nullptr) *out = g;
  return true;
}

std::string Guid::ToString() const {
  // 38 characters with braces and dashes, plus the terminator.
  char text[39];
  std::snprintf(text, sizeof(text),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
                "%02X%02X%02X%02X%02X%02X}",
                bytes[3], bytes[2], bytes[1], bytes[0], bytes[5], bytes[4],
                bytes[7], bytes[6], bytes[8], bytes[9], bytes[10], bytes[11],
                bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace Nimbo
