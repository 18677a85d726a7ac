// Records of fixed shapes for the benchmarks, built in memory: a
// StreamRecord with its entry arrays and payloads, all owned by the
// RecordShape, which must outlive every use of record(). Not copyable: the
// record points into the shape's own storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/ReadCondition.h"
#include "Nimbo/Ferrow/StreamRecord.h"

namespace NimboBench {

// One frame as the physical limit sees it: a buffer of the frame's size
// and the record bytes that land in it.
struct FrameBytes {
  std::size_t frameSize = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t payloadLength = 0;
  const std::uint8_t* config = nullptr;  // video with a configuration
  std::size_t configLength = 0;
  bool video = false;
  std::int64_t timestamp = 0;
};

class RecordShape {
 public:
  // `videoCount` video entries of `videoBytes` each (with a configuration of
  // `configBytes` when nonzero), `audioCount` audio entries of `audioBytes`,
  // `dataCount` data entries of `dataBytes`.
  struct Contents {
    std::size_t videoCount = 0;
    std::size_t videoBytes = 0;
    std::size_t configBytes = 0;
    std::size_t audioCount = 0;
    std::size_t audioBytes = 0;
    std::size_t dataCount = 0;
    std::size_t dataBytes = 0;
  };

  explicit RecordShape(const Contents& contents);
  RecordShape(const RecordShape&) = delete;
  RecordShape& operator=(const RecordShape&) = delete;

  const Nimbo::Ferrow::StreamRecord& record() const { return record_; }
  // The frames BuildFrames makes of the record, in its order.
  const std::vector<FrameBytes>& frames() const { return frames_; }
  // Payload and configuration bytes over all frames.
  std::size_t payloadBytes() const { return payloadBytes_; }

  // A stream every shape's record belongs to.
  static Nimbo::StreamId Stream();
  // A forward condition over all time.
  static Nimbo::ReadCondition WholeRange();

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<Nimbo::Ferrow::VideoEntry> video_;
  std::vector<Nimbo::Ferrow::AudioEntry> audio_;
  std::vector<Nimbo::Ferrow::ExtraEntry> extra_;
  Nimbo::Ferrow::StreamRecord record_;
  std::vector<FrameBytes> frames_;
  std::size_t payloadBytes_ = 0;

  const std::uint8_t* Block(std::size_t size, std::uint8_t seed);
};

}  // namespace NimboBench
