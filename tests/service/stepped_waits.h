// SteppedWaits takes the place of the delivery loop's 50 ms waits while it
// lives (PacedWaitHook): each wait blocks until the test steps it, and the
// test can wait until the loop has begun a wait. A test of a pause or a busy
// poll thus sees "the loop now waits in its pause" and steps it, instead of
// sleeping and hoping that the loop got there.
//
// Threads: Wait runs on the database's thread; the rest on the test's. The
// destructor lets every wait go and uninstalls the hook, which returns once
// no thread is inside Wait; later waits are the real 50 ms ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "Platform/MediaService/Impl/PacedWait.h"

namespace Nimbo {
namespace test {

class SteppedWaits final : public PacedWaitHook {
 public:
  SteppedWaits() { SetPacedWaitHook(this); }
  ~SteppedWaits() {
    Release();
    SetPacedWaitHook(nullptr);  // returns once no thread is inside Wait
  }
  SteppedWaits(const SteppedWaits&) = delete;
  SteppedWaits& operator=(const SteppedWaits&) = delete;

  void Wait(PacedWaitKind kind) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++begun_;
    last_ = kind;
    changed_.notify_all();
    changed_.wait(lock, [this] { return free_ || steps_ > 0; });
    if (!free_) --steps_;
  }

  // Until `n` waits have begun since construction, the last of them of
  // `kind`; false when the time ran out.
  bool WaitForWaits(std::size_t n, PacedWaitKind kind,
                    std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return begun_ >= n && last_ == kind; });
  }

  // Ends the wait that runs now, or the next one to begin.
  void Step() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++steps_;
    changed_.notify_all();
  }

  // Ends every wait, now and from now on, at once.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = true;
    changed_.notify_all();
  }

  std::size_t Begun() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return begun_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t begun_ = 0;  // Guarded by mutex_, as is all below.
  std::size_t steps_ = 0;  // steps not taken by a wait yet
  bool free_ = false;
  PacedWaitKind last_ = PacedWaitKind::kBusyObserver;
};

}  // namespace test
}  // namespace Nimbo
