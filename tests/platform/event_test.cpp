#include "Nimbo/Base/Event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Nimbo {
namespace {

using Clock = std::chrono::steady_clock;

long long ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               since)
      .count();
}

TEST(EventTest, UnsignalledWaitTimesOutAfterAboutTheTimeAsked) {
  Event event;
  ASSERT_EQ(event.Create(1, 0, nullptr), 0);
  const auto start = Clock::now();
  EXPECT_EQ(event.Wait(50), Event::kWaitTimeout);
  const long long ms = ElapsedMs(start);
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 2000);
}

// The delivery loop paces itself on these waits, so a wait on an event that
// does not exist (never created, or closed) must still take its time.
TEST(EventTest, WaitOnNeverCreatedOrClosedEventStillWaits) {
  Event never;
  auto start = Clock::now();
  EXPECT_EQ(never.Wait(50), Event::kWaitFailed);
  EXPECT_GE(ElapsedMs(start), 45);

  Event closed;
  ASSERT_EQ(closed.Create(1, 0, nullptr), 0);
  closed.Close();
  start = Clock::now();
  EXPECT_EQ(closed.Wait(50), Event::kWaitFailed);
  EXPECT_GE(ElapsedMs(start), 45);
}

TEST(EventTest, CloseWhileAnotherThreadWaitsEndsThatWaitInItsTime) {
  Event event;
  ASSERT_EQ(event.Create(1, 0, nullptr), 0);
  int result = 0;
  const auto start = Clock::now();
  std::thread waiter([&] { result = event.Wait(200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  event.Close();
  waiter.join();
  EXPECT_EQ(result, Event::kWaitFailed);
  EXPECT_GE(ElapsedMs(start), 150);
  EXPECT_LT(ElapsedMs(start), 5000);
}

TEST(EventTest, SignalEndsWaitAtOnce) {
  Event event;
  ASSERT_EQ(event.Create(0, 0, nullptr), 0);
  EXPECT_EQ(event.Create(0, 0, nullptr), 1);
  std::thread setter([&] { event.Set(); });
  EXPECT_EQ(event.Wait(10000), Event::kWaitSignaled);
  setter.join();
  // Auto reset: the signal was taken.
  EXPECT_EQ(event.Wait(1), Event::kWaitTimeout);

  Event manual;
  ASSERT_EQ(manual.Create(1, 1, nullptr), 0);
  EXPECT_EQ(manual.Wait(1), Event::kWaitSignaled);
  EXPECT_EQ(manual.Wait(1), Event::kWaitSignaled);
  manual.Reset();
  EXPECT_EQ(manual.Wait(1), Event::kWaitTimeout);
}

// A Set that lands as a Wait times out: whichever way that Wait answers, the
// one Set releases one Wait of an auto-reset event, never two. Tried many
// times so that the two often coincide.
TEST(EventTest, SetRacingATimeoutReleasesOneWait) {
  int doubles = 0;
  for (int i = 0; i < 500; ++i) {
    Event event;
    ASSERT_EQ(event.Create(0, 0, nullptr), 0);
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(900 + i % 40 * 5));
      event.Set();
    });
    const int first = event.Wait(1);
    setter.join();
    const int second = event.Wait(0);
    if (first == Event::kWaitSignaled && second == Event::kWaitSignaled) {
      ++doubles;
    }
    // Exactly one of the two took the signal.
    EXPECT_NE(first == Event::kWaitSignaled, second == Event::kWaitSignaled);
  }
  EXPECT_EQ(doubles, 0);
}

}  // namespace
}  // namespace Nimbo
