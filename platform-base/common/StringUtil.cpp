/*
 * Two independent text helpers: a search for the nth occurrence of a character from the end, and a
 * UTC rendering of epoch milliseconds that splits off the days and turns them into a calendar
 * date.
 */
#include "Nimbo/Base/StringUtil.h"

#include <cstring>
#include <cwchar>

namespace Nimbo {

// Counts matches backwards from the end: for "a/b/c", '/' and 2 it returns the slash at index 1.
// Null text, n below 1 or too few matches give null.
char* strrnthchr(const char* text, int ch, int n) {
  if (text == nullptr || n < 1) return nullptr;
  const char target = static_cast<char>(ch);
  for (std::size_t i = std::strlen(text); i > 0; --i) {
    if (text[i - 1] == target && --n == 0) {
      return const_cast<char*>(text + i - 1);
    }
  }
  return nullptr;
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// algorithm); valid over the whole range of days that an int64 of
// milliseconds reaches.
void CivilFromDays(std::int64_t z, std::int64_t* year, unsigned* month,
                   unsigned* day) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and shifts no
  // other month.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (*month <= 2 ? 1 : 0);
}

}  // namespace

std::wstring ToSimpleString(const std::int64_t& time) {
  constexpr std::int64_t kMsPerDay = 86400000;
  std::int64_t days = time / kMsPerDay;
  std::int64_t rest = time % kMsPerDay;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 becomes day -1 with
  // 86399999 ms left, shown as 1969-12-31 23:59:59.999.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, &year, &month, &day);
  const auto ms = static_cast<unsigned>(rest % 1000);
  const auto seconds = static_cast<unsigned>(rest / 1000);
  wchar_t text[64];
  std::swprintf(text, 64, L"%04lld-%02u-%02u %02u:%02u:%02u.%03u",
                static_cast<long long>(year), month, day, seconds / 3600,
                seconds / 60 % 60, seconds % 60, ms);
  return text;
}

}  // namespace Nimbo
