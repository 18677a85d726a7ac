// ReadQueryHelper::BuildFrames and BuildEndOfStreamFrame: database records
// and the end of a read as MediaFrames (layout in MediaFrame.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "Nimbo/Base/ResultCode.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/LittleEndian.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {
namespace {

namespace L = FrameLayout;
using X = FrameExtension;

// A codec configuration found in a record's extra entries.
struct Config {
  // Points into the record's own entry, not a copy, so it is valid only while the record is.
  const std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
  // Kept apart from the length because a configLength of 0 is accepted: such a record still gives
  // its video frames a configuration item, with no bytes in it.
  bool present = false;
};

// What one frame is made of, besides the fields common to a read.
struct FrameParts {
  std::uint8_t mediaType = 0;
  // Borrowed from the record, as is the payload; MakeFrame copies both into the frame. Data frames
  // leave it null with size 0, and their descriptor field stays zero.
  const std::uint8_t* descriptor = nullptr;
  std::size_t descriptorSize = 0;
  std::int64_t timestamp = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payloadLength = 0;
  const Config* config = nullptr;  // null or not present: no item 2
};

// Fields shared by every frame of one BuildFrames call.
struct ReadFields {
  // A reference to the caller's condition, so a ReadFields must not outlive the call that builds
  // it.
  const ReadCondition& condition;
  const StreamId* streamId;  // null: 17 zero bytes
  std::uint64_t clientSessionId;
  std::uint8_t streamFlowId;
};

// Two's complement addition: the int64 ends wrap instead of overflowing.
std::int64_t WrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                   static_cast<std::uint64_t>(b));
}

// Any nonzero direction counts as forward, the same test PositionOf uses, so a frame's direction
// and position bytes agree.
std::uint8_t DirectionOf(const ReadCondition& condition) {
  return condition.direction != 0 ? kFrameForward : kFrameBackward;
}

// Forward, both ends belong to the range: for 100 to 200, 99 is before it, 100 and 200 are in it
// and 201 is past the end. Backward, endTime is the low end: reading from 200 down to 100, 100 is
// in range and 99 is past the end. A time above beginTime counts as in range there, as beginTime
// is not looked at.
std::uint8_t PositionOf(const ReadCondition& condition, std::int64_t t) {
  if (condition.direction != 0) {
    if (t < condition.beginTime) return kFrameBeforeRange;
    if (t > condition.endTime) return kFramePastEnd;
    return kFrameInRange;
  }
  return t < condition.endTime ? kFramePastEnd : kFrameInRange;
}

// The configuration of the record's first codec-configuration entry. The
// block's contents come from the recording, so a head that does not fit in
// the entry, a configLength that runs past it, or one too large for the
// frame's 32-bit lengths leaves the record without a configuration.
Config FindConfig(const Ferrow::StreamRecord& record) {
  Config config;
  for (std::uint64_t i = 0; i < record.extraCount; ++i) {
    const Ferrow::ExtraEntry& entry = record.extraEntries[i];
    if (entry.kind != Ferrow::kExtraCodecConfig) continue;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge value for
    // an entry shorter than the head. The search ends here: a later configuration entry is not
    // tried.
    if (entry.length < Ferrow::ConfigBlock::kHeadSize) return config;
    ByteReader head(entry.data, Ferrow::ConfigBlock::kHeadSize);
    head.Seek(Ferrow::ConfigBlock::kConfigLengthOffset);
    const std::uint64_t length = head.U32();
    // The length is held in 64 bits so that adding the overhead cannot wrap. With an overhead of
    // 40, the largest length accepted is 4294967295 - 40 = 4294967255.
    if (length > entry.length - Ferrow::ConfigBlock::kHeadSize ||
        length + X::kWithConfigOverhead >
            std::numeric_limits<std::uint32_t>::max()) {
      return config;
    }
    config.bytes = entry.data + Ferrow::ConfigBlock::kHeadSize;
    config.length = static_cast<std::uint32_t>(length);
    config.present = true;
    return config;
  }
  return config;
}

