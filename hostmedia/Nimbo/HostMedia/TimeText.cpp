#include "Nimbo/HostMedia/TimeText.h"

#include <date/date.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace Nimbo {
namespace HostMedia {
namespace {

// The Gregorian calendar repeats every 400 years (146097 days). date's
// year holds only -32767 to 32767, so a day count is taken into the cycle
// that starts at the epoch and its era added back: every int64 time has a
// date.
constexpr std::int64_t kDaysPer400Years = 146097;

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  std::int64_t era = z / kDaysPer400Years;
  std::int64_t dayOfEra = z % kDaysPer400Years;
  if (dayOfEra < 0) {
    dayOfEra += kDaysPer400Years;
    --era;
  }
  const date::year_month_day ymd{
      date::sys_days{date::days{static_cast<int>(dayOfEra)}}};
  *y = static_cast<int>(ymd.year()) + era * 400;
  *m = static_cast<unsigned>(ymd.month());
  *d = static_cast<unsigned>(ymd.day());
}

// Reads exactly `n` digits at `*p`.
bool Digits(const char*& p, int n, unsigned* out) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    v = v * 10 + static_cast<unsigned>(p[i] - '0');
  }
  p += n;
  *out = v;
  return true;
}

bool ParseMilliseconds(const std::string& text, std::int64_t* out) {
  // from_chars takes an optional '-' and digits, nothing else, and refuses
  // what does not fit.
  const char* end = text.data() + text.size();
  std::int64_t v;
  const std::from_chars_result r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return false;
  // What the ISO form can say, so that sums of times and spans stay far
  // from the int64 limits.
  if (v < kFirstTimeMs || v > kLastTimeMs) return false;
  *out = v;
  return true;
}

std::atomic<bool> gLocal{false};

// Seconds east of UTC of local time (TZ) at the UTC instant `seconds`.
long LocalOffset(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

bool ParseIso8601(const std::string& text, const TimeReading& how,
                  std::int64_t* out) {
  const char* p = text.c_str();
  unsigned year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
  if (!Digits(p, 4, &year) || *p++ != '-' || !Digits(p, 2, &month) ||
      *p++ != '-' || !Digits(p, 2, &day)) {
    return false;
  }
  const bool dateOnly = *p == '\0';
  if (!dateOnly && *p != 'T' && *p != 't' && *p != ' ') return false;
  if (!dateOnly) ++p;
  if (!dateOnly &&
      (!Digits(p, 2, &hour) || *p++ != ':' || !Digits(p, 2, &minute))) {
    return false;
  }
  if (*p == ':') {
    ++p;
    if (!Digits(p, 2, &second)) return false;
    if (*p == '.' || *p == ',') {
      ++p;
      int n = 0;
      while (std::isdigit(static_cast<unsigned char>(p[n]))) ++n;
      if (n == 0 || n > 3) return false;
      unsigned frac = 0;
      Digits(p, n, &frac);
      for (int k = n; k < 3; ++k) frac *= 10;
      millis = frac;
    }
  }
  int offsetMinutes = 0;
  bool zoned = false;
  if (*p == 'Z' || *p == 'z') {
    zoned = true;
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int sign = *p == '-' ? -1 : 1;
    ++p;
    unsigned oh, om;
    if (!Digits(p, 2, &oh)) return false;
    if (*p == ':') ++p;
    if (!Digits(p, 2, &om) || oh > 23 || om > 59) return false;
    offsetMinutes = sign * static_cast<int>(oh * 60 + om);
    zoned = true;
  }
  if (*p != '\0') return false;
  const date::year_month_day ymd{date::year{static_cast<int>(year)},
                                 date::month{month}, date::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second -
                         std::int64_t{offsetMinutes} * 60;
  if (!zoned && how.local) {
    // The offset in force at that local time: the one at the instant it
    // names when read as UTC, corrected once across a change.
    const long guess = LocalOffset(seconds);
    seconds -= LocalOffset(seconds - guess);
  }
  std::int64_t ms = seconds * 1000 + millis;
  // A date alone is its day's first instant, or its last at a range's end.
  if (dateOnly && how.endOfDay) ms += 86400 * 1000 - 1;
  if (ms < kFirstTimeMs || ms > kLastTimeMs) return false;
  *out = ms;
  return true;
}

}  // namespace

bool ParseTime(const std::string& text, std::int64_t* out) {
  return ParseTime(text, TimeReading(), out);
}

bool ParseTime(const std::string& text, const TimeReading& how,
               std::int64_t* out) {
  std::int64_t v;
  if (!ParseMilliseconds(text, &v) && !ParseIso8601(text, how, &v)) {
    return false;
  }
  *out = v;
  return true;
}

void ShowLocalTime(bool local) { gLocal.store(local); }

std::string FormatTime(std::int64_t ms) {
  long offset = 0;
  if (gLocal.load()) {
    const std::int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    offset = LocalOffset(s);
    ms += std::int64_t{offset} * 1000;
  }
  // Floor division, so times before the epoch read forward from their
  // second like any other.
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t daySeconds = seconds % 86400;
  if (daySeconds < 0) {
    daySeconds += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char zone[48] = "Z";
  if (gLocal.load()) {
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                  a / 3600, a / 60 % 60);
  }
  char text[128];
  std::snprintf(text, sizeof text,
                "%04" PRId64 "-%02u-%02uT%02u:%02u:%02u.%03u%s", y, m, d,
                static_cast<unsigned>(daySeconds / 3600),
                static_cast<unsigned>(daySeconds / 60 % 60),
                static_cast<unsigned>(daySeconds % 60),
                static_cast<unsigned>(rest), zone);
  return text;
}

}  // namespace HostMedia
}  // namespace Nimbo
