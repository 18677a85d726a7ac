// The six commands of nimbo-search. Each prints its results on standard
// output and its failure, one line naming the file at fault, on standard
// error; each returns the process's exit code (0, or 1 on failure). main
// calls one of them, on its own thread.
#pragma once

#include "nimbo-search/Args.h"

namespace nimbo_search {

int RunRecord(const RecordArgs& args);
int RunStreams(const StreamsArgs& args);
int RunSearch(const SearchArgs& args);
int RunPrune(const PruneArgs& args);
int RunFrames(const FramesArgs& args);
int RunDemo(const DemoArgs& args);

// Prints "nimbo-search: <message>" on standard error; returns 1.
int Fail(const std::string& message);

}  // namespace nimbo_search
