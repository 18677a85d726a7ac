// Motion streams for recordings made without them: ScanMotion reads a
// camera's video back through the search media service (a forward read,
// SearchSession.h), analyses it as the recorder does (MotionAnalyser.h) and
// writes the motion stream's records through the store's writer.
//
// It goes minute by minute of store time (minutes counted from the epoch,
// so that every run cuts the same minutes). A minute that holds no video of
// the camera, or that holds any record of its motion stream already, is
// left as it is: that is how a run again, or a run over a span that a
// recording with motion covers in part, adds nothing twice. A minute is one
// batch: a run that is stopped or killed leaves whole minutes, and the next
// run does the rest. A minute that a recording with motion covers only in
// part is taken as analysed.
//
// ScanMotion runs on the caller's thread; it opens and closes the store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/HostMedia/MotionAnalyser.h"

namespace Nimbo {
namespace HostMedia {

constexpr std::int64_t kMotionScanChunkMs = 60000;

struct MotionScanRequest {
  std::string db;
  bool hasCamera = false;  // else every stream with video
  Nimbo::StreamId camera;
  std::int64_t from = INT64_MIN;
  std::int64_t to = INT64_MAX;
  MotionSettings settings;
  int lockTimeoutMs = 30000;
  std::function<bool()> stopRequested;  // polled; true ends the scan
  // One line per camera as it is done. Empty: nothing.
  std::function<void(const std::string& line)> notice;
};

struct MotionScanOutcome {
  std::uint64_t cameras = 0;
  std::uint64_t minutesAnalysed = 0;
  std::uint64_t minutesSkipped = 0;  // held motion already
  std::uint64_t pictures = 0;        // entries written
  std::uint64_t records = 0;
};

// False with `error` naming the store or the stream at fault; what was
// committed before a failure stays.
bool ScanMotion(const MotionScanRequest& request, MotionScanOutcome* outcome,
                std::string* error);

}  // namespace HostMedia
}  // namespace Nimbo
