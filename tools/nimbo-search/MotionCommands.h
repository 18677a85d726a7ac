// The motion commands of nimbo-search: motion (the events of a camera's
// motion stream) and motion-scan (motion streams for recordings made
// without them). Like the other commands each prints its results on
// standard output, its failure on standard error, and returns the exit
// code; main calls one of them.
#pragma once

#include "nimbo-search/Args.h"

namespace nimbo_search {

int RunMotion(const MotionArgs& args);
int RunMotionScan(const MotionScanArgs& args);

}  // namespace nimbo_search
