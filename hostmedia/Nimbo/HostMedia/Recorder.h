// Recording a media file: demuxes it with libavformat and writes its video,
// audio and data into a record store as one new stream (see RecordGrouper
// for how packets become records). The whole stream goes in as one batch: a
// failed or stopped recording leaves the store as it was, and a store file
// that the recording created is removed again.
//
// RecordFile runs on the caller's thread and calls the request's hooks
// there; it opens and closes the store itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/HostMedia/RecordGrouper.h"
#include "Nimbo/HostMedia/StreamCodecs.h"

namespace Nimbo {
namespace HostMedia {

struct RecordRequest {
  std::string input;       // the media file
  std::string db;          // the store, created when missing
  bool hasStream = false;  // else a new random stream id
  Nimbo::StreamId stream;
  bool hasStart = false;   // else the current time
  std::int64_t start = 0;  // store time of the input's start
  // Asked between packets; true stops the recording, which then fails with
  // "interrupted". Empty: never.
  std::function<bool()> stopRequested;
  // Told after each packet how far the input has been read (0 to 1, or
  // below 0 when its size is unknown) and how many records were made.
  // Empty: nothing.
  std::function<void(double fraction, std::uint64_t records)> progress;
};

struct RecordOutcome {
  Nimbo::StreamId stream;
  StreamCodecs codecs;
  RecordGrouper::Stats stats;
  std::uint64_t skippedStreams = 0;  // audio or video we cannot carry
};

// False with `error` naming the file at fault.
bool RecordFile(const RecordRequest& request, RecordOutcome* outcome,
                std::string* error);

// What a finished recording did, as the record command prints it.
std::string DescribeRecording(const RecordRequest& request,
                              const RecordOutcome& outcome);

// A random stream id with index 0.
Nimbo::StreamId NewStreamId();

}  // namespace HostMedia
}  // namespace Nimbo
