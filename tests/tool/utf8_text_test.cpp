// Stream names made valid UTF-8: what is UTF-8 stays as it was, each bad
// sequence becomes one U+FFFD, and the text around it is kept.
#include <gtest/gtest.h>

#include <string>

#include "Nimbo/HostMedia/Utf8Text.h"

namespace Nimbo {
namespace HostMedia {
namespace {

TEST(ValidUtf8, ReplacesWhatIsNotUtf8) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    const char* name;
    std::string text;
    std::string valid;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "cam-1.ts", "cam-1.ts"},
      {"two to four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
      {"non-characters", "\xEF\xBF\xBE\xEF\xBF\xBF",
       "\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"stray byte", "cl\xFFip.ts", "cl" + r + "ip.ts"},
      {"Latin-1", "caf\xE9.ts", "caf" + r + ".ts"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"cut at the end", "a\xE2\x82", "a" + r + r},
      {"cut before ASCII", "\xE2\x82z", r + r + "z"},
      {"overlong", "\xC0\xAF", r},
      {"surrogate", "\xED\xA0\x80", r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace HostMedia
}  // namespace Nimbo
