// ClipStream, the forward export that takes frames as they arrive, against
// ExportClip on the frames file of the same read: the clip streamed into
// the muxer, the clip of a read that went to a frames file because no codec
// record described it, and the clip of the file are the same bytes. Bad
// frames fail the export and leave nothing behind. The media come from the
// ffmpeg program, the store and the frames file from the built tool.
#include "Nimbo/HostMedia/Exporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Nimbo/HostMedia/SearchSession.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Platform/MediaService/MediaFrame.h"

namespace {

using namespace Nimbo::HostMedia;

const char kTool[] = NIMBO_SEARCH_BIN;
const char kStream[] = "{11111111-2222-4333-8444-555555555555}:0";
constexpr std::int64_t kStart = 1704067200000;  // 2024-01-01T00:00:00Z

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The frames of a frames file, each whole.
std::vector<std::vector<std::uint8_t>> Frames(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t at = 0;
  while (at + Nimbo::FrameLayout::kHeaderSize <= bytes.size()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    const auto size = static_cast<std::size_t>(Nimbo::FrameSizeFromHeader(p));
    if (size == 0 || at + size > bytes.size()) break;
    frames.emplace_back(p, p + size);
    at += size;
  }
  return frames;
}

class ClipStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/nimbo-clip-stream-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr || Shell("ffmpeg -version") != 0) {
      skip_ = true;
      return;
    }
    dir_ = pattern;
    const std::string source = dir_ + "/source.mp4";
    const std::string video =
        Shell("ffmpeg -hide_banner -encoders | grep -q libx264") == 0
            ? "-c:v libx264 -preset veryfast"
            : "-c:v mpeg4 -bf 2 -q:v 5";
    ASSERT_EQ(
        Shell("ffmpeg -v error -y -f lavfi -i "
              "testsrc2=size=160x120:rate=25 -f lavfi -i "
              "sine=frequency=440:sample_rate=48000 -t 4 -pix_fmt yuv420p "
              "-g 25 " +
              video + " -c:a aac -b:a 64k '" + source + "'"),
        0);
    db_ = dir_ + "/store.db";
    ASSERT_EQ(Shell(std::string("'") + kTool + "' record '" + source +
                    "' --db '" + db_ + "' --stream '" + kStream +
                    "' --start 2024-01-01T00:00:00Z"),
              0);
    frames_ = dir_ + "/forward.bin";
    ASSERT_EQ(Shell(std::string("'") + kTool + "' search --db '" + db_ +
                    "' --from " + std::to_string(kFrom) + " --to " +
                    std::to_string(kTo) + " --frames '" + frames_ + "'"),
              0);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "the ffmpeg program is not installed";
    std::string error;
    std::unique_ptr<SearchSession> session = SearchSession::Open(db_, &error);
    ASSERT_TRUE(session) << error;
    codecs_ = session->codecs();
    ASSERT_TRUE(ParseStreamId(kStream, &stream_));
  }

  // Streams `frames` into a ClipStream for `clip`.
  bool Stream(const std::vector<std::vector<std::uint8_t>>& frames,
              const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
              const std::string& clip, ExportSummary* summary,
              std::string* error) {
    ClipStream stream(kFrom, kTo, clip, codecs, {stream_});
    for (const auto& f : frames) stream.Take(f.data(), f.size());
    return stream.Finish(summary, error);
  }

  static constexpr std::int64_t kFrom = kStart + 1100;
  static constexpr std::int64_t kTo = kStart + 2500;
  static inline bool skip_ = false;
  static inline std::string dir_, db_, frames_;
  std::map<Nimbo::StreamId, StreamCodecs> codecs_;
  Nimbo::StreamId stream_;
};

