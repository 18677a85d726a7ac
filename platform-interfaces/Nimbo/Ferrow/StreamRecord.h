// StreamRecord is one recorded unit of a stream as the database hands it to
// the search media service: a base time and three arrays of entries (video
// access units, audio packets with their offsets, extra entries holding data
// or the codec configuration).
//
// ReadQueryResult::ReadRecord leaves a StreamRecord at the start of the
// service's SerialBuffer. The database guarantees a self-contained record:
// every entry array holds its stated count, every `data` points at `length`
// readable bytes, and all of it stays valid until the next ReadRecord. The
// service trusts these pointers and lengths; the contents of a codec
// configuration block it does not trust (see ConfigBlock).
#pragma once

#include <cstdint>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {
namespace Ferrow {

struct VideoEntry {
  std::uint64_t reserved = 0;
  std::uint8_t descriptor[48] = {};  // a VideoEncDesc, encoded
  std::uint64_t length = 0;
  const std::uint8_t* data = nullptr;
};

struct AudioEntry {
  std::uint32_t reserved = 0;
  std::int32_t timeOffset = 0;       // added to the record's baseTime
  std::uint8_t descriptor[16] = {};  // an AudioEncDesc, encoded
  std::uint64_t length = 0;
  const std::uint8_t* data = nullptr;
};

enum ExtraKind : std::uint64_t {
  kExtraData = 0,         // a data frame's payload
  kExtraCodecConfig = 1,  // a ConfigBlock for the record's video
};

struct ExtraEntry {
  std::uint64_t reserved = 0;
  std::uint64_t kind = kExtraData;
  std::uint64_t length = 0;
  const std::uint8_t* data = nullptr;
};

// Layout of a codec configuration entry's data: a 14-byte head whose bytes
// 10 to 13 hold configLength (uint32, little-endian), then the configuration
// bytes. Bytes 0 to 9 are the writer's (the reference store writes 0).
struct ConfigBlock {
  static constexpr std::uint64_t kConfigLengthOffset = 10;
  static constexpr std::uint64_t kHeadSize = 14;
};

struct StreamRecord {
  std::uint32_t flags = 0;  // kKeyFrame; the frame builder does not read it
  StreamId streamId;
  std::int64_t baseTime = 0;
  const VideoEntry* videoEntries = nullptr;
  std::uint64_t videoCount = 0;
  const AudioEntry* audioEntries = nullptr;
  std::uint64_t audioCount = 0;
  const ExtraEntry* extraEntries = nullptr;
  std::uint64_t extraCount = 0;

  static constexpr std::uint32_t kKeyFrame = 1;
};

}  // namespace Ferrow
}  // namespace Nimbo
