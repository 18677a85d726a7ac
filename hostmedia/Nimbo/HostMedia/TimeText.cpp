#include "Nimbo/HostMedia/TimeText.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace Nimbo {
namespace HostMedia {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm), valid for every year the parser accepts.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30,
                                   31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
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
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return false;
  std::uint64_t v = 0;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
      (negative ? 1 : 0);
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = negative ? static_cast<std::int64_t>(0 - v)
                  : static_cast<std::int64_t>(v);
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
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  const std::int64_t days = DaysFromCivil(year, month, day);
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
