// Thread is the root of the platform's service classes. It only declares the
// thread hooks that platform services may override; the search media service
// inherits them unchanged and never starts a thread of its own.
#pragma once

#include <cstdint>

#include "Nimbo/Base/Export.h"

namespace Nimbo {

class NIMBO_BASES_API Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = default;
  Thread& operator=(const Thread&) = default;
  virtual ~Thread();

  // Asks a running thread to end within `timeoutMs`; `force` ends it hard.
  // A Thread that never started answers at once.
  virtual void StopThread(std::uint32_t timeoutMs, int force);
  // Runs on the starting thread before the new thread exists; nonzero
  // cancels the start. Default: 0.
  virtual int OnPreThreadStart();
  // The thread's body. Default: returns 0 at once.
  virtual std::uint32_t OnThreadEntry();
};

}  // namespace Nimbo
