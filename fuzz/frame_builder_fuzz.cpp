// Attacks ReadQueryHelper::BuildFrames and BuildEndOfStreamFrame with records
// decoded from the input: any entry counts and kinds, configuration heads
// whose configLength fits, runs one byte past or wraps the 32-bit lengths,
// payload lengths with high bits set, empty entries with and without a data
// pointer, and times at the ends of the int64 range. Every entry's `data`
// points at a heap block of exactly the bytes the builder may read, so a read
// past it is a sanitizer report. Each frame is then checked field by field
// against the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "Nimbo/Base/ResultCode.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {
namespace Fuzz {
namespace {

namespace L = FrameLayout;
using X = FrameExtension;

// Keeps one input's payloads small enough for thousands of runs a second.
constexpr std::uint64_t kPayloadBudget = 1 << 18;

// The three vectors back the pointer and count pairs in `record`, and `blocks` owns the bytes that
// the entries' `data` point at. A Record must therefore outlive the builder's use of it and the
// comparison of the frames, and its vectors must not grow once Decode has stored their addresses.
struct Record {
  ReadCondition condition;
  std::uint64_t clientSessionId = 0;
  std::uint8_t streamFlowId = 0;
  int endOfStreamCode = 0;
  Ferrow::StreamRecord record;
  std::vector<Ferrow::VideoEntry> video;
  std::vector<Ferrow::AudioEntry> audio;
  std::vector<Ferrow::ExtraEntry> extra;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  std::uint64_t budget = kPayloadBudget;
};

// Low32(0x100000005) is 5: the part of a declared length that stands for real bytes.
std::uint64_t Low32(std::uint64_t v) { return v & 0xFFFFFFFFu; }

// A declared entry length. `highBits` lets it exceed 32 bits: the builder
// reads only the low 32 bits of a payload's length.
std::uint64_t DecodeLength(FuzzInput& in, Record& r, bool highBits) {
  // The low two bits pick the case and the higher bits are reused: selector 21 is case 1 (21 % 4)
  // with length 5 (21 >> 2), so case 1 spans 0 to 63.
  const std::uint8_t selector = in.U8();
  std::uint64_t length = 0;
  switch (selector % 4) {
    case 0:
      length = 0;
      break;
    case 1:
      length = selector >> 2;
      break;
    case 2:
      length = in.U16();
      break;
    default:
      length = in.U32();
      if (highBits && (selector & 4) != 0) {
        // The `| 1u` keeps the upper half non-zero, so this branch yields a length above 32 bits
        // even after the input has run out.
        length |= std::uint64_t{in.U8() | 1u} << 32;
      }
      break;
  }
  // A length over what is left of the budget becomes 0, high bits included, rather than being cut
  // to fit. That also keeps the subtraction below from wrapping.
  if (Low32(length) > r.budget) length = 0;
  r.budget -= Low32(length);
  return length;
}

// A heap block of `size` bytes filled from the input. An empty block is
// either no pointer at all or a pointer to nothing readable.
const std::uint8_t* DecodeBlock(FuzzInput& in, Record& r, std::uint64_t size) {
  // The extra byte is taken from the input only when the size is 0. Both forms of an empty block
  // have to be accepted by the builder.
  if (size == 0 && in.U8() % 2 == 0) return nullptr;
  r.blocks.emplace_back(new std::uint8_t[size]);
  in.Bytes(r.blocks.back().get(), size);
  return r.blocks.back().get();
}

// A codec configuration block: its head's configLength fits the entry,
// runs past it by one, or is any value, the 32-bit ends among them.
const std::uint8_t* DecodeConfigBlock(FuzzInput& in, Record& r,
                                      std::uint64_t size) {
  // The cast is sound because DecodeBlock allocated these bytes as non-const.
  std::uint8_t* block = const_cast<std::uint8_t*>(DecodeBlock(in, r, size));
  // Too short for a whole head, and possibly null, so there is no room to write configLength.
  if (size < Ferrow::ConfigBlock::kHeadSize) return block;
  const std::uint64_t fits = size - Ferrow::ConfigBlock::kHeadSize;
  std::uint32_t configLength = 0;
  switch (in.U8() % 6) {
    case 0:
      configLength = static_cast<std::uint32_t>(fits);
      break;
    case 1:
      configLength = static_cast<std::uint32_t>(fits + 1);
      break;
    case 2:
      // Adding 1 to this in 32 bits gives 0, so a bounds check that adds before it compares would
      // let it through.
      configLength = 0xFFFFFFFFu;
      break;
    case 3:
      configLength = 0xFFFFFFFFu - 39;
      break;
    case 4:
      configLength = 0;
      break;
    default:
      configLength = in.U32();
      break;
  }
  // Overwrites the four length bytes, lowest first, as FindConfig reads them back; the rest of the
  // block keeps what the input gave.
  for (int i = 0; i < 4; ++i) {
    block[Ferrow::ConfigBlock::kConfigLengthOffset + i] =
        static_cast<std::uint8_t>(configLength >> (8 * i));
  }
  return block;
}

void Decode(FuzzInput& in, Record& r) {
  const std::uint8_t direction = in.U8();
  // Even bytes become 0, a backward read. Odd ones are kept as they are, so a direction of 7 has
  // to count as forward just as 1 does.
  r.condition.direction = direction % 2 == 0 ? 0 : direction;
  r.condition.beginTime = in.Time();
  r.condition.endTime = in.Time();
  r.clientSessionId = in.U64();
  r.streamFlowId = in.U8();
  static constexpr int kEndCodes[] = {ResultOk, ResultReadAborted,
                                      ResultNoMemory};
  r.endOfStreamCode = kEndCodes[in.U8() % 3];
  in.Bytes(r.record.streamId.guid.bytes, sizeof r.record.streamId.guid.bytes);
  r.record.streamId.index = in.U8();
  r.record.baseTime = in.Time();

  // Up to 255 entries of each sort. An exhausted input gives 0 for all three, which is a record
  // without entries.
  r.audio.resize(in.U8());
  r.video.resize(in.U8());
  r.extra.resize(in.U8());
  for (Ferrow::AudioEntry& e : r.audio) {
    e.timeOffset = in.I32();
    in.Bytes(e.descriptor, sizeof e.descriptor);
    e.length = DecodeLength(in, r, true);
    // The block covers the low 32 bits of the length only: a declared 0x100000005 gets 5 bytes,
    // and a builder that used the full value would run off the block.
    e.data = DecodeBlock(in, r, Low32(e.length));
  }
  for (Ferrow::VideoEntry& e : r.video) {
    in.Bytes(e.descriptor, sizeof e.descriptor);
    e.length = DecodeLength(in, r, true);
    e.data = DecodeBlock(in, r, Low32(e.length));
  }
  for (Ferrow::ExtraEntry& e : r.extra) {
    const std::uint8_t kind = in.U8();
    // Remainder 1 gives a configuration entry, 2 gives a number from 2 to 257, and 0 and 3 give
    // data. What follows goes by the resulting `e.kind`, not by the selector, so it holds whatever
    // number comes out.
    e.kind = kind % 4 == 1   ? Ferrow::kExtraCodecConfig
             : kind % 4 == 2 ? std::uint64_t{in.U8()} + 2
                             : Ferrow::kExtraData;
    const bool payload = e.kind == Ferrow::kExtraData;
    e.length = DecodeLength(in, r, payload);
    e.data = e.kind == Ferrow::kExtraCodecConfig
                 ? DecodeConfigBlock(in, r, e.length)
                 : DecodeBlock(in, r, payload ? Low32(e.length) : e.length);
  }
  // The addresses are taken last, when the vectors have their final size. An empty vector is
  // passed as null with a count of 0.
  r.record.audioEntries = r.audio.empty() ? nullptr : r.audio.data();
  r.record.audioCount = r.audio.size();
  r.record.videoEntries = r.video.empty() ? nullptr : r.video.data();
  r.record.videoCount = r.video.size();
  r.record.extraEntries = r.extra.empty() ? nullptr : r.extra.data();
  r.record.extraCount = r.extra.size();
}

// What one frame must hold.
struct Expected {
  // The pointers borrow from the Record. With a null descriptor and size 0, as for data frames,
  // CheckFrame expects the whole descriptor field to be zero.
  std::uint8_t mediaType = 0;
  std::int64_t timestamp = 0;
  const std::uint8_t* descriptor = nullptr;
  std::size_t descriptorSize = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payloadLength = 0;
  const std::uint8_t* config = nullptr;  // null: no item 2
  std::uint32_t configLength = 0;
};

// The record's configuration: the first codec-configuration entry's, when
// its head and its bytes fit the entry and the frame's 32-bit lengths.
void FindConfig(const Record& r, const std::uint8_t** config,
                std::uint32_t* length) {
  *config = nullptr;
  *length = 0;
  // The first configuration entry decides alone: if it is malformed the function returns without a
  // configuration instead of trying a later one.
  for (const Ferrow::ExtraEntry& e : r.extra) {
    if (e.kind != Ferrow::kExtraCodecConfig) continue;
    if (e.length < Ferrow::ConfigBlock::kHeadSize) return;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      n |= std::uint32_t{e.data[Ferrow::ConfigBlock::kConfigLengthOffset + i]}
           << (8 * i);
    }
    // The head size was checked above, so the subtraction cannot wrap. With 5 bytes after the
    // head, n = 5 passes and n = 6 does not. The sum is taken in 64 bits for the same reason. A
    // length of 0 passes and leaves `config` non-null, so an empty configuration item is still
    // expected.
    if (n > e.length - Ferrow::ConfigBlock::kHeadSize ||
        std::uint64_t{n} + X::kWithConfigOverhead > 0xFFFFFFFFu) {
      return;
    }
    *config = e.data + Ferrow::ConfigBlock::kHeadSize;
    *length = n;
    return;
  }
}

// Adds through unsigned because signed overflow is undefined, and the decoded times do reach the
// ends of the range: the largest int64 plus 1 becomes the smallest.
std::int64_t Wrap(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                   static_cast<std::uint64_t>(b));
}

