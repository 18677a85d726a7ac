#include "Nimbo/RecordStore/Impl/RecordCodec.h"

#include <cstring>
#include <limits>
#include <new>

#include "Nimbo/Bytes/LittleEndian.h"

namespace Nimbo {
namespace RecordStore {

namespace {

using Ferrow::AudioEntry;
using Ferrow::ExtraEntry;
using Ferrow::StreamRecord;
using Ferrow::VideoEntry;

// The entry arrays follow each other from the start of the buffer, whose
// storage is aligned for any fundamental type.
static_assert(sizeof(StreamRecord) % alignof(VideoEntry) == 0, "");
static_assert(sizeof(VideoEntry) % alignof(AudioEntry) == 0, "");
static_assert(sizeof(AudioEntry) % alignof(ExtraEntry) == 0, "");
static_assert(sizeof(ExtraEntry) % alignof(ExtraEntry) == 0, "");

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// A little-endian uint32 at `p`; compilers make it one load.
// REQUIRES: 4 readable bytes at `p`.
inline std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) |
         static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

// Sizes the buffer to `needed` bytes; false when no memory can be had.
// Records of a read are mostly of one shape: the size often stays.
inline bool Fit(SerialBuffer& buffer, std::size_t needed) {
  return buffer.GetSize() == needed || buffer.Resize(needed);
}

// Writes a video entry from its head in the body and its payload. The
// descriptor is loaded before the entry is written (the body may lie in the
// buffer), so that the compiler drops the zeros of the default
// construction that the fields overwrite.
inline void PlaceVideoEntry(VideoEntry* at, const std::uint8_t* head,
                            std::uint64_t length, const std::uint8_t* data) {
  std::uint8_t descriptor[sizeof(VideoEntry::descriptor)];
  std::memcpy(descriptor, head, sizeof descriptor);
  VideoEntry* e = new (at) VideoEntry;
  std::memcpy(e->descriptor, descriptor, sizeof descriptor);
  e->length = length;
  e->data = data;
}

// A record's three entry arrays, as written into the buffer.
struct Arrays {
  VideoEntry* video;
  std::uint64_t videoCount;
  AudioEntry* audio;
  std::uint64_t audioCount;
  ExtraEntry* extra;
  std::uint64_t extraCount;
};

// Writes the record at the start of the buffer, `base`; an empty array's
// pointer is null. `streamId` may lie in the buffer: it is read first, for
// the same reason.
inline void PlaceRecord(std::uint8_t* base, const StreamId& streamId,
                        std::int64_t baseTime, bool keyFrame, const Arrays& a) {
  const StreamId id = streamId;
  StreamRecord* record = new (base) StreamRecord;
  record->flags = keyFrame ? StreamRecord::kKeyFrame : 0;
  record->streamId = id;
  record->baseTime = baseTime;
  record->videoEntries = a.videoCount != 0 ? a.video : nullptr;
  record->videoCount = a.videoCount;
  record->audioEntries = a.audioCount != 0 ? a.audio : nullptr;
  record->audioCount = a.audioCount;
  record->extraEntries = a.extraCount != 0 ? a.extra : nullptr;
  record->extraCount = a.extraCount;
}

// The shape of most records of a video stream: one video entry and nothing
// else. The general walk's checks in the same order, with the counts known:
// the buffer is sized first, then the entry's length must take up the rest
// of the body exactly.
// REQUIRES: the counts are 1, 0, 0 and `size` holds the entry's head.
DecodeResult DecodeOneVideoEntry(const std::uint8_t* body, std::size_t size,
                                 const StreamId& streamId,
                                 std::int64_t baseTime, bool keyFrame,
                                 SerialBuffer& buffer, bool borrow) {
  constexpr std::size_t kDataAt = kBodyHeadSize + kVideoEntryHeadSize;
  constexpr std::size_t kVideoAt = sizeof(StreamRecord);
  constexpr std::size_t kBodyAt = kVideoAt + sizeof(VideoEntry);
  if (!Fit(buffer, kBodyAt + (borrow ? 0 : size))) {
    return DecodeResult::kNoMemory;
  }
  std::uint8_t* base = buffer.GetBuffer();
  const std::uint8_t* src = body;
  if (!borrow) {
    std::memcpy(base + kBodyAt, body, size);
    src = base + kBodyAt;
  }
  const std::uint8_t* head = src + kBodyHeadSize;
  const std::uint64_t length = LoadU32(head + 48);
  if (length != size - kDataAt) return DecodeResult::kInvalid;
  auto* video = reinterpret_cast<VideoEntry*>(base + kVideoAt);
  PlaceVideoEntry(video, head, length, src + kDataAt);
  PlaceRecord(base, streamId, baseTime, keyFrame,
              Arrays{video, 1, nullptr, 0, nullptr, 0});
  return DecodeResult::kOk;
}

}  // namespace

bool EncodeRecordBody(const Record& record, std::vector<std::uint8_t>* body) {
  if (record.video.size() > kMaxLength || record.audio.size() > kMaxLength ||
      record.extra.size() > kMaxLength) {
    return false;
  }
  std::uint64_t size = kBodyHeadSize;
  for (const VideoPart& v : record.video) {
    if (v.data.size() > kMaxLength) return false;
    size += kVideoEntryHeadSize + v.data.size();
  }
  for (const AudioPart& a : record.audio) {
    if (a.data.size() > kMaxLength) return false;
    size += kAudioEntryHeadSize + a.data.size();
  }
  for (const ExtraPart& e : record.extra) {
    if (e.data.size() > kMaxLength) return false;
    size += kExtraEntryHeadSize + e.data.size();
  }
  body->resize(static_cast<std::size_t>(size));
  ByteWriter w(body->data(), body->size());
  w.U32(static_cast<std::uint32_t>(record.video.size()))
      .U32(static_cast<std::uint32_t>(record.audio.size()))
      .U32(static_cast<std::uint32_t>(record.extra.size()));
  for (const VideoPart& v : record.video) {
    w.Bytes(v.descriptor.data(), v.descriptor.size())
        .U32(static_cast<std::uint32_t>(v.data.size()))
        .Bytes(v.data.data(), v.data.size());
  }
  for (const AudioPart& a : record.audio) {
    w.I32(a.timeOffset)
        .Bytes(a.descriptor.data(), a.descriptor.size())
        .U32(static_cast<std::uint32_t>(a.data.size()))
        .Bytes(a.data.data(), a.data.size());
  }
  for (const ExtraPart& e : record.extra) {
    w.U64(e.kind)
        .U32(static_cast<std::uint32_t>(e.data.size()))
        .Bytes(e.data.data(), e.data.size());
  }
  return w.ok() && w.position() == body->size();
}

DecodeResult DecodeRecordBody(const std::uint8_t* body, std::size_t size,
                              const StreamId& streamId, std::int64_t baseTime,
                              bool keyFrame, SerialBuffer& buffer,
                              BodyBytes bytes) {
  if (size < kBodyHeadSize) return DecodeResult::kInvalid;
  const std::uint64_t videoCount = LoadU32(body);
  const std::uint64_t audioCount = LoadU32(body + 4);
  const std::uint64_t extraCount = LoadU32(body + 8);
  const bool borrow = bytes == BodyBytes::kBorrow;
  if (videoCount == 1 && (audioCount | extraCount) == 0 &&
      size >= kBodyHeadSize + kVideoEntryHeadSize) {
    return DecodeOneVideoEntry(body, size, streamId, baseTime, keyFrame, buffer,
                               borrow);
  }
  // Every entry takes at least its fixed head: counts that cannot fit are
  // refused before anything is sized by them.
  const std::uint64_t minimum = videoCount * kVideoEntryHeadSize +
                                audioCount * kAudioEntryHeadSize +
                                extraCount * kExtraEntryHeadSize;
  if (minimum > size - kBodyHeadSize) return DecodeResult::kInvalid;

  const std::size_t videoAt = sizeof(StreamRecord);
  const std::size_t audioAt =
      videoAt + static_cast<std::size_t>(videoCount) * sizeof(VideoEntry);
  const std::size_t extraAt =
      audioAt + static_cast<std::size_t>(audioCount) * sizeof(AudioEntry);
  const std::size_t bodyAt =
      extraAt + static_cast<std::size_t>(extraCount) * sizeof(ExtraEntry);
  if (!Fit(buffer, bodyAt + (borrow ? 0 : size))) {
    return DecodeResult::kNoMemory;
  }
  std::uint8_t* base = buffer.GetBuffer();
  const std::uint8_t* src = body;  // the bytes the entries point into
  if (!borrow && size != 0) {
    std::memcpy(base + bodyAt, body, size);
    src = base + bodyAt;
  }

  // The walk over the bytes checks bounds itself rather than through a
  // ByteReader, as it runs for every record of every read: `at` is where the
  // next field starts, and each entry head and each payload is checked
  // against `size` before it is taken. An entry is written only once both
  // checks passed, all of it in one go and from values already loaded (as
  // in PlaceVideoEntry).
  std::size_t at = kBodyHeadSize;
  auto fits = [&](std::uint64_t n) { return n <= size - at; };

  auto* video = reinterpret_cast<VideoEntry*>(base + videoAt);
  for (std::uint64_t i = 0; i < videoCount; ++i) {
    if (!fits(kVideoEntryHeadSize)) return DecodeResult::kInvalid;
    const std::uint8_t* head = src + at;
    const std::uint64_t length = LoadU32(head + 48);
    at += kVideoEntryHeadSize;
    if (!fits(length)) return DecodeResult::kInvalid;
    PlaceVideoEntry(video + i, head, length, src + at);
    at += static_cast<std::size_t>(length);
  }
  auto* audio = reinterpret_cast<AudioEntry*>(base + audioAt);
  for (std::uint64_t i = 0; i < audioCount; ++i) {
    if (!fits(kAudioEntryHeadSize)) return DecodeResult::kInvalid;
    const std::uint8_t* head = src + at;
    const std::uint64_t length = LoadU32(head + 20);
    at += kAudioEntryHeadSize;
    if (!fits(length)) return DecodeResult::kInvalid;
    const auto timeOffset = static_cast<std::int32_t>(LoadU32(head));
    std::uint8_t descriptor[sizeof(AudioEntry::descriptor)];
    std::memcpy(descriptor, head + 4, sizeof descriptor);
    AudioEntry* e = new (audio + i) AudioEntry;
    e->timeOffset = timeOffset;
    std::memcpy(e->descriptor, descriptor, sizeof descriptor);
    e->length = length;
    e->data = src + at;
    at += static_cast<std::size_t>(length);
  }
  auto* extra = reinterpret_cast<ExtraEntry*>(base + extraAt);
  for (std::uint64_t i = 0; i < extraCount; ++i) {
    if (!fits(kExtraEntryHeadSize)) return DecodeResult::kInvalid;
    const std::uint8_t* head = src + at;
    const std::uint64_t length = LoadU32(head + 8);
    at += kExtraEntryHeadSize;
    if (!fits(length)) return DecodeResult::kInvalid;
    const std::uint64_t kind =
        LoadU32(head) | static_cast<std::uint64_t>(LoadU32(head + 4)) << 32;
    ExtraEntry* e = new (extra + i) ExtraEntry;
    e->kind = kind;
    e->length = length;
    e->data = src + at;
    at += static_cast<std::size_t>(length);
  }
  if (at != size) return DecodeResult::kInvalid;

  PlaceRecord(base, streamId, baseTime, keyFrame,
              Arrays{video, videoCount, audio, audioCount, extra, extraCount});
  return DecodeResult::kOk;
}

}  // namespace RecordStore
}  // namespace Nimbo
