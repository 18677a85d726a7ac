// FrameQueue carries frames from the search media service's thread (the
// observer's OnStreamData) to the host's writer thread. It never refuses a
// frame: the observer owns every frame it is given, so a push always takes
// it, and reports "full" so that the observer can answer busy. The service
// then stops offering frames until CheckStreamBuffer reports the queue
// drained; the queue holds past its limits only what the service offers in
// spite of that (the rest of a record while it is being stopped).
//
// Frames are owned by the queue while they are in it; whoever pops one owns
// it. The destructor releases what is left. Any thread may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace Nimbo {
namespace HostMedia {

class FrameQueue {
 public:
  // Full once it holds `maxFrames` frames or `maxBytes` bytes.
  // REQUIRES: maxFrames >= 1.
  FrameQueue(std::size_t maxFrames, std::size_t maxBytes);
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Takes `frame` (`size` bytes). True when the queue is full afterwards.
  bool Push(std::uint8_t* frame, std::size_t size);
  // Waits up to `timeout` for the queue to be below its limits; true once
  // it is.
  bool WaitForRoom(std::chrono::microseconds timeout);
  // True when every frame pushed so far has been popped.
  bool Drained() const;
  // The oldest frame, waiting for one while the queue is open and empty;
  // null once it is closed and empty.
  std::uint8_t* Pop(std::size_t* size);
  // No more pushes; Pop returns what is left, then null.
  void Close();

  std::size_t peakFrames() const;
  // How many frames Pop has handed out: a reader that takes frames makes
  // progress even while nothing new is pushed.
  std::uint64_t popped() const;

 private:
  struct Item {
    std::uint8_t* frame;
    std::size_t size;
  };

  bool Full() const {  // REQUIRES: mutex_ held.
    return items_.size() >= maxFrames_ || bytes_ >= maxBytes_;
  }

  const std::size_t maxFrames_;
  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable nonEmpty_;
  std::condition_variable room_;
  std::deque<Item> items_;    // Guarded by mutex_.
  std::size_t bytes_ = 0;     // Guarded by mutex_.
  std::size_t peak_ = 0;      // Guarded by mutex_.
  std::uint64_t popped_ = 0;  // Guarded by mutex_.
  bool closed_ = false;       // Guarded by mutex_.
};

}  // namespace HostMedia
}  // namespace Nimbo
