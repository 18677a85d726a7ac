/*
 * Converts stream ids between text and value; parsing splits at the last colon and checks the
 * index and the GUID separately.
 */
#include "Nimbo/HostMedia/StreamIdText.h"

#include <cctype>

namespace Nimbo {
namespace HostMedia {
namespace {

// Decimal digits only, no sign, from `min` to `max`.
bool ParseIndex(const std::string& text, long long min, long long max,
                long long* out) {
  // At most 12 digits, so the sum below cannot overflow a long long.
  if (text.empty() || text.size() > 12) return false;
  long long v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseStreamId(const std::string& text, Nimbo::StreamId* out) {
  Nimbo::StreamId id;
  std::string guid = text;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    long long index;
    // An empty index, as in "GUID:", or one above 255 fails the whole text.
    if (!ParseIndex(text.substr(colon + 1), 0, 255, &index)) return false;
    id.index = static_cast<std::uint8_t>(index);
    guid = text.substr(0, colon);
  }
  if (!Nimbo::Guid::Parse(guid, &id.guid)) return false;
  *out = id;
  return true;
}

std::string FormatStreamId(const Nimbo::StreamId& id) {
  // to_string takes the index as a number, so 7 prints as "7", not as a character.
  return id.guid.ToString() + ":" + std::to_string(id.index);
}

}  // namespace HostMedia
}  // namespace Nimbo
