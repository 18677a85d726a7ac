// FuzzInput hands out the bytes of one fuzz input as typed values, front to
// back, little-endian. Once the bytes run out every value is 0, so any input
// decodes to something and a short input to the simplest case.
//
// FUZZ_CHECK states a property of the code under attack; when it does not
// hold it prints what failed and aborts, which libFuzzer reports as a crash
// and keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (false)

namespace Nimbo {
namespace Fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}

  std::uint8_t U8() { return static_cast<std::uint8_t>(Take(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Take(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
  std::uint64_t U64() { return Take(8); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }

  // An int64 time: one of the ends of the range or their neighbours, a small
  // value, or any value, chosen by one selector byte.
  std::int64_t Time() {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    switch (U8() % 8) {
      case 0:
        return kMin;
      case 1:
        return kMax;
      case 2:
        return kMin + 1;
      case 3:
        return kMax - 1;
      case 4:
        return static_cast<std::int16_t>(U16());
      case 5:
        return 0;
      default:
        return I64();
    }
  }

  // Copies the next `n` bytes to `out`, zeros past the end of the input.
  void Bytes(void* out, std::size_t n) {
    const std::size_t have = n < remaining() ? n : remaining();
    if (have != 0) std::memcpy(out, data_ + position_, have);
    if (n > have)
      std::memset(static_cast<std::uint8_t*>(out) + have, 0, n - have);
    position_ += have;
  }

  std::size_t remaining() const { return size_ - position_; }

 private:
  std::uint64_t Take(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && position_ < size_; ++i, ++position_) {
      v |= static_cast<std::uint64_t>(data_[position_]) << (8 * i);
    }
    return v;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace Fuzz
}  // namespace Nimbo
