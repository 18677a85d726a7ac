// Cs is the platform's critical section: a non-reentrant lock. CsLocker holds
// it for one scope. Taking a Cs twice on one thread deadlocks; callers never
// do.
#pragma once

#include <mutex>

#include "Nimbo/Base/Export.h"

namespace Nimbo {

class NIMBO_BASES_API Cs {
 public:
  Cs();
  ~Cs();
  Cs(const Cs&) = delete;
  Cs& operator=(const Cs&) = delete;

  // Const so that a const object can guard its own fields.
  void Lock() const;
  void Unlock() const;

 private:
  mutable std::mutex mutex_;
};

class NIMBO_BASES_API CsLocker {
 public:
  explicit CsLocker(const Cs& cs);
  ~CsLocker();
  CsLocker(const CsLocker&) = delete;
  CsLocker& operator=(const CsLocker&) = delete;

 private:
  const Cs& cs_;
};

}  // namespace Nimbo
