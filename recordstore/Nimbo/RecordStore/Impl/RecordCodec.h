// The body of a stored record: its video, audio and extra entries, encoded
// by the writer and decoded, after validation, into the StreamRecord that a
// read hands out.
//
// Body layout, little-endian, entries back to back, nothing after the last:
//   OFFSET  SIZE  FIELD
//   0       4     videoCount (uint32)
//   4       4     audioCount (uint32)
//   8       4     extraCount (uint32)
//   12            videoCount video entries: descriptor 48, length 4, data
//                 audioCount audio entries: timeOffset 4 (int32),
//                                           descriptor 16, length 4, data
//                 extraCount extra entries: kind 8, length 4, data
//
// Decoded into a SerialBuffer as:
//   StreamRecord | VideoEntry[videoCount] | AudioEntry[audioCount] |
//   ExtraEntry[extraCount] | a copy of the body
// with every entry's `data` pointing into that copy, so the buffer holds a
// self-contained record; or, with BodyBytes::kBorrow, without the copy and
// with every `data` pointing into `body` itself (a read hands out records
// that way: a record only has to stay valid until the next call on the
// result, and the statement's column stays put until then).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Nimbo/Base/SerialBuffer.h"
#include "Nimbo/Ferrow/StreamRecord.h"
#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace RecordStore {

constexpr std::size_t kBodyHeadSize = 12;
constexpr std::size_t kVideoEntryHeadSize = 48 + 4;
constexpr std::size_t kAudioEntryHeadSize = 4 + 16 + 4;
constexpr std::size_t kExtraEntryHeadSize = 8 + 4;

// Encodes the entries of `record` into `body` (replacing its contents).
// False when an entry's data is 2^32 bytes or longer.
bool EncodeRecordBody(const Record& record, std::vector<std::uint8_t>* body);

enum class DecodeResult { kOk, kInvalid, kNoMemory };

enum class BodyBytes {
  kCopy,   // the buffer holds a copy of the body
  kBorrow  // entries point into `body`; valid as long as it is
};

// Validates `body` (counts, every length, nothing left over) and leaves the
// decoded StreamRecord at the start of `buffer`. On kInvalid or kNoMemory the
// buffer's contents are unspecified.
// REQUIRES: `body` points at `size` readable bytes (it may be null when
// `size` is 0) that do not lie in `buffer`; with kBorrow, they stay
// unchanged while the record is used.
DecodeResult DecodeRecordBody(const std::uint8_t* body, std::size_t size,
                              const StreamId& streamId, std::int64_t baseTime,
                              bool keyFrame, SerialBuffer& buffer,
                              BodyBytes bytes = BodyBytes::kCopy);

}  // namespace RecordStore
}  // namespace Nimbo
