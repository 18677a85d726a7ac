/*
 * Builds a config block in memory: zeros up to the length field, `length` cut to a uint32, then
 * the config bytes, in a buffer sized for head and payload.
 */
#include "Nimbo/RecordStore/Record.h"

#include "Nimbo/Bytes/LittleEndian.h"

namespace Nimbo {
namespace RecordStore {

std::vector<std::uint8_t> MakeConfigBlock(const std::uint8_t* config,
                                          std::size_t length) {
  std::vector<std::uint8_t> block(Ferrow::ConfigBlock::kHeadSize + length);
  ByteWriter w(block.data(), block.size());
  w.Zeros(Ferrow::ConfigBlock::kConfigLengthOffset)
      .U32(static_cast<std::uint32_t>(length))
      .Bytes(config, length);
  return block;
}

}  // namespace RecordStore
}  // namespace Nimbo
