/*
 * Checks that a stream's codec description survives encoding to bytes and decoding, that damaged
 * bytes are refused, and that the AAC configuration comes out right for a rate and channel count.
 * The refusal test mostly spoils copies of one good encoding, each in a single way, so that a
 * wrongly accepted case points at one check.
 */
#include "Nimbo/HostMedia/StreamCodecs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Nimbo/HostMedia/Exporter.h"

namespace Nimbo {
namespace HostMedia {
namespace {

TEST(StreamCodecs, RoundTripsAndDescribes) {
  StreamCodecs c;
  c.hasVideo = true;
  c.video.codec = Nimbo::kVideoCodecH264;
  c.video.width = 640;
  c.video.height = 360;
  c.video.frameRateNumerator = 25;
  c.video.frameRateDenominator = 1;
  c.hasAudio = true;
  c.audio.codec = Nimbo::kAudioCodecAac;
  c.audio.sampleRate = 48000;
  c.audio.channels = 2;
  c.audioConfig = {0x11, 0x90};
  const std::vector<std::uint8_t> bytes = EncodeStreamCodecs(c);
  // The 76 bytes include the two of audioConfig, so the size changes with the configuration.
  EXPECT_EQ(bytes.size(), 76u);
  StreamCodecs back;
  ASSERT_TRUE(DecodeStreamCodecs(bytes, &back));
  EXPECT_TRUE(back.hasVideo);
  // Copies: the descriptor records are packed.
  const std::uint32_t width = back.video.width;
  const std::uint32_t rate = back.audio.sampleRate;
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(back.audioConfig, c.audioConfig);
  EXPECT_EQ(DescribeStreamCodecs(back),
            "h264 640x360 25 fps + aac 48000 Hz 2 ch");
}

TEST(StreamCodecs, RefusesBytesItDidNotWrite) {
  StreamCodecs c;
  std::vector<std::uint8_t> good = EncodeStreamCodecs(c);
  StreamCodecs out;
  // This has to pass first: the cases below prove something only if the unspoiled bytes decode.
  ASSERT_TRUE(DecodeStreamCodecs(good, &out));
  EXPECT_EQ(DescribeStreamCodecs(out), "no audio or video");

  std::vector<std::vector<std::uint8_t>> bad = {{}, {'N', 'S', 'C'}};
  bad.push_back(good);
  bad.back()[0] = 'X';  // another magic
  bad.push_back(good);
  bad.back().pop_back();  // short
  bad.push_back(good);
  bad.back().push_back(0);  // a byte more than the configuration's length
  bad.push_back(good);
  bad.back()[4] = 2;  // hasVideo neither 0 nor 1
  for (const auto& bytes : bad) {
    EXPECT_FALSE(DecodeStreamCodecs(bytes, &out)) << bytes.size();
  }
}

TEST(AacConfig, ForLcAtAListedRate) {
  // In bits 0x11 0x90 is 00010 0011 0010 000: object type 2 (LC), rate index 3 (48000 Hz), two
  // channels. 44100 Hz has index 4, hence 0x12 0x10.
  EXPECT_EQ(MakeAacConfig(48000, 2), (std::vector<std::uint8_t>{0x11, 0x90}));
  EXPECT_EQ(MakeAacConfig(44100, 2), (std::vector<std::uint8_t>{0x12, 0x10}));
  EXPECT_EQ(MakeAacConfig(8000, 1), (std::vector<std::uint8_t>{0x15, 0x88}));
  EXPECT_TRUE(MakeAacConfig(12345, 2).empty());
  EXPECT_TRUE(MakeAacConfig(48000, 0).empty());
}

}  // namespace
}  // namespace HostMedia
}  // namespace Nimbo
