// The retention that `record --keep-days/--keep-size/--min-free` keeps
// while it records: a RetentionKeeper (RetentionPolicy.h) on its own thread,
// told of each commit through the request's observer. Called on the
// command's thread.
#pragma once

#include <memory>
#include <string>

#include "Nimbo/HostMedia/Recorder.h"
#include "Nimbo/RecordStore/RetentionPolicy.h"
#include "nimbo-search/Args.h"

namespace nimbo_search {

// Null with `error` empty when `args` asks for no retention; null with
// `error` set when the store cannot keep it. Otherwise the keeper, which
// `request` (whose observer it wraps) must not outlive; the caller stops it
// after RecordFile returns.
std::unique_ptr<Nimbo::RecordStore::RetentionKeeper> StartRetention(
    const RecordArgs& args, Nimbo::HostMedia::RecordRequest* request,
    std::string* error);

}  // namespace nimbo_search
