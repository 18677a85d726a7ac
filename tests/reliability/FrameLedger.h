// FrameLedger counts media frames as they are freed, and fails chosen
// allocations. It replaces the global allocation functions of the test
// program that links it (one per program): allocation goes to malloc unless
// it is to fail, and every block passed to operator delete is first looked
// at. A block that is a frame whose payload starts
// with kSerialTag carries a serial number (the 8 bytes after the tag); the
// ledger counts how often each serial was freed, and counts end-of-stream
// frames. Frames are told apart from other blocks by their layout and by the
// block's real size, so nothing is read past a block.
//
// Failures hit one thread: after FailAllocations(n) about one allocation in
// `n` on the calling thread fails (std::bad_alloc, or null from the nothrow
// forms) while no HoldOff lives on it.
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
  // The result code in the last end-of-stream frame freed.
  static int LastEndOfStreamResult();

  // Makes the calling thread the failing one; 0 stops the failures.
  static void FailAllocations(std::uint32_t oneIn);
  // Allocations that failed so far.
  static std::uint64_t FailedAllocations();
  // Keeps the failing thread's allocations from failing while it lives
  // there: for the test's own code on that thread.
  class HoldOff {
   public:
    HoldOff();
    ~HoldOff();
    HoldOff(const HoldOff&) = delete;
    HoldOff& operator=(const HoldOff&) = delete;

   private:
    bool counted_;
  };
};

}  // namespace test
}  // namespace Nimbo