// Order matters, since the frames are compared by index: audio, then video, then data entries.
// Only audio adds its own offset to the base time; all video frames share the one configuration,
// and extra entries of other kinds yield no frame.
std::vector<Expected> ExpectedFrames(const Record& r) {
  std::vector<Expected> out;
  for (const Ferrow::AudioEntry& e : r.audio) {
    out.push_back({kFrameAudio, Wrap(r.record.baseTime, e.timeOffset),
                   e.descriptor, sizeof e.descriptor, e.data,
                   static_cast<std::uint32_t>(e.length), nullptr, 0});
  }
  const std::uint8_t* config = nullptr;
  std::uint32_t configLength = 0;
  FindConfig(r, &config, &configLength);
  for (const Ferrow::VideoEntry& e : r.video) {
    out.push_back({kFrameVideo, r.record.baseTime, e.descriptor,
                   sizeof e.descriptor, e.data,
                   static_cast<std::uint32_t>(e.length), config, configLength});
  }
  for (const Ferrow::ExtraEntry& e : r.extra) {
    if (e.kind != Ferrow::kExtraData) continue;
    out.push_back({kFrameData, r.record.baseTime, nullptr, 0, e.data,
                   static_cast<std::uint32_t>(e.length), nullptr, 0});
  }
  return out;
}

