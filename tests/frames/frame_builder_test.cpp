// ReadQueryHelper::BuildFrames: which frames a record gives, in which order,
// with which position and configuration, and records whose configuration
// entries are malformed.
#include <gtest/gtest.h>

#include <limits>

#include "Nimbo/Base/ResultCode.h"
#include "Platform/MediaService/MediaFrame.h"
#include "record_fixture.h"

namespace Nimbo {
namespace {

// Filler identifiers for the reads. HeaderCarriesTheReadsIdentifiers, the test that checks how
// identifiers are stored, passes its own values instead.
constexpr std::uint64_t kSession = 42;
constexpr std::uint8_t kFlow = 3;

// Takes the direction first, then the range. Direction 0 reads backward and any other value reads
// forward, so Condition(1, 100, 200) is forward over 100..200.
ReadCondition Condition(std::int32_t direction, std::int64_t begin,
                        std::int64_t end) {
  ReadCondition c;
  c.direction = direction;
  c.beginTime = begin;
  c.endTime = end;
  return c;
}

// Takes the buffer length from the frame's own header, so lengths that disagree with the
// allocation do not show here. EXPECT is used because ASSERT needs a function returning void; on
// failure the caller still gets a view.
FrameView View(const std::uint8_t* frame) {
  FrameView v;
  EXPECT_EQ(ParseFrame(frame, FrameSizeFromHeader(frame), &v),
            FrameStatus::kOk);
  return v;
}

// Tests fill fx, call Build and inspect out. GoogleTest constructs a new fixture for each test, so
// entries and frames do not carry over from one test to the next.
class BuildFramesTest : public ::testing::Test {
 protected:
  // Converts the fixture to a record at the time of the call, so all entries must be added before
  // it. Frames are appended to out; the return value is the builder's result code.
  int Build(const ReadCondition& condition) {
    return helper.BuildFrames(fx.Record(), kSession, kFlow, condition,
                              out.frames);
  }
  // Forward over 0..1000, wide enough that tests not concerned with positions keep their
  // timestamps inside and get result 0.
  int Build() { return Build(Condition(1, 0, 1000)); }

