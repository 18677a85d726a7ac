/*
 * Checks the module's logging from the macro call to the line a sink receives. The two helpers
 * that shorten function signatures and paths are tested alone first, then real calls run with a
 * sink that stores their lines. Sink and level are shared by the whole program, so each test that
 * logs holds a Capture, which restores the level and removes the sink when the test ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/MediaService/Impl/Log.h"

namespace Nimbo {

namespace probe {
// The call stays on one line: compilers differ in which line of a
// multi-line macro call __LINE__ names.
int LoggingFunction() {
  const wchar_t* text = L"wide";
  // Too large for 32 bits, so a format that read only half of it would print another number.
  const long long big = -5000000000LL;
  // The return below reports this line as __LINE__ - 1, so nothing, not even a comment, may come
  // between the two.
  NIMBO_LOG_TRACE(L"t " NIMBO_FMT_WSTR L" " NIMBO_FMT_I64, text, big);
  return __LINE__ - 1;
}
}  // namespace probe

namespace {

TEST(QualifiedFunctionNameTest, StripsReturnTypeAndParameters) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"virtual int "
       "Nimbo::SearchMediaService::StartStream(Nimbo::MediaService::Command*)",
       "Nimbo::SearchMediaService::StartStream"},
      {"void Nimbo::F()", "Nimbo::F"},
      {"std::map<int, int> Nimbo::A<int, char>::G(std::pair<int, int>)",
       "Nimbo::A<int, char>::G"},
      {"Nimbo::SearchMediaService::SearchMediaService(Nimbo::Ferrow::Database&"
       ")",
       "Nimbo::SearchMediaService::SearchMediaService"},
      {"Nimbo::SearchMediaService::Stop", "Nimbo::SearchMediaService::Stop"},
  };
  for (const Case& c : cases) {
    char out[256];
    log_internal::QualifiedFunctionName(c.signature, out, sizeof(out));
    EXPECT_STREQ(out, c.name) << c.signature;
  }
  // Six bytes hold five characters and the terminator, so "Nimbo::F" is cut to "Nimbo" and still
  // ends properly.
  char small[6];
  log_internal::QualifiedFunctionName("void Nimbo::F()", small, sizeof(small));
  EXPECT_STREQ(small, "Nimbo");
}

TEST(ShortPathTest, LastThreeComponentsOrTheWholePath) {
  const std::string sep(1, NIMBO_PATH_SEPARATOR);
  const std::string deep = "root" + sep + "Platform" + sep + "MediaService" +
                           sep + "Impl" + sep + "X.cpp";
  EXPECT_EQ(std::string(log_internal::ShortPath(deep.c_str())),
            "MediaService" + sep + "Impl" + sep + "X.cpp");
  // Exactly three components: there is nothing to drop.
  const std::string exact = "a" + sep + "b" + sep + "c";
  EXPECT_EQ(std::string(log_internal::ShortPath(exact.c_str())), exact);
  EXPECT_STREQ(log_internal::ShortPath("X.cpp"), "X.cpp");
}

struct Capture {
  Capture() {
    previous = SysLog::GetLevel();
    // The sink keeps a pointer to this object, so a Capture must stay where it was built, and the
    // destructor has to remove the sink before lines is gone.
    SysLog::SetSink([this](const SysLog::Line& l) { lines.push_back(l); });
  }
  ~Capture() {
    SysLog::SetSink(nullptr);
    SysLog::SetLevel(previous);
  }
  int previous;
  std::vector<SysLog::Line> lines;
};

TEST(ModuleLogTest, LineCarriesQualifiedNameShortPathAndLine) {
  Capture capture;
  SysLog::SetLevel(SysLog::kTrace);
  const int line = probe::LoggingFunction();
  ASSERT_EQ(capture.lines.size(), 1u);
  const SysLog::Line& l = capture.lines[0];
  EXPECT_EQ(l.module, L"Nimbo");
  EXPECT_EQ(l.level, SysLog::kTrace);
  EXPECT_EQ(l.function, "Nimbo::probe::LoggingFunction");
  const std::string sep(1, NIMBO_PATH_SEPARATOR);
  EXPECT_EQ(l.file, "tests" + sep + "core" + sep + "module_log_test.cpp");
  EXPECT_EQ(l.line, line);
  EXPECT_EQ(l.text, L"t wide -5000000000");
}

TEST(ModuleLogTest, NothingIsFormattedBelowTheEnabledLevel) {
  Capture capture;
  SysLog::SetLevel(SysLog::kError);
  int evaluated = 0;
  // The increment is the probe: it stays at 0 only if the macro tests the level before it
  // evaluates its arguments.
  NIMBO_LOG_TRACE(L"%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.lines.empty());
  NIMBO_LOG_ERROR(L"%d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.lines.size(), 1u);
}

}  // namespace
}  // namespace Nimbo
