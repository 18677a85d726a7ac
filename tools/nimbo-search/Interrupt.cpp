/*
 * Turns SIGINT and SIGTERM into a stored signal number, which Interrupted tests and
 * InterruptExitCode adds to 128.
 */
#include "nimbo-search/Interrupt.h"

#include <csignal>
#include <cstring>

namespace nimbo_search {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int signal) { gInterrupted = signal; }

}  // namespace

void InstallInterruptHandler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return gInterrupted != 0; }

int InterruptExitCode(int code) {
  // A run that finished with 0 keeps it, even if a signal arrived late.
  return code != 0 && gInterrupted != 0 ? 128 + gInterrupted : code;
}

}  // namespace nimbo_search
