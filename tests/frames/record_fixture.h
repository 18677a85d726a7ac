// A StreamRecord together with the entries and payloads it points at, built
// up entry by entry, and a frame list that releases what it still holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

#include "Nimbo/Ferrow/StreamRecord.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

// Byte strings back to back.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `n` bytes counting up from `first`.
inline Bytes Count(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(first + i);
  }
  return out;
}

// A codec-configuration block: 10 bytes, configLength, the configuration.
inline Bytes ConfigBlockBytes(std::uint32_t configLength, const Bytes& config) {
  Bytes out = Zeros(10);
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(configLength >> (8 * i)));
  }
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

class RecordFixture {
 public:
  RecordFixture() = default;
  RecordFixture(const RecordFixture&) = delete;
  RecordFixture& operator=(const RecordFixture&) = delete;

  Ferrow::StreamRecord record;

  // Each Add returns the new entry, valid until the next Add.
  Ferrow::AudioEntry& AddAudio(std::int32_t timeOffset, Bytes payload,
                               const Bytes& descriptor = Zeros(16)) {
    Ferrow::AudioEntry e;
    e.timeOffset = timeOffset;
    std::copy(descriptor.begin(), descriptor.end(), e.descriptor);
    e.length = payload.size();
    e.data = Keep(std::move(payload));
    audio_.push_back(e);
    return audio_.back();
  }

  Ferrow::VideoEntry& AddVideo(Bytes payload,
                               const Bytes& descriptor = Zeros(48)) {
    Ferrow::VideoEntry e;
    std::copy(descriptor.begin(), descriptor.end(), e.descriptor);
    e.length = payload.size();
    e.data = Keep(std::move(payload));
    video_.push_back(e);
    return video_.back();
  }

  Ferrow::ExtraEntry& AddExtra(std::uint64_t kind, Bytes data) {
    Ferrow::ExtraEntry e;
    e.kind = kind;
    e.length = data.size();
    e.data = Keep(std::move(data));
    extra_.push_back(e);
    return extra_.back();
  }

  // The record, pointing at the entries added so far.
  const Ferrow::StreamRecord& Record() {
    record.audioEntries = audio_.empty() ? nullptr : audio_.data();
    record.audioCount = audio_.size();
    record.videoEntries = video_.empty() ? nullptr : video_.data();
    record.videoCount = video_.size();
    record.extraEntries = extra_.empty() ? nullptr : extra_.data();
    record.extraCount = extra_.size();
    return record;
  }

 private:
  const std::uint8_t* Keep(Bytes b) {
    storage_.push_back(std::move(b));
    return storage_.back().empty() ? nullptr : storage_.back().data();
  }

  std::vector<Ferrow::AudioEntry> audio_;
  std::vector<Ferrow::VideoEntry> video_;
  std::vector<Ferrow::ExtraEntry> extra_;
  std::deque<Bytes> storage_;  // stable addresses for the payloads
};

// Owns the frames that a test made.
struct OwnedFrames {
  FrameList frames;
  OwnedFrames() = default;
  OwnedFrames(const OwnedFrames&) = delete;
  OwnedFrames& operator=(const OwnedFrames&) = delete;
  ~OwnedFrames() {
    for (std::uint8_t* f : frames) ReleaseFrame(f);
  }
  std::size_t size() const { return frames.size(); }
  std::uint8_t* operator[](std::size_t i) const { return frames[i]; }
};

// A frame's bytes, its length taken from its own header.
inline Bytes FrameBytes(const std::uint8_t* frame) {
  return Bytes(frame, frame + FrameSizeFromHeader(frame));
}

}  // namespace Nimbo