  ReadQueryHelper helper;
  RecordFixture fx;
  OwnedFrames out;
};

// Eight entries give six frames: the configuration yields no frame of its own and the entry of
// kind 7 is skipped. Each payload is one distinct byte, so a frame can be traced back to its
// entry.
TEST_F(BuildFramesTest, AudioThenVideoThenDataInArrayOrder) {
  // Audio entries add their own offset to this, giving 400 and 420. Video and data entries have no
  // offset and take 400 unchanged.
  fx.record.baseTime = 400;
  // Entries interleave kinds so that array order and kind order differ.
  fx.AddExtra(Ferrow::kExtraData, {0xD1});
  fx.AddExtra(Ferrow::kExtraCodecConfig, ConfigBlockBytes(1, {0xCC}));
  fx.AddExtra(7, {0xEE});  // neither data nor configuration
  fx.AddExtra(Ferrow::kExtraData, {0xD2});
  fx.AddVideo({0xB1});
  fx.AddVideo({0xB2});
  fx.AddAudio(0, {0xA1});
  fx.AddAudio(20, {0xA2});
  ASSERT_EQ(Build(), 0);

  struct Expected {
    std::uint8_t mediaType;
    std::int64_t timestamp;
    std::uint8_t payload;
  };
  const Expected expected[] = {
      {kFrameAudio, 400, 0xA1}, {kFrameAudio, 420, 0xA2},
      {kFrameVideo, 400, 0xB1}, {kFrameVideo, 400, 0xB2},
      {kFrameData, 400, 0xD1},  {kFrameData, 400, 0xD2},
  };
  // Fatal on mismatch, because the loop below runs to out.size() while indexing the six expected
  // rows.
  ASSERT_EQ(out.size(), 6u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const FrameView v = View(out[i]);
    EXPECT_EQ(v.mediaType, expected[i].mediaType);
    EXPECT_EQ(v.timestamp, expected[i].timestamp);
    ASSERT_EQ(v.payloadLength, 1u);
    EXPECT_EQ(v.payload[0], expected[i].payload);
  }
}

TEST_F(BuildFramesTest, ForwardPositionsAgainstTheRange) {
  // Forward over 100..200: 99, 100, 200 and 201.
  fx.record.baseTime = 100;
  for (std::int32_t offset : {-1, 0, 100, 101}) fx.AddAudio(offset, {});
  // The frame at 201 turns the result into ResultPastEnd but is still built and kept, so four
  // frames come back, not three.
  ASSERT_EQ(Build(Condition(1, 100, 200)), ResultPastEnd);
  // The values as the format's table gives them.
  const std::uint8_t expected[] = {1, 2, 2, 3};
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(View(out[i]).position, expected[i]) << i;
    EXPECT_EQ(View(out[i]).direction, 1) << i;
  }
}

// One frame's timestamp under one condition, with the position byte and the result code it must
// give.
struct PositionCase {
  const char* name;
  ReadCondition condition;
  std::int64_t timestamp;
  std::uint8_t position;
  int result;
};

// Each case builds a single data frame. Data has no offset of its own, so the frame's timestamp is
// exactly the record's baseTime and can be set to any int64 value.
TEST_F(BuildFramesTest, PositionTable) {
  // The extremes need a direct comparison with endTime. Testing the sign of timestamp - endTime
  // would wrap for kMin - 100 to a large positive number and place that frame in range.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const PositionCase cases[] = {
      {"forward, below begin", Condition(1, 100, 200), 99, kFrameBeforeRange,
       0},
      {"forward, at begin", Condition(1, 100, 200), 100, kFrameInRange, 0},
      {"forward, at end", Condition(1, 100, 200), 200, kFrameInRange, 0},
      {"forward, past end", Condition(1, 100, 200), 201, kFramePastEnd,
       ResultPastEnd},
      {"any nonzero direction is forward", Condition(-5, 100, 200), 201,
       kFramePastEnd, ResultPastEnd},
      {"signed comparison", Condition(1, -10, 10), -5, kFrameInRange, 0},
      {"backward, below end", Condition(0, 0, 100), 99, kFramePastEnd,
       ResultPastEnd},
      {"backward, at end", Condition(0, 0, 100), 100, kFrameInRange, 0},
      {"backward, later", Condition(0, 0, 100), kMax, kFrameInRange, 0},
      {"backward, below begin is never 1", Condition(0, 500, 100), 300,
       kFrameInRange, 0},
      {"backward, the int64 minimum", Condition(0, 0, 100), kMin, kFramePastEnd,
       ResultPastEnd},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record and list for each case; with the shared fixture, frames and entries of earlier
    // cases would add up.
    RecordFixture record;
    record.record.baseTime = c.timestamp;
    record.AddExtra(Ferrow::kExtraData, {1});
    OwnedFrames frames;
    EXPECT_EQ(helper.BuildFrames(record.Record(), kSession, kFlow, c.condition,
                                 frames.frames),
              c.result);
    ASSERT_EQ(frames.size(), 1u);
    const FrameView v = View(frames[0]);
    EXPECT_EQ(v.position, c.position);
    // The frame stores a normalised direction, not the condition's number: -5 comes out as
    // kFrameForward.
    EXPECT_EQ(v.direction,
              c.condition.direction != 0 ? kFrameForward : kFrameBackward);
  }
}

