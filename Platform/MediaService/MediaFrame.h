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
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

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

}  // namespace Nimbo
