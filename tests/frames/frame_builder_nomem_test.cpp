// Frames whose allocation fails. This executable replaces the global
// allocation functions so that a test can make one chosen allocation fail;
// it holds no other tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "Nimbo/Base/ResultCode.h"
#include "Platform/MediaService/MediaFrame.h"
#include "record_fixture.h"

namespace {

// Allocations counted from Arm(); the one numbered `failAt` fails.
int g_allocations = 0;
int g_failAt = -1;

bool NextAllocationFails() {
  if (g_failAt < 0) return false;
  return g_allocations++ == g_failAt;
}

void Arm(int failAt) {
  g_allocations = 0;
  g_failAt = failAt;
}

void Disarm() { g_failAt = -1; }

}  // namespace

void* operator new(std::size_t size) {
  if (NextAllocationFails()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (NextAllocationFails()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
  ~NoMemoryTest() override { Disarm(); }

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
    Arm(failing);
    const int result =
        helper.BuildFrames(fx.Record(), 1, 1, Forward(), frames.frames);
    Disarm();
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
  Arm(2);  // audio frame, video frame, then the list's growth
  EXPECT_EQ(Build(), ResultNoMemory);
  Disarm();
  ASSERT_EQ(out.size(), 1u);
  FrameView v;
  ASSERT_EQ(ParseFrame(out[0], FrameSizeFromHeader(out[0]), &v),
            FrameStatus::kOk);
  EXPECT_EQ(v.mediaType, kFrameAudio);
}

TEST_F(NoMemoryTest, BuildsAgainOnceMemoryReturns) {
  Arm(0);
  EXPECT_EQ(Build(), ResultNoMemory);
  Disarm();
  EXPECT_EQ(Build(), ResultPastEnd);
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(NoMemoryTest, EndOfStreamFrameAllocationFails) {
  Arm(0);
  std::uint8_t* frame = BuildEndOfStreamFrame(Forward(), 1, 1, 0);
  Disarm();
  EXPECT_EQ(frame, nullptr);
}

}  // namespace
}  // namespace Nimbo
