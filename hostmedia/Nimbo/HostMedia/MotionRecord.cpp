/*
 * Turns analysed motion pictures, and the description of their stream, into bytes and back, and
 * derives a motion stream's id and name from its camera's. An encoded picture carries its
 * changed-cell count twice, as a number and as mask bits, and decoding accepts it only when the
 * two agree. Pictures lie back to back in a record, so the picture decoder reports the length it
 * consumed and a caller steps on by it. Nothing here keeps state between calls.
 */
#include "Nimbo/HostMedia/MotionRecord.h"

#include "Nimbo/Bytes/LittleEndian.h"

namespace Nimbo {
namespace HostMedia {
namespace {

namespace L = MotionEntryLayout;

constexpr char kInfoMagic[4] = {'N', 'M', 'O', '1'};
constexpr std::size_t kInfoSize = 12;

// Rounds up to whole bytes: 32 × 18 = 576 cells take 72 bytes, 5 × 5 = 25 cells take 4 with 7 bits
// left over.
std::size_t MaskBytes(int columns, int rows) {
  return (static_cast<std::size_t>(columns) * rows + 7) / 8;
}

// Each pass clears the lowest set bit, so 0b1100 goes to 0b1000, then 0: two passes, two bits.
int PopCount(std::uint8_t b) {
  int n = 0;
  for (; b != 0; b &= static_cast<std::uint8_t>(b - 1)) ++n;
  return n;
}

}  // namespace

int MotionEntry::ChangedCells() const {
  int n = 0;
  for (std::uint8_t c : cells) n += c != 0;
  return n;
}

std::vector<std::uint8_t> EncodeMotionEntry(const MotionEntry& entry) {
  const int changed = entry.ChangedCells();
  const std::size_t maskBytes =
      changed == 0 ? 0 : MaskBytes(entry.columns, entry.rows);
  // Zero-filled because the mask bits are ORed in below; without changed cells the entry is the 16
  // fixed bytes alone.
  std::vector<std::uint8_t> out(L::kMask + maskBytes, 0);
  Nimbo::ByteWriter w(out.data(), out.size());
  w.U8(kMotionEntryVersion)
      .U8(entry.columns)
      .U8(entry.rows)
      .U8(entry.flags)
      .U16(static_cast<std::uint16_t>(changed))
      .U16(entry.level)
      .I64(entry.time);
  for (std::size_t i = 0; changed != 0 && i < entry.cells.size(); ++i) {
    if (entry.cells[i] != 0) {
      // In a grid 32 wide, row 1 column 3 is cell 35: byte 4 of the mask, bit 3.
      out[L::kMask + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  }
  return out;
}

MotionEntryStatus DecodeMotionEntry(const std::uint8_t* data, std::size_t size,
                                    MotionEntry* entry) {
  std::size_t used = 0;
  const MotionEntryStatus status =
      DecodeMotionPicture(data, size, entry, &used);
  // The status comes first: `used` may still be 0 after a failure.
  if (status == MotionEntryStatus::kOk && used != size) {
    return MotionEntryStatus::kInconsistent;
  }
  return status;
}

MotionEntryStatus DecodeMotionPicture(const std::uint8_t* data,
                                      std::size_t size, MotionEntry* entry,
                                      std::size_t* used) {
  Nimbo::ByteReader r(data, size);
  const std::uint8_t version = r.U8();
  if (!r.ok()) return MotionEntryStatus::kTooShort;
  // Checked before the other fields are read, since their layout is only known for this version.
  if (version != kMotionEntryVersion) return MotionEntryStatus::kBadVersion;
  entry->columns = r.U8();
  entry->rows = r.U8();
  entry->flags = r.U8();
  const std::uint16_t changed = r.U16();
  entry->level = r.U16();
  entry->time = r.I64();
  if (!r.ok()) return MotionEntryStatus::kTooShort;
  // Done before the mask is sized, which bounds the allocation to 64 × 64 cells. `entry` is
  // already partly overwritten when this or a later check fails.
  if (entry->columns == 0 || entry->rows == 0 ||
      entry->columns > kMotionMaxCells || entry->rows > kMotionMaxCells) {
    return MotionEntryStatus::kBadGrid;
  }
  const std::size_t cells =
      static_cast<std::size_t>(entry->columns) * entry->rows;
  entry->cells.assign(cells, 0);
  if (changed == 0) {
    *used = r.position();
    return MotionEntryStatus::kOk;
  }
  const std::size_t maskBytes = MaskBytes(entry->columns, entry->rows);
  const std::uint8_t* mask = r.Bytes(maskBytes);
  if (mask == nullptr) return MotionEntryStatus::kTooShort;
  *used = r.position();
  int bits = 0;
  for (std::size_t i = 0; i < maskBytes; ++i) bits += PopCount(mask[i]);
  // Bits past the last cell must be clear: they would be counted.
  for (std::size_t i = 0; i < cells; ++i) {
    entry->cells[i] = (mask[i / 8] >> (i % 8)) & 1u;
  }
  // `bits` covers the whole mask, ChangedCells only the grid. With a count of 3, two cells set and
  // one stray bit past the last cell, the first test passes and the second refuses.
  if (bits != changed || entry->ChangedCells() != changed) {
    return MotionEntryStatus::kInconsistent;
  }
  return MotionEntryStatus::kOk;
}

std::vector<std::uint8_t> EncodeMotionStreamInfo(const MotionStreamInfo& info) {
  std::vector<std::uint8_t> out(kInfoSize);
  Nimbo::ByteWriter w(out.data(), out.size());
  w.Bytes(kInfoMagic, sizeof kInfoMagic)
      .U8(info.columns)
      .U8(info.rows)
      .U16(info.ratePerSecond)
      .U16(info.width)
      .U16(info.height);
  return out;
}

bool DecodeMotionStreamInfo(const std::vector<std::uint8_t>& bytes,
                            MotionStreamInfo* info) {
  // The exact size guarantees that the magic and all fields can be read.
  if (bytes.size() != kInfoSize) return false;
  Nimbo::ByteReader r(bytes.data(), bytes.size());
  const std::uint8_t* magic = r.Bytes(sizeof kInfoMagic);
  for (std::size_t i = 0; i < sizeof kInfoMagic; ++i) {
    if (magic[i] != static_cast<std::uint8_t>(kInfoMagic[i])) return false;
  }
  info->columns = r.U8();
  info->rows = r.U8();
  info->ratePerSecond = r.U16();
  info->width = r.U16();
  info->height = r.U16();
  // A rate of 0 passes; CameraScan then uses the rate of its request instead.
  return r.ok() && info->columns != 0 && info->rows != 0 &&
         info->columns <= kMotionMaxCells && info->rows <= kMotionMaxCells;
}

std::string DescribeMotionStream(const MotionStreamInfo& info) {
  return "motion " + std::to_string(info.columns) + "x" +
         std::to_string(info.rows) + " cells, " +
         std::to_string(info.ratePerSecond) + " pictures/s";
}

bool MotionStreamOf(const Nimbo::StreamId& camera, Nimbo::StreamId* motion) {
  // Refusing these keeps ids distinct: camera 3 maps to 131, and a camera numbered 131 would map
  // to itself.
  if ((camera.index & kMotionIndexBit) != 0) return false;
  *motion = camera;
  motion->index = static_cast<std::uint8_t>(camera.index | kMotionIndexBit);
  return true;
}

std::string MotionStreamName(const std::string& cameraName) {
  return cameraName + " motion";
}

}  // namespace HostMedia
}  // namespace Nimbo
