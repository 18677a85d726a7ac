#include "Nimbo/HostMedia/FrameQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

namespace Nimbo {
namespace HostMedia {
namespace {

std::uint8_t* NewFrame(std::uint8_t tag) {
  auto* f = static_cast<std::uint8_t*>(::operator new(4));
  f[0] = tag;
  return f;
}

TEST(FrameQueue, TakesEveryFrameAndSaysWhenFull) {
  FrameQueue q(3, 1000);
  EXPECT_FALSE(q.Push(NewFrame(1), 4));
  EXPECT_FALSE(q.Push(NewFrame(2), 4));
  EXPECT_TRUE(q.Push(NewFrame(3), 4));  // the third fills it
  EXPECT_TRUE(q.Push(NewFrame(4), 4));  // still taken
  EXPECT_FALSE(q.Drained());
  EXPECT_EQ(q.peakFrames(), 4u);
  for (std::uint8_t tag = 1; tag <= 4; ++tag) {
    std::size_t size = 0;
    std::uint8_t* f = q.Pop(&size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f[0], tag);  // in order
    EXPECT_EQ(size, 4u);
    ::operator delete(f);
    EXPECT_EQ(q.popped(), tag);
  }
  EXPECT_TRUE(q.Drained());
}

TEST(FrameQueue, IsFullByBytesToo) {
  FrameQueue q(100, 10);
  EXPECT_FALSE(q.Push(NewFrame(1), 6));
  EXPECT_TRUE(q.Push(NewFrame(2), 6));
  std::size_t size;
  ::operator delete(q.Pop(&size));
  EXPECT_FALSE(q.Push(NewFrame(3), 2));  // 8 bytes left in it
}

TEST(FrameQueue, PopWaitsForAFrameAndEndsAfterClose) {
  FrameQueue q(8, 1000);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Push(NewFrame(7), 4);
    q.Close();
  });
  std::size_t size = 0;
  std::uint8_t* f = q.Pop(&size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f[0], 7);
  ::operator delete(f);
  EXPECT_EQ(q.Pop(&size), nullptr);
  producer.join();
}

TEST(FrameQueue, ReleasesWhatIsLeft) {
  // Under the sanitizers a leak here fails the test run.
  FrameQueue q(8, 1000);
  q.Push(NewFrame(1), 4);
  q.Push(NewFrame(2), 4);
  q.Close();
}

}  // namespace
}  // namespace HostMedia
}  // namespace Nimbo
