// Times as people write them, on command lines and in output: the store's
// unit, milliseconds since the Unix epoch (UTC), as text, read and shown
// in UTC or in local time (the TZ environment variable). Plain functions;
// any thread; ShowLocalTime sets, for the whole process, the zone that
// FormatTime shows.
#pragma once

#include <cstdint>
#include <string>

namespace Nimbo {
namespace HostMedia {

// The times that the ISO 8601 form below can say, the years of four
// digits: 0000-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstTimeMs = -62167219200000;
constexpr std::int64_t kLastTimeMs = 253402300799999;

// Parses either an integer count of milliseconds since the epoch ("-5" and
// "1704067200000" alike, within kFirstTimeMs to kLastTimeMs) or an ISO 8601
// date and time:
// "YYYY-MM-DDThh:mm[:ss[.fff]]" ('T' or a space between date and time),
// then "Z", "+hh:mm", "-hh:mm", "+hhmm" or nothing (UTC). Fractions finer
// than a millisecond are refused rather than rounded. Returns false and
// leaves `out` unchanged for anything else.
// A date alone ("YYYY-MM-DD") is that day's midnight. Years outside 0000
// to 9999 (after the offset) are refused.
bool ParseTime(const std::string& text, std::int64_t* out);

struct TimeReading {
  bool local = false;     // a time without an offset is local, not UTC
  bool endOfDay = false;  // a date alone is its last millisecond
};
bool ParseTime(const std::string& text, const TimeReading& how,
               std::int64_t* out);

// "YYYY-MM-DDThh:mm:ss.fffZ", or with the local offset ("+01:00") once
// ShowLocalTime(true) was called.
std::string FormatTime(std::int64_t ms);
void ShowLocalTime(bool local);

}  // namespace HostMedia
}  // namespace Nimbo
