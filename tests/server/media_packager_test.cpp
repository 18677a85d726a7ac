// What the page gets of a read's frames: single H.264 frames with their codec
// and avcC record for WebCodecs, fragmented MP4 whose init segment names the
// codecs for Media Source Extensions, data as it is, and one sentence, once,
// for a stream the page cannot play.
#include "nimbo-server/MediaPackager.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/MediaService/MediaDesc.h"
#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {
namespace {

using Nimbo::HostMedia::StreamCodecs;

struct Sent {
  nlohmann::json header;
  std::string payload;
  std::int64_t time;
};

// An avcC record of a Main profile level 3.0 stream with one SPS and PPS.
const std::vector<std::uint8_t> kAvcC = {1, 0x4d, 0x40, 0x1e, 0xff, 0xe1,
                                         0, 4,    0x67, 0x4d, 0x40, 0x1e,
                                         1, 0,    2,    0x68, 0xce};

class Frames {
 public:
  // A video frame of stream 1 at `time`.
  Nimbo::FrameView Video(std::int64_t time, bool key, std::uint32_t codec,
                         bool config) {
    Nimbo::VideoEncDesc d;
    d.codec = codec;
    d.width = 320;
    d.height = 240;
    d.frameRateNumerator = 25;
    d.frameRateDenominator = 1;
    d.keyFrame = key ? 1 : 0;
    d.compositionOffsetMs = 40;
    descriptors_.emplace_back();
    Nimbo::ByteWriter w(descriptors_.back().data(), 48);
    Nimbo::Encode(w, d);
    Nimbo::FrameView v;
    v.mediaType = Nimbo::kFrameVideo;
    v.streamId.guid.bytes[0] = 1;
    v.timestamp = time;
    v.descriptor = descriptors_.back().data();
    v.payload = payload_.data();
    v.payloadLength = static_cast<std::uint32_t>(payload_.size());
    if (config) {
      v.hasConfig = true;
      v.config = kAvcC.data();
      v.configLength = static_cast<std::uint32_t>(kAvcC.size());
    }
    return v;
  }

 private:
  std::vector<std::array<std::uint8_t, 48>> descriptors_;
  // A length-prefixed access unit (its bytes are not decoded here).
  std::vector<std::uint8_t> payload_ = {0, 0, 0, 3, 0x65, 0x88, 0x84};
};

class MediaPackagerTest : public ::testing::Test {
 protected:
  MediaPackager Make(MediaPackager::Form form) {
    return MediaPackager(
        form, &codecs_,
        [this](std::string message, std::int64_t time) {
          const std::uint32_t length =
              static_cast<std::uint8_t>(message[0]) |
              (static_cast<std::uint32_t>(static_cast<std::uint8_t>(message[1]))
               << 8);
          sent_.push_back({nlohmann::json::parse(message.substr(4, length)),
                           message.substr(4 + length), time});
        },
        [this](const std::string& sentence) { problems_.push_back(sentence); });
  }
  std::map<Nimbo::StreamId, StreamCodecs> codecs_;
  std::vector<Sent> sent_;
  std::vector<std::string> problems_;
  Frames frames_;
};

TEST_F(MediaPackagerTest, FramesCarryTheirCodecForWebCodecs) {
  MediaPackager packager = Make(MediaPackager::Form::kFrames);
  // A group's tail before any configuration decodes nowhere.
  packager.Add(frames_.Video(900, false, Nimbo::kVideoCodecH264, false));
  packager.Add(frames_.Video(1000, true, Nimbo::kVideoCodecH264, true));
  packager.Add(frames_.Video(1040, false, Nimbo::kVideoCodecH264, false));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].header["kind"], "frame");
  EXPECT_EQ(sent_[0].header["codec"], "avc1.4d401e");
  EXPECT_EQ(sent_[0].header["description"],
            "014d401effe100046"
            "74d401e01000268ce");
  EXPECT_EQ(sent_[0].header["key"], true);
  EXPECT_EQ(sent_[0].header["time"], 1040);  // presentation time
  EXPECT_EQ(sent_[0].time, 1040);
  EXPECT_EQ(sent_[0].payload.size(), 7u);
  EXPECT_FALSE(sent_[1].header.contains("description"));
  EXPECT_EQ(sent_[1].header["codec"], "avc1.4d401e");
  EXPECT_EQ(sent_[1].header["key"], false);
  EXPECT_TRUE(problems_.empty());
}

TEST_F(MediaPackagerTest, ForwardReadsBecomeFragmentedMp4) {
  StreamCodecs known;
  known.hasVideo = true;
  Nimbo::StreamId stream;
  stream.guid.bytes[0] = 1;
  codecs_[stream] = known;
  MediaPackager packager = Make(MediaPackager::Form::kFragmentedMp4);
  for (int i = 0; i < 20; ++i) {
    packager.Add(frames_.Video(1000 + 40 * i, i % 10 == 0,
                               Nimbo::kVideoCodecH264, i % 10 == 0));
  }
  packager.Flush();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].header["kind"], "init");
  EXPECT_EQ(sent_[0].header["mime"], "video/mp4; codecs=\"avc1.4d401e\"");
  EXPECT_EQ(sent_[0].header["base"], 1000);
  EXPECT_EQ(sent_[0].payload.substr(4, 4), "ftyp");
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(sent_[i].header["kind"], "fragment");
    EXPECT_EQ(sent_[i].payload.substr(4, 4), "moof");
  }
  // Each message holds its own fragment and nothing more (one buffer takes
  // what the muxer hands out, fragment after fragment): a moof, then an
  // mdat that ends the payload.
  for (int i = 1; i <= 2; ++i) {
    const std::string& p = sent_[i].payload;
    auto boxSize = [&](std::size_t at) {
      std::size_t size = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        size = size << 8 | static_cast<std::uint8_t>(p[at + k]);
      }
      return size;
    };
    const std::size_t moof = boxSize(0);
    ASSERT_LT(moof + 8, p.size());
    EXPECT_EQ(p.substr(moof + 4, 4), "mdat");
    EXPECT_EQ(moof + boxSize(moof), p.size());
  }
  EXPECT_EQ(sent_[1].header["from"], 1040);
  EXPECT_EQ(sent_[1].header["to"], 1040 + 9 * 40 + 40);
  EXPECT_EQ(sent_[2].header["from"], 1440);
  EXPECT_TRUE(problems_.empty());
}

TEST_F(MediaPackagerTest, AStreamThePageCannotPlayIsNamedOnce) {
  for (auto form :
       {MediaPackager::Form::kFrames, MediaPackager::Form::kFragmentedMp4}) {
    sent_.clear();
    problems_.clear();
    MediaPackager packager = Make(form);
    for (int i = 0; i < 3; ++i) {
      packager.Add(
          frames_.Video(1000 + 40 * i, true, Nimbo::kVideoCodecMpeg4, true));
    }
    EXPECT_TRUE(sent_.empty());
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_NE(problems_[0].find("mpeg4"), std::string::npos) << problems_[0];
    EXPECT_NE(problems_[0].find(
                  StreamIdText(frames_.Video(0, true, 0, false).streamId)),
              std::string::npos);
  }
}

}  // namespace
}  // namespace nimbo_server
