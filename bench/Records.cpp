/*
 * Builds one record in memory together with the list of frames expected from it. The constructor
 * fills the byte blocks, then the entry arrays, and takes the arrays' addresses last, because a
 * growing vector may move its elements. Entries and frames point at the same blocks.
 */
#include "Records.h"

#include <cstring>
#include <limits>

namespace NimboBench {
namespace {

// Turns::Limit in frames_bench.cpp copies payloads to this same offset, so the two must change
// together.
constexpr std::size_t kHeaderSize = 109;
constexpr std::size_t kPlainExtension = 26;
constexpr std::size_t kConfigExtensionOverhead = 40;
constexpr std::int64_t kBaseTime = 1'000'000;

}  // namespace

const std::uint8_t* RecordShape::Block(std::size_t size, std::uint8_t seed) {
  // An empty block still gets one byte, so its pointer is real. When blocks_ grows, only the
  // owning pointers move, so addresses already handed out stay valid.
  blocks_.emplace_back(new std::uint8_t[size == 0 ? 1 : size]);
  std::uint8_t* block = blocks_.back().get();
  for (std::size_t i = 0; i < size; ++i) {
    // The cast wraps at 256: seed 7 gives 7, 38, 69 and so on.
    block[i] = static_cast<std::uint8_t>(seed + i * 31);
  }
  return block;
}

RecordShape::RecordShape(const Contents& contents) {
  record_.streamId = Stream();
  record_.baseTime = kBaseTime;

  const std::uint8_t* config = nullptr;
  if (contents.configBytes != 0) {
    const std::size_t blockSize =
        Nimbo::Ferrow::ConfigBlock::kHeadSize + contents.configBytes;
    auto* block = const_cast<std::uint8_t*>(Block(blockSize, 7));
    // Block filled the head with its pattern too; clear it so that only the length field is
    // nonzero.
    std::memset(block, 0, Nimbo::Ferrow::ConfigBlock::kHeadSize);
    const auto length = static_cast<std::uint32_t>(contents.configBytes);
    for (int i = 0; i < 4; ++i) {
      // Lowest byte first: a length of 300 is stored as 44, 1, 0, 0.
      block[Nimbo::Ferrow::ConfigBlock::kConfigLengthOffset + i] =
          static_cast<std::uint8_t>(length >> (8 * i));
    }
    Nimbo::Ferrow::ExtraEntry entry;
    entry.kind = Nimbo::Ferrow::kExtraCodecConfig;
    entry.length = blockSize;
    entry.data = block;
    extra_.push_back(entry);
    // Frames refer to the bare configuration, past the head.
    config = block + Nimbo::Ferrow::ConfigBlock::kHeadSize;
  }

  for (std::size_t i = 0; i < contents.audioCount; ++i) {
    Nimbo::Ferrow::AudioEntry entry;
    // Entries are 20 apart, so the third has offset 40 and its frame the timestamp 1,000,040.
    entry.timeOffset = static_cast<std::int32_t>(20 * i);
    entry.length = contents.audioBytes;
    entry.data = Block(contents.audioBytes, static_cast<std::uint8_t>(i));
    audio_.push_back(entry);
    frames_.push_back({kHeaderSize + contents.audioBytes + kPlainExtension,
                       entry.data, contents.audioBytes, nullptr, 0, false,
                       kBaseTime + entry.timeOffset});
  }
  for (std::size_t i = 0; i < contents.videoCount; ++i) {
    Nimbo::Ferrow::VideoEntry entry;
    entry.length = contents.videoBytes;
    entry.data = Block(contents.videoBytes, static_cast<std::uint8_t>(i + 100));
    video_.push_back(entry);
    // With 64 payload and 40 configuration bytes the frame takes 109 + 64 + 80 = 253 bytes;
    // without a configuration, 109 + 64 + 26 = 199.
    const std::size_t extension =
        config != nullptr ? contents.configBytes + kConfigExtensionOverhead
                          : kPlainExtension;
    frames_.push_back({kHeaderSize + contents.videoBytes + extension,
                       entry.data, contents.videoBytes, config,
                       contents.configBytes, true, kBaseTime});
  }
  for (std::size_t i = 0; i < contents.dataCount; ++i) {
    Nimbo::Ferrow::ExtraEntry entry;
    entry.kind = Nimbo::Ferrow::kExtraData;
    entry.length = contents.dataBytes;
    entry.data = Block(contents.dataBytes, static_cast<std::uint8_t>(i + 200));
    extra_.push_back(entry);
    frames_.push_back({kHeaderSize + contents.dataBytes + kPlainExtension,
                       entry.data, contents.dataBytes, nullptr, 0, false,
                       kBaseTime});
  }

  record_.videoEntries = video_.data();
  record_.videoCount = video_.size();
  record_.audioEntries = audio_.data();
  record_.audioCount = audio_.size();
  record_.extraEntries = extra_.data();
  record_.extraCount = extra_.size();
  for (const FrameBytes& f : frames_) {
    // A shared configuration counts once per video frame: two frames of 1000 bytes with 40 of
    // configuration give 2080.
    payloadBytes_ += f.payloadLength + f.configLength;
  }
}

// The constructor and WholeRange both use this id, which keeps record and condition matched.
Nimbo::StreamId RecordShape::Stream() {
  Nimbo::StreamId id;
  for (int i = 0; i < 16; ++i) id.guid.bytes[i] = static_cast<std::uint8_t>(i);
  id.index = 1;
  return id;
}

Nimbo::ReadCondition RecordShape::WholeRange() {
  Nimbo::ReadCondition condition;
  condition.streamSet1.insert(Stream());
  condition.beginTime = std::numeric_limits<std::int64_t>::min();
  condition.endTime = std::numeric_limits<std::int64_t>::max();
  condition.direction = 1;
  return condition;
}

}  // namespace NimboBench
