// The record command: demuxes a media file with libavformat and writes its
// video, audio and data into a record store as one new stream (see
// RecordGrouper for how packets become records). The whole stream goes in
// as one batch: a failed or interrupted recording leaves the store as it
// was, and a store file that the recording created is removed again.
#pragma once

#include <cstdint>
#include <string>

#include "Nimbo/Ferrow/StreamId.h"
#include "tools/nimbo-search/Args.h"
#include "tools/nimbo-search/RecordGrouper.h"
#include "tools/nimbo-search/StreamCodecs.h"

namespace nimbo_search {

struct RecordOutcome {
  Nimbo::StreamId stream;
  StreamCodecs codecs;
  RecordGrouper::Stats stats;
  std::uint64_t skippedStreams = 0;  // audio or video we cannot carry
};

// `args.hasStream` false: a new random id. `args.hasStart` false: now.
bool RecordFile(const RecordArgs& args, RecordOutcome* outcome,
                std::string* error);

// What the record command prints once it is done.
std::string DescribeRecording(const RecordArgs& args,
                              const RecordOutcome& outcome);

// A random stream id with index 0.
Nimbo::StreamId NewStreamId();

}  // namespace nimbo_search
