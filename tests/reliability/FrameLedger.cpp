/*
 * Puts the test program's heap behind two checks: one on allocation that can make it fail, one on
 * release that recognises media frames. The delete forms all end in the plain operator delete,
 * which hands the block to Look before freeing it; Look parses the bytes and updates atomics that
 * the FrameLedger getters load. Counting is on only between Start, which publishes the table of
 * serials, and Stop, which takes it away. Failure injection has its own state and works whether or
 * not counting is on.
 */
#include "FrameLedger.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#ifdef _WIN32
#include <malloc.h>
#define NIMBO_BLOCK_SIZE(p) _msize(p)
#else
#include <malloc.h>
// May exceed the size asked for, so it bounds reads but does not give a frame's length.
#define NIMBO_BLOCK_SIZE(p) malloc_usable_size(p)
#endif

#include "Nimbo/Bytes/LittleEndian.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {
namespace test {
namespace {

namespace L = FrameLayout;
using X = FrameExtension;

// One counter per serial; null means counting is off.
std::atomic<std::atomic<std::uint32_t>*> g_freed{nullptr};
std::atomic<std::size_t> g_capacity{0};
std::atomic<std::uint64_t> g_framesFreed{0};
std::atomic<std::uint64_t> g_endOfStreams{0};
std::atomic<std::uint64_t> g_strays{0};
std::atomic<bool> g_afterEndOfStream{false};
std::atomic<std::uint64_t> g_framesAfterEndOfStream{0};
std::atomic<int> g_lastEndOfStreamResult{-1};

// The thread whose allocations fail. No thread_local here: operator new
// runs during thread and process exit too, where a thread-local may not be
// reached safely on every platform.
std::atomic<std::thread::id> g_failThread{};
std::atomic<std::uint32_t> g_failOneIn{0};
std::atomic<int> g_holdOffs{0};              // on the failing thread
std::atomic<std::uint64_t> g_failed{0};      // on the failing thread
std::atomic<std::uint32_t> g_random{12345};  // used by the failing thread

bool OnFailingThread() {
  return g_failThread.load() == std::this_thread::get_id();
}

bool AllocationFails() {
  const std::uint32_t oneIn = g_failOneIn.load();
  if (oneIn == 0 || g_holdOffs.load() != 0 || !OnFailingThread()) {
    return false;
  }
  // Wraps modulo 2^32. From the seed 12345 the first step gives 3554416254, shifted 13884438: with
  // oneIn 3 the remainder is 0 and the allocation fails, with 10 it is 8 and passes. Exempt
  // allocations return earlier and use up no step.
  const std::uint32_t random = g_random.load() * 1103515245u + 12345u;
  g_random.store(random);
  if ((random >> 8) % oneIn != 0) return false;
  g_failed.fetch_add(1);
  return true;
}

void Look(const void* p) {
  if (p == nullptr || g_freed.load(std::memory_order_acquire) == nullptr) {
    return;
  }
  const std::size_t size = NIMBO_BLOCK_SIZE(const_cast<void*>(p));
  if (size < L::kHeaderSize) return;
  const auto* b = static_cast<const std::uint8_t*>(p);
  if (b[L::kMagic.offset] != kFrameMagic ||
      b[L::kVersion.offset] != kFrameVersion) {
    return;
  }
  const std::uint64_t frameSize = FrameSizeFromHeader(b);
  // Any block can match the magic and version by chance, so the length its header claims must fit
  // the real block before the reader relies on it.
  if (frameSize > size) return;
  ByteReader r(b, static_cast<std::size_t>(frameSize));
  const std::uint32_t payloadLength = r.Seek(L::kPayloadLength.offset).U32();
  const std::uint32_t extensionLength = r.U32();
  if (payloadLength == 0 && extensionLength == X::kEndOfStreamLength &&
      r.Seek(L::kPayloadOffset + X::kConfigItemOffset).U16() ==
          X::kTagEndOfStream) {
    g_endOfStreams.fetch_add(1);
    g_afterEndOfStream.store(true);
    g_lastEndOfStreamResult.store(
        r.Seek(L::kPayloadOffset + X::kConfigItemOffset + X::kItemHeadSize)
            .I32());
    return;
  }
  if (payloadLength != kSerialPayloadSize) return;
  // Moves the reader past the tag, so that U64 below reads the serial.
  const std::uint8_t* payload = r.Seek(L::kPayloadOffset).Bytes(8);
  if (payload == nullptr ||
      std::memcmp(payload, kSerialTag, sizeof kSerialTag) != 0) {
    return;
  }
  const std::uint64_t serial = r.U64();
  g_framesFreed.fetch_add(1);
  if (g_afterEndOfStream.load()) g_framesAfterEndOfStream.fetch_add(1);
  std::atomic<std::uint32_t>* freed = g_freed.load();
  // With capacity 100, serial 99 uses the last slot and 100 is a stray; both already count in
  // g_framesFreed.
  if (serial < g_capacity.load()) {
    freed[serial].fetch_add(1);
  } else {
    g_strays.fetch_add(1);
  }
}

}  // namespace

void FrameLedger::Start(std::size_t capacity) {
  auto* freed = new std::atomic<std::uint32_t>[capacity];
  for (std::size_t i = 0; i < capacity; ++i) freed[i].store(0);
  g_capacity.store(capacity);
  g_framesFreed.store(0);
  g_endOfStreams.store(0);
  g_strays.store(0);
  ResetReadOrder();
  // Stored last with release: a thread that sees the table through Look's acquire load also sees
  // its zeroed slots and the capacity.
  g_freed.store(freed, std::memory_order_release);
}

// The exchange comes first, so Look already finds counting off when this delete[] reaches it. The
// totals stay readable; FreedCount then returns 0.
void FrameLedger::Stop() { delete[] g_freed.exchange(nullptr); }

std::uint32_t FrameLedger::FreedCount(std::uint64_t serial) {
  std::atomic<std::uint32_t>* freed = g_freed.load();
  return freed != nullptr && serial < g_capacity.load() ? freed[serial].load()
                                                        : 0;
}

std::uint64_t FrameLedger::FramesFreed() { return g_framesFreed.load(); }
std::uint64_t FrameLedger::EndOfStreamsFreed() { return g_endOfStreams.load(); }
std::uint64_t FrameLedger::Strays() { return g_strays.load(); }

void FrameLedger::ResetReadOrder() {
  g_afterEndOfStream.store(false);
  g_framesAfterEndOfStream.store(0);
  g_lastEndOfStreamResult.store(-1);
}

std::uint64_t FrameLedger::FramesAfterEndOfStream() {
  return g_framesAfterEndOfStream.load();
}

int FrameLedger::LastEndOfStreamResult() {
  return g_lastEndOfStreamResult.load();
}

void FrameLedger::FailAllocations(std::uint32_t oneIn) {
  // Set before the rate, so that turning failures on never hits the previously chosen thread.
  g_failThread.store(std::this_thread::get_id());
  g_failOneIn.store(oneIn);
}

std::uint64_t FrameLedger::FailedAllocations() { return g_failed.load(); }

// The destructor relies on counted_, not on a new thread check, so each increment is undone
// exactly once even if another thread is chosen meanwhile. Nested HoldOffs add up.
FrameLedger::HoldOff::HoldOff() : counted_(OnFailingThread()) {
  if (counted_) g_holdOffs.fetch_add(1);
}
FrameLedger::HoldOff::~HoldOff() {
  if (counted_) g_holdOffs.fetch_sub(1);
}

}  // namespace test
}  // namespace Nimbo

void* operator new(std::size_t size) {
  if (Nimbo::test::AllocationFails()) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for a failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (Nimbo::test::AllocationFails()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
  return operator new(size, t);
}
void operator delete(void* p) noexcept {
  // Must precede free, since Look reads the block's contents.
  Nimbo::test::Look(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}
