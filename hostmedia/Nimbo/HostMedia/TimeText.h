// Times as people write them, on command lines and in output: the store's
// unit, milliseconds since the Unix epoch (UTC), as text. Plain functions;
// any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Nimbo {
namespace HostMedia {

// Parses either an integer count of milliseconds since the epoch ("-5" and
// "1704067200000" alike) or an ISO 8601 date and time:
// "YYYY-MM-DDThh:mm[:ss[.fff]]" ('T' or a space between date and time),
// then "Z", "+hh:mm", "-hh:mm", "+hhmm" or nothing (UTC). Fractions finer
// than a millisecond are refused rather than rounded. Returns false and
// leaves `out` unchanged for anything else.
bool ParseTime(const std::string& text, std::int64_t* out);

// "YYYY-MM-DDThh:mm:ss.fffZ".
std::string FormatTime(std::int64_t ms);

}  // namespace HostMedia
}  // namespace Nimbo
