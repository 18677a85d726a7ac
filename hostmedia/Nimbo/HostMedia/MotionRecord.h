// The motion stream: what the motion analysis (MotionAnalyser.h) stores
// beside a camera's video, and how a search reads it back. Plain values and
// functions; any thread.
//
// A camera's motion stream has the camera's Guid and the index
// kMotionIndexBit | camera index (a camera recorded by nimbo-search has
// index 0, so its motion stream has index 128), named after the camera
// with " motion" added. A camera whose index has that bit already has no
// motion stream. Its codec field holds a MotionStreamInfo; it carries no
// video or audio.
//
// The analysed pictures of one commit of the camera's video (a key-frame
// group, at most about a second) are one record of one data entry (one
// data frame when read), the pictures back to back in it, each in the
// layout below: a day of one camera is about 86 400 frames rather than
// 432 000, which is what lets a search of a week take about a second. The
// record's baseTime is its first picture's time; each picture holds its
// own. Picture layout, version 1, all fields little-endian:
//
// OFFSET SIZE FIELD
//      0    1 version        1
//      1    1 columns        cells across (1 to 64)
//      2    1 rows           cells down (1 to 64)
//      3    1 flags          kMotionReset: the background was reset (a
//                            global change such as light), no cells
//                            reported; kMotionLearning: the background is
//                            still being learnt, no cells reported
//      4    2 changedCells   uint16, the number of bits set in mask
//      6    2 level          uint16, changed pixels per 10 000 of the picture
//      8    8 time           int64, the picture's time (ms since the epoch)
//     16    n mask           only when changedCells > 0: ceil(columns *
//                            rows / 8) bytes, cell (c, r) at bit r *
//                            columns + c, least significant bit first
//
// Codec field of the stream (MotionStreamInfo):
//
// OFFSET SIZE FIELD
//      0    4 magic          "NMO1"
//      4    1 columns
//      5    1 rows
//      6    2 ratePerSecond  uint16, analysed pictures a second
//      8    2 width          uint16, width of the analysed (scaled) picture
//     10    2 height         uint16
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {
namespace HostMedia {

constexpr std::uint8_t kMotionIndexBit = 0x80;
constexpr std::uint8_t kMotionEntryVersion = 1;
constexpr int kMotionMaxCells = 64;  // per side

namespace MotionEntryLayout {
constexpr std::size_t kVersion = 0;
constexpr std::size_t kColumns = 1;
constexpr std::size_t kRows = 2;
constexpr std::size_t kFlags = 3;
constexpr std::size_t kChangedCells = 4;
constexpr std::size_t kLevel = 6;
constexpr std::size_t kTime = 8;
constexpr std::size_t kMask = 16;
static_assert(kColumns == kVersion + 1 && kRows == kColumns + 1 &&
                  kFlags == kRows + 1 && kChangedCells == kFlags + 1 &&
                  kLevel == kChangedCells + 2 && kTime == kLevel + 2 &&
                  kMask == kTime + 8,
              "the fields of a motion entry follow each other");
}  // namespace MotionEntryLayout

enum MotionFlags : std::uint8_t {
  kMotionReset = 1,
  kMotionLearning = 2,
};

// One analysed picture.
struct MotionEntry {
  std::uint8_t columns = 0;
  std::uint8_t rows = 0;
  std::uint8_t flags = 0;
  std::uint16_t level = 0;  // changed pixels per 10 000
  std::int64_t time = 0;
  // columns * rows values, 0 or 1, row by row.
  std::vector<std::uint8_t> cells;

  int ChangedCells() const;
};

// The bytes of `entry`'s data entry.
// REQUIRES: 1 <= columns, rows <= kMotionMaxCells; cells.size() ==
// columns * rows.
std::vector<std::uint8_t> EncodeMotionEntry(const MotionEntry& entry);

enum class MotionEntryStatus {
  kOk,
  kTooShort,      // fewer bytes than its fields say
  kBadVersion,    // a version this reader does not know
  kBadGrid,       // columns or rows 0 or past kMotionMaxCells
  kInconsistent,  // changedCells differs from the mask's bits, or bytes
                  // follow the mask
};
// Exactly one picture in `size` bytes.
MotionEntryStatus DecodeMotionEntry(const std::uint8_t* data, std::size_t size,
                                    MotionEntry* entry);
// The picture at the start of `size` bytes, and in `used` its length:
// the next one follows it.
MotionEntryStatus DecodeMotionPicture(const std::uint8_t* data,
                                      std::size_t size, MotionEntry* entry,
                                      std::size_t* used);

struct MotionStreamInfo {
  std::uint8_t columns = 32;
  std::uint8_t rows = 18;
  std::uint16_t ratePerSecond = 5;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
std::vector<std::uint8_t> EncodeMotionStreamInfo(const MotionStreamInfo& info);
// False for bytes that are not a motion stream's.
bool DecodeMotionStreamInfo(const std::vector<std::uint8_t>& bytes,
                            MotionStreamInfo* info);

// "motion 32x18 cells, 5 pictures/s", for listings.
std::string DescribeMotionStream(const MotionStreamInfo& info);

// The motion stream of `camera`; false when the camera's index has
// kMotionIndexBit (it is a motion stream itself, or cannot have one).
bool MotionStreamOf(const Nimbo::StreamId& camera, Nimbo::StreamId* motion);
std::string MotionStreamName(const std::string& cameraName);

}  // namespace HostMedia
}  // namespace Nimbo
