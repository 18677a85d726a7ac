/*
 * Checks how a MediaService::Command and a ReadCondition are turned into each other and when the
 * two match. ToReadCondition carries the streams, range, mode, direction and options across and
 * sets kind to 1. CommandFromCondition brings back the same fields without the options, and
 * Matches looks at range, mode and direction alone.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Platform/MediaService/Impl/ReadQueryHelper.h"

namespace Nimbo {
namespace {

// Varies only the last guid byte, so Stream(1) and Stream(2) are distinct ids that differ in
// nothing else.
StreamId Stream(std::uint8_t b) {
  StreamId id;
  id.guid.bytes[15] = b;
  return id;
}

TEST(CommandTest, DefaultsAreTheDocumentedOnes) {
  const MediaService::Command c;
  EXPECT_TRUE(c.streamSet1.empty());
  EXPECT_TRUE(c.streamSet2.empty());
  EXPECT_EQ(c.beginTime, 0);
  EXPECT_EQ(c.endTime, 0);
  // mode and direction do not default to zero, so a zero-filled command is not a default one.
  EXPECT_EQ(c.mode, -1);
  EXPECT_EQ(c.direction, 1);
  EXPECT_EQ(c.optionA, 0);
  EXPECT_EQ(c.optionB, 0);
  EXPECT_EQ(c.optionC, 0);
}

TEST(ToReadConditionTest, DefaultCommand) {
  ReadQueryHelper helper;
  // The helper hands over a raw pointer that the caller must free; unique_ptr does so even when an
  // ASSERT leaves the test early.
  std::unique_ptr<ReadCondition> r(helper.ToReadCondition({}));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->streamSet1.empty());
  EXPECT_TRUE(r->streamSet2.empty());
  EXPECT_EQ(r->beginTime, 0);
  EXPECT_EQ(r->endTime, 0);
  EXPECT_EQ(r->direction, 1);
  EXPECT_EQ(r->mode, -1);
  EXPECT_EQ(r->kind, 1);
  EXPECT_EQ(r->optionA, 0);
  EXPECT_EQ(r->optionB, 0);
  EXPECT_EQ(r->optionC, 0);
}

// Every field distinct, so a field copied into its neighbour shows.
TEST(ToReadConditionTest, FullCommandFieldByField) {
  MediaService::Command c;
  c.streamSet1 = {Stream(1), Stream(2)};
  c.streamSet2 = {Stream(3)};
  c.beginTime = 1000;
  c.endTime = 2000;
  c.mode = 7;
  // The default is 1, so a conversion that forgot this field would be caught.
  c.direction = 0;
  c.optionA = 11;
  // Needs more than 32 bits: a copy through a 32-bit integer would keep only 12.
  c.optionB = 0x100000000LL + 12;
  c.optionC = 13;
  ReadQueryHelper helper;
  std::unique_ptr<ReadCondition> r(helper.ToReadCondition(c));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->streamSet1, c.streamSet1);
  EXPECT_EQ(r->streamSet2, c.streamSet2);
  EXPECT_EQ(r->beginTime, 1000);
  EXPECT_EQ(r->endTime, 2000);
  EXPECT_EQ(r->direction, 0);
  EXPECT_EQ(r->mode, 7);
  EXPECT_EQ(r->kind, 1);
  EXPECT_EQ(r->optionA, 11);
  EXPECT_EQ(r->optionB, 0x100000000LL + 12);
  EXPECT_EQ(r->optionC, 13);
}

TEST(ReadConditionTest, ScalarFieldsStandInTheConditionsOwnOrder) {
  // direction before mode before kind, the int32 options before optionB.
  const ReadCondition r;
  auto at = [&r](const void* field) {
    // Byte offset of a field within r. Only the order of the offsets is compared, so padding and
    // field sizes may differ between platforms.
    return static_cast<const char*>(field) - reinterpret_cast<const char*>(&r);
  };
  EXPECT_LT(at(&r.endTime), at(&r.direction));
  EXPECT_LT(at(&r.direction), at(&r.mode));
  EXPECT_LT(at(&r.mode), at(&r.kind));
  EXPECT_LT(at(&r.kind), at(&r.optionC));
  EXPECT_LT(at(&r.optionC), at(&r.optionA));
  EXPECT_LT(at(&r.optionA), at(&r.optionB));
}

TEST(MatchesTest, RangeModeAndDirectionDecide) {
  ReadCondition r;
  r.streamSet1 = {Stream(1)};
  r.beginTime = 10;
  r.endTime = 20;
  r.mode = 3;
  r.direction = 1;
  r.optionA = 5;

  // Agrees with r on range, mode and direction but leaves out its stream 1 and its optionA of 5,
  // so even the "same" case shows that streams and options are ignored.
  auto base = [] {
    MediaService::Command c;
    c.beginTime = 10;
    c.endTime = 20;
    c.mode = 3;
    c.direction = 1;
    return c;
  };
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer.
    void (*change)(MediaService::Command&);
    bool matches;
  } cases[] = {
      {"same", [](MediaService::Command&) {}, true},
      {"other sets",
       [](MediaService::Command& c) { c.streamSet2 = {Stream(9)}; }, true},
      {"other options",
       [](MediaService::Command& c) {
         c.optionA = 1;
         c.optionB = 2;
         c.optionC = 3;
       },
       true},
      {"begin", [](MediaService::Command& c) { c.beginTime = 11; }, false},
      {"end", [](MediaService::Command& c) { c.endTime = 21; }, false},
      {"mode", [](MediaService::Command& c) { c.mode = -1; }, false},
      {"direction", [](MediaService::Command& c) { c.direction = 0; }, false},
  };
  for (const Case& k : cases) {
    // A fresh command for each case, so that exactly one change separates it from the base and no
    // change carries over to the next.
    MediaService::Command c = base();
    k.change(c);
    EXPECT_EQ(Matches(c, r), k.matches) << k.what;
  }
}

TEST(CommandFromConditionTest, TakesStreamsRangeModeDirectionOnly) {
  ReadCondition r;
  r.streamSet1 = {Stream(1)};
  r.streamSet2 = {Stream(2)};
  r.beginTime = 5;
  r.endTime = 6;
  r.mode = 2;
  r.direction = 0;
  // Nonzero on purpose: the zeros expected below then prove that the options were left behind.
  r.optionA = 7;
  r.optionB = 8;
  r.optionC = 9;
  const MediaService::Command c = CommandFromCondition(r);
  EXPECT_EQ(c.streamSet1, r.streamSet1);
  EXPECT_EQ(c.streamSet2, r.streamSet2);
  EXPECT_EQ(c.beginTime, 5);
  EXPECT_EQ(c.endTime, 6);
  EXPECT_EQ(c.mode, 2);
  EXPECT_EQ(c.direction, 0);
  EXPECT_EQ(c.optionA, 0);
  EXPECT_EQ(c.optionB, 0);
  EXPECT_EQ(c.optionC, 0);
}

}  // namespace
}  // namespace Nimbo
