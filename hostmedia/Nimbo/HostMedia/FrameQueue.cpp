/*
 * Passes owned frames from pushing to popping threads through a deque, with one mutex guarding it,
 * the byte total and the counters. Push wakes Pop through nonEmpty_, and Pop wakes WaitForRoom
 * through room_. Close sets a flag and wakes the waiters, but frames still queued can be popped.
 */
#include "Nimbo/HostMedia/FrameQueue.h"

#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {
namespace HostMedia {

FrameQueue::FrameQueue(std::size_t maxFrames, std::size_t maxBytes)
    : maxFrames_(maxFrames), maxBytes_(maxBytes) {}

FrameQueue::~FrameQueue() {
  for (const Item& item : items_) Nimbo::ReleaseFrame(item.frame);
}

bool FrameQueue::Push(std::uint8_t* frame, std::size_t size) {
  bool full;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(Item{frame, size});
    bytes_ += size;
    if (items_.size() > peak_) peak_ = items_.size();
    full = Full();
  }
  nonEmpty_.notify_one();
  return full;
}

bool FrameQueue::WaitForRoom(std::chrono::microseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return room_.wait_for(lock, timeout, [this] { return !Full(); });
}

bool FrameQueue::Drained() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.empty();
}

std::uint8_t* FrameQueue::Pop(std::size_t* size) {
  std::unique_lock<std::mutex> lock(mutex_);
  nonEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
  // Reached only when closed and drained; *size stays unwritten.
  if (items_.empty()) return nullptr;
  const Item item = items_.front();
  items_.pop_front();
  bytes_ -= item.size;
  ++popped_;
  *size = item.size;
  // Computed under the lock. With maxFrames_ 2, popping one of 3 frames leaves 2, still full, so
  // nobody is woken.
  const bool room = !Full();
  lock.unlock();
  if (room) room_.notify_one();
  return item.frame;
}

void FrameQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  nonEmpty_.notify_all();
  room_.notify_all();
}

std::size_t FrameQueue::peakFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

std::uint64_t FrameQueue::popped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return popped_;
}

}  // namespace HostMedia
}  // namespace Nimbo
