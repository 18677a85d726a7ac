/*
 * Checks three text helpers: the search for a character counted from the end, the UTC time text
 * made from milliseconds since 1970, and the texts of result codes.
 */
#include "Nimbo/Base/StringUtil.h"

#include <gtest/gtest.h>

#include <limits>

#include "Nimbo/Base/ResultCode.h"

namespace Nimbo {
namespace {

TEST(StrrnthchrTest, FindsTheNthOccurrenceFromTheEnd) {
  const char* path = "a/b/c/d/e.cpp";
  EXPECT_STREQ(strrnthchr(path, '/', 1), "/e.cpp");
  EXPECT_STREQ(strrnthchr(path, '/', 3), "/c/d/e.cpp");
  // The path has four slashes, so the fourth from the end is the first one, and asking for a fifth
  // gives null. Counting starts at 1, which makes 0 a request without an answer.
  EXPECT_STREQ(strrnthchr(path, '/', 4), "/b/c/d/e.cpp");
  EXPECT_EQ(strrnthchr(path, '/', 5), nullptr);
  EXPECT_EQ(strrnthchr("plain", '/', 1), nullptr);
  EXPECT_EQ(strrnthchr(nullptr, '/', 1), nullptr);
  EXPECT_EQ(strrnthchr(path, '/', 0), nullptr);
}

TEST(ToSimpleStringTest, FormatsUtcWithMilliseconds) {
  // The time -1 needs rounding towards the past: plain division would give second 0 and -1 ms
  // instead of 23:59:59.999 on the day before. The last case is a leap day in a century year
  // divisible by 400.
  struct Case {
    std::int64_t time;
    const wchar_t* text;
  } cases[] = {
      {0, L"1970-01-01 00:00:00.000"},
      {1766418276123, L"2025-12-22 15:44:36.123"},
      {-1, L"1969-12-31 23:59:59.999"},
      {951782400000, L"2000-02-29 00:00:00.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToSimpleString(c.time), c.text) << c.time;
  }
}

TEST(ToSimpleStringTest, ExtremesGiveTextWithoutCrashing) {
  EXPECT_FALSE(
      ToSimpleString(std::numeric_limits<std::int64_t>::max()).empty());
  EXPECT_FALSE(
      ToSimpleString(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(ResultStringTest, EveryKnownCodeHasItsOwnTextAndOthersTheirNumber) {
  const int codes[] = {
      ResultOk,           ResultAlreadyCreated, ResultNotStarted,
      ResultNoReadQuery,  ResultNoMemory,       ResultInvalidArgument,
      ResultObserverBusy, ResultPastEnd,        ResultReadAborted,
      DbNoMoreRecords,    DbRecordFailure};
  std::set<std::wstring> texts;
  for (int code : codes) {
    // A known code must not fall back to its number, which is the answer for unknown codes such as
    // 4242.
    const std::wstring text = ResultString(code);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, std::to_wstring(code));
    texts.insert(text);
  }
  // Two codes sharing a text would leave fewer entries in the set than in the array.
  EXPECT_EQ(texts.size(), sizeof(codes) / sizeof(codes[0]));
  EXPECT_STREQ(ResultString(4242), L"4242");
  EXPECT_STREQ(ResultString(-7), L"-7");
}

}  // namespace
}  // namespace Nimbo