// The configuration is found by its kind, not its place: a data entry precedes it here. The second
// configuration, {8, 9}, must not appear in any frame.
TEST_F(BuildFramesTest, FirstConfigurationServesEveryVideoFrame) {
  fx.AddExtra(Ferrow::kExtraData, {0});
  fx.AddExtra(Ferrow::kExtraCodecConfig, ConfigBlockBytes(3, {1, 2, 3}));
  fx.AddExtra(Ferrow::kExtraCodecConfig, ConfigBlockBytes(2, {8, 9}));
  fx.AddVideo({0x10});
  fx.AddVideo({0x20});
  fx.AddVideo({0x30});
  ASSERT_EQ(Build(), 0);
  ASSERT_EQ(out.size(), 4u);  // three video frames and one data frame
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const FrameView v = View(out[i]);
    ASSERT_TRUE(v.hasConfig);
    EXPECT_EQ(Bytes(v.config, v.config + v.configLength), Bytes({1, 2, 3}));
    // The extension is the configuration plus 40 bytes: 28 before it (6 of extension head, 14 of
    // item 4, 8 of item 2's head and uint16) and 12 zero bytes after it.
    EXPECT_EQ(v.extensionLength, 3u + 40u);
  }
  const FrameView data = View(out[3]);
  EXPECT_FALSE(data.hasConfig);
  // Without a configuration the extension has a fixed size: 6 bytes of head, 14 of item 4 and 6
  // zero bytes.
  EXPECT_EQ(data.extensionLength, 26u);
}

