// ReadQueryHelper's frame building: ReadQueryHelper::BuildFrames turns a
// database record into MediaFrames, BuildEndOfStreamFrame makes the frame
// that closes a read (layout in MediaFrame.h).
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Bytes/LittleEndian.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {
namespace {

namespace L = FrameLayout;
using X = FrameExtension;

// A codec configuration found in a record's extra entries.
struct Config {
  const std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
  bool present = false;
  // A configuration entry was there but did not fit its block.
  bool dropped = false;
  std::uint64_t entryLength = 0;
};

constexpr std::size_t kVideoDescriptorSize =
    sizeof(Ferrow::VideoEntry::descriptor);
constexpr std::size_t kAudioDescriptorSize =
    sizeof(Ferrow::AudioEntry::descriptor);
static_assert(kVideoDescriptorSize == L::kDescriptor.size,
              "a video entry's descriptor fills the field");
static_assert(kAudioDescriptorSize < L::kDescriptor.size,
              "an audio entry's descriptor starts the field");

// What one frame is made of, besides the fields common to a read.
struct FrameParts {
  std::uint8_t mediaType = 0;
  const std::uint8_t* descriptor = nullptr;
  std::size_t descriptorSize = 0;
  std::int64_t timestamp = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payloadLength = 0;
  const Config* config = nullptr;  // null or not present: no item 2
  bool endOfStream = false;        // item 5 with resultCode
  int resultCode = 0;
};

// Fields shared by every frame of one read.
struct ReadFields {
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

std::uint8_t DirectionOf(const ReadCondition& condition) {
  return condition.direction != 0 ? kFrameForward : kFrameBackward;
}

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
    config.entryLength = entry.length;
    if (entry.length < Ferrow::ConfigBlock::kHeadSize) {
      config.dropped = true;
      return config;
    }
    ByteReader head(entry.data, Ferrow::ConfigBlock::kHeadSize);
    head.Seek(Ferrow::ConfigBlock::kConfigLengthOffset);
    const std::uint64_t length = head.U32();
    if (length > entry.length - Ferrow::ConfigBlock::kHeadSize ||
        length + X::kWithConfigOverhead >
            std::numeric_limits<std::uint32_t>::max()) {
      config.dropped = true;
      return config;
    }
    config.bytes = entry.data + Ferrow::ConfigBlock::kHeadSize;
    config.length = static_cast<std::uint32_t>(length);
    config.present = true;
    return config;
  }
  return config;
}

// Inlined into each loop of BuildFrames, so that a frame's kind (its
// descriptor size, whether it can carry a configuration or item 5) is known
// where its bytes are written and the branches on it fold away.
#if defined(__GNUC__)
#define NIMBO_FRAME_INLINE [[gnu::always_inline]] inline
#else
#define NIMBO_FRAME_INLINE inline
#endif

// Each writer below lives inside one function and writes into the new
// frame: its members never share memory with the frame's bytes, so the
// compiler keeps them in registers across the byte stores.

// The 109 header bytes, field by field in layout order.
NIMBO_FRAME_INLINE void WriteHeader(std::uint8_t* frame, const ReadFields& read,
                                    const FrameParts& parts,
                                    std::uint8_t position,
                                    std::uint32_t extensionLength) {
  ByteWriter w(frame, L::kHeaderSize);
  w.U8(kFrameMagic)
      .U8(parts.mediaType)
      .U8(DirectionOf(read.condition))
      .U8(position)
      .U8(kFrameVersion)
      .Zeros(L::kZero1.size);
  // Constant sizes, so that the copies compile to a few moves.
  if (parts.descriptorSize == kVideoDescriptorSize) {
    w.Bytes(parts.descriptor, kVideoDescriptorSize);
  } else if (parts.descriptorSize == kAudioDescriptorSize) {
    w.Bytes(parts.descriptor, kAudioDescriptorSize)
        .Zeros(L::kDescriptor.size - kAudioDescriptorSize);
  } else {
    w.Zeros(L::kDescriptor.size);
  }
  w.U8(read.streamFlowId);
  if (read.streamId != nullptr) {
    w.Bytes(read.streamId->guid.bytes, sizeof read.streamId->guid.bytes)
        .U8(read.streamId->index);
  } else {
    w.Zeros(L::kStreamId.size);
  }
  w.I64(parts.timestamp)
      .U32(parts.payloadLength)
      .U32(extensionLength)
      .Zeros(L::kZero2.size);
  assert(w.ok() && w.position() == L::kHeaderSize);
}

// The extension's `length` bytes at `at`: its head, item 4, item 2 or 5
// where the frame has one, zeros up to the end.
NIMBO_FRAME_INLINE void WriteExtension(std::uint8_t* at, std::size_t length,
                                       const ReadFields& read,
                                       const FrameParts& parts) {
  const bool withConfig = parts.config != nullptr && parts.config->present;
  ByteWriter w(at, length);
  w.U16(withConfig || parts.endOfStream ? 2 : 1).U32(X::kHeadSize);
  w.U16(X::kTagClientSessionId)
      .U32(X::kClientSessionItemLength)
      .U64(read.clientSessionId);
  if (withConfig) {
    const Config& config = *parts.config;
    w.U16(X::kTagCodecConfig)
        .U32(config.length + static_cast<std::uint32_t>(X::kConfigItemOverhead))
        .U16(static_cast<std::uint16_t>(config.length))
        .Bytes(config.bytes, config.length)
        .Zeros(X::kTrailingZerosWithConfig);
  } else if (parts.endOfStream) {
    w.U16(X::kTagEndOfStream)
        .U32(X::kEndOfStreamItemLength)
        .U32(static_cast<std::uint32_t>(parts.resultCode))
        .Zeros(X::kEndOfStreamPadding);
  } else {
    w.Zeros(X::kTrailingZeros);
  }
  assert(w.ok() && w.position() == length);
}

// A new frame, or null when no memory can be had.
NIMBO_FRAME_INLINE std::uint8_t* MakeFrame(const ReadFields& read,
                                           const FrameParts& parts,
                                           std::uint8_t position) {
  // FindConfig keeps configLength + 40 within 32 bits.
  std::uint64_t extensionLength = X::kPlainLength;
  if (parts.endOfStream) {
    extensionLength = X::kEndOfStreamLength;
  } else if (parts.config != nullptr && parts.config->present) {
    extensionLength =
        std::uint64_t{parts.config->length} + X::kWithConfigOverhead;
  }
  const std::uint64_t total =
      L::kHeaderSize + std::uint64_t{parts.payloadLength} + extensionLength;
  if (total > std::numeric_limits<std::size_t>::max()) return nullptr;
  const std::size_t size = static_cast<std::size_t>(total);

  // The throwing form: the nothrow one wraps it in a call of its own.
  std::uint8_t* frame = nullptr;
  try {
    frame = static_cast<std::uint8_t*>(::operator new(size));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }

  WriteHeader(frame, read, parts, position,
              static_cast<std::uint32_t>(extensionLength));
  ByteWriter payload(frame + L::kPayloadOffset, parts.payloadLength);
  payload.Bytes(parts.payload, parts.payloadLength);
  WriteExtension(frame + L::kPayloadOffset + parts.payloadLength,
                 static_cast<std::size_t>(extensionLength), read, parts);
  return frame;
}

// Builds one frame and appends it. False when no memory can be had; the
// list then holds what it held before.
NIMBO_FRAME_INLINE bool Append(const ReadFields& read, const FrameParts& parts,
                               FrameList& frames, bool& pastEnd) {
  const std::uint8_t position = PositionOf(read.condition, parts.timestamp);
  std::uint8_t* frame = MakeFrame(read, parts, position);
  if (frame == nullptr) return false;
  try {
    frames.push_back(frame);
  } catch (const std::bad_alloc&) {
    ReleaseFrame(frame);
    return false;
  }
  if (position == kFramePastEnd) pastEnd = true;
  return true;
}

}  // namespace

