/*
 * Checks the text form of a Guid against its 16 stored bytes in both directions, then the refusal
 * of malformed text and the ordering of values. Each test builds its own Guid values and shares
 * nothing.
 */
#include "Nimbo/Base/Guid.h"

#include <gtest/gtest.h>

namespace Nimbo {
namespace {

TEST(GuidTest, ParseUsesThePlatformLayout) {
  Guid g;
  ASSERT_TRUE(Guid::Parse("{90BE5588-79DA-4C61-94D1-3AA60DDF074D}", &g));
  // The first three groups are stored low byte first, so 90BE5588 becomes 88 55 BE 90 and 79DA
  // becomes DA 79; the last two groups keep the order of the text.
  const std::uint8_t expected[16] = {0x88, 0x55, 0xBE, 0x90, 0xDA, 0x79,
                                     0x61, 0x4C, 0x94, 0xD1, 0x3A, 0xA6,
                                     0x0D, 0xDF, 0x07, 0x4D};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g.bytes[i], expected[i]) << i;
  EXPECT_EQ(g.ToString(), "{90BE5588-79DA-4C61-94D1-3AA60DDF074D}");

  Guid lower;
  ASSERT_TRUE(Guid::Parse("90be5588-79da-4c61-94d1-3aa60ddf074d", &lower));
  EXPECT_EQ(lower, g);
}

TEST(GuidTest, ParseRejectsMalformedTextAndLeavesTheOutputAlone) {
  const char* bad[] = {
      "",
      "{}",
      "{90BE5588-79DA-4C61-94D1-3AA60DDF074}",    // one digit short
      "{90BE5588-79DA-4C61-94D1-3AA60DDF074DX}",  // one too many
      "{90BE5588+79DA-4C61-94D1-3AA60DDF074D}",   // wrong separator
      "{90BE5588-79DA-4C61-94D1-3AA60DDF074G}",   // not hex
      "90BE5588-79DA-4C61-94D1-3AA60DDF074D}",    // unbalanced brace
  };
  for (const char* text : bad) {
    Guid g;
    // A parser that stored bytes while still reading would replace this 7 before it met the bad
    // character.
    g.bytes[0] = 7;
    EXPECT_FALSE(Guid::Parse(text, &g)) << text;
    EXPECT_EQ(g.bytes[0], 7) << text;
  }
}

TEST(GuidTest, CompareIsByteWise) {
  Guid a, b;
  b.bytes[15] = 1;
  EXPECT_LT(a.Compare(b), 0);
  EXPECT_GT(b.Compare(a), 0);
  EXPECT_EQ(a.Compare(a), 0);
  // Read as a signed char, 0x80 would be -128 and sort below b's leading 0.
  Guid c;
  c.bytes[0] = 0x80;  // compared as unsigned bytes
  EXPECT_GT(c.Compare(b), 0);
}

}  // namespace
}  // namespace Nimbo
