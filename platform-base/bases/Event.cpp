#include "Nimbo/Base/Event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace Nimbo {

struct Event::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool created = false;      // Guarded by mutex.
  bool manualReset = false;  // Guarded by mutex.
  bool signaled = false;     // Guarded by mutex.
};

Event::Event() : state_(std::make_shared<State>()) {}
Event::Event(const Event& other) : state_(other.state_) {}
Event::~Event() = default;

int Event::Create(int manualReset, int initialState, const wchar_t*) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->created) return 1;
  state_->created = true;
  state_->manualReset = manualReset != 0;
  state_->signaled = initialState != 0;
  return 0;
}

int Event::Set() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->created) return kWaitFailed;
  state_->signaled = true;
  state_->cv.notify_all();
  return 0;
}

int Event::Reset() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->created) return kWaitFailed;
  state_->signaled = false;
  return 0;
}

int Event::Wait(std::uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(state_->mutex);
  while (state_->created && !state_->signaled) {
    if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (!(state_->signaled && state_->created)) return kWaitTimeout;
      // A signal that came with the timeout is taken like any other, so an
      // auto-reset event lets one Set release one Wait only.
      break;
    }
  }
  if (state_->created) {
    if (!state_->manualReset) state_->signaled = false;
    return kWaitSignaled;
  }
  // Never created or closed (possibly while we waited): keep the caller's
  // pace instead of returning at once.
  lock.unlock();
  std::this_thread::sleep_until(deadline);
  return kWaitFailed;
}

void Event::Close() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->created = false;
  state_->signaled = false;
  state_->cv.notify_all();
}

}  // namespace Nimbo
