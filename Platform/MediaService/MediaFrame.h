// A MediaFrame is one contiguous heap buffer that the search media service
// hands to its observer: a 109-byte header, the payload and an extension of
// tagged items. The observer owns each frame it receives and releases it with
// ReleaseFrame.
//
// All fields are little-endian and unaligned; header bytes that no field
// names are 0.
//
// OFFSET SIZE FIELD
//      0    1 magic            0x6D ('m')
//      1    1 mediaType        1 video, 2 audio, 3 data
//      2    1 direction        1 forward, 2 backward
//      3    1 position         1 before the range, 2 inside it, 3 past its end
//      4    1 version          1
//      5    3 (zero)
//      8   48 descriptor       video: VideoEncDesc; audio: AudioEncDesc and
//                              32 zero bytes; data, end of stream: 0
//     56    1 streamFlowId
//     57   17 streamId         16 Guid bytes as held in memory, then index
//     74    8 timestamp        int64, the database's time unit
//     82    4 payloadLength    uint32
//     86    4 extensionLength  uint32
//     90   19 (zero)
//    109      payload (payloadLength bytes), then the extension
//             (extensionLength bytes); nothing after it
//
// Extension (FrameExtension): itemCount (uint16), headerLength (uint32,
// always 6), then the items back to back, each a tag (uint16), an itemLength
// (uint32, counting the item's own 6-byte head) and the value:
//
// TAG ITEMLENGTH     VALUE
//   4 14             clientSessionId, uint64; first item of every frame
//   2 configLength+8 configLength's low 16 bits (uint16), then configLength
//                    bytes of codec configuration; video frames only
//   5 1034           result code (uint32), then 1024 zero bytes; end of
//                    stream only
//
// FRAME                          ITEMS  extensionLength
// audio, data, video             4      26 (6 trailing zero bytes)
// video with a configuration     4, 2   configLength + 40 (12 trailing zeros)
// end of stream                  4, 5   1054
//
// The end-of-stream frame that closes every read is 1163 bytes: mediaType 1,
// position 3, no payload, streamId and descriptor 0.
//
// Receivers read frames with ParseFrame, which checks every length against
// the buffer before it reads and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "Nimbo/Bytes/LittleEndian.h"
#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {

// Frames come from the global allocation function.
inline void ReleaseFrame(std::uint8_t* frame) { ::operator delete(frame); }

// One fixed field of the frame header.
struct FrameField {
  std::size_t offset;
  std::size_t size;
  constexpr std::size_t end() const { return offset + size; }
};

namespace FrameLayout {

constexpr FrameField kMagic{0, 1};
constexpr FrameField kMediaType{1, 1};
constexpr FrameField kDirection{2, 1};
constexpr FrameField kPosition{3, 1};
constexpr FrameField kVersion{4, 1};
constexpr FrameField kZero1{5, 3};
constexpr FrameField kDescriptor{8, 48};
constexpr FrameField kStreamFlowId{56, 1};
constexpr FrameField kStreamId{57, 17};
constexpr FrameField kTimestamp{74, 8};
constexpr FrameField kPayloadLength{82, 4};
constexpr FrameField kExtensionLength{86, 4};
constexpr FrameField kZero2{90, 19};
constexpr std::size_t kHeaderSize = 109;

static_assert(kMagic.end() == kMediaType.offset &&
                  kMediaType.end() == kDirection.offset &&
                  kDirection.end() == kPosition.offset &&
                  kPosition.end() == kVersion.offset &&
                  kVersion.end() == kZero1.offset &&
                  kZero1.end() == kDescriptor.offset &&
                  kDescriptor.end() == kStreamFlowId.offset &&
                  kStreamFlowId.end() == kStreamId.offset &&
                  kStreamId.end() == kTimestamp.offset &&
                  kTimestamp.end() == kPayloadLength.offset &&
                  kPayloadLength.end() == kExtensionLength.offset &&
                  kExtensionLength.end() == kZero2.offset,
              "header fields follow each other without gaps");
static_assert(kZero2.end() == kHeaderSize, "the header is 109 bytes");

// The payload starts right after the header.
constexpr std::size_t kPayloadOffset = kHeaderSize;

}  // namespace FrameLayout

constexpr std::uint8_t kFrameMagic = 0x6D;  // 'm'
constexpr std::uint8_t kFrameVersion = 1;

enum FrameMediaType : std::uint8_t {
  kFrameVideo = 1,
  kFrameAudio = 2,
  kFrameData = 3,
};

enum FrameDirection : std::uint8_t {
  kFrameForward = 1,
  kFrameBackward = 2,
};

enum FramePosition : std::uint8_t {
  kFrameBeforeRange = 1,
  kFrameInRange = 2,
  kFramePastEnd = 3,
};

// The extension that follows a frame's payload.
struct FrameExtension {
  // Head of the extension.
  static constexpr FrameField kItemCount{0, 2};
  static constexpr FrameField kHeaderLength{2, 4};
  static constexpr std::size_t kHeadSize = 6;  // also headerLength's value

