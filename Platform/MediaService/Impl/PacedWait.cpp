#include "Platform/MediaService/Impl/PacedWait.h"

#include <atomic>
#include <thread>

namespace Nimbo {
namespace {

std::atomic<PacedWaitHook*> installedHook{nullptr};
// Waits that may call a hook (counted before the hook is loaded, uncounted
// once it returned, or at once when there is none), so that
// SetPacedWaitHook can tell when no thread may still call the hook it
// replaced. Real waits are not counted: nobody waits for them.
std::atomic<int> hookCalls{0};

}  // namespace

void SetPacedWaitHook(PacedWaitHook* hook) {
  installedHook.store(hook);
  // Sequentially consistent with PacedWait's count-then-load: a wait that
  // loaded the old hook is counted here.
  while (hookCalls.load() != 0) std::this_thread::yield();
}

void PacedWait(Event& event, PacedWaitKind kind) {
  hookCalls.fetch_add(1);
  PacedWaitHook* hook = installedHook.load();
  if (hook != nullptr) {
    hook->Wait(kind);
    hookCalls.fetch_sub(1);
    return;
  }
  hookCalls.fetch_sub(1);
  event.Wait(kPacedWaitMs);
}

}  // namespace Nimbo
