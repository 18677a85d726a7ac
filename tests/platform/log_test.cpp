/*
 * Checks which log lines are written, what a sink receives and how a line is encoded on stderr.
 * The level and the sink belong to SysLog as a whole, not to an object, so each test that changes
 * them has to put them back. The fixture collects lines through a sink, while the encoding test
 * installs none and captures stderr instead.
 */
#include "Nimbo/Base/SysLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Nimbo {
namespace {

class SysLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SysLog::GetLevel();
    // The sink captures this fixture, so it must be taken out again before the fixture is
    // destroyed; otherwise a later log call would reach a dead lines_.
    SysLog::SetSink(
        [this](const SysLog::Line& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    SysLog::SetSink(nullptr);
    SysLog::SetLevel(previous_);
  }
  int previous_ = 0;
  std::vector<SysLog::Line> lines_;
};

TEST_F(SysLogTest, LevelDecidesWhatIsWritten) {
  SysLog::SetLevel(SysLog::kError);
  EXPECT_TRUE(SysLog::IsEnabled(L"Nimbo", SysLog::kError));
  EXPECT_FALSE(SysLog::IsEnabled(L"Nimbo", SysLog::kTrace));
  const SysLog::Location where{"Nimbo::F", "a/b/c.cpp", 7};
  // A line below the level is refused with false and does not reach the sink; the same call
  // succeeds once the level is kTrace.
  EXPECT_FALSE(SysLog::WriteLog(L"Nimbo", SysLog::kTrace, where, L"hidden"));
  EXPECT_TRUE(lines_.empty());

  SysLog::SetLevel(SysLog::kTrace);
  EXPECT_TRUE(SysLog::WriteLog(L"Nimbo", SysLog::kTrace, where, L"%ls and %d",
                               L"wide", 42));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].module, L"Nimbo");
  EXPECT_EQ(lines_[0].function, "Nimbo::F");
  EXPECT_EQ(lines_[0].file, "a/b/c.cpp");
  EXPECT_EQ(lines_[0].line, 7);
  EXPECT_EQ(lines_[0].text, L"wide and 42");
}

TEST_F(SysLogTest, LongLinesAreWrittenWhole) {
  SysLog::SetLevel(SysLog::kTrace);
  // Far longer than a typical fixed formatting buffer, so a cut at some internal limit would show
  // as a shorter text.
  const std::wstring big(5000, L'x');
  EXPECT_TRUE(SysLog::WriteLog(L"Nimbo", SysLog::kError, {"f", "f.cpp", 1},
                               L"%ls", big.c_str()));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, big);
}

// The line written to stderr is UTF-8: code points past the 16-bit range
// (a surrogate pair where wchar_t is 16 bits) are one 4-byte sequence, and a
// surrogate without its other half becomes U+FFFD.
TEST(SysLogUtf8, StderrLineIsUtf8) {
  const int previous = SysLog::GetLevel();
  SysLog::SetLevel(SysLog::kTrace);
  // Stores each value as one wchar_t. Where wchar_t is 32 bits, the two halves of a pair stay
  // separate elements, and the writer is still expected to join them.
  auto units = [](std::initializer_list<std::uint32_t> list) {
    std::wstring text;
    for (std::uint32_t u : list) text.push_back(static_cast<wchar_t>(u));
    return text;
  };
  struct Case {
    const char* name;
    std::wstring text;
    std::string utf8;
  };
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its lower ten bits 0x200
  // give DE00. In "lone high" the expected literal is split because \xBDa would be read as one hex
  // escape.
  const Case cases[] = {
      {"ascii", L"abc", "abc"},
      {"two and three bytes", units({0xE9, 0x20AC}), "\xC3\xA9\xE2\x82\xAC"},
      {"past the 16-bit range", L"\U0001F600", "\xF0\x9F\x98\x80"},
      {"pair as units", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"last of the range", units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
      {"lone high", units({0xD83D, 'a'}),
       "\xEF\xBF\xBD"
       "a"},
      {"high at the end", units({'a', 0xD83D}), "a\xEF\xBF\xBD"},
      {"lone low", units({0xDE00}), "\xEF\xBF\xBD"},
      {"halves swapped", units({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The brackets pin both ends of the text, so a stray or dropped byte beside it fails the
    // search. The text serves as the format itself, which works because no case contains a percent
    // sign.
    const std::wstring format = L"<" + c.text + L">";
    ::testing::internal::CaptureStderr();
    SysLog::WriteLog(L"Nimbo", SysLog::kError, {"f", "f.cpp", 1},
                     format.c_str());
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("<" + c.utf8 + ">\n"), std::string::npos) << written;
  }
  SysLog::SetLevel(previous);
}

}  // namespace
}  // namespace Nimbo
