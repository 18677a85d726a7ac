/*
 * Encodes records into bodies and decodes them again, checking that the result matches and that
 * malformed bodies are refused. A body starts with the video, audio and extra counts and its
 * entries follow; stream id, time and key flag travel beside it, as arguments of the decode. The
 * decoded StreamRecord lies at the start of a SerialBuffer, with its entry arrays behind it.
 * Payload pointers lead into the buffer in copy mode and into the body in borrow mode, so a
 * borrowed body has to outlive the use of the record.
 */
#include "Nimbo/RecordStore/Impl/RecordCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Nimbo/Bytes/LittleEndian.h"

namespace Nimbo {
namespace RecordStore {
namespace {

using Ferrow::AudioEntry;
using Ferrow::ExtraEntry;
using Ferrow::StreamRecord;
using Ferrow::VideoEntry;

// Two entries of each kind, differing in content, so that a swapped or dropped entry shows. The
// negative baseTime and audio offset make a lost sign show as well.
Record FullRecord() {
  Record r;
  r.streamId.guid.bytes[3] = 7;
  r.streamId.index = 200;
  r.baseTime = -5;
  r.keyFrame = true;
  // Entry 0 gets descriptor bytes 0x10 and 100 payload bytes of 0, entry 1 gets 0x11 and 101 bytes
  // of 1.
  for (int i = 0; i < 2; ++i) {
    VideoPart v;
    v.descriptor.fill(static_cast<std::uint8_t>(0x10 + i));
    v.data.assign(static_cast<std::size_t>(100 + i),
                  static_cast<std::uint8_t>(i));
    r.video.push_back(v);
  }
  AudioPart a;
  a.timeOffset = -20;
  a.descriptor.fill(0x33);
  a.data = {9, 8, 7};
  r.audio.push_back(a);
  // push_back copied the part, so changing `a` here leaves the first audio entry at -20 with its
  // three bytes; the second keeps the same descriptor.
  a.timeOffset = 20;
  a.data.clear();  // an empty payload is a valid entry
  r.audio.push_back(a);
  const std::uint8_t config[] = {0xAA, 0xBB, 0xCC};
  r.extra.push_back({Ferrow::kExtraCodecConfig, MakeConfigBlock(config, 3)});
  r.extra.push_back({Ferrow::kExtraData, {1, 2, 3, 4}});
  return r;
}

TEST(RecordCodecTest, RoundTripKeepsEveryEntry) {
  const Record r = FullRecord();
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(EncodeRecordBody(r, &body));
  SerialBuffer buffer;
  // No BodyBytes argument: the default has to be copying, or overwriting the body below would
  // spoil the payloads.
  ASSERT_EQ(DecodeRecordBody(body.data(), body.size(), r.streamId, r.baseTime,
                             r.keyFrame, buffer),
            DecodeResult::kOk);
  body.assign(body.size(), 0xEE);  // the record must not point at the body

  const auto* rec = reinterpret_cast<const StreamRecord*>(buffer.GetBuffer());
  EXPECT_EQ(rec->flags, StreamRecord::kKeyFrame);
  EXPECT_EQ(rec->streamId, r.streamId);
  EXPECT_EQ(rec->baseTime, -5);
  const std::uint8_t* begin = buffer.GetBuffer();
  const std::uint8_t* end = begin + buffer.GetSize();
  // Tests the whole span, not just its first byte. The end is inclusive, so a payload that
  // finishes on the buffer's last byte passes.
  auto inside = [&](const std::uint8_t* p, std::uint64_t n) {
    return p >= begin && p + n <= end;
  };
  ASSERT_EQ(rec->videoCount, 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& v = rec->videoEntries[i];
    EXPECT_EQ(0, std::memcmp(v.descriptor, r.video[i].descriptor.data(), 48));
    ASSERT_EQ(v.length, r.video[i].data.size());
    EXPECT_TRUE(inside(v.data, v.length));
    EXPECT_EQ(0, std::memcmp(v.data, r.video[i].data.data(), v.length));
  }
  ASSERT_EQ(rec->audioCount, 2u);
  EXPECT_EQ(rec->audioEntries[0].timeOffset, -20);
  EXPECT_EQ(rec->audioEntries[1].timeOffset, 20);
  EXPECT_EQ(0, std::memcmp(rec->audioEntries[0].descriptor,
                           r.audio[0].descriptor.data(), 16));
  ASSERT_EQ(rec->audioEntries[0].length, 3u);
  EXPECT_EQ(rec->audioEntries[0].data[2], 7);
  EXPECT_EQ(rec->audioEntries[1].length, 0u);
  ASSERT_EQ(rec->extraCount, 2u);
  EXPECT_EQ(rec->extraEntries[0].kind, Ferrow::kExtraCodecConfig);
  // The 3 config bytes come back wrapped in their block, 17 bytes in all. The length field is read
  // by its offset, and the first config byte follows it directly.
  ASSERT_EQ(rec->extraEntries[0].length, 17u);
  ByteReader config(rec->extraEntries[0].data, 17);
  config.Seek(Ferrow::ConfigBlock::kConfigLengthOffset);
  EXPECT_EQ(config.U32(), 3u);
  EXPECT_EQ(config.U8(), 0xAA);
  EXPECT_TRUE(inside(rec->extraEntries[1].data, 4));
  EXPECT_EQ(rec->extraEntries[1].data[3], 4);
}

// With no entries the body is the three counts alone. The decode then has to give null arrays, not
// pointers to where empty ones would start.
TEST(RecordCodecTest, RecordWithoutEntriesHasNullArrays) {
  Record r;
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(EncodeRecordBody(r, &body));
  EXPECT_EQ(body.size(), kBodyHeadSize);
  SerialBuffer buffer;
  ASSERT_EQ(
      DecodeRecordBody(body.data(), body.size(), r.streamId, 1, false, buffer),
      DecodeResult::kOk);
  const auto* rec = reinterpret_cast<const StreamRecord*>(buffer.GetBuffer());
  EXPECT_EQ(rec->flags, 0u);
  EXPECT_EQ(rec->videoEntries, nullptr);
  EXPECT_EQ(rec->videoCount + rec->audioCount + rec->extraCount, 0u);
}

// A body made of little-endian words, for hand-made malformed bodies.
std::vector<std::uint8_t> Words(std::vector<std::uint32_t> words,
                                std::size_t extraZeros = 0) {
  // The size is fixed before the writer gets the memory, and the extra bytes stay zero. They allow
  // sizes that are no multiple of four: two words and 3 zeros make 11 bytes, one short of the
  // 12-byte head.
  std::vector<std::uint8_t> b(words.size() * 4 + extraZeros);
  ByteWriter w(b.data(), b.size());
  for (std::uint32_t x : words) w.U32(x);
  return b;
}

TEST(RecordCodecTest, RefusesBodiesThatDoNotValidate) {
  std::vector<std::uint8_t> good;
  ASSERT_TRUE(EncodeRecordBody(FullRecord(), &good));
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  // The first video entry's length, one past what the body holds.
  std::vector<std::uint8_t> longEntry = good;
  // The length field sits at offset 60, after the 12-byte head and the 48-byte descriptor. The
  // value written is the size of the whole body, more than can be left behind this entry's head.
  ByteWriter(longEntry.data() + 12 + 48, 4)
      .U32(static_cast<std::uint32_t>(good.size()));
  // Bodies of the most common shape, one video entry and nothing else, whose
  // entry length disagrees with the body's size.
  auto oneVideo = [](std::uint32_t length, std::size_t payload) {
    // The payload is left as zeros; only the length field is set, independently of the real size.
    // With 5 bytes present, a length of 4 leaves one over and 6 asks for one too many.
    std::vector<std::uint8_t> b =
        Words({1, 0, 0}, kVideoEntryHeadSize + payload);
    ByteWriter(b.data() + kBodyHeadSize + 48, 4).U32(length);
    return b;
  };

  // Each body breaks one agreement between counts, lengths and size. The largest values also catch
  // sums done in 32 bits: a length of 0xFFFFFFFF plus any offset above zero would wrap to a small
  // number and seem to fit.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
  } cases[] = {
      {"empty", {}},
      {"head cut short", Words({0, 0}, 3)},
      {"one video entry announced, none there", Words({1, 0, 0})},
      {"counts beyond any body", Words({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF})},
      {"audio head but no room for its data",
       Words({0, 1, 0, 0, 0, 0, 0, 0, 9})},
      {"extra length past the end", Words({0, 0, 1, 0, 0, 5})},
      {"a byte after the last entry", trailing},
      {"last byte missing", truncated},
      {"entry length past the end", longEntry},
      {"one video entry, a byte after its payload", oneVideo(4, 5)},
      {"one video entry, its length one past the body", oneVideo(6, 5)},
      {"one video entry, the largest length", oneVideo(0xFFFFFFFF, 5)},
      {"one video entry, its head cut short",
       Words({1, 0, 0}, kVideoEntryHeadSize - 1)},
  };
  SerialBuffer buffer;
  for (const Case& c : cases) {
    // Borrowing copies no payload but must check just as strictly, since its pointers lead
    // straight into the body. The empty case may pass a null pointer with size 0.
    for (BodyBytes bytes : {BodyBytes::kCopy, BodyBytes::kBorrow}) {
      EXPECT_EQ(DecodeRecordBody(c.body.data(), c.body.size(), StreamId{}, 0,
                                 false, buffer, bytes),
                DecodeResult::kInvalid)
          << c.name;
    }
  }
}

// A read's records borrow the body: every entry points into it, and the
// buffer holds only the record and its entry arrays.
TEST(RecordCodecTest, BorrowedEntriesPointIntoTheBody) {
  const Record r = FullRecord();
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(EncodeRecordBody(r, &body));
  SerialBuffer buffer;
  ASSERT_EQ(DecodeRecordBody(body.data(), body.size(), r.streamId, r.baseTime,
                             r.keyFrame, buffer, BodyBytes::kBorrow),
            DecodeResult::kOk);
  const auto* rec = reinterpret_cast<const StreamRecord*>(buffer.GetBuffer());
  // The exact size proves that no payload or other body bytes were copied along.
  EXPECT_EQ(buffer.GetSize(), sizeof(StreamRecord) + 2 * sizeof(VideoEntry) +
                                  2 * sizeof(AudioEntry) +
                                  2 * sizeof(ExtraEntry));
  auto inBody = [&](const std::uint8_t* p, std::uint64_t n) {
    return p >= body.data() && p + n <= body.data() + body.size();
  };
  ASSERT_EQ(rec->videoCount, 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& v = rec->videoEntries[i];
    EXPECT_TRUE(inBody(v.data, v.length));
    EXPECT_EQ(std::vector<std::uint8_t>(v.data, v.data + v.length),
              r.video[i].data);
  }
  ASSERT_EQ(rec->audioCount, 2u);
  EXPECT_TRUE(inBody(rec->audioEntries[0].data, 3));
  EXPECT_EQ(rec->audioEntries[0].timeOffset, -20);
  ASSERT_EQ(rec->extraCount, 2u);
  EXPECT_TRUE(inBody(rec->extraEntries[1].data, 4));
  EXPECT_EQ(rec->extraEntries[1].data[3], 4);
}

// Records of one video entry and nothing else, the shape of most records of
// a video stream, in both modes and after a record of another shape in the
// same buffer.
TEST(RecordCodecTest, OneVideoEntryRecords) {
  Record one;
  one.streamId.guid.bytes[0] = 0x42;
  one.streamId.index = 9;
  one.baseTime = 1234;
  VideoPart v;
  v.descriptor.fill(0x61);
  v.data = {5, 6, 7, 8, 9};
  one.video.push_back(v);
  // Copied after the video part was added, so both records share stream id, time and descriptor
  // and differ only in the payload.
  Record empty = one;  // an empty payload is a valid entry
  empty.video[0].data.clear();
  std::vector<std::uint8_t> fullBody;
  ASSERT_TRUE(EncodeRecordBody(FullRecord(), &fullBody));

  for (BodyBytes bytes : {BodyBytes::kCopy, BodyBytes::kBorrow}) {
    for (const Record* r : {&one, &empty}) {
      SCOPED_TRACE(r->video[0].data.size());
      // A new buffer for each of the four runs, so leftovers can come only from the larger record
      // decoded just below.
      SerialBuffer buffer;
      // A larger record first: its entries must not show through.
      ASSERT_EQ(DecodeRecordBody(fullBody.data(), fullBody.size(), {}, 0, true,
                                 buffer, bytes),
                DecodeResult::kOk);
      std::vector<std::uint8_t> body;
      ASSERT_TRUE(EncodeRecordBody(*r, &body));
      ASSERT_EQ(DecodeRecordBody(body.data(), body.size(), r->streamId,
                                 r->baseTime, false, buffer, bytes),
                DecodeResult::kOk);
      const bool borrow = bytes == BodyBytes::kBorrow;
      // Copy mode adds the whole body, heads included, not just the payload; borrow mode adds
      // nothing.
      EXPECT_EQ(buffer.GetSize(), sizeof(StreamRecord) + sizeof(VideoEntry) +
                                      (borrow ? 0 : body.size()));
      // Fetched only after the second decode, which rewrites the buffer and may move it.
      const auto* rec =
          reinterpret_cast<const StreamRecord*>(buffer.GetBuffer());
      EXPECT_EQ(rec->flags, 0u);
      EXPECT_EQ(rec->streamId, r->streamId);
      EXPECT_EQ(rec->baseTime, 1234);
      EXPECT_EQ(rec->audioEntries, nullptr);
      EXPECT_EQ(rec->audioCount, 0u);
      EXPECT_EQ(rec->extraEntries, nullptr);
      EXPECT_EQ(rec->extraCount, 0u);
      ASSERT_EQ(rec->videoCount, 1u);
      // The entry array follows the record directly, with no gap.
      ASSERT_EQ(rec->videoEntries,
                reinterpret_cast<const VideoEntry*>(buffer.GetBuffer() +
                                                    sizeof(StreamRecord)));
      const VideoEntry& e = rec->videoEntries[0];
      // The larger record wrote other data over this part of the buffer, so the field is zero only
      // if the decode sets it.
      EXPECT_EQ(e.reserved, 0u);
      EXPECT_EQ(0, std::memcmp(e.descriptor, v.descriptor.data(), 48));
      ASSERT_EQ(e.length, r->video[0].data.size());
      // Where the body's bytes are now: the body itself when borrowed, else the copy that fills
      // the last body.size() bytes of the buffer.
      const std::uint8_t* from =
          borrow ? body.data()
                 : buffer.GetBuffer() + buffer.GetSize() - body.size();
      // Holds for the empty payload too: its pointer is not null but stands just past the entry's
      // head, at the end of the body.
      EXPECT_EQ(e.data, from + kBodyHeadSize + kVideoEntryHeadSize);
      EXPECT_EQ(std::vector<std::uint8_t>(e.data, e.data + e.length),
                r->video[0].data);
    }
  }
}

// A large record followed by a small one of another shape: the second result must show nothing of
// the first, neither its two video entries nor its sizes.
TEST(RecordCodecTest, BufferIsReusedAcrossSizes) {
  Record big = FullRecord();
  big.video[0].data.assign(100000, 0x5A);
  Record small;
  small.extra.push_back({Ferrow::kExtraData, {42}});
  std::vector<std::uint8_t> bigBody, smallBody;
  ASSERT_TRUE(EncodeRecordBody(big, &bigBody));
  ASSERT_TRUE(EncodeRecordBody(small, &smallBody));
  SerialBuffer buffer;
  ASSERT_EQ(
      DecodeRecordBody(bigBody.data(), bigBody.size(), {}, 0, true, buffer),
      DecodeResult::kOk);
  ASSERT_EQ(
      DecodeRecordBody(smallBody.data(), smallBody.size(), {}, 0, true, buffer),
      DecodeResult::kOk);
  // The buffer is read after both decodes, so this is the small record: its one extra entry holds
  // 42, and the video count has gone from 2 to 0.
  const auto* rec = reinterpret_cast<const StreamRecord*>(buffer.GetBuffer());
  EXPECT_EQ(rec->videoCount, 0u);
  ASSERT_EQ(rec->extraCount, 1u);
  EXPECT_EQ(rec->extraEntries[0].data[0], 42);
}

}  // namespace
}  // namespace RecordStore
}  // namespace Nimbo
