/*
 * Checks what the MediaService base gives a subclass that adds nothing: an id of its own that is
 * live while the object exists, and stream operations that answer 0 even for null.
 */
#include "Platform/MediaService/MediaService.h"

#include <gtest/gtest.h>

#include "Nimbo/Base/MediaId.h"

namespace Nimbo {
namespace {

// Leaves StartStream and StopStream to the base, whose answers the second test checks.
class PlainMediaService : public MediaService {
 public:
  int Create() override { return 0; }
  void Destroy() override {}
  int Start() override { return 0; }
  void Stop() override {}
};

TEST(MediaServiceTest, HoldsALiveIdAndGivesExactlyThatBack) {
  // Kept outside the block, since the ids are checked again after their objects are gone.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  {
    PlainMediaService a;
    PlainMediaService b;
    first = a.GetMediaId();
    second = b.GetMediaId();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(IsMediaIdLive(first));
    EXPECT_TRUE(IsMediaIdLive(second));
    {
      PlainMediaService c;
      EXPECT_TRUE(IsMediaIdLive(c.GetMediaId()));
    }
    // Destroying c must end its own id only.
    EXPECT_TRUE(IsMediaIdLive(first));
    EXPECT_TRUE(IsMediaIdLive(second));
  }
  EXPECT_FALSE(IsMediaIdLive(first));
  EXPECT_FALSE(IsMediaIdLive(second));
}

TEST(MediaServiceTest, DefaultStreamOperationsAnswerZero) {
  PlainMediaService service;
  MediaService::Command command;
  MediaService& base = service;
  EXPECT_EQ(base.StartStream(&command), 0);
  EXPECT_EQ(base.StopStream(&command), 0);
  EXPECT_EQ(base.StartStream(nullptr), 0);
  EXPECT_EQ(base.StopStream(nullptr), 0);
}

}  // namespace
}  // namespace Nimbo
