// FrameLedger counts media frames as they are freed. It replaces the global
// allocation functions of the test program that links it (one per program):
// allocation goes straight to malloc, and every block passed to operator
// delete is first looked at. A block that is a frame whose payload starts
// with kSerialTag carries a serial number (the 8 bytes after the tag); the
// ledger counts how often each serial was freed, and counts end-of-stream
// frames. Frames are told apart from other blocks by their layout and by the
// block's real size, so nothing is read past a block.
//
// Threads: frees may come from any thread; every count is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Nimbo {
namespace test {

// The first 8 payload bytes of a frame that the ledger counts.
constexpr char kSerialTag[8] = {'N', 'i', 'm', 'b', 'o', 'S', 'e', 'r'};
constexpr std::size_t kSerialPayloadSize = 16;  // the tag, then the serial

class FrameLedger {
 public:
  // Counts frames with serials below `capacity` (others count as strays).
  static void Start(std::size_t capacity);
  static void Stop();

  static std::uint32_t FreedCount(std::uint64_t serial);
  static std::uint64_t FramesFreed();
  static std::uint64_t EndOfStreamsFreed();
  // Frames with a serial at or beyond the capacity.
  static std::uint64_t Strays();
  // The order check of a read: how many serial frames were freed after the
  // last end-of-stream frame freed since the last ResetReadOrder.
  static void ResetReadOrder();
  static std::uint64_t FramesAfterEndOfStream();
};

}  // namespace test
}  // namespace Nimbo
