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
  const bool borrow = bytes == BodyBytes::kBorrow;
  // Records of a read are mostly of one shape: the size often stays.
  const std::size_t needed = bodyAt + (borrow ? 0 : size);
  if (buffer.GetSize() != needed && !buffer.Resize(needed)) {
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
  // against `size` before it is taken.
  std::size_t at = kBodyHeadSize;
  auto take = [&](std::uint64_t length, const std::uint8_t** data) {
    if (length > size - at) return false;
    *data = src + at;
    at += static_cast<std::size_t>(length);
    return true;
  };
  auto fits = [&](std::size_t n) { return n <= size - at; };

  auto* video = reinterpret_cast<VideoEntry*>(base + videoAt);
  for (std::uint64_t i = 0; i < videoCount; ++i) {
    if (!fits(kVideoEntryHeadSize)) return DecodeResult::kInvalid;
    VideoEntry* e = new (video + i) VideoEntry;
    std::memcpy(e->descriptor, src + at, sizeof(e->descriptor));
    e->length = LoadU32(src + at + 48);
    at += kVideoEntryHeadSize;
    if (!take(e->length, &e->data)) return DecodeResult::kInvalid;
  }
  auto* audio = reinterpret_cast<AudioEntry*>(base + audioAt);
  for (std::uint64_t i = 0; i < audioCount; ++i) {
    if (!fits(kAudioEntryHeadSize)) return DecodeResult::kInvalid;
    AudioEntry* e = new (audio + i) AudioEntry;
    e->timeOffset = static_cast<std::int32_t>(LoadU32(src + at));
    std::memcpy(e->descriptor, src + at + 4, sizeof(e->descriptor));
    e->length = LoadU32(src + at + 20);
    at += kAudioEntryHeadSize;
    if (!take(e->length, &e->data)) return DecodeResult::kInvalid;
  }
  auto* extra = reinterpret_cast<ExtraEntry*>(base + extraAt);
  for (std::uint64_t i = 0; i < extraCount; ++i) {
    if (!fits(kExtraEntryHeadSize)) return DecodeResult::kInvalid;
    ExtraEntry* e = new (extra + i) ExtraEntry;
    e->kind = LoadU32(src + at) |
              static_cast<std::uint64_t>(LoadU32(src + at + 4)) << 32;
    e->length = LoadU32(src + at + 8);
    at += kExtraEntryHeadSize;
    if (!take(e->length, &e->data)) return DecodeResult::kInvalid;
  }
  if (at != size) return DecodeResult::kInvalid;

  StreamRecord* record = new (base) StreamRecord;
  record->flags = keyFrame ? StreamRecord::kKeyFrame : 0;
  record->streamId = streamId;
  record->baseTime = baseTime;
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
