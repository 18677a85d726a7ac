/*
 * Turns a record's video, audio and extra parts into one flat body of bytes, and such a body back
 * into a StreamRecord that a reader can use in place. The body starts with three 32-bit counts,
 * followed by the entries in the order video, audio, extra, each ending in its length and data.
 * Stream id, base time and the key-frame mark are not part of it, so decoding takes them as
 * arguments. Both directions must keep the same field order and widths.
 */
#include "recordstore/Impl/RecordCodec.h"

#include <cstring>
#include <limits>
#include <new>

#include "Platform/MediaService/LittleEndian.h"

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

// Counts and data lengths are stored as 32-bit fields; a larger value would be cut by the casts
// below.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Works in two passes: the first checks the limits and sums the size, the second writes. Exceeding
// a limit returns false with `body` untouched. A record without parts gives just the head with
// three zero counts.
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
  // Holds only if the fields written add up to the size summed from the head-size constants.
  return w.ok() && w.position() == body->size();
}

// `body` must not point into `buffer`, because Resize may move that storage. After kInvalid the
// buffer may already be resized and holds no usable record.
DecodeResult DecodeRecordBody(const std::uint8_t* body, std::size_t size,
                              const StreamId& streamId, std::int64_t baseTime,
                              bool keyFrame, SerialBuffer& buffer) {
  ByteReader head(body, size);
  const std::uint64_t videoCount = head.U32();
  const std::uint64_t audioCount = head.U32();
  const std::uint64_t extraCount = head.U32();
  if (!head.ok()) return DecodeResult::kInvalid;
  // Every entry takes at least its fixed head: counts that cannot fit are
  // refused before anything is sized by them.
  const std::uint64_t minimum = videoCount * kVideoEntryHeadSize +
                                audioCount * kAudioEntryHeadSize +
                                extraCount * kExtraEntryHeadSize;
  // The counts are below 2^32, so these 64-bit products do not wrap.
  if (minimum > head.remaining()) return DecodeResult::kInvalid;

  const std::size_t videoAt = sizeof(StreamRecord);
  const std::size_t audioAt =
      videoAt + static_cast<std::size_t>(videoCount) * sizeof(VideoEntry);
  const std::size_t extraAt =
      audioAt + static_cast<std::size_t>(audioCount) * sizeof(AudioEntry);
  // With 64-bit pointers, one video and two audio entries give videoAt 80, audioAt 152, and
  // extraAt and bodyAt both 232.
  const std::size_t bodyAt =
      extraAt + static_cast<std::size_t>(extraCount) * sizeof(ExtraEntry);
  if (!buffer.Resize(bodyAt + size)) return DecodeResult::kNoMemory;
  std::uint8_t* base = buffer.GetBuffer();
  if (size != 0) std::memcpy(base + bodyAt, body, size);

  // Reads the copy rather than `body`, so the entries' data pointers stay within `buffer` and last
  // until its next Resize.
  ByteReader r(base + bodyAt, size);
  r.Seek(kBodyHeadSize);
  auto* video = reinterpret_cast<VideoEntry*>(base + videoAt);
  for (std::uint64_t i = 0; i < videoCount; ++i) {
    VideoEntry* e = new (video + i) VideoEntry;
    r.CopyTo(e->descriptor, sizeof(e->descriptor));
    e->length = r.U32();
    e->data = r.Bytes(static_cast<std::size_t>(e->length));
  }
  auto* audio = reinterpret_cast<AudioEntry*>(base + audioAt);
  for (std::uint64_t i = 0; i < audioCount; ++i) {
    AudioEntry* e = new (audio + i) AudioEntry;
    e->timeOffset = r.I32();
    r.CopyTo(e->descriptor, sizeof(e->descriptor));
    e->length = r.U32();
    e->data = r.Bytes(static_cast<std::size_t>(e->length));
  }
  auto* extra = reinterpret_cast<ExtraEntry*>(base + extraAt);
  for (std::uint64_t i = 0; i < extraCount; ++i) {
    ExtraEntry* e = new (extra + i) ExtraEntry;
    e->kind = r.U64();
    e->length = r.U32();
    e->data = r.Bytes(static_cast<std::size_t>(e->length));
  }
  // Short reads in the loops above surface here, before any record is built; leftover bytes are
  // refused too.
  if (!r.ok() || r.remaining() != 0) return DecodeResult::kInvalid;

  StreamRecord* record = new (base) StreamRecord;
  record->flags = keyFrame ? StreamRecord::kKeyFrame : 0;
  record->streamId = streamId;
  record->baseTime = baseTime;
  // An empty array is given as null, since its computed address would be that of whatever follows.
  record->videoEntries = videoCount != 0 ? video : nullptr;
  record->videoCount = videoCount;
  record->audioEntries = audioCount != 0 ? audio : nullptr;
  record->audioCount = audioCount;
  record->extraEntries = extraCount != 0 ? extra : nullptr;
  record->extraCount = extraCount;
  return DecodeResult::kOk;
}

}  // namespace RecordStore
}  // namespace Nimbo
