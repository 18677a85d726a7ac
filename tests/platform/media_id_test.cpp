/*
 * Creates media ids on eight threads at once, gathers them in one set, then destroys each and
 * checks that it stops being live.
 */
#include "Nimbo/Base/MediaId.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace Nimbo {
namespace {

TEST(MediaIdTest, IdsAreUniqueAmongLiveOnesAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::mutex mutex;
  std::set<std::uint64_t> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Ids are gathered per thread and merged under the mutex afterwards, so the lock does not
      // serialise the CreateMediaId calls.
      std::vector<std::uint64_t> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(CreateMediaId());
      std::lock_guard<std::mutex> lock(mutex);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so 8 * 500 = 4000 entries means that no id was given twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0), 0u);
  for (std::uint64_t id : all) {
    EXPECT_TRUE(IsMediaIdLive(id));
    // DestroyMediaId zeroes its argument, and set elements are const.
    std::uint64_t copy = id;
    DestroyMediaId(copy);
    EXPECT_EQ(copy, 0u);
    EXPECT_FALSE(IsMediaIdLive(id));
  }
}

}  // namespace
}  // namespace Nimbo
