// PacedWait is the delivery loop's only pacing: the 50 ms waits while an
// observer is busy and while the host's manual pause holds. In the module
// each is a 50 ms wait on the service's event, which nobody signals.
//
// Tests may install a PacedWaitHook that takes the place of every such wait
// in the process: it sees that the loop now waits (and for what) and decides
// when the wait ends, so a test of a pause or a busy poll steps the loop
// instead of sleeping. The module never installs one and does not export
// this header's functions: a host always gets the real waits.
//
// Threads: PacedWait runs on the database's thread, inside the delivery
// loop, without the service's lock. SetPacedWaitHook may be called from any
// thread; it returns once no thread is inside the hook it replaced, which
// may be destroyed then. A hook must therefore let its waits go before it is
// replaced.
#pragma once

#include <cstdint>

#include "Nimbo/Base/Event.h"

namespace Nimbo {

enum class PacedWaitKind {
  kBusyObserver,  // before each CheckStreamBuffer poll
  kManualPause,   // each step while the manual pause holds
};

class PacedWaitHook {
 public:
  // Returns when the wait is over.
  virtual void Wait(PacedWaitKind kind) = 0;

 protected:
  ~PacedWaitHook() = default;
};

constexpr std::uint32_t kPacedWaitMs = 50;

// Null: the real waits again. Returns once no thread is inside the old hook.
void SetPacedWaitHook(PacedWaitHook* hook);

// One step of the loop's pacing: the hook's wait when one is installed, else
// 50 ms on `event` (its answer does not matter: nobody signals it).
void PacedWait(Event& event, PacedWaitKind kind);

}  // namespace Nimbo
