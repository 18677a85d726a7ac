// Attacks the record store's decoding of a stored record body
// (DecodeRecordBody) with arbitrary bytes. A second, plain reading of the
// body layout decides independently whether the body is valid; the two must
// agree. An accepted body must decode to a self-contained record inside the
// buffer that encodes back to the same bytes, and must make the frames its
// entries call for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "Nimbo/Base/SerialBuffer.h"
#include "Nimbo/Bytes/LittleEndian.h"
#include "Nimbo/RecordStore/Impl/RecordCodec.h"
#include "Nimbo/RecordStore/Record.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/MediaFrame.h"

namespace {

using namespace Nimbo;

// Whether `body` follows the layout: three counts, each entry's head and its
// stated bytes, nothing after the last entry.
bool PlainlyValid(const std::uint8_t* body, std::size_t size) {
  ByteReader r(body, size);
  const std::uint64_t counts[3] = {r.U32(), r.U32(), r.U32()};
  const std::size_t heads[3] = {RecordStore::kVideoEntryHeadSize,
                                RecordStore::kAudioEntryHeadSize,
                                RecordStore::kExtraEntryHeadSize};
  if (!r.ok()) return false;
  for (int kind = 0; kind < 3; ++kind) {
    for (std::uint64_t i = 0; i < counts[kind]; ++i) {
      if (r.Bytes(heads[kind] - 4) == nullptr) return false;
      const std::uint32_t length = r.U32();
      if (!r.ok() || r.Bytes(length) == nullptr) return false;
    }
  }
  return r.remaining() == 0;
}

bool Within(const std::uint8_t* p, std::uint64_t n, const std::uint8_t* begin,
            std::size_t size) {
  return n == 0 || (p >= begin && n <= size &&
                    static_cast<std::size_t>(p - begin) <= size - n);
}

std::vector<std::uint8_t> Bytes(const std::uint8_t* p, std::uint64_t n) {
  return n == 0 ? std::vector<std::uint8_t>()
                : std::vector<std::uint8_t>(p, p + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The body lies in a block of its own size, as a column value does.
  std::vector<std::uint8_t> body(data, data + size);
  StreamId streamId;
  streamId.guid.bytes[0] = 7;
  constexpr std::int64_t kBaseTime = 1000;

  SerialBuffer buffer;
  const RecordStore::DecodeResult result = RecordStore::DecodeRecordBody(
      body.empty() ? nullptr : body.data(), body.size(), streamId, kBaseTime,
      true, buffer);
  FUZZ_CHECK(result != RecordStore::DecodeResult::kNoMemory);
  const bool valid = PlainlyValid(body.data(), body.size());
  FUZZ_CHECK((result == RecordStore::DecodeResult::kOk) == valid);
  if (!valid) return 0;

  const std::uint8_t* base = buffer.GetBuffer();
  const std::size_t bufferSize = buffer.GetSize();
  FUZZ_CHECK(base != nullptr && bufferSize >= sizeof(Ferrow::StreamRecord));
  Ferrow::StreamRecord record;
  std::memcpy(&record, base, sizeof record);
  FUZZ_CHECK(record.streamId == streamId && record.baseTime == kBaseTime);
  FUZZ_CHECK(record.flags == Ferrow::StreamRecord::kKeyFrame);

  RecordStore::Record again;
  std::uint64_t frames = record.audioCount + record.videoCount;
  for (std::uint64_t i = 0; i < record.videoCount; ++i) {
    const Ferrow::VideoEntry& e = record.videoEntries[i];
    FUZZ_CHECK(Within(e.data, e.length, base, bufferSize));
    RecordStore::VideoPart v;
    std::memcpy(v.descriptor.data(), e.descriptor, sizeof e.descriptor);
    v.data = Bytes(e.data, e.length);
    again.video.push_back(v);
  }
  for (std::uint64_t i = 0; i < record.audioCount; ++i) {
    const Ferrow::AudioEntry& e = record.audioEntries[i];
    FUZZ_CHECK(Within(e.data, e.length, base, bufferSize));
    RecordStore::AudioPart a;
    a.timeOffset = e.timeOffset;
    std::memcpy(a.descriptor.data(), e.descriptor, sizeof e.descriptor);
    a.data = Bytes(e.data, e.length);
    again.audio.push_back(a);
  }
  for (std::uint64_t i = 0; i < record.extraCount; ++i) {
    const Ferrow::ExtraEntry& e = record.extraEntries[i];
    FUZZ_CHECK(Within(e.data, e.length, base, bufferSize));
    if (e.kind == Ferrow::kExtraData) ++frames;
    RecordStore::ExtraPart x;
    x.kind = e.kind;
    x.data = Bytes(e.data, e.length);
    again.extra.push_back(x);
  }
  std::vector<std::uint8_t> encoded;
  FUZZ_CHECK(RecordStore::EncodeRecordBody(again, &encoded));
  FUZZ_CHECK(encoded == body);

  // What the service does next with a record that the store handed out.
  ReadCondition condition;
  condition.beginTime = 0;
  condition.endTime = 2000;
  ReadQueryHelper helper;
  FrameList list;
  const int built = helper.BuildFrames(record, 1, 1, condition, list);
  FUZZ_CHECK(built == 0 || built == 1701);
  FUZZ_CHECK(list.size() == frames);
  for (std::uint8_t* frame : list) {
    FrameView view;
    FUZZ_CHECK(ParseFrame(frame,
                          static_cast<std::size_t>(FrameSizeFromHeader(frame)),
                          &view) == FrameStatus::kOk);
    ReleaseFrame(frame);
  }
  return 0;
}
