// Cs is the platform's critical section: a non-reentrant lock. CsLocker holds
// it for one scope. Taking a Cs twice on one thread deadlocks; callers never
// do. Both carry clang's capability annotations, so fields that a Cs guards
// can say so (GUARDED_BY) and clang's -Wthread-safety checks every access.
#pragma once

#include <mutex>

#include "Nimbo/Base/Export.h"
#include "Nimbo/Base/ThreadAnnotations.h"

namespace Nimbo {

class NIMBO_BASES_API CAPABILITY("mutex") Cs {
 public:
  Cs();
  ~Cs();
  Cs(const Cs&) = delete;
  Cs& operator=(const Cs&) = delete;

  // Const so that a const object can guard its own fields.
  void Lock() const ACQUIRE();
  void Unlock() const RELEASE();

 private:
  mutable std::mutex mutex_;
};

class NIMBO_BASES_API SCOPED_CAPABILITY CsLocker {
 public:
  explicit CsLocker(const Cs& cs) ACQUIRE(cs);
  ~CsLocker() RELEASE();
  CsLocker(const CsLocker&) = delete;
  CsLocker& operator=(const CsLocker&) = delete;

 private:
  const Cs& cs_;
};

}  // namespace Nimbo
