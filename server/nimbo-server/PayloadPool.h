// PayloadPool keeps a few spent payload buffers of one viewer's session for
// the next messages, so that the muxer writes each fragment into memory
// already mapped and warm instead of a fresh allocation. The session makes
// one and hands it to each read's packager, which takes buffers on the
// service's delivery thread; each MediaMessage holds it too and gives its
// buffer back when it is destroyed, once its write has completed on the
// network thread (or its queue was dropped). Shared ownership: the session
// may be gone before the last write completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbo_server {

class PayloadPool {
 public:
  PayloadPool() { free_.reserve(kKept); }

  // Buffers kept: those of the messages in flight between the delivery and
  // the network thread; what comes back beyond that is freed.
  static constexpr std::size_t kKept = 3;

  // An empty buffer, with the capacity of one given back if there is one.
  std::vector<std::uint8_t> Take() {
    std::vector<std::uint8_t> buffer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      buffer.swap(free_.back());
      free_.pop_back();
    }
    return buffer;
  }

  // A spent buffer; its bytes are dropped, its memory kept.
  void Give(std::vector<std::uint8_t> buffer) {
    if (buffer.capacity() == 0) return;
    buffer.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_; at most kKept, each empty. Reserved up front: Give
  // never allocates under the lock.
  std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace nimbo_server
