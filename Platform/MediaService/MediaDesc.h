// The six media descriptor records. A record's encoded form is packed and
// little-endian, of a fixed size (kEncodedSize); the record store writes a
// VideoEncDesc or an AudioEncDesc into each recorded entry, the frame builder
// copies those bytes into the frames unread, and a receiver decodes them from
// a frame's descriptor field to set up its decoder. Reserved bytes are written
// as 0 and ignored when read.
//
// Each record in memory is exactly its encoded size, its members back to
// back without filler and each at its natural alignment, so that hosts agree
// on its size and may bind references to its members. VideoRawDesc's 34
// bytes allow no 4-byte member; its fields are 16 bits wide.
//
// Encode and Decode go through ByteWriter and ByteReader: an Encode past the
// writer's end, or a Decode past the reader's end, clears the writer's or
// reader's ok(). Decode answers that state; on false the record holds
// whatever was read before the end (zeros after it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Nimbo/Bytes/LittleEndian.h"
#include "Platform/MediaService/Export.h"

namespace Nimbo {

// Codec numbers of VideoEncDesc::codec and AudioEncDesc::codec.
enum VideoCodec : std::uint32_t {
  kVideoCodecNone = 0,
  kVideoCodecH264 = 1,
  kVideoCodecH265 = 2,
  kVideoCodecMpeg4 = 3,
  kVideoCodecMjpeg = 4,
};

enum AudioCodec : std::uint32_t {
  kAudioCodecNone = 0,
  kAudioCodecPcmS16 = 1,  // signed 16-bit little-endian samples
  kAudioCodecG711A = 2,
  kAudioCodecG711U = 3,
  kAudioCodecAac = 4,
};

// OFFSET SIZE FIELD
//      0    4 width
//      4    4 height
//      8    4 frameRateNumerator
//     12    4 frameRateDenominator
//     16   12 (reserved)
struct NIMBO_MEDIA_API VideoDesc {
  static constexpr std::size_t kEncodedSize = 28;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
  std::uint8_t reserved[12] = {};
};

// OFFSET SIZE FIELD
//      0    2 width
//      2    2 height
//      4    2 frameRateNumerator
//      6    2 frameRateDenominator
//      8    2 pixelFormat
//     10    2 stride         bytes per line of the first plane
//     12   22 (reserved)
struct NIMBO_MEDIA_API VideoRawDesc {
  static constexpr std::size_t kEncodedSize = 34;

  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t frameRateNumerator = 0;
  std::uint16_t frameRateDenominator = 0;
  std::uint16_t pixelFormat = 0;
  std::uint16_t stride = 0;
  std::uint8_t reserved[22] = {};
};

// OFFSET SIZE FIELD
//      0    4 codec                 VideoCodec
//      4    4 width
//      8    4 height
//     12    4 frameRateNumerator
//     16    4 frameRateDenominator
//     20    4 keyFrame              1 for a key frame, else 0
//     24    8 compositionOffsetMs   int64, presentation minus decode time
//     32   16 (reserved)
struct NIMBO_MEDIA_API VideoEncDesc {
  static constexpr std::size_t kEncodedSize = 48;

  std::uint32_t codec = kVideoCodecNone;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
  std::uint32_t keyFrame = 0;
  // Milliseconds, the store's time unit; 0 for codecs without B-frames.
  std::int64_t compositionOffsetMs = 0;
  std::uint8_t reserved[16] = {};
};

// Holds no data.
struct NIMBO_MEDIA_API AudioDesc {
  static constexpr std::size_t kEncodedSize = 0;
};

// OFFSET SIZE FIELD
//      0    4 sampleRate     Hz
//      4    2 channels
//      6    2 bitsPerSample
struct NIMBO_MEDIA_API AudioRawDesc {
  static constexpr std::size_t kEncodedSize = 8;

  std::uint32_t sampleRate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bitsPerSample = 0;
};

// OFFSET SIZE FIELD
//      0    4 codec          AudioCodec
//      4    4 sampleRate     Hz
//      8    2 channels
//     10    2 bitsPerSample  0 where the codec has none
//     12    4 (reserved)
struct NIMBO_MEDIA_API AudioEncDesc {
  static constexpr std::size_t kEncodedSize = 16;

