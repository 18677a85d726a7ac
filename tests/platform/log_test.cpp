#include "Nimbo/Base/SysLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace Nimbo {
namespace {

class SysLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SysLog::GetLevel();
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
  const std::wstring big(5000, L'x');
  EXPECT_TRUE(SysLog::WriteLog(L"Nimbo", SysLog::kError, {"f", "f.cpp", 1},
                               L"%ls", big.c_str()));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, big);
}

}  // namespace
}  // namespace Nimbo