// For a forward read of 10 to 20, time 9 is before the range, 10 and 20 are in it and 21 is past
// the end. The begin test comes first, which settles ranges whose begin lies after their end. A
// backward read has no "before" state: with endTime 100, 99 is past the end and anything from 100
// up is in range.
std::uint8_t PositionOf(const ReadCondition& c, std::int64_t t) {
  if (c.direction != 0) {
    return t < c.beginTime ? kFrameBeforeRange
           : t > c.endTime ? kFramePastEnd
                           : kFrameInRange;
  }
  return t < c.endTime ? kFramePastEnd : kFrameInRange;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// An empty entry may have a null pointer, which memcmp must not be given even for 0 bytes.
bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

void CheckCommonHeader(const std::uint8_t* frame, const FrameView& v,
                       const Record& r) {
  FUZZ_CHECK(v.direction ==
             (r.condition.direction != 0 ? kFrameForward : kFrameBackward));
  FUZZ_CHECK(v.version == kFrameVersion);
  FUZZ_CHECK(v.streamFlowId == r.streamFlowId);
  FUZZ_CHECK(v.hasClientSessionId && v.clientSessionId == r.clientSessionId);
  FUZZ_CHECK(AllZero(frame + L::kZero1.offset, L::kZero1.size));
  FUZZ_CHECK(AllZero(frame + L::kZero2.offset, L::kZero2.size));
}

void CheckFrame(const std::uint8_t* frame, const Expected& e, const Record& r) {
  const std::uint64_t extensionLength =
      e.config != nullptr ? e.configLength + X::kWithConfigOverhead
                          : X::kPlainLength;
  const std::uint64_t size = L::kHeaderSize + e.payloadLength + extensionLength;
  // The header must yield the size worked out from the record before ParseFrame is told that this
  // many bytes are there.
  FUZZ_CHECK(FrameSizeFromHeader(frame) == size);
  FrameView v;
  FUZZ_CHECK(ParseFrame(frame, static_cast<std::size_t>(size), &v) ==
             FrameStatus::kOk);
  CheckCommonHeader(frame, v, r);
  FUZZ_CHECK(v.mediaType == e.mediaType);
  FUZZ_CHECK(v.position == PositionOf(r.condition, e.timestamp));
  FUZZ_CHECK(v.timestamp == e.timestamp);
  FUZZ_CHECK(v.streamId == r.record.streamId);
  FUZZ_CHECK(v.payloadLength == e.payloadLength);
  FUZZ_CHECK(v.extensionLength == extensionLength);
  FUZZ_CHECK(SameBytes(v.descriptor, e.descriptor, e.descriptorSize));
  FUZZ_CHECK(AllZero(v.descriptor + e.descriptorSize,
                     L::kDescriptor.size - e.descriptorSize));
  FUZZ_CHECK(SameBytes(v.payload, e.payload, e.payloadLength));
  // Holds even for an empty payload past the end, the media frame most like the closing one.
  FUZZ_CHECK(!v.endOfStream);
  // Counts the extension bytes that the items account for; whatever lies beyond them must be zero.
  std::size_t items = X::kHeadSize + X::kClientSessionItemLength;
  if (e.config != nullptr) {
    FUZZ_CHECK(v.itemCount == 2 && v.hasConfig);
    FUZZ_CHECK(v.configLength == e.configLength);
    // This field keeps just the low 16 bits: a configuration of 70000 bytes shows 4464 here, while
    // `configLength` must still be 70000.
    FUZZ_CHECK(v.configLengthField ==
               static_cast<std::uint16_t>(e.configLength));
    FUZZ_CHECK(v.config ==
               v.extension + X::kConfigItemOffset + X::kConfigItemOverhead);
    FUZZ_CHECK(SameBytes(v.config, e.config, e.configLength));
    items += X::kConfigItemOverhead + e.configLength;
  } else {
    FUZZ_CHECK(v.itemCount == 1 && !v.hasConfig);
  }
  FUZZ_CHECK(AllZero(v.extension + items, extensionLength - items));
}

void CheckEndOfStream(const Record& r) {
  std::uint8_t* frame = BuildEndOfStreamFrame(
      r.condition, r.clientSessionId, r.streamFlowId, r.endOfStreamCode);
  FUZZ_CHECK(frame != nullptr);
  FrameView v;
  FUZZ_CHECK(ParseFrame(frame, L::kHeaderSize + X::kEndOfStreamLength, &v) ==
             FrameStatus::kOk);
  FUZZ_CHECK(v.frameSize == L::kHeaderSize + X::kEndOfStreamLength);
  CheckCommonHeader(frame, v, r);
  FUZZ_CHECK(v.endOfStream && v.resultCode == r.endOfStreamCode);
  FUZZ_CHECK(v.mediaType == kFrameVideo && v.position == kFramePastEnd);
  // The closing frame is stamped one step beyond the end in the read's direction: endTime 100
  // gives 101 forward and 99 backward, wrapping at the ends of int64.
  FUZZ_CHECK(v.timestamp ==
             Wrap(r.condition.endTime, r.condition.direction != 0 ? 1 : -1));
  FUZZ_CHECK(v.payloadLength == 0 && v.itemCount == 2);
  FUZZ_CHECK(AllZero(v.descriptor, L::kDescriptor.size));
  FUZZ_CHECK(AllZero(frame + L::kStreamId.offset, L::kStreamId.size));
  ReleaseFrame(frame);
}

}  // namespace
}  // namespace Fuzz
}  // namespace Nimbo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace Nimbo;
  using namespace Nimbo::Fuzz;
  FuzzInput in(data, size);
  Record r;
  Decode(in, r);

  ReadQueryHelper helper;
  FrameList frames;
  const int result = helper.BuildFrames(r.record, r.clientSessionId,
                                        r.streamFlowId, r.condition, frames);
  const std::vector<Expected> expected = ExpectedFrames(r);
  // Must hold before the loop, which indexes `expected` by the position in `frames`.
  FUZZ_CHECK(frames.size() == expected.size());
  bool pastEnd = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    CheckFrame(frames[i], expected[i], r);
    // One frame past the end is enough for ResultPastEnd, wherever it stands in the list; a record
    // that yields no frames gives ResultOk.
    pastEnd = pastEnd ||
              PositionOf(r.condition, expected[i].timestamp) == kFramePastEnd;
    // Frames belong to the caller, so each is released once checked; otherwise they would pile up
    // over the runs of one process.
    ReleaseFrame(frames[i]);
  }
  FUZZ_CHECK(result == (pastEnd ? ResultPastEnd : ResultOk));
  CheckEndOfStream(r);
  return 0;
}