  // Head of each item, relative to the item.
  static constexpr FrameField kTag{0, 2};
  static constexpr FrameField kItemLength{2, 4};
  static constexpr std::size_t kItemHeadSize = 6;

  enum Tag : std::uint16_t {
    kTagCodecConfig = 2,
    kTagClientSessionId = 4,
    kTagEndOfStream = 5,
  };

  // Item 4: the client session id.
  static constexpr std::size_t kClientSessionItemLength = kItemHeadSize + 8;
  // Item 2: the uint16 length, then the configuration bytes.
  static constexpr std::size_t kConfigItemOverhead = kItemHeadSize + 2;
  // Item 5: the result code, then zeros.
  static constexpr std::size_t kEndOfStreamPadding = 1024;
  static constexpr std::size_t kEndOfStreamItemLength =
      kItemHeadSize + 4 + kEndOfStreamPadding;

  // Zero bytes that follow the items of audio, data and video frames.
  static constexpr std::size_t kTrailingZeros = 6;
  static constexpr std::size_t kTrailingZerosWithConfig = 12;

  // extensionLength of each kind of frame.
  static constexpr std::size_t kPlainLength =
      kHeadSize + kClientSessionItemLength + kTrailingZeros;
  // Plus configLength.
  static constexpr std::size_t kWithConfigOverhead =
      kHeadSize + kClientSessionItemLength + kConfigItemOverhead +
      kTrailingZerosWithConfig;
  static constexpr std::size_t kEndOfStreamLength =
      kHeadSize + kClientSessionItemLength + kEndOfStreamItemLength;

  // Where item 2 starts in a video frame's extension.
  static constexpr std::size_t kConfigItemOffset =
      kHeadSize + kClientSessionItemLength;
};

static_assert(FrameExtension::kItemCount.end() ==
                      FrameExtension::kHeaderLength.offset &&
                  FrameExtension::kHeaderLength.end() ==
                      FrameExtension::kHeadSize,
              "the extension's head is 6 bytes");
static_assert(FrameExtension::kTag.end() ==
                      FrameExtension::kItemLength.offset &&
                  FrameExtension::kItemLength.end() ==
                      FrameExtension::kItemHeadSize,
              "an item's head is 6 bytes");
static_assert(FrameExtension::kClientSessionItemLength == 14, "item 4");
static_assert(FrameExtension::kEndOfStreamItemLength == 1034, "item 5");
static_assert(FrameExtension::kPlainLength == 26, "plain extension");
static_assert(FrameExtension::kWithConfigOverhead == 40,
              "extension with a configuration");
static_assert(FrameExtension::kConfigItemOffset == 20, "item 2 offset");
static_assert(FrameExtension::kEndOfStreamLength == 1054,
              "end-of-stream extension");
static_assert(FrameLayout::kHeaderSize + FrameExtension::kEndOfStreamLength ==
                  1163,
              "the end-of-stream frame is 1163 bytes");

enum class FrameStatus {
  kOk = 0,
  kTooShort,       // fewer than 109 bytes
  kBadMagic,       // magic is not 'm'
  kBadVersion,     // version is not 1
  kBadMediaType,   // mediaType is not 1, 2 or 3
  kLengthPastEnd,  // payloadLength and extensionLength run past the buffer
  kBadExtension,   // the extension's head or an item does not add up
};

// One extension item; `value` points into the frame, `valueLength` bytes
// (itemLength less the 6-byte item head).
struct FrameItem {
  std::uint16_t tag = 0;
  std::uint32_t itemLength = 0;
  const std::uint8_t* value = nullptr;
  std::size_t valueLength = 0;
};

// A parsed frame. Its pointers point into the buffer given to ParseFrame
// and are valid as long as that buffer is.
struct FrameView {
  std::uint8_t mediaType = 0;
  std::uint8_t direction = 0;
  std::uint8_t position = 0;
  std::uint8_t version = 0;
  const std::uint8_t* descriptor = nullptr;  // 48 bytes
  std::uint8_t streamFlowId = 0;
  StreamId streamId;
  std::int64_t timestamp = 0;
  std::uint32_t payloadLength = 0;
  std::uint32_t extensionLength = 0;
  const std::uint8_t* payload = nullptr;
  const std::uint8_t* extension = nullptr;
  // 109 + payloadLength + extensionLength.
  std::uint64_t frameSize = 0;

  std::uint16_t itemCount = 0;
  // The first item of each known tag.
  bool hasClientSessionId = false;
  std::uint64_t clientSessionId = 0;
  bool hasConfig = false;
  std::uint16_t configLengthField = 0;  // the low 16 bits of configLength
  const std::uint8_t* config = nullptr;
  std::uint32_t configLength = 0;  // from itemLength, all 32 bits
  bool endOfStream = false;        // item 5 present; mediaType says 1 there
  std::int32_t resultCode = 0;
};