// Expects the writer at the start of the frame and leaves it at the end of the header, where the
// payload goes. The descriptor is left to MakeFrame.
void WriteHeader(ByteWriter& w, const ReadFields& read, std::uint8_t mediaType,
                 std::uint8_t position, std::int64_t timestamp,
                 std::uint32_t payloadLength, std::uint32_t extensionLength) {
  // The buffer comes uninitialized from operator new. Zeroing the whole header first gives the
  // gaps between fields, an absent stream id and an unset descriptor their zero bytes; the seeks
  // below then go back and fill in the rest.
  w.Zeros(L::kHeaderSize);
  w.Seek(L::kMagic.offset).U8(kFrameMagic);
  w.Seek(L::kMediaType.offset).U8(mediaType);
  w.Seek(L::kDirection.offset).U8(DirectionOf(read.condition));
  w.Seek(L::kPosition.offset).U8(position);
  w.Seek(L::kVersion.offset).U8(kFrameVersion);
  w.Seek(L::kStreamFlowId.offset).U8(read.streamFlowId);
  if (read.streamId != nullptr) {
    w.Seek(L::kStreamId.offset)
        .Bytes(read.streamId->guid.bytes, sizeof read.streamId->guid.bytes)
        .U8(read.streamId->index);
  }
  w.Seek(L::kTimestamp.offset).I64(timestamp);
  w.Seek(L::kPayloadLength.offset).U32(payloadLength);
  w.Seek(L::kExtensionLength.offset).U32(extensionLength);
  w.Seek(L::kHeaderSize);
}

void WriteExtensionHead(ByteWriter& w, std::uint16_t itemCount,
                        std::uint64_t clientSessionId) {
  // Writes 20 bytes: 6 of head and 14 for the client session item. That item is part of itemCount,
  // so a caller passing 2 has to write exactly one more item after this.
  w.U16(itemCount).U32(X::kHeadSize);
  w.U16(X::kTagClientSessionId).U32(X::kClientSessionItemLength);
  w.U64(clientSessionId);
}

// A new frame, or null when no memory can be had.
std::uint8_t* MakeFrame(const ReadFields& read, const FrameParts& parts,
                        std::uint8_t position) {
  const bool withConfig = parts.config != nullptr && parts.config->present;
  // FindConfig keeps configLength + 40 within 32 bits.
  const std::uint64_t extensionLength =
      withConfig ? std::uint64_t{parts.config->length} + X::kWithConfigOverhead
                 : std::uint64_t{X::kPlainLength};
  // Summed in 64 bits, where three values of about 32 bits cannot overflow. A 1000-byte payload
  // with a 10-byte configuration takes 109 + 1000 + 50 = 1159 bytes. The check below matters where
  // size_t is narrower than 64 bits.
  const std::uint64_t total =
      L::kHeaderSize + std::uint64_t{parts.payloadLength} + extensionLength;
  if (total > std::numeric_limits<std::size_t>::max()) return nullptr;
  const std::size_t size = static_cast<std::size_t>(total);

  auto* frame = static_cast<std::uint8_t*>(::operator new(size, std::nothrow));
  if (frame == nullptr) return nullptr;

  ByteWriter w(frame, size);
  WriteHeader(w, read, parts.mediaType, position, parts.timestamp,
              parts.payloadLength, static_cast<std::uint32_t>(extensionLength));
  // WriteHeader has already moved past this field, so the writer goes back for it and must then
  // return to the payload's offset before the payload is written.
  if (parts.descriptorSize != 0) {
    w.Seek(L::kDescriptor.offset)
        .Bytes(parts.descriptor, parts.descriptorSize)
        .Seek(L::kPayloadOffset);
  }
  w.Bytes(parts.payload, parts.payloadLength);

  WriteExtensionHead(w, withConfig ? 2 : 1, read.clientSessionId);
  if (withConfig) {
    w.U16(X::kTagCodecConfig)
        .U32(parts.config->length +
             static_cast<std::uint32_t>(X::kConfigItemOverhead))
        .U16(static_cast<std::uint16_t>(parts.config->length))
        .Bytes(parts.config->bytes, parts.config->length);
  }
  // Fills what the items left of the extension. With a 10-byte configuration the extension is 50
  // bytes, of which 20 + 18 are written, leaving 12 zeros here.
  w.Zeros(size - w.position());
  return frame;
}

// Builds one frame and appends it. False when no memory can be had; the
// list then holds what it held before.
bool Append(const ReadFields& read, const FrameParts& parts, FrameList& frames,
            bool& pastEnd) {
  const std::uint8_t position = PositionOf(read.condition, parts.timestamp);
  std::uint8_t* frame = MakeFrame(read, parts, position);
  if (frame == nullptr) return false;
  try {
    frames.push_back(frame);
  } catch (const std::bad_alloc&) {
    // The list did not take the frame, so it is still owned here and has to be released.
    ReleaseFrame(frame);
    return false;
  }
  // Set but never cleared, so one frame past the end marks the whole call even if later frames are
  // in range.
  if (position == kFramePastEnd) pastEnd = true;
  return true;
}

}  // namespace

