// Ctrl-C and SIGTERM set a flag that long runs poll, so they stop cleanly
// (rolling back, removing temporary files) instead of dying half-way. The
// handler is installed once by main; Interrupted may be called from any
// thread.
#pragma once

namespace nimbo_search {

void InstallInterruptHandler();
bool Interrupted();

}  // namespace nimbo_search
