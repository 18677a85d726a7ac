// Whole frames compared byte for byte with arrays written out from the frame
// layout, and the receiver's reader on good, truncated and inconsistent
// buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>

#include "Nimbo/Base/ResultCode.h"
#include "Platform/MediaService/MediaFrame.h"
#include "record_fixture.h"

namespace Nimbo {
namespace {

// Inputs shared by the golden frames.
constexpr std::uint64_t kSession = 0x1122334455667788ULL;
// Stored as a single byte directly after the 48-byte descriptor field, at offset 56.
constexpr std::uint8_t kFlow = 0x5A;
// kSession in little-endian order. All eight bytes differ, so any reordering shows.
const Bytes kSessionBytes = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
// The 17 bytes of GoldenStream() as a frame stores them: GUID bytes 0x10 to 0x1F in order, then
// the index. Change the two together.
const Bytes kStreamIdBytes = Cat({Count(0x10, 16), {0x07}});

// The structured counterpart of kStreamIdBytes: one goes into the record, the other into the
// expected frames.
StreamId GoldenStream() {
  StreamId id;
  for (int i = 0; i < 16; ++i) {
    id.guid.bytes[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  id.index = 0x07;
  return id;
}

ReadCondition Forward(std::int64_t begin, std::int64_t end) {
  ReadCondition c;
  c.beginTime = begin;
  c.endTime = end;
  c.direction = 1;
  return c;
}

// Keeps begin and end in the same order as Forward: a backward read is told by direction 0, not by
// swapped bounds.
ReadCondition Backward(std::int64_t begin, std::int64_t end) {
  ReadCondition c = Forward(begin, end);
  c.direction = 0;
  return c;
}

// The single item-4 extension of audio, data and plain video frames.
const Bytes kPlainExtension = Cat({
    {0x01, 0x00},              // itemCount 1
    {0x06, 0x00, 0x00, 0x00},  // headerLength 6
    {0x04, 0x00},              // tag 4
    {0x0E, 0x00, 0x00, 0x00},  // itemLength 14
    kSessionBytes,             // clientSessionId
    Zeros(6),                  // up to extensionLength 26
});

// Tests add entries, call Build and compare out with handwritten arrays. The header is 109 bytes:
// 8 of leading bytes and filler, 48 of descriptor, 1 of flow, 17 of stream, 8 of timestamp, 4 + 4
// of lengths, 19 zero. Payload and extension follow without padding.
class GoldenFrameTest : public ::testing::Test {
 protected:
  GoldenFrameTest() {
    fx.record.streamId = GoldenStream();
    fx.record.baseTime = 500;
  }

  // Builds the record forward over 0..1000; the frames must parse.
  void Build() {
    // A failed ASSERT leaves this function but not the calling test, which is why each test also
    // asserts out.size() before it reads a frame.
    ReadQueryHelper helper;
    ASSERT_EQ(helper.BuildFrames(fx.Record(), kSession, kFlow, Forward(0, 1000),
                                 out.frames),
              0);
  }

  RecordFixture fx;
  OwnedFrames out;
};

TEST_F(GoldenFrameTest, AudioFrame) {
  // The descriptor is 16 bytes in a 48-byte field, so 32 zero bytes must follow it. Timestamp 500
  // + 20 = 520 is 0x0208.
  fx.AddAudio(20, {0xDE, 0xAD, 0xBE}, Count(0xA0, 16));
  Build();
  ASSERT_EQ(out.size(), 1u);
  const Bytes expected = Cat({
      {0x6D, 0x02, 0x01, 0x02, 0x01},  // 'm', audio, forward, inside, v1
      Zeros(3),
      Count(0xA0, 16),  // AudioEncDesc
      Zeros(32),        // rest of the descriptor field
      {kFlow},
      kStreamIdBytes,
      {0x08, 0x02, 0, 0, 0, 0, 0, 0},  // timestamp 520
      {0x03, 0, 0, 0},                 // payloadLength 3
      {0x1A, 0, 0, 0},                 // extensionLength 26
      Zeros(19),
      {0xDE, 0xAD, 0xBE},
      kPlainExtension,
  });
  // Checks the handwritten array itself, 109 + 3 + 26, so a slip in the table is not mistaken for
  // a builder error.
  ASSERT_EQ(expected.size(), 138u);
  EXPECT_EQ(FrameBytes(out[0]), expected);
}

TEST_F(GoldenFrameTest, VideoFrameWithoutConfiguration) {
  // A video descriptor fills the 48-byte field completely, leaving no zero bytes before the flow.
  fx.AddVideo({0x01, 0x02, 0x03, 0x04}, Count(0x30, 48));
  Build();
  ASSERT_EQ(out.size(), 1u);
  const Bytes expected = Cat({
      {0x6D, 0x01, 0x01, 0x02, 0x01},  // 'm', video, forward, inside, v1
      Zeros(3),
      Count(0x30, 48),  // VideoEncDesc
      {kFlow},
      kStreamIdBytes,
      {0xF4, 0x01, 0, 0, 0, 0, 0, 0},  // timestamp 500
      {0x04, 0, 0, 0},                 // payloadLength 4
      {0x1A, 0, 0, 0},                 // extensionLength 26
      Zeros(19),
      {0x01, 0x02, 0x03, 0x04},
      kPlainExtension,
  });
  EXPECT_EQ(FrameBytes(out[0]), expected);
}

// itemLength counts the item's own 6-byte head: item 4 is 6 + 8 = 14, item 2 is 6 + 2 + 20 = 28.
// Item 2 therefore begins at extension offset 6 + 14 = 20.
TEST_F(GoldenFrameTest, VideoFrameWithTwentyByteConfiguration) {
  fx.AddVideo({0x01, 0x02, 0x03, 0x04}, Count(0x30, 48));
  fx.AddExtra(Ferrow::kExtraCodecConfig, ConfigBlockBytes(20, Count(0xC0, 20)));
  Build();
  ASSERT_EQ(out.size(), 1u);
  const Bytes expected = Cat({
      {0x6D, 0x01, 0x01, 0x02, 0x01},
      Zeros(3),
      Count(0x30, 48),
      {kFlow},
      kStreamIdBytes,
      {0xF4, 0x01, 0, 0, 0, 0, 0, 0},  // timestamp 500
      {0x04, 0, 0, 0},                 // payloadLength 4
      {0x3C, 0, 0, 0},                 // extensionLength 20 + 40
      Zeros(19),
      {0x01, 0x02, 0x03, 0x04},
      {0x02, 0x00},              // itemCount 2
      {0x06, 0x00, 0x00, 0x00},  // headerLength 6
      {0x04, 0x00},              // tag 4
      {0x0E, 0x00, 0x00, 0x00},  // itemLength 14
      kSessionBytes,
      {0x02, 0x00},              // tag 2, at extension offset 20
      {0x1C, 0x00, 0x00, 0x00},  // itemLength 20 + 8
      {0x14, 0x00},              // configLength 20
      Count(0xC0, 20),
      Zeros(12),
  });
  ASSERT_EQ(expected.size(), 109u + 4u + 60u);
  EXPECT_EQ(FrameBytes(out[0]), expected);
}

// An empty payload takes no space at all, so the extension directly follows the header.
TEST_F(GoldenFrameTest, DataFrameWithEmptyPayloadHasItsExtensionAt109) {
  fx.AddExtra(Ferrow::kExtraData, {});
  Build();
  ASSERT_EQ(out.size(), 1u);
  const Bytes expected = Cat({
      {0x6D, 0x03, 0x01, 0x02, 0x01},  // 'm', data, forward, inside, v1
      Zeros(3),
      Zeros(48),  // no descriptor
      {kFlow},
      kStreamIdBytes,
      {0xF4, 0x01, 0, 0, 0, 0, 0, 0},  // timestamp 500
      {0x00, 0, 0, 0},                 // payloadLength 0
      {0x1A, 0, 0, 0},                 // extensionLength 26
      Zeros(19),
      kPlainExtension,
  });
  EXPECT_EQ(FrameBytes(out[0]), expected);
}

// With two payload bytes the extension starts at the odd offset 111: it is not aligned.
TEST_F(GoldenFrameTest, DataFrame) {
  fx.AddExtra(Ferrow::kExtraData, {0x44, 0x55});
  Build();
  ASSERT_EQ(out.size(), 1u);
  const Bytes expected = Cat({
      {0x6D, 0x03, 0x01, 0x02, 0x01},
      Zeros(3),
      Zeros(48),
      {kFlow},
      kStreamIdBytes,
      {0xF4, 0x01, 0, 0, 0, 0, 0, 0},
      {0x02, 0, 0, 0},
      {0x1A, 0, 0, 0},
      Zeros(19),
      {0x44, 0x55},
      kPlainExtension,
  });
  EXPECT_EQ(FrameBytes(out[0]), expected);
}

// The parts that vary between end-of-stream frames are parameters; the rest is fixed. Item 5 is 6
// of head, 4 of result code and 1024 zero bytes, 1034 in all. With item 4 and the extension head
// that makes 6 + 14 + 1034 = 1054, and 1163 for the frame.
Bytes EndOfStreamBytes(std::uint8_t direction, const Bytes& timestamp,
                       const Bytes& resultCode) {
  return Cat({
      {0x6D, 0x01, direction, 0x03, 0x01},  // 'm', mediaType 1, past the end
      Zeros(3),
      Zeros(48),
      {kFlow},
      Zeros(17),  // no stream
      timestamp,
      {0x00, 0, 0, 0},           // payloadLength 0
      {0x1E, 0x04, 0x00, 0x00},  // extensionLength 1054
      Zeros(19),
      {0x02, 0x00},              // itemCount 2
      {0x06, 0x00, 0x00, 0x00},  // headerLength 6
      {0x04, 0x00},              // tag 4
      {0x0E, 0x00, 0x00, 0x00},  // itemLength 14
      kSessionBytes,
      {0x05, 0x00},              // tag 5
      {0x0A, 0x04, 0x00, 0x00},  // itemLength 1034
      resultCode,
      Zeros(1024),
  });
}

// The condition and result code given to BuildEndOfStreamFrame, and the complete frame they must
// produce.
struct EndOfStreamCase {
  const char* name;
  ReadCondition condition;
  int resultCode;
  Bytes expected;
};

// The timestamp lies one step beyond endTime in the reading direction: for 1000 that is 1001
// (0x03E9) forward and 999 (0x03E7) backward. At the int64 ends the step must wrap. beginTime
// plays no part in the expected bytes.
TEST(EndOfStreamFrameTest, GoldenBytes) {
  const EndOfStreamCase cases[] = {
      {"forward, endTime + 1", Forward(0, 1000), 0,
       EndOfStreamBytes(0x01, {0xE9, 0x03, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0})},
      {"backward, endTime - 1, aborted", Backward(0, 1000), ResultReadAborted,
       EndOfStreamBytes(0x02, {0xE7, 0x03, 0, 0, 0, 0, 0, 0},
                        {0xBB, 0x06, 0x00, 0x00})},
      {"forward, no memory for a frame of the read", Forward(0, 1000),
       ResultNoMemory,
       EndOfStreamBytes(0x01, {0xE9, 0x03, 0, 0, 0, 0, 0, 0},
                        {0x83, 0x00, 0x00, 0x00})},
      {"forward from the int64 maximum wraps to the minimum",
       Forward(0, std::numeric_limits<std::int64_t>::max()), 0,
       EndOfStreamBytes(0x01, {0, 0, 0, 0, 0, 0, 0, 0x80}, {0, 0, 0, 0})},
      {"backward from the int64 minimum wraps to the maximum",
       Backward(0, std::numeric_limits<std::int64_t>::min()), 0,
       EndOfStreamBytes(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
                        {0, 0, 0, 0})},
  };
  for (const EndOfStreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t* frame =
        BuildEndOfStreamFrame(c.condition, kSession, kFlow, c.resultCode);
    ASSERT_NE(frame, nullptr);
    // A check on the table: 109 of header plus 1054 of extension.
    ASSERT_EQ(c.expected.size(), 1163u);
    EXPECT_EQ(FrameBytes(frame), c.expected);
    // These frames are raw pointers outside any OwnedFrames, so the test releases each one itself.
    ReleaseFrame(frame);
  }
}

// A copy of `bytes` in a heap block of exactly their size, so that a read
// past the end shows under AddressSanitizer.
std::unique_ptr<std::uint8_t[]> ExactCopy(const Bytes& bytes,
                                          std::size_t size) {
  // size may be smaller than bytes.size(), which is how truncated buffers are made. For 0 a
  // one-byte block is allocated and the copy skipped, since an empty vector's data() may be null.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), bytes.data(), size);
  return copy;
}

// The copy is freed on return, so callers compare plain values from the view and do not follow its
// payload, descriptor or config pointers.
FrameStatus Parse(const Bytes& bytes, FrameView* view) {
  auto copy = ExactCopy(bytes, bytes.size());
  return ParseFrame(copy.get(), bytes.size(), view);
}

// Frames of every kind that the builder and the end-of-stream function make.
class ReaderTest : public ::testing::Test {
 protected:
  // Later tests index the frames by their order here: 0 audio at 150 - 30 = 120, 1 video with 1000
  // bytes, 2 video without payload, 3 data with 7 bytes, 4 end of stream. Adding an entry shifts
  // these indexes and the offsets derived from them.
  ReaderTest() {
    fx.record.streamId = GoldenStream();
    fx.record.baseTime = 150;
    fx.AddAudio(-30, Count(1, 320), Count(0xA0, 16));
    fx.AddVideo(Count(2, 1000), Count(0x30, 48));
    fx.AddVideo({}, Count(0x60, 48));
    fx.AddExtra(Ferrow::kExtraData, Count(3, 7));
    // Added last, yet both video frames carry it: the place of the configuration among the entries
    // does not matter.
    fx.AddExtra(Ferrow::kExtraCodecConfig, ConfigBlockBytes(5, Count(0xC0, 5)));
    ReadQueryHelper helper;
    helper.BuildFrames(fx.Record(), kSession, kFlow, Forward(100, 200),
                       built.frames);
    built.frames.push_back(
        BuildEndOfStreamFrame(Forward(100, 200), kSession, kFlow, 1723));
  }

  RecordFixture fx;
  OwnedFrames built;
};

// A round trip through builder and reader. The end-of-stream row expects 201, one past endTime
// 200, and a default StreamId because that frame names no stream.
TEST_F(ReaderTest, ReadsBackEveryBuiltFrame) {
  ASSERT_EQ(built.size(), 5u);
  struct Expected {
    std::uint8_t mediaType;
    std::int64_t timestamp;
    std::uint8_t position;
    std::uint32_t payloadLength;
    bool config;
    bool endOfStream;
  };
  const Expected expected[] = {
      {kFrameAudio, 120, kFrameInRange, 320, false, false},
      {kFrameVideo, 150, kFrameInRange, 1000, true, false},
      {kFrameVideo, 150, kFrameInRange, 0, true, false},
      {kFrameData, 150, kFrameInRange, 7, false, false},
      {kFrameVideo, 201, kFramePastEnd, 0, false, true},
  };
  for (std::size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes bytes = FrameBytes(built[i]);
    FrameView v;
    ASSERT_EQ(Parse(bytes, &v), FrameStatus::kOk);
    // frameSize must equal the whole buffer, as each buffer here holds exactly one frame.
    EXPECT_EQ(v.frameSize, bytes.size());
    EXPECT_EQ(v.mediaType, expected[i].mediaType);
    EXPECT_EQ(v.direction, kFrameForward);
    EXPECT_EQ(v.position, expected[i].position);
    EXPECT_EQ(v.version, 1);
    EXPECT_EQ(v.timestamp, expected[i].timestamp);
    EXPECT_EQ(v.streamFlowId, kFlow);
    EXPECT_EQ(v.payloadLength, expected[i].payloadLength);
    EXPECT_TRUE(v.hasClientSessionId);
    EXPECT_EQ(v.clientSessionId, kSession);
    EXPECT_EQ(v.hasConfig, expected[i].config);
    EXPECT_EQ(v.endOfStream, expected[i].endOfStream);
    if (expected[i].endOfStream) {
      EXPECT_EQ(v.itemCount, 2);
      // The fixture passed the literal 1723; comparing with the constant ties the two together.
      EXPECT_EQ(v.resultCode, ResultReadAborted);
      EXPECT_EQ(v.streamId, StreamId());
    } else {
      EXPECT_EQ(v.streamId, GoldenStream());
    }
  }

  FrameView audio;
  // Parsed in place rather than through Parse, because the checks below read the payload and
  // descriptor bytes, and built keeps this frame alive.
  ASSERT_EQ(ParseFrame(built[0], FrameSizeFromHeader(built[0]), &audio),
            FrameStatus::kOk);
  EXPECT_EQ(Bytes(audio.payload, audio.payload + 320), Count(1, 320));
  EXPECT_EQ(Bytes(audio.descriptor, audio.descriptor + 48),
            Cat({Count(0xA0, 16), Zeros(32)}));

  FrameView video;
  ASSERT_EQ(ParseFrame(built[1], FrameSizeFromHeader(built[1]), &video),
            FrameStatus::kOk);
  EXPECT_EQ(video.itemCount, 2);
  EXPECT_EQ(video.configLength, 5u);
  EXPECT_EQ(video.configLengthField, 5);
  EXPECT_EQ(Bytes(video.config, video.config + 5), Count(0xC0, 5));
}

// Tries each shorter length of each frame. Below 109 the header is incomplete; from 109 on, its
// lengths can be read and point beyond the buffer.
TEST_F(ReaderTest, RejectsEveryTruncation) {
  for (std::uint8_t* frame : built.frames) {
    const Bytes bytes = FrameBytes(frame);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto copy = ExactCopy(bytes, n);
      FrameView v;
      // Length 0 comes with a null pointer, so the reader has to check the size before it touches
      // the data.
      const FrameStatus s = ParseFrame(n == 0 ? nullptr : copy.get(), n, &v);
      ASSERT_EQ(s,
                n < 109 ? FrameStatus::kTooShort : FrameStatus::kLengthPastEnd)
          << "length " << n;
    }
  }
}

// Bytes after the frame are no error. frameSize, 142 here, covers the first frame alone and so
// tells where the next one starts.
TEST_F(ReaderTest, LongerBufferReadsOneFrame) {
  const Bytes bytes = Cat({FrameBytes(built[3]), FrameBytes(built[0])});
  FrameView v;
  ASSERT_EQ(Parse(bytes, &v), FrameStatus::kOk);
  EXPECT_EQ(v.mediaType, kFrameData);
  EXPECT_EQ(v.frameSize, 109u + 7u + 26u);
}

// Writes low byte first, as the frame format does. The caller must keep at + 1 inside the buffer.
void PutU16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Multiplication binds tighter than the shift, so this is v >> (8 * i).
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> 8 * i);
}

// One change to a frame that parses, and the status it must cause.
struct Corruption {
  const char* name;
  std::size_t frame;  // index into the built frames
  // A plain function pointer suffices because the lambdas in the table capture nothing.
  void (*apply)(Bytes&);
  FrameStatus expected;
};

// Extension offsets in the data frame (payload 7) and in the first video
// frame (payload 1000) of the fixture.
constexpr std::size_t kDataExt = 109 + 7;
// These offsets depend on the payload sizes in ReaderTest's constructor and must change with them.
constexpr std::size_t kVideoExt = 109 + 1000;
// The end-of-stream frame has no payload, so its extension follows the header directly.
constexpr std::size_t kEosExt = 109;

// Patched header fields are payloadLength at 82 and extensionLength at 86. Within an extension,
// headerLength is at +2, item 4's itemLength at +8, the second item's tag at +20, its itemLength
// at +22 and a configuration's uint16 at +26.
TEST_F(ReaderTest, RejectsInconsistentFrames) {
  const Corruption cases[] = {
      {"magic", 0, [](Bytes& b) { b[0] = 'M'; }, FrameStatus::kBadMagic},
      {"version 0", 0, [](Bytes& b) { b[4] = 0; }, FrameStatus::kBadVersion},
      {"version 2", 0, [](Bytes& b) { b[4] = 2; }, FrameStatus::kBadVersion},
      {"mediaType 0", 0, [](Bytes& b) { b[1] = 0; },
       FrameStatus::kBadMediaType},
      {"mediaType 4", 0, [](Bytes& b) { b[1] = 4; },
       FrameStatus::kBadMediaType},
      {"payloadLength past the end", 3, [](Bytes& b) { PutU32(b, 82, 8); },
       FrameStatus::kLengthPastEnd},
      {"extensionLength past the end", 3, [](Bytes& b) { PutU32(b, 86, 27); },
       FrameStatus::kLengthPastEnd},
      {"both lengths at their maximum", 3,
       [](Bytes& b) {
         // Added in 32 bits, 109 plus twice 0xFFFFFFFF would wrap to 107 and seem to fit the
         // 142-byte buffer, so the sum needs a wider type.
         PutU32(b, 82, 0xFFFFFFFF);
         PutU32(b, 86, 0xFFFFFFFF);
       },
       FrameStatus::kLengthPastEnd},
      {"extension shorter than its head", 3,
       [](Bytes& b) {
         PutU32(b, 86, 5);
         // The buffer is cut to match the new length. Left longer it would hold unrelated bytes,
         // and the case is about a 5-byte extension that cannot hold the 6-byte head.
         b.resize(kDataExt + 5);
       },
       FrameStatus::kBadExtension},
      {"headerLength 7", 3, [](Bytes& b) { PutU32(b, kDataExt + 2, 7); },
       FrameStatus::kBadExtension},
      {"item head past the extension", 3,
       [](Bytes& b) {
         // Three items are claimed, but the second, at +20 with length 6, ends exactly at 26. No
         // room is left for the head of a third.
         PutU16(b, kDataExt, 3);
         PutU16(b, kDataExt + 20, 9);  // an empty item fills the extension
         PutU32(b, kDataExt + 22, 6);
       },
       FrameStatus::kBadExtension},
      {"item value past the extension", 3,
       [](Bytes& b) {
         // The second item's head fills +20 to +25, so length 7 ends at 27 in a 26-byte extension.
         // An unknown tag must pass the bounds check too.
         PutU16(b, kDataExt, 2);
         PutU16(b, kDataExt + 20, 9);  // an unknown tag in the trailing bytes
         PutU32(b, kDataExt + 22, 7);  // whose value overruns by one byte
       },
       FrameStatus::kBadExtension},
      {"itemLength below its head", 3,
       [](Bytes& b) { PutU32(b, kDataExt + 8, 5); },
       FrameStatus::kBadExtension},
      {"item 4 with a longer itemLength", 3,
       [](Bytes& b) { PutU32(b, kDataExt + 8, 15); },
       FrameStatus::kBadExtension},
      {"item 2 whose uint16 disagrees with its itemLength", 1,
       [](Bytes& b) { PutU16(b, kVideoExt + 26, 6); },
       FrameStatus::kBadExtension},
      {"item 2 too short for its uint16", 1,
       [](Bytes& b) { PutU32(b, kVideoExt + 22, 7); },
       FrameStatus::kBadExtension},
      {"item 5 with a shorter itemLength", 4,
       [](Bytes& b) { PutU32(b, kEosExt + 22, 1033); },
       FrameStatus::kBadExtension},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = FrameBytes(built[c.frame]);
    FrameView v;
    // The untouched frame must parse first, so that the refusal below can be put down to the
    // change alone.
    ASSERT_EQ(Parse(bytes, &v), FrameStatus::kOk);
    c.apply(bytes);
    EXPECT_EQ(Parse(bytes, &v), c.expected);
  }
}

TEST_F(ReaderTest, SkipsUnknownItems) {
  Bytes bytes = FrameBytes(built[3]);
  // The data frame's 6 trailing zero bytes become an empty item of tag 9.
  PutU16(bytes, kDataExt, 2);
  // The trailing zeros are exactly one item head long: a 2-byte tag and a 4-byte length. Length 6
  // counts just the head, so the item is empty and ends at the extension's end.
  PutU16(bytes, kDataExt + 20, 9);
  PutU32(bytes, kDataExt + 22, 6);
  FrameView v;
  ASSERT_EQ(Parse(bytes, &v), FrameStatus::kOk);
  // The unknown item is counted but sets no field, and item 4 before it is still read.
  EXPECT_EQ(v.itemCount, 2);
  EXPECT_TRUE(v.hasClientSessionId);
  EXPECT_FALSE(v.hasConfig);
  EXPECT_FALSE(v.endOfStream);
}

}  // namespace
}  // namespace Nimbo