int ReadQueryHelper::BuildFrames(const Ferrow::StreamRecord& record,
                                 const std::uint64_t& clientSessionId,
                                 const std::uint8_t& streamFlowId,
                                 const ReadCondition& condition,
                                 FrameList& frames) {
  const ReadFields read{condition, &record.streamId, clientSessionId,
                        streamFlowId};
  bool pastEnd = false;

  for (std::uint64_t i = 0; i < record.audioCount; ++i) {
    const Ferrow::AudioEntry& entry = record.audioEntries[i];
    FrameParts parts;
    parts.mediaType = kFrameAudio;
    parts.descriptor = entry.descriptor;
    parts.descriptorSize = sizeof entry.descriptor;
    // Audio entries have their own times, while video and data frames use baseTime. With baseTime
    // 1000, an offset of 20 and a forward endTime of 1010, the audio frame at 1020 is past the end
    // and the record's video frames at 1000 are not.
    parts.timestamp = WrappingAdd(record.baseTime, entry.timeOffset);
    parts.payload = entry.data;
    parts.payloadLength = static_cast<std::uint32_t>(entry.length);
    if (!Append(read, parts, frames, pastEnd)) return ResultNoMemory;
  }

  if (record.videoCount != 0) {
    // Looked up once and shared by all video frames of the record. It is declared outside the loop
    // because each FrameParts keeps a pointer to it.
    const Config config = FindConfig(record);
    for (std::uint64_t i = 0; i < record.videoCount; ++i) {
      const Ferrow::VideoEntry& entry = record.videoEntries[i];
      FrameParts parts;
      parts.mediaType = kFrameVideo;
      parts.descriptor = entry.descriptor;
      parts.descriptorSize = sizeof entry.descriptor;
      parts.timestamp = record.baseTime;
      parts.payload = entry.data;
      parts.payloadLength = static_cast<std::uint32_t>(entry.length);
      parts.config = &config;
      if (!Append(read, parts, frames, pastEnd)) return ResultNoMemory;
    }
  }

  for (std::uint64_t i = 0; i < record.extraCount; ++i) {
    const Ferrow::ExtraEntry& entry = record.extraEntries[i];
    // Codec configurations are skipped here, as they travel inside the video frames and get no
    // frame of their own.
    if (entry.kind != Ferrow::kExtraData) continue;
    FrameParts parts;
    parts.mediaType = kFrameData;
    parts.timestamp = record.baseTime;
    parts.payload = entry.data;
    parts.payloadLength = static_cast<std::uint32_t>(entry.length);
    if (!Append(read, parts, frames, pastEnd)) return ResultNoMemory;
  }

  // A frame past the end does not stop the loops, so the record is complete in the list by now.
  // Running out of memory returns earlier and hides pastEnd.
  return pastEnd ? ResultPastEnd : ResultOk;
}

std::uint8_t* BuildEndOfStreamFrame(const ReadCondition& condition,
                                    const std::uint64_t& clientSessionId,
                                    const std::uint8_t& streamFlowId,
                                    int resultCode) {
  constexpr std::size_t kSize = L::kHeaderSize + X::kEndOfStreamLength;
  auto* frame = static_cast<std::uint8_t*>(::operator new(kSize, std::nothrow));
  if (frame == nullptr) return nullptr;

  const ReadFields read{condition, nullptr, clientSessionId, streamFlowId};
  // One step beyond endTime in reading direction: for endTime 200, 201 forward and 199 backward.
  // The position is passed as kFramePastEnd rather than computed, so it holds even where the
  // addition wraps at the ends of int64.
  const std::int64_t timestamp =
      WrappingAdd(condition.endTime, condition.direction != 0 ? 1 : -1);
  ByteWriter w(frame, kSize);
  WriteHeader(w, read, kFrameVideo, kFramePastEnd, timestamp, 0,
              static_cast<std::uint32_t>(X::kEndOfStreamLength));
  // Two items: the client session written by this call and the end-of-stream item that follows.
  WriteExtensionHead(w, 2, clientSessionId);
  w.U16(X::kTagEndOfStream).U32(X::kEndOfStreamItemLength);
  w.U32(static_cast<std::uint32_t>(resultCode));
  w.Zeros(X::kEndOfStreamPadding);
  return frame;
}

}  // namespace Nimbo
