// The pause states of a search media service. Only StreamManualPaused holds
// back delivery; StreamPaused marks the wait for a busy observer.
#pragma once

namespace Nimbo {

enum PauseState : int {
  StreamRunning = 0,
  StreamPaused = 1,
  StreamResumed = 2,
  StreamManualPaused = 3,
  StreamManualResumed = 4,
};

}  // namespace Nimbo
