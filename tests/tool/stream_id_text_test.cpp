/*
 * Checks that stream id text parses with or without braces and that a formatted id parses back to
 * an equal one.
 */
#include "Nimbo/HostMedia/StreamIdText.h"

#include <gtest/gtest.h>

#include <string>

namespace Nimbo {
namespace HostMedia {
namespace {

const char kGuidA[] = "{6F1B71F2-273E-4B8B-A89C-EE2C41097228}";
const char kGuidB[] = "5A53D0CC-83D2-4CF1-913B-EEF87E1A2CE4";

TEST(StreamIdText, RoundTrips) {
  Nimbo::StreamId id;
  ASSERT_TRUE(ParseStreamId(kGuidB, &id));
  EXPECT_EQ(id.index, 0);
  EXPECT_EQ(FormatStreamId(id), std::string("{") + kGuidB + "}:0");
  ASSERT_TRUE(ParseStreamId(std::string(kGuidA) + ":255", &id));
  EXPECT_EQ(id.index, 255);
  Nimbo::StreamId back;
  ASSERT_TRUE(ParseStreamId(FormatStreamId(id), &back));
  EXPECT_EQ(back, id);
  // After a colon an index must follow, so a missing or negative one is refused; only text without
  // the colon means index 0.
  EXPECT_FALSE(ParseStreamId(std::string(kGuidA) + ":", &back));
  EXPECT_FALSE(ParseStreamId(std::string(kGuidA) + ":-1", &back));
  EXPECT_FALSE(ParseStreamId("", &back));
}

}  // namespace
}  // namespace HostMedia
}  // namespace Nimbo