// Reads the item at the reader's position, within the extension that `r`
// covers. False when its head or its value runs past the end, or its
// itemLength is shorter than its head.
inline bool ReadFrameItem(ByteReader& r, FrameItem* item) {
  if (r.remaining() < FrameExtension::kItemHeadSize) return false;
  item->tag = r.U16();
  item->itemLength = r.U32();
  if (item->itemLength < FrameExtension::kItemHeadSize) return false;
  item->valueLength = item->itemLength - FrameExtension::kItemHeadSize;
  item->value = r.Bytes(item->valueLength);
  return item->value != nullptr;
}

// The size of the frame whose header starts at `header`, from its
// payloadLength and extensionLength.
// REQUIRES: `header` points at 109 readable bytes.
inline std::uint64_t FrameSizeFromHeader(const std::uint8_t* header) {
  ByteReader r(header, FrameLayout::kHeaderSize);
  const std::uint64_t payload =
      r.Seek(FrameLayout::kPayloadLength.offset).U32();
  const std::uint64_t extension = r.U32();
  return FrameLayout::kHeaderSize + payload + extension;
}

// Parses the frame at the start of `size` bytes at `data` into `view`.
// Bytes after view->frameSize are not the frame's. On any status but kOk,
// `view` holds what was read up to the fault.
// REQUIRES: `data` points at `size` readable bytes (null when `size` is 0).
inline FrameStatus ParseFrame(const std::uint8_t* data, std::size_t size,
                              FrameView* view) {
  namespace L = FrameLayout;
  using X = FrameExtension;
  *view = FrameView();
  if (size < L::kHeaderSize) return FrameStatus::kTooShort;

  ByteReader h(data, L::kHeaderSize);
  if (h.Seek(L::kMagic.offset).U8() != kFrameMagic) {
    return FrameStatus::kBadMagic;
  }
  view->version = h.Seek(L::kVersion.offset).U8();
  if (view->version != kFrameVersion) return FrameStatus::kBadVersion;
  view->mediaType = h.Seek(L::kMediaType.offset).U8();
  view->direction = h.Seek(L::kDirection.offset).U8();
  view->position = h.Seek(L::kPosition.offset).U8();
  view->descriptor = h.Seek(L::kDescriptor.offset).Bytes(L::kDescriptor.size);
  view->streamFlowId = h.Seek(L::kStreamFlowId.offset).U8();
  h.Seek(L::kStreamId.offset)
      .CopyTo(view->streamId.guid.bytes, sizeof view->streamId.guid.bytes);
  view->streamId.index = h.U8();
  view->timestamp = h.Seek(L::kTimestamp.offset).I64();
  view->payloadLength = h.Seek(L::kPayloadLength.offset).U32();
  view->extensionLength = h.Seek(L::kExtensionLength.offset).U32();
  if (view->mediaType < kFrameVideo || view->mediaType > kFrameData) {
    return FrameStatus::kBadMediaType;
  }

  view->frameSize = FrameSizeFromHeader(data);
  if (view->frameSize > size) return FrameStatus::kLengthPastEnd;
  view->payload = data + L::kPayloadOffset;
  view->extension = view->payload + view->payloadLength;

  ByteReader x(view->extension, view->extensionLength);
  view->itemCount = x.U16();
  const std::uint32_t headerLength = x.U32();
  if (!x.ok() || headerLength != X::kHeadSize) {
    return FrameStatus::kBadExtension;
  }
  for (std::uint32_t i = 0; i < view->itemCount; ++i) {
    FrameItem item;
    if (!ReadFrameItem(x, &item)) return FrameStatus::kBadExtension;
    ByteReader v(item.value, item.valueLength);
    switch (item.tag) {
      case X::kTagClientSessionId:
        if (item.itemLength != X::kClientSessionItemLength) {
          return FrameStatus::kBadExtension;
        }
        if (!view->hasClientSessionId) {
          view->hasClientSessionId = true;
          view->clientSessionId = v.U64();
        }
        break;
      case X::kTagCodecConfig: {
        if (item.itemLength < X::kConfigItemOverhead) {
          return FrameStatus::kBadExtension;
        }
        const std::uint16_t field = v.U16();
        const std::size_t length = v.remaining();
        if (field != static_cast<std::uint16_t>(length)) {
          return FrameStatus::kBadExtension;
        }
        if (!view->hasConfig) {
          view->hasConfig = true;
          view->configLengthField = field;
          view->configLength = static_cast<std::uint32_t>(length);
          view->config = v.Bytes(length);
        }
        break;
      }
      case X::kTagEndOfStream:
        if (item.itemLength != X::kEndOfStreamItemLength) {
          return FrameStatus::kBadExtension;
        }
        if (!view->endOfStream) {
          view->endOfStream = true;
          view->resultCode = v.I32();
        }
        break;
      default:
        break;
    }
  }
  return FrameStatus::kOk;
}

}  // namespace Nimbo