  std::uint32_t codec = kAudioCodecNone;
  std::uint32_t sampleRate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint8_t reserved[4] = {};
};

static_assert(sizeof(VideoDesc) == VideoDesc::kEncodedSize &&
                  sizeof(VideoRawDesc) == VideoRawDesc::kEncodedSize &&
                  sizeof(VideoEncDesc) == VideoEncDesc::kEncodedSize &&
                  sizeof(AudioRawDesc) == AudioRawDesc::kEncodedSize &&
                  sizeof(AudioEncDesc) == AudioEncDesc::kEncodedSize,
              "each record is its encoded size, without filler");
static_assert(alignof(VideoDesc) == 4 && alignof(VideoRawDesc) == 2 &&
                  alignof(VideoEncDesc) == 8 && alignof(AudioRawDesc) == 4 &&
                  alignof(AudioEncDesc) == 4,
              "no member of a record is misaligned");
static_assert(std::is_empty<AudioDesc>::value, "AudioDesc holds no data");
static_assert(std::is_trivially_copy_assignable<VideoDesc>::value &&
                  std::is_trivially_copy_assignable<VideoRawDesc>::value &&
                  std::is_trivially_copy_assignable<VideoEncDesc>::value &&
                  std::is_trivially_copy_assignable<AudioDesc>::value &&
                  std::is_trivially_copy_assignable<AudioRawDesc>::value &&
                  std::is_trivially_copy_assignable<AudioEncDesc>::value,
              "descriptor records assign member-wise");

inline void Encode(ByteWriter& w, const VideoDesc& d) {
  w.U32(d.width).U32(d.height);
  w.U32(d.frameRateNumerator).U32(d.frameRateDenominator);
  w.Zeros(12);
}

inline bool Decode(ByteReader& r, VideoDesc& d) {
  d.width = r.U32();
  d.height = r.U32();
  d.frameRateNumerator = r.U32();
  d.frameRateDenominator = r.U32();
  r.Bytes(12);
  return r.ok();
}

inline void Encode(ByteWriter& w, const VideoRawDesc& d) {
  w.U16(d.width).U16(d.height);
  w.U16(d.frameRateNumerator).U16(d.frameRateDenominator);
  w.U16(d.pixelFormat).U16(d.stride);
  w.Zeros(22);
}

inline bool Decode(ByteReader& r, VideoRawDesc& d) {
  d.width = r.U16();
  d.height = r.U16();
  d.frameRateNumerator = r.U16();
  d.frameRateDenominator = r.U16();
  d.pixelFormat = r.U16();
  d.stride = r.U16();
  r.Bytes(22);
  return r.ok();
}

inline void Encode(ByteWriter& w, const VideoEncDesc& d) {
  w.U32(d.codec).U32(d.width).U32(d.height);
  w.U32(d.frameRateNumerator).U32(d.frameRateDenominator);
  w.U32(d.keyFrame).I64(d.compositionOffsetMs);
  w.Zeros(16);
}

inline bool Decode(ByteReader& r, VideoEncDesc& d) {
  d.codec = r.U32();
  d.width = r.U32();
  d.height = r.U32();
  d.frameRateNumerator = r.U32();
  d.frameRateDenominator = r.U32();
  d.keyFrame = r.U32();
  d.compositionOffsetMs = r.I64();
  r.Bytes(16);
  return r.ok();
}

inline void Encode(ByteWriter&, const AudioDesc&) {}

inline bool Decode(ByteReader& r, AudioDesc&) { return r.ok(); }

inline void Encode(ByteWriter& w, const AudioRawDesc& d) {
  w.U32(d.sampleRate).U16(d.channels).U16(d.bitsPerSample);
}

inline bool Decode(ByteReader& r, AudioRawDesc& d) {
  d.sampleRate = r.U32();
  d.channels = r.U16();
  d.bitsPerSample = r.U16();
  return r.ok();
}

inline void Encode(ByteWriter& w, const AudioEncDesc& d) {
  w.U32(d.codec).U32(d.sampleRate).U16(d.channels).U16(d.bitsPerSample);
  w.Zeros(4);
}

inline bool Decode(ByteReader& r, AudioEncDesc& d) {
  d.codec = r.U32();
  d.sampleRate = r.U32();
  d.channels = r.U16();
  d.bitsPerSample = r.U16();
  r.Bytes(4);
  return r.ok();
}

// Encodes `d` into exactly Desc::kEncodedSize bytes at `out`, such as a
// recorded entry's descriptor array.
template <typename Desc>
void EncodeTo(const Desc& d, std::uint8_t (&out)[Desc::kEncodedSize]) {
  ByteWriter w(out, Desc::kEncodedSize);
  Encode(w, d);
}

// Decodes a record from `size` bytes at `data`; false when fewer than
// Desc::kEncodedSize bytes are given.
template <typename Desc>
bool DecodeFrom(const std::uint8_t* data, std::size_t size, Desc& d) {
  ByteReader r(data, size);
  return Decode(r, d);
}

}  // namespace Nimbo
