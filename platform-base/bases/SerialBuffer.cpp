/*
 * Keeps one heap block that grows on demand and is never shrunk, so a smaller Resize only changes
 * the size.
 */
#include "Nimbo/Base/SerialBuffer.h"

#include <cstring>
#include <new>

namespace Nimbo {

SerialBuffer::SerialBuffer() = default;

SerialBuffer::~SerialBuffer() { ::operator delete(data_); }

bool SerialBuffer::Resize(std::size_t size) {
  if (size <= capacity_) {
    size_ = size;
    return true;
  }
  // Doubles from at least 256: 600 bytes in an empty buffer allocate 1024. Near the top of size_t
  // it takes the exact size, since doubling would wrap.
  std::size_t capacity = capacity_ < 256 ? 256 : capacity_;
  while (capacity < size) {
    capacity =
        capacity > static_cast<std::size_t>(-1) / 2 ? size : capacity * 2;
  }
  // operator new aligns for any fundamental type.
  auto* data =
      static_cast<std::uint8_t*>(::operator new(capacity, std::nothrow));
  // Nothing has changed yet, so a failed Resize leaves the old contents and size intact.
  if (data == nullptr) return false;
  if (size_ != 0) std::memcpy(data, data_, size_);
  ::operator delete(data_);
  data_ = data;
  capacity_ = capacity;
  size_ = size;
  return true;
}

}  // namespace Nimbo
