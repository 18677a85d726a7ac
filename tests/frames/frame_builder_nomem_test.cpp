// Frames whose allocation fails. This executable replaces the global
// allocation functions (failing_allocator.cpp) so that a test can make one
// chosen allocation fail; it holds no other tests.
#include <gtest/gtest.h>

#include "Nimbo/Base/ResultCode.h"
#include "Platform/MediaService/MediaFrame.h"
#include "failing_allocator.h"
#include "record_fixture.h"

namespace Nimbo {
namespace {

ReadCondition Forward() {
  ReadCondition c;
  c.beginTime = 0;
  c.endTime = 10;
  return c;
}

class NoMemoryTest : public ::testing::Test {
 protected:
  NoMemoryTest() {
    fx.record.baseTime = 20;  // past the end of Forward()
    fx.AddAudio(0, {1});
    fx.AddVideo({2});
    fx.AddExtra(Ferrow::kExtraData, {3});
  }
  ~NoMemoryTest() override { StopFailingAllocations(); }

  int Build() {
    return helper.BuildFrames(fx.Record(), 1, 1, Forward(), out.frames);
  }

  ReadQueryHelper helper;
  RecordFixture fx;
  OwnedFrames out;
};

// Each frame's allocation in turn: the frames before it stay, nothing
// after it is built, and the answer is ResultNoMemory rather than the past
// end that the frames before it would have given.
TEST_F(NoMemoryTest, FrameAllocationFails) {
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    OwnedFrames frames;
    frames.frames.reserve(3);
    FailAllocation(failing);
    const int result =
        helper.BuildFrames(fx.Record(), 1, 1, Forward(), frames.frames);
    StopFailingAllocations();
    EXPECT_EQ(result, ResultNoMemory);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(failing));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      FrameView v;
      EXPECT_EQ(ParseFrame(frames[i], FrameSizeFromHeader(frames[i]), &v),
                FrameStatus::kOk);
    }
  }
}

// The list's own growth fails after the frame was made: the frame is
// released (LeakSanitizer would report it), the list keeps what it held.
TEST_F(NoMemoryTest, ListGrowthFails) {
  out.frames.reserve(1);
  FailAllocation(2);  // audio frame, video frame, then the list's growth
  EXPECT_EQ(Build(), ResultNoMemory);
  StopFailingAllocations();
  ASSERT_EQ(out.size(), 1u);
  FrameView v;
  ASSERT_EQ(ParseFrame(out[0], FrameSizeFromHeader(out[0]), &v),
            FrameStatus::kOk);
  EXPECT_EQ(v.mediaType, kFrameAudio);
}

TEST_F(NoMemoryTest, BuildsAgainOnceMemoryReturns) {
  FailAllocation(0);
  EXPECT_EQ(Build(), ResultNoMemory);
  StopFailingAllocations();
  EXPECT_EQ(Build(), ResultPastEnd);
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(NoMemoryTest, EndOfStreamFrameAllocationFails) {
  FailAllocation(0);
  std::uint8_t* frame = BuildEndOfStreamFrame(Forward(), 1, 1, 0);
  StopFailingAllocations();
  EXPECT_EQ(frame, nullptr);
}

}  // namespace
}  // namespace Nimbo