// The record holds a well-formed configuration, yet the audio frame keeps the plain 26-byte
// extension: configurations go to video frames.
TEST_F(BuildFramesTest, ConfigurationDoesNotReachAudioFrames) {
  fx.AddExtra(Ferrow::kExtraCodecConfig, ConfigBlockBytes(2, {8, 9}));
  fx.AddAudio(0, {1});
  ASSERT_EQ(Build(), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(View(out[0]).hasConfig);
  EXPECT_EQ(View(out[0]).extensionLength, 26u);
}

// Without video frames a malformed configuration costs nothing: no note.
TEST_F(BuildFramesTest, MalformedConfigurationWithoutVideoIsNotReported) {
  // One byte short of the 14-byte head that a configuration entry needs.
  fx.AddExtra(Ferrow::kExtraCodecConfig, Zeros(13));
  fx.AddAudio(0, {1});
  OwnedFrames frames;
  BuildNotes notes;
  ASSERT_EQ(helper.BuildFrames(fx.Record(), kSession, kFlow,
                               Condition(1, 0, 1000), frames.frames, &notes),
            0);
  EXPECT_FALSE(notes.configDropped);
}

// One first configuration entry and what the video frames must show for it. When configured is
// false, configLength is 0 and the notes must report the drop.
struct ConfigCase {
  const char* name;
  Bytes block;
  std::uint64_t entryLength;  // the entry's length, may differ from block
  bool configured;
  std::uint32_t configLength;
};

// The head's bytes are trusted only as far as the entry's length reaches:
// each block below is stored in exactly its own bytes, so a read past them
// shows under AddressSanitizer.
TEST_F(BuildFramesTest, ConfigurationEntries) {
  // Added to an entry length to pass the 32-bit range. In the last case, 0xFFFFFFFF - 39 plus the
  // 40 fixed bytes is exactly 2^32, one more than extensionLength can hold. The entry itself is
  // long enough, so the frame's limit alone refuses it.
  const std::uint64_t k4G = std::uint64_t{1} << 32;
  const ConfigCase cases[] = {
      {"empty configuration", ConfigBlockBytes(0, {}), 14, true, 0},
      {"configLength fills the entry", ConfigBlockBytes(4, {1, 2, 3, 4}), 18,
       true, 4},
      {"entry longer than its configuration",
       Cat({ConfigBlockBytes(2, {1, 2}), {9, 9}}), 18, true, 2},
      {"no data at all", {}, 0, false, 0},
      {"head cut short", Zeros(13), 13, false, 0},
      {"configLength one past the entry", ConfigBlockBytes(5, {1, 2, 3, 4}), 18,
       false, 0},
      {"configLength at the uint32 maximum", ConfigBlockBytes(0xFFFFFFFF, {}),
       14, false, 0},
      // An entry claiming more than 4 GiB; its head is all the builder may
      // read, and the configuration would not fit in a 32-bit length.
      {"configuration too large for the frame's lengths",
       ConfigBlockBytes(0xFFFFFFFF - 39, {}), 14 + k4G, false, 0},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFixture record;
    // The claimed length is set apart from the stored bytes. For configLength 0xFFFFFFFF in a
    // 14-byte entry, a 32-bit sum 14 + configLength would wrap to 13 and seem to fit.
    record.AddExtra(Ferrow::kExtraCodecConfig, c.block).length = c.entryLength;
    // A well-formed second configuration as a decoy; its length of 1 matches no case, so using it
    // would show in configLength.
    record.AddExtra(Ferrow::kExtraCodecConfig, ConfigBlockBytes(1, {7}));
    record.AddVideo({0x10});
    record.AddVideo({0x20});
    OwnedFrames frames;
    BuildNotes notes;
    ASSERT_EQ(helper.BuildFrames(record.Record(), kSession, kFlow,
                                 Condition(1, 0, 1000), frames.frames, &notes),
              0);
    ASSERT_EQ(frames.size(), 2u);
    // A configuration that was there but did not fit is reported.
    EXPECT_EQ(notes.configDropped, !c.configured);
    // The dropped entry's full 64-bit length is reported, even beyond 4 GiB. For the entry without
    // data that is 0, so configDropped is what tells a drop from no drop.
    EXPECT_EQ(notes.configEntryLength, c.configured ? 0 : c.entryLength);
    for (std::uint8_t* frame : frames.frames) {
      const FrameView v = View(frame);
      // A malformed first entry leaves the record without configuration;
      // the second entry never stands in.
      EXPECT_EQ(v.hasConfig, c.configured);
      // Item 4 is present either way; item 2 joins it when there is a configuration.
      EXPECT_EQ(v.itemCount, c.configured ? 2 : 1);
      EXPECT_EQ(v.configLength, c.configLength);
      EXPECT_EQ(v.extensionLength, c.configured ? c.configLength + 40u : 26u);
    }
  }
}

// A configuration longer than a uint16 can express: the item's 16-bit field keeps the low bits
// while itemLength carries the full size.
TEST_F(BuildFramesTest, ConfigurationOf70000Bytes) {
  const Bytes config = Count(0, 70000);
  fx.AddExtra(Ferrow::kExtraCodecConfig, ConfigBlockBytes(70000, config));
  fx.AddVideo({0xAB});
  ASSERT_EQ(Build(), 0);
  ASSERT_EQ(out.size(), 1u);
  const Bytes frame = FrameBytes(out[0]);
  ASSERT_EQ(frame.size(), 109u + 1u + 70040u);
  // extensionLength 70,040; item 2 at 110 + 20: tag 2, itemLength 70,008,
  // the uint16 length 70,000 - 65,536 = 4,464.
  EXPECT_EQ(Bytes(frame.begin() + 86, frame.begin() + 90),
            Bytes({0x98, 0x11, 0x01, 0x00}));
  EXPECT_EQ(Bytes(frame.begin() + 130, frame.begin() + 138),
            Bytes({0x02, 0x00, 0x78, 0x11, 0x01, 0x00, 0x70, 0x11}));
  // The configuration starts at 138: 109 of header, 1 of payload, 20 up to item 2, then 6 of tag
  // and itemLength and 2 of uint16.
  EXPECT_EQ(Bytes(frame.begin() + 138, frame.begin() + 138 + 70000), config);
  EXPECT_EQ(Bytes(frame.end() - 12, frame.end()), Zeros(12));

  const FrameView v = View(out[0]);
  // The view exposes both numbers. The true length follows from itemLength, 70,008 - 8 = 70,000,
  // since 4,464 alone would cut the configuration short.
  EXPECT_EQ(v.configLengthField, 4464);
  EXPECT_EQ(v.configLength, 70000u);
}

TEST_F(BuildFramesTest, NegativeOffsetGoesBelowBaseTime) {
  fx.record.baseTime = 1000;
  fx.AddAudio(-300, {1});
  ASSERT_EQ(Build(), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(View(out[0]).timestamp, 700);
}

// The sum of baseTime and offset must wrap in two's complement. Plain signed overflow is undefined
// in C++, so the addition cannot be a bare int64 one.
TEST_F(BuildFramesTest, TimestampsWrapAtTheInt64Ends) {
  fx.record.baseTime = std::numeric_limits<std::int64_t>::max();
  fx.AddAudio(1, {1});
  fx.AddAudio(std::numeric_limits<std::int32_t>::max(), {2});
  ASSERT_EQ(Build(Condition(1, 0, 0)), 0);  // both wrapped below 0
  ASSERT_EQ(out.size(), 2u);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(View(out[0]).timestamp, kMin);
  // The maximum plus 1 is kMin, so the maximum plus n is kMin + n - 1.
  EXPECT_EQ(View(out[1]).timestamp,
            kMin + std::numeric_limits<std::int32_t>::max() - 1);

  RecordFixture low;
  low.record.baseTime = kMin;
  low.AddAudio(-1, {1});
  OwnedFrames frames;
  // The result code is left unchecked: the wrapped timestamp is what matters here.
  helper.BuildFrames(low.Record(), kSession, kFlow, Condition(1, 0, 0),
                     frames.frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(View(frames[0]).timestamp,
            std::numeric_limits<std::int64_t>::max());
}

TEST_F(BuildFramesTest, PayloadKeepsTheLow32BitsOfLength) {
  // The entry claims 4 GiB + 3 bytes; only the 3 that the low bits name
  // are copied.
  fx.AddExtra(Ferrow::kExtraData, {5, 6, 7}).length =
      (std::uint64_t{1} << 32) + 3;
  ASSERT_EQ(Build(), 0);
  ASSERT_EQ(out.size(), 1u);
  const FrameView v = View(out[0]);
  // (2^32 + 3) modulo 2^32 is 3. Fatal, because the next line reads three payload bytes.
  ASSERT_EQ(v.payloadLength, 3u);
  EXPECT_EQ(Bytes(v.payload, v.payload + 3), Bytes({5, 6, 7}));
}

// Starts with one frame in the list, so that clearing the list would show as well as adding to it.
// No frames is still result 0.
TEST_F(BuildFramesTest, RecordWithoutEntriesAddsNothing) {
  out.frames.push_back(BuildEndOfStreamFrame(Condition(1, 0, 0), 1, 1, 0));
  EXPECT_EQ(Build(), 0);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(BuildFramesTest, AppendsAfterFramesAlreadyInTheList) {
  fx.AddAudio(0, {1});
  std::uint8_t* first = BuildEndOfStreamFrame(Condition(1, 0, 0), 1, 1, 0);
  out.frames.push_back(first);
  ASSERT_EQ(Build(), 0);
  ASSERT_EQ(out.size(), 2u);
  // Compares pointers: the earlier frame must stay the same allocation in the same place, not a
  // copy.
  EXPECT_EQ(out[0], first);
  EXPECT_EQ(View(out[1]).mediaType, kFrameAudio);
}

// The end-of-stream frame already in the list carries the past-end position. The result must come
// from the frames this call makes, not from a scan of the whole list.
TEST_F(BuildFramesTest, PastEndCountsOnlyFramesOfThisCall) {
  out.frames.push_back(BuildEndOfStreamFrame(Condition(1, 0, 0), 1, 1, 0));
  fx.AddAudio(0, {1});
  EXPECT_EQ(Build(Condition(1, 0, 10)), 0);
}

TEST_F(BuildFramesTest, HeaderCarriesTheReadsIdentifiers) {
  // Marks the first and last GUID bytes differently, so a reversed or shifted copy shows.
  fx.record.streamId.guid.bytes[0] = 0xAA;
  fx.record.streamId.guid.bytes[15] = 0xBB;
  fx.record.streamId.index = 9;
  fx.AddVideo({1});
  // All bits set in both identifiers, so a narrowed or sign-extended copy would compare unequal.
  ASSERT_EQ(helper.BuildFrames(fx.Record(), 0xFFFFFFFFFFFFFFFFULL, 0xFF,
                               Condition(0, 0, 0), out.frames),
            0);
  const FrameView v = View(out[0]);
  EXPECT_EQ(v.streamId, fx.record.streamId);
  EXPECT_EQ(v.streamFlowId, 0xFF);
  EXPECT_EQ(v.clientSessionId, 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(v.direction, kFrameBackward);
}

}  // namespace
}  // namespace Nimbo
