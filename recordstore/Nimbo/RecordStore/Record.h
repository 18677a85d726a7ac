// The value types of a record store: a stream as it is added and listed, and
// one record as the recorder appends it. A record holds the entries of one
// recorded unit of a stream at one base time: video access units, audio
// packets (each with its offset from the base time) and extra entries (data,
// or the codec configuration of the record's video as a ConfigBlock).
//
// These are plain values that own their bytes; the store copies what it
// writes, so a caller may reuse or free them once a call returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/Ferrow/StreamRecord.h"

namespace Nimbo {
namespace RecordStore {

// Result codes of the store's own, apart from the platform's.
constexpr int StoreNoInterface = 200001;   // QueryInterface: unknown id
constexpr int StoreFinished = 200002;      // Query after Finish
constexpr int StoreBadCondition = 200003;  // Query with a null condition

// A stream as the recorder adds it. `codec` is the stream's codec descriptor
// (for instance an encoded VideoEncDesc or AudioEncDesc), opaque to the store.
struct StreamInfo {
  StreamId id;
  std::string name;
  std::vector<std::uint8_t> codec;
};

// A stream with what the store holds of it. `firstTime` and `lastTime` are
// the smallest and largest record baseTime; both are 0 while `recordCount`
// is 0.
struct StreamSummary {
  StreamInfo info;
  std::uint64_t recordCount = 0;
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
};

struct VideoPart {
  std::array<std::uint8_t, 48> descriptor{};  // an encoded VideoEncDesc
  std::vector<std::uint8_t> data;
};

struct AudioPart {
  std::int32_t timeOffset = 0;                // added to the record's baseTime
  std::array<std::uint8_t, 16> descriptor{};  // an encoded AudioEncDesc
  std::vector<std::uint8_t> data;
};

struct ExtraPart {
  std::uint64_t kind = Ferrow::kExtraData;  // or Ferrow::kExtraCodecConfig
  std::vector<std::uint8_t> data;  // for kExtraCodecConfig: a ConfigBlock
};

// One record. `baseTime` is in milliseconds since the Unix epoch. A record
// that starts a key frame (`keyFrame`) is where a decoder can start; reads
// begin at one (see Database.h), so a recorder marks every record of a
// stream whose records all decode on their own (audio, data) as one. Every
// entry's data is at most 2^32 - 1 bytes: lengths travel in 32 bits.
struct Record {
  StreamId streamId;
  std::int64_t baseTime = 0;
  bool keyFrame = false;
  std::vector<VideoPart> video;
  std::vector<AudioPart> audio;
  std::vector<ExtraPart> extra;
};

// The data of a kExtraCodecConfig entry for `config`: the 14-byte head (bytes
// 0 to 9 zero, configLength at 10) followed by the configuration bytes.
std::vector<std::uint8_t> MakeConfigBlock(const std::uint8_t* config,
                                          std::size_t length);

}  // namespace RecordStore
}  // namespace Nimbo
