// Event is a waitable kernel-style event.
//
// Wait(ms) returns when the event is signalled or after about `ms` elapsed.
// A Wait on an event that was never created or is closed still waits about
// `ms` and reports kWaitFailed: callers that pace themselves on Wait never
// spin. Close may run while another thread waits; that wait then ends within
// its timeout. Copies share one underlying event, as duplicated handles do.
#pragma once

#include <cstdint>
#include <memory>

#include "Nimbo/Base/Export.h"

namespace Nimbo {

class NIMBO_BASES_API Event {
 public:
  // Enumerators, not static data: members of an imported class would be
  // imported from the DLL, which does not emit inline constants.
  enum : int { kWaitSignaled = 0, kWaitTimeout = 258, kWaitFailed = -1 };

  Event();
  Event(const Event& other);
  Event& operator=(const Event&) = delete;
  ~Event();

  // `manualReset` nonzero: a signal stays until Reset; else one waiter takes
  // it. `name` is accepted for compatibility and ignored (null is fine).
  // Returns 0, or 1 when the event exists already.
  int Create(int manualReset, int initialState, const wchar_t* name);
  int Set();
  int Reset();
  int Wait(std::uint32_t milliseconds);
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace Nimbo
