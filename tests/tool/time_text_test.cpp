/*
 * Checks the reading and writing of times held as milliseconds since 1970 in UTC. Reading takes a
 * plain number or ISO 8601 text and leaves the caller's value alone when it refuses, which the
 * tests see by presetting 42. A TimeReading changes how text without a zone or a time of day is
 * read. ShowLocalTime stays in force for later FormatTime calls, so the last test switches it
 * back.
 */
#include "Nimbo/HostMedia/TimeText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace Nimbo {
namespace HostMedia {
namespace {

struct GoodTime {
  const char* text;
  std::int64_t ms;
};

TEST(ParseTime, AcceptsMillisecondsAndIso8601) {
  // Text without a zone is UTC here, and an offset is subtracted: 19:00 at -0500 is 19 + 5 =
  // 24:00, midnight of the next day. Fraction digits count by place, so .5 is 500 ms and .25 is
  // 250 ms.
  const GoodTime cases[] = {
      {"0", 0},
      {"1704067200000", 1704067200000},
      {"-1500", -1500},
      {"253402300799999", kLastTimeMs},
      {"-62167219200000", kFirstTimeMs},
      {"2024-01-01T00:00:00Z", 1704067200000},
      {"2024-01-01T00:00:00", 1704067200000},
      {"2024-01-01 00:00:00z", 1704067200000},
      {"2024-01-01T00:00Z", 1704067200000},
      {"2024-01-01T00:00:00.5Z", 1704067200500},
      {"2024-01-01T00:00:00.25Z", 1704067200250},
      {"2024-01-01T00:00:00,125Z", 1704067200125},
      {"2024-01-01T01:00:00+01:00", 1704067200000},
      {"2023-12-31T19:00:00-0500", 1704067200000},
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2000-03-01T00:00:00Z", 951868800000},
  };
  for (const GoodTime& c : cases) {
    std::int64_t v = 42;
    EXPECT_TRUE(ParseTime(c.text, &v)) << c.text;
    EXPECT_EQ(v, c.ms) << c.text;
  }
}

TEST(ParseTime, RefusesOtherTextAndLeavesTheValue) {
  // Some cases sit just past an edge: 253402300800000 is one more than kLastTimeMs,
  // -62167219200001 one less than kFirstTimeMs, and 2023 has no 29 February.
  const char* const cases[] = {
      "",
      "-",
      "yesterday",
      "12ms",
      "9223372036854775808",
      "-9223372036854775809",
      // Past what the ISO form says: sums with spans would overflow.
      "9223372036854775807",
      "-9223372036854775808",
      "253402300800000",
      "-62167219200001",
      "2024-1-01T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00.1234Z",
      "2024-01-01T00:00:00+25:00",
      "2024-01-01T00:00:00Zjunk",
      "2024-01-01X00:00:00Z",
  };
  for (const char* text : cases) {
    std::int64_t v = 42;
    EXPECT_FALSE(ParseTime(text, &v)) << text;
    EXPECT_EQ(v, 42) << text;
  }
}

TEST(FormatTime, WritesUtcWithMillisecondsAndReadsBack) {
  EXPECT_EQ(FormatTime(1704067200250), "2024-01-01T00:00:00.250Z");
  EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatTime(-1), "1969-12-31T23:59:59.999Z");
  // The last value is the start of year 1, so the year must be padded to 0001 to read back.
  for (std::int64_t ms :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1709208000123},
        std::int64_t{-62135596800000}}) {
    std::int64_t back = 0;
    ASSERT_TRUE(ParseTime(FormatTime(ms), &back)) << FormatTime(ms);
    EXPECT_EQ(back, ms);
  }
  // Extreme values still give a text.
  EXPECT_FALSE(FormatTime(std::numeric_limits<std::int64_t>::min()).empty());
  // Both extremes lie outside the range that ParseTime accepts, so they are not read back.
  EXPECT_FALSE(FormatTime(std::numeric_limits<std::int64_t>::max()).empty());
}

TEST(ParseTime, ReadsDatesAloneLocalTimesAndFourDigitYearsOnly) {
  struct Case {
    const char* text;
    bool local;
    bool endOfDay;
    bool ok;
    std::int64_t ms;
  };
  // TZ=UTC-02 is two hours east of UTC all year.
  setenv("TZ", "UTC-02", 1);
  // Makes the C library take up the new TZ before local times are worked out.
  tzset();
  // endOfDay acts on a date alone: 1704067200000 + 86400000 - 1 = 1704153599999, while a given
  // 12:00:00 stays. A zone in the text wins over local. An offset can push a time out of range:
  // 0000-01-01T00:00:00+00:01 is a minute before the first one.
  const Case cases[] = {
      {"2024-01-01", false, false, true, 1704067200000},
      {"2024-01-01", false, true, true, 1704153599999},
      {"2024-01-01", true, false, true, 1704067200000 - 7200000},
      {"2024-01-01T02:00:00", true, false, true, 1704067200000},
      {"2024-01-01T02:00:00Z", true, false, true, 1704074400000},
      {"2024-01-01T12:00:00", false, true, true, 1704110400000},
      {"0000-01-01T00:00:00Z", false, false, true, -62167219200000},
      {"9999-12-31", false, true, true, 253402300799999},
      {"0000-01-01T00:00:00+00:01", false, false, false, 0},
      {"9999-12-31T23:59:59-00:01", false, false, false, 0},
      {"2024-02-30", false, false, false, 0},
      {"2024-01-01T", false, false, false, 0},
  };
  for (const Case& c : cases) {
    TimeReading how;
    how.local = c.local;
    how.endOfDay = c.endOfDay;
    std::int64_t v = 42;
    EXPECT_EQ(ParseTime(c.text, how, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.ms : 42) << c.text;
  }
  ShowLocalTime(true);
  EXPECT_EQ(FormatTime(1704067200000), "2024-01-01T02:00:00.000+02:00");
  ShowLocalTime(false);
  EXPECT_EQ(FormatTime(1704067200000), "2024-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace HostMedia
}  // namespace Nimbo
