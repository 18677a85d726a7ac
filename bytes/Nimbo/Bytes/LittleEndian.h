// ByteWriter and ByteReader are the one way this module and its hosts put
// little-endian fields into a byte buffer and take them out again. Both work
// on a buffer that the caller owns and keeps alive while they are used; both
// are bounded by the size given at construction: a write or read that would
// pass the end does nothing, yields zeros and clears ok() for good, so a
// caller checks once after a run of fields. Neither is shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Nimbo {

class ByteWriter {
 public:
  ByteWriter(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Moves to `offset`; past the end it fails like a write would.
  ByteWriter& Seek(std::size_t offset) {
    if (offset > size_) {
      ok_ = false;
    } else {
      position_ = offset;
    }
    return *this;
  }

  ByteWriter& U8(std::uint8_t v) { return Put(v, 1); }
  ByteWriter& U16(std::uint16_t v) { return Put(v, 2); }
  ByteWriter& U32(std::uint32_t v) { return Put(v, 4); }
  ByteWriter& U64(std::uint64_t v) { return Put(v, 8); }
  // Two's complement bytes of `v`.
  ByteWriter& I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }
  ByteWriter& I64(std::int64_t v) { return U64(static_cast<std::uint64_t>(v)); }

  // REQUIRES: `src` points at `n` readable bytes (it may be null when `n` is
  // 0).
  ByteWriter& Bytes(const void* src, std::size_t n) {
    if (!Fits(n)) return *this;
    if (n != 0) std::memcpy(data_ + position_, src, n);
    position_ += n;
    return *this;
  }

  ByteWriter& Zeros(std::size_t n) {
    if (!Fits(n)) return *this;
    if (n != 0) std::memset(data_ + position_, 0, n);
    position_ += n;
    return *this;
  }

  std::size_t position() const { return position_; }
  bool ok() const { return ok_; }

 private:
  bool Fits(std::size_t n) {
    if (!ok_ || n > size_ - position_) {
      ok_ = false;
      return false;
    }
    return true;
  }

  // The bytes are put together in a local array and stored at once: a store
  // through data_ might alias the writer's own members, so storing them one
  // by one would reload those after every byte.
  ByteWriter& Put(std::uint64_t v, std::size_t n) {
    if (!Fits(n)) return *this;
    std::uint8_t bytes[8];
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::memcpy(data_ + position_, bytes, n);
    position_ += n;
    return *this;
  }

  std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}

  ByteReader& Seek(std::size_t offset) {
    if (offset > size_) {
      ok_ = false;
    } else {
      position_ = offset;
    }
    return *this;
  }

  std::uint8_t U8() { return static_cast<std::uint8_t>(Get(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Get(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Get(4)); }
  std::uint64_t U64() { return Get(8); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }

  // The next `n` bytes in place, or null (and not ok) when fewer remain.
  const std::uint8_t* Bytes(std::size_t n) {
    if (!Fits(n)) return nullptr;
    const std::uint8_t* p = data_ + position_;
    position_ += n;
    return p;
  }

  // Copies the next `n` bytes to `out`; zeros there when fewer remain.
  void CopyTo(void* out, std::size_t n) {
    const std::uint8_t* p = Bytes(n);
    if (p != nullptr) {
      if (n != 0) std::memcpy(out, p, n);
    } else if (n != 0) {
      std::memset(out, 0, n);
    }
  }

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return size_ - position_; }
  bool ok() const { return ok_; }

 private:
  bool Fits(std::size_t n) {
    if (!ok_ || n > size_ - position_) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::uint64_t Get(std::size_t n) {
    if (!Fits(n)) return 0;
    std::uint8_t bytes[8];
    std::memcpy(bytes, data_ + position_, n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    position_ += n;
    return v;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace Nimbo