int ReadQueryHelper::BuildFrames(const Ferrow::StreamRecord& record,
                                 const std::uint64_t& clientSessionId,
                                 const std::uint8_t& streamFlowId,
                                 const ReadCondition& condition,
                                 FrameList& frames, BuildNotes* notes) {
  const ReadFields read{condition, &record.streamId, clientSessionId,
                        streamFlowId};
  bool pastEnd = false;

  for (std::uint64_t i = 0; i < record.audioCount; ++i) {
    const Ferrow::AudioEntry& entry = record.audioEntries[i];
    FrameParts parts;
    parts.mediaType = kFrameAudio;
    parts.descriptor = entry.descriptor;
    parts.descriptorSize = sizeof entry.descriptor;
    parts.timestamp = WrappingAdd(record.baseTime, entry.timeOffset);
    parts.payload = entry.data;
    parts.payloadLength = static_cast<std::uint32_t>(entry.length);
    if (!Append(read, parts, frames, pastEnd)) return ResultNoMemory;
  }

  if (record.videoCount != 0) {
    const Config config = FindConfig(record);
    if (config.dropped && notes != nullptr) {
      notes->configDropped = true;
      notes->configEntryLength = config.entryLength;
    }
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
    if (entry.kind != Ferrow::kExtraData) continue;
    FrameParts parts;
    parts.mediaType = kFrameData;
    parts.timestamp = record.baseTime;
    parts.payload = entry.data;
    parts.payloadLength = static_cast<std::uint32_t>(entry.length);
    if (!Append(read, parts, frames, pastEnd)) return ResultNoMemory;
  }

  return pastEnd ? ResultPastEnd : ResultOk;
}

std::uint8_t* BuildEndOfStreamFrame(const ReadCondition& condition,
                                    const std::uint64_t& clientSessionId,
                                    const std::uint8_t& streamFlowId,
                                    int resultCode) {
  const ReadFields read{condition, nullptr, clientSessionId, streamFlowId};
  FrameParts parts;
  parts.mediaType = kFrameVideo;
  parts.timestamp =
      WrappingAdd(condition.endTime, condition.direction != 0 ? 1 : -1);
  parts.endOfStream = true;
  parts.resultCode = resultCode;
  return MakeFrame(read, parts, kFramePastEnd);
}

}  // namespace Nimbo
