// RecordFile with `loop` on short clips made by FFmpeg: the file is played
// at its own rate (no packet recorded before the wall clock reaches its
// time) and started again at its end, its times going on across loops with
// no gap wider than a frame at the seam; a live source is refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/Recorder.h"

namespace {

using Nimbo::HostMedia::RecordingEvent;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RecordLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbo-record-loop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the ffmpeg program is not installed";
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(RecordLoopTest, AClipLoopsAtItsOwnRateWithoutAGapAtTheSeam) {
  struct Case {
    const char* what;
    const char* file;
    const char* inputs;  // ffmpeg's inputs and codecs
  };
  const Case cases[] = {
      {"video in MP4", "v.mp4",
       "-f lavfi -i testsrc2=size=160x120:rate=25 -c:v mpeg4"},
      // A transport stream starts at 1.4 s, and its audio runs beside.
      {"video and audio in MPEG-TS", "va.ts",
       "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
       "sine=sample_rate=48000 -c:v mpeg4 -c:a aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string clip = dir_ + "/" + c.file;
    ASSERT_EQ(std::system(("ffmpeg -v error -y " + std::string(c.inputs) +
                           " -t 1 -g 25 -pix_fmt yuv420p '" + clip + "'")
                              .c_str()),
              0);
    Nimbo::HostMedia::RecordRequest request;
    request.input = clip;
    request.db = dir_ + "/" + c.file + ".db";
    request.loop = true;
    request.durationMs = 2600;  // two loops and a half
    std::vector<std::int64_t> video, audio;
    std::int64_t early = 0;  // the most a packet came before its time
    request.observe = [&](const RecordingEvent& e) {
      if (e.kind != RecordingEvent::Kind::kPacket) return;
      (e.video ? video : audio).push_back(e.timeMs);
      early = std::max(early, e.timeMs - NowMs());
    };
    Nimbo::HostMedia::RecordOutcome outcome;
    std::string error;
    const std::int64_t began = NowMs();
    ASSERT_TRUE(Nimbo::HostMedia::RecordFile(request, &outcome, &error))
        << error;
    const std::int64_t took = NowMs() - began;
    EXPECT_EQ(outcome.ending, "its duration was reached");
    // 25 frames a loop; a few at the end may still be held by the grouper.
    ASSERT_GE(video.size(), 60u);
    EXPECT_LE(video.size(), 66u);
    for (std::size_t i = 1; i < video.size(); ++i) {
      ASSERT_EQ(video[i] - video[i - 1], 40) << "frame " << i;
    }
    for (std::size_t i = 1; i < audio.size(); ++i) {
      ASSERT_GT(audio[i], audio[i - 1]) << "audio packet " << i;
      ASSERT_LE(audio[i] - audio[i - 1], 40) << "audio packet " << i;
    }
    // Played at its rate: never ahead of the wall clock (a little for the
    // clock's reading), and the recording takes its media's time.
    EXPECT_LE(early, 20);
    EXPECT_GE(took, 2400);
  }
}

TEST_F(RecordLoopTest, ALiveSourceIsNotLooped) {
  Nimbo::HostMedia::RecordRequest request;
  request.input = "udp://127.0.0.1:9";
  request.db = dir_ + "/live.db";
  request.loop = true;
  Nimbo::HostMedia::RecordOutcome outcome;
  std::string error;
  EXPECT_FALSE(Nimbo::HostMedia::RecordFile(request, &outcome, &error));
  EXPECT_NE(error.find("only a file is looped"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(request.db));
}

}  // namespace
