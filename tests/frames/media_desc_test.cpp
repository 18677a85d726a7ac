// The descriptor records' packed little-endian encoding.
#include <gtest/gtest.h>

#include <type_traits>

#include "Platform/MediaService/MediaDesc.h"
#include "record_fixture.h"

namespace Nimbo {
namespace {

// Encodes into a buffer 8 bytes larger than the record. An encoder that writes too much therefore
// still leaves ok() true and is caught by its position instead. The result is trimmed to the bytes
// written.
template <typename Desc>
Bytes Encoded(const Desc& d) {
  Bytes out(Desc::kEncodedSize + 8, 0xEE);  // room to catch an overrun
  ByteWriter w(out.data(), out.size());
  Encode(w, d);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.position(), Desc::kEncodedSize);
  out.resize(w.position());
  return out;
}

// Hosts copy the records by value across the module's boundary; each record
// is exactly its format size, with no filler between or after its members.
TEST(MediaDescTest, RecordsHaveTheirFormatSizes) {
  EXPECT_EQ(sizeof(VideoDesc), 28u);
  EXPECT_EQ(sizeof(VideoRawDesc), 34u);
  EXPECT_EQ(sizeof(VideoEncDesc), 48u);
  // An empty class still has a nonzero sizeof in C++, so emptiness is tested by trait instead of
  // comparing with 0.
  EXPECT_TRUE(std::is_empty<AudioDesc>::value);
  EXPECT_EQ(sizeof(AudioRawDesc), 8u);
  EXPECT_EQ(sizeof(AudioEncDesc), 16u);
}

// Six 4-byte fields, one 8-byte offset and 16 zero bytes make up the 48. The expected bytes are
// written by hand, so byte order and field order are pinned independently of the encoder.
TEST(MediaDescTest, VideoEncDescBytes) {
  VideoEncDesc d;
  d.codec = kVideoCodecH264;
  d.width = 1920;
  d.height = 1080;
  d.frameRateNumerator = 30000;
  d.frameRateDenominator = 1001;
  d.keyFrame = 1;
  // Negative, to show sign extension over all eight bytes: -40 is 0xD8 followed by seven 0xFF.
  d.compositionOffsetMs = -40;
  const Bytes expected = Cat({
      {0x01, 0x00, 0x00, 0x00},                          // codec
      {0x80, 0x07, 0x00, 0x00},                          // width
      {0x38, 0x04, 0x00, 0x00},                          // height
      {0x30, 0x75, 0x00, 0x00},                          // 30000
      {0xE9, 0x03, 0x00, 0x00},                          // 1001
      {0x01, 0x00, 0x00, 0x00},                          // keyFrame
      {0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // -40 ms
      Zeros(16),
  });
  EXPECT_EQ(Encoded(d), expected);

  VideoEncDesc back;
  // Decodes the handwritten bytes rather than the encoder's output, so a mistake shared by both
  // directions cannot cancel out.
  ASSERT_TRUE(DecodeFrom(expected.data(), expected.size(), back));
  EXPECT_EQ(back.codec, d.codec);
  EXPECT_EQ(back.width, d.width);
  EXPECT_EQ(back.height, d.height);
  EXPECT_EQ(back.frameRateNumerator, d.frameRateNumerator);
  EXPECT_EQ(back.frameRateDenominator, d.frameRateDenominator);
  EXPECT_EQ(back.keyFrame, d.keyFrame);
  EXPECT_EQ(back.compositionOffsetMs, d.compositionOffsetMs);
}

// 4 + 4 + 2 + 2 bytes of fields and 4 zero bytes give 16; 48000 is 0xBB80, stored low byte first.
TEST(MediaDescTest, AudioEncDescBytes) {
  AudioEncDesc d;
  d.codec = kAudioCodecPcmS16;
  d.sampleRate = 48000;
  d.channels = 2;
  d.bitsPerSample = 16;
  const Bytes expected = Cat({
      {0x01, 0x00, 0x00, 0x00},  // codec
      {0x80, 0xBB, 0x00, 0x00},  // 48000
      {0x02, 0x00},              // channels
      {0x10, 0x00},              // bitsPerSample
      Zeros(4),
  });
  EXPECT_EQ(Encoded(d), expected);

  AudioEncDesc back;
  ASSERT_TRUE(DecodeFrom(expected.data(), expected.size(), back));
  EXPECT_EQ(back.codec, d.codec);
  EXPECT_EQ(back.sampleRate, d.sampleRate);
  EXPECT_EQ(back.channels, d.channels);
  EXPECT_EQ(back.bitsPerSample, d.bitsPerSample);
}

// Each field gets a different value within its record, so two swapped fields would not compare
// equal.
TEST(MediaDescTest, OtherRecordsRoundTrip) {
  VideoDesc v;
  v.width = 640;
  v.height = 480;
  v.frameRateNumerator = 25;
  v.frameRateDenominator = 1;
  const Bytes vb = Encoded(v);
  ASSERT_EQ(vb.size(), 28u);
  VideoDesc v2;
  ASSERT_TRUE(DecodeFrom(vb.data(), vb.size(), v2));
  EXPECT_EQ(v2.width, 640u);
  EXPECT_EQ(v2.height, 480u);
  EXPECT_EQ(v2.frameRateNumerator, 25u);
  EXPECT_EQ(v2.frameRateDenominator, 1u);

  VideoRawDesc r;
  r.width = 320;
  r.height = 240;
  r.pixelFormat = 7;
  r.stride = 640;
  const Bytes rb = Encoded(r);
  ASSERT_EQ(rb.size(), 34u);
  VideoRawDesc r2;
  ASSERT_TRUE(DecodeFrom(rb.data(), rb.size(), r2));
  EXPECT_EQ(r2.width, 320);
  EXPECT_EQ(r2.height, 240);
  EXPECT_EQ(r2.pixelFormat, 7);
  EXPECT_EQ(r2.stride, 640);

  AudioRawDesc a;
  a.sampleRate = 8000;
  a.channels = 1;
  a.bitsPerSample = 8;
  const Bytes ab = Encoded(a);
  // 8000 is 0x1F40, followed by two 16-bit fields with no gap.
  EXPECT_EQ(ab, Bytes({0x40, 0x1F, 0, 0, 0x01, 0x00, 0x08, 0x00}));
  AudioRawDesc a2;
  ASSERT_TRUE(DecodeFrom(ab.data(), ab.size(), a2));
  EXPECT_EQ(a2.sampleRate, 8000u);
  EXPECT_EQ(a2.channels, 1);
  EXPECT_EQ(a2.bitsPerSample, 8);

  // The record without members encodes to zero bytes, even though its sizeof is not zero.
  EXPECT_TRUE(Encoded(AudioDesc()).empty());
}

// One byte short in both cases, 47 of 48 and 15 of 16. The audio case can borrow the video bytes
// because the length alone must cause the refusal.
TEST(MediaDescTest, DecodeRefusesAShortBuffer) {
  const Bytes bytes = Encoded(VideoEncDesc());
  VideoEncDesc d;
  EXPECT_FALSE(DecodeFrom(bytes.data(), bytes.size() - 1, d));
  AudioEncDesc a;
  EXPECT_FALSE(DecodeFrom(bytes.data(), 15, a));
}

// Encode itself returns no status here; a caller learns of the missing 48th byte from the writer's
// ok().
TEST(MediaDescTest, EncodeStopsAtTheWritersEnd) {
  Bytes out(47, 0xEE);
  ByteWriter w(out.data(), out.size());
  Encode(w, VideoEncDesc());
  EXPECT_FALSE(w.ok());
}

TEST(MediaDescTest, EncodeToFillsAnEntryDescriptor) {
  VideoEncDesc d;
  d.width = 2;
  std::uint8_t descriptor[VideoEncDesc::kEncodedSize];
  // Filled with a nonzero pattern, so bytes that EncodeTo left untouched, such as the trailing
  // zeros, would differ from Encoded(d).
  std::fill(std::begin(descriptor), std::end(descriptor), 0xEE);
  EncodeTo(d, descriptor);
  EXPECT_EQ(Bytes(descriptor, descriptor + 48), Encoded(d));
}

}  // namespace
}  // namespace Nimbo
