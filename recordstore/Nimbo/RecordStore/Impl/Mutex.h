// The store's lock, with the contracts that clang checks at compile time
// (-Wthread-safety): Mutex is a capability that fields name in GUARDED_BY,
// MutexLock holds it for a scope and can wait on a condition variable.
// libstdc++'s std::mutex carries no annotations; this wrapper adds them and
// nothing else (every member is an inline call of the std one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Nimbo/Base/ThreadAnnotations.h"

namespace Nimbo {
namespace RecordStore {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the lock while it waits for `cv`, and holds it again when it
  // returns (on a notification or spuriously: callers loop on their
  // condition).
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // As Wait, for at most `timeout`.
  template <typename Duration>
  void WaitFor(std::condition_variable& cv, Duration timeout) {
    cv.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace RecordStore
}  // namespace Nimbo
