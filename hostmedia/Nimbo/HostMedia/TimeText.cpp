#include "Nimbo/HostMedia/TimeText.h"

#include <date/date.h>

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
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
  *out = v;
  return true;
}

bool ParseIso8601(const std::string& text, std::int64_t* out) {
  const char* p = text.c_str();
  unsigned year, month, day, hour, minute, second = 0, millis = 0;
  if (!Digits(p, 4, &year) || *p++ != '-' || !Digits(p, 2, &month) ||
      *p++ != '-' || !Digits(p, 2, &day)) {
    return false;
  }
  if (*p != 'T' && *p != 't' && *p != ' ') return false;
  ++p;
  if (!Digits(p, 2, &hour) || *p++ != ':' || !Digits(p, 2, &minute)) {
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
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int sign = *p == '-' ? -1 : 1;
    ++p;
    unsigned oh, om;
    if (!Digits(p, 2, &oh)) return false;
    if (*p == ':') ++p;
    if (!Digits(p, 2, &om) || oh > 23 || om > 59) return false;
    offsetMinutes = sign * static_cast<int>(oh * 60 + om);
  }
  if (*p != '\0') return false;
  const date::year_month_day ymd{date::year{static_cast<int>(year)},
                                 date::month{month}, date::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 +
                               second - std::int64_t{offsetMinutes} * 60;
  *out = seconds * 1000 + millis;
  return true;
}

}  // namespace

bool ParseTime(const std::string& text, std::int64_t* out) {
  std::int64_t v;
  if (!ParseMilliseconds(text, &v) && !ParseIso8601(text, &v)) return false;
  *out = v;
  return true;
}

std::string FormatTime(std::int64_t ms) {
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
  char text[64];
  std::snprintf(
      text, sizeof text, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02u.%03uZ", y, m,
      d, static_cast<unsigned>(daySeconds / 3600),
      static_cast<unsigned>(daySeconds / 60 % 60),
      static_cast<unsigned>(daySeconds % 60), static_cast<unsigned>(rest));
  return text;
}

}  // namespace HostMedia
}  // namespace Nimbo