TEST_F(ClipStreamTest, StreamedSpilledAndFileExportsAreTheSameClip) {
  const auto frames = Frames(frames_);
  ASSERT_GT(frames.size(), 50u);
  // Two audio frames of the lead-in swapped: out of decode order before the
  // start settled, the read goes to a frames file, which ExportClip sorts.
  auto swapped = frames;
  std::vector<std::size_t> audio;
  for (std::size_t i = 0; i < swapped.size() && audio.size() < 2; ++i) {
    Nimbo::FrameView v;
    if (Nimbo::ParseFrame(swapped[i].data(), swapped[i].size(), &v) ==
            Nimbo::FrameStatus::kOk &&
        !v.endOfStream && v.mediaType == Nimbo::kFrameAudio) {
      audio.push_back(i);
    }
  }
  ASSERT_EQ(audio.size(), 2u);
  std::swap(swapped[audio[0]], swapped[audio[1]]);
  // The audio 20 frames late, each track in its order: the start settles on
  // the first audio frame, and the audio up to the start (the frame playing
  // there and its pre-roll) comes after it.
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Nimbo::FrameView v;
    const bool isAudio = Nimbo::ParseFrame(frames[i].data(), frames[i].size(),
                                           &v) == Nimbo::FrameStatus::kOk &&
                         !v.endOfStream && v.mediaType == Nimbo::kFrameAudio;
    order.emplace_back(static_cast<double>(i) + (isAudio ? 20.5 : 0.0), i);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::vector<std::uint8_t>> late;
  for (const auto& o : order) late.push_back(frames[o.second]);

  std::string error;
  ExportSummary fromFile, streamed, spilled, undescribed, lateAudio;
  const std::string a = dir_ + "/file.mp4", b = dir_ + "/streamed.mp4",
                    c = dir_ + "/spilled.mp4", d = dir_ + "/undescribed.mp4",
                    e = dir_ + "/late-audio.mp4";
  ASSERT_TRUE(ExportClip(frames_, kFrom, kTo, a, codecs_, &fromFile, &error))
      << error;
  ASSERT_TRUE(Stream(frames, codecs_, b, &streamed, &error)) << error;
  ASSERT_TRUE(Stream(swapped, codecs_, c, &spilled, &error)) << error;
  // No codec record: nothing says which tracks will come, so the frames go
  // to a frames file first (and the AAC configuration is made from the
  // frames' rate and channels, so the bytes may differ).
  ASSERT_TRUE(Stream(frames, {}, d, &undescribed, &error)) << error;
  ASSERT_TRUE(Stream(late, codecs_, e, &lateAudio, &error)) << error;
  EXPECT_TRUE(ReadBytes(b) == ReadBytes(a)) << "streamed";
  EXPECT_TRUE(ReadBytes(c) == ReadBytes(a)) << "spilled";
  EXPECT_TRUE(ReadBytes(e) == ReadBytes(a)) << "late audio";
  for (const ExportSummary* s :
       {&streamed, &spilled, &undescribed, &lateAudio}) {
    EXPECT_EQ(s->tracks, 2u);
    EXPECT_EQ(s->videoPackets, fromFile.videoPackets);
    EXPECT_EQ(s->audioPackets, fromFile.audioPackets);
    EXPECT_EQ(s->leftOut, fromFile.leftOut);
    EXPECT_EQ(s->firstTime, fromFile.firstTime);
    EXPECT_EQ(s->lastTime, fromFile.lastTime);
  }
  // The picture on screen at `from`, 25 pictures a second.
  EXPECT_LE(fromFile.firstTime, kFrom);
  EXPECT_GT(fromFile.firstTime, kFrom - 40);
  EXPECT_GT(fromFile.videoPackets, 30u);
}

TEST_F(ClipStreamTest, BadFramesFailAndLeaveNothing) {
  const auto frames = Frames(frames_);
  ASSERT_GT(frames.size(), 50u);
  struct Case {
    const char* what;
    std::size_t at;  // the frame spoilt
    bool early;      // before the clip's start settles
  };
  for (const Case& k : {Case{"early", 2, true}, Case{"late", 0, false}}) {
    const std::string clip = dir_ + "/bad-" + k.what + ".mp4";
    const std::size_t at = k.early ? k.at : frames.size() - 5;
    ClipStream stream(kFrom, kTo, clip, codecs_, {stream_});
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::vector<std::uint8_t> f = frames[i];
      // A payload length past the frame's end.
      if (i == at) f.resize(Nimbo::FrameLayout::kHeaderSize);
      stream.Take(f.data(), f.size());
    }
    EXPECT_TRUE(stream.failed()) << k.what;
    ExportSummary summary;
    std::string error;
    EXPECT_FALSE(stream.Finish(&summary, &error)) << k.what;
    EXPECT_NE(error.find(clip), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(clip)) << k.what;
  }
  // An empty read: nothing to export.
  {
    const std::string clip = dir_ + "/empty.mp4";
    ClipStream stream(kFrom, kTo, clip, codecs_, {stream_});
    ExportSummary summary;
    std::string error;
    EXPECT_FALSE(stream.Finish(&summary, &error));
    EXPECT_NE(error.find("nothing to export"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(clip));
  }
  // A lone header that claims a 4 GiB payload: truncated, found before
  // anything is allocated for it.
  {
    std::vector<std::uint8_t> header(
        frames[0].begin(), frames[0].begin() + Nimbo::FrameLayout::kHeaderSize);
    for (std::size_t i = 82; i < 86; ++i) header[i] = 0xff;
    const std::string path = dir_ + "/claims-more.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()),
               static_cast<std::streamsize>(header.size()));
    const std::string clip = dir_ + "/claims-more.mp4";
    ExportSummary summary;
    std::string error;
    EXPECT_FALSE(ExportClip(path, kFrom, kTo, clip, codecs_, &summary, &error));
    EXPECT_NE(error.find("truncated frame at byte 0"), std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(clip));
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string().find(".part-"), std::string::npos)
        << entry.path();
  }
}

}  // namespace
