// Ctrl-C and SIGTERM set a flag (the signal's number) that long runs poll, so
// they stop cleanly (rolling back, removing temporary files) instead of dying
// half-way. The handler is installed once by main; Interrupted may be called
// from any thread.
#pragma once

namespace nimbo_search {

void InstallInterruptHandler();
bool Interrupted();
// `code`, or as shells expect of a run that a signal stopped, 128 plus the
// signal's number (130 for Ctrl-C, 143 for SIGTERM) when it failed after one.
int InterruptExitCode(int code);

}  // namespace nimbo_search
