// SerialBuffer is a growable byte buffer that a database serialises one record
// into. Its storage is aligned for any fundamental type, so a record structure
// may be placed at its start. Growing may move the storage: pointers into the
// buffer are valid until the next Resize.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Nimbo/Base/Export.h"

namespace Nimbo {

class NIMBO_BASES_API SerialBuffer {
 public:
  SerialBuffer();
  virtual ~SerialBuffer();
  SerialBuffer(const SerialBuffer&) = delete;
  SerialBuffer& operator=(const SerialBuffer&) = delete;

  // The bytes last written; null while the buffer is empty.
  std::uint8_t* GetBuffer() { return data_; }
  const std::uint8_t* GetBuffer() const { return data_; }
  std::size_t GetSize() const { return size_; }

  // Sets the size to `size` bytes, keeping the first min(old, new) bytes.
  // Returns false, changing nothing, when no memory can be had.
  bool Resize(std::size_t size);
  void Clear() { size_ = 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace Nimbo
