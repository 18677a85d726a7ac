// Motion streams for recordings made without them: ScanMotion reads a
// camera's video back through the search media service (a forward read,
// SearchSession.h), analyses it as the recorder does (MotionAnalyser.h) and
// writes the motion stream's records through the store's writer.
//
// What is covered. A motion picture at time t covers t - r to t + r, r
// being kMotionCoverIntervals / 2 analysis intervals (300 ms at 5
// pictures a second): pictures at the analyser's rate cover their span
// whole, and a pause of more than kMotionCoverIntervals intervals between
// two pictures leaves the time between them not covered. The scan goes
// minute by minute of store time (minutes counted from the epoch, so that
// every run cuts the same minutes); in each minute that holds video of the
// camera it reads the times of the motion pictures (from r before the
// minute to r after it) and analyses each span of the minute that no
// picture covers and in which a record (a key-frame group) of the video
// begins (a damaged motion record covers nothing from its damage on, as
// a search skips it from there). The pictures it writes cover what it analysed,
// so that a run again adds nothing, and a run after more video was recorded (a
// later recording in the same minute, the current minute of a recorder that
// records without motion, the part of a minute that --from or --to left
// out, the part of a minute before or after a recording with motion)
// analyses that video only. What it cannot see: the end of a recording's
// last group past a --to that cut it (no group begins after it), and video
// under a pause of the recorder's own analysis shorter than a group (a
// recorder that fell behind and analysed key frames only).
//
// The analysis of a span goes on from the span before when that one ended
// just before it, so that its background carries over; else it starts
// afresh kMotionScanWarmUpMs of video before the span (the background is
// learnt there) and writes the pictures within the span only. A pause in
// the video of more than kMotionScanVideoGapMs starts it afresh too. Each
// span's pictures are one batch of records of at most a second each, as the
// recorder's commits make them: a run that is stopped or killed leaves
// whole spans, and the next run does the rest. Memory holds one minute's
// picture times and one span's pictures, whatever the scanned range.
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
// A pause between motion pictures of more than this many analysis
// intervals is not covered.
constexpr int kMotionCoverIntervals = 3;
// Video analysed before a span that does not go on from the one before.
constexpr std::int64_t kMotionScanWarmUpMs = 4000;
// A pause in the video longer than this ends one recording: the analysis
// of the next starts afresh, as the recorder's does.
constexpr std::int64_t kMotionScanVideoGapMs = 5000;
// How far past its baseTime (the camera's lastTime) the last group of the
// camera may run: the scan reads that far, as nothing past it harms.
constexpr std::int64_t kMotionScanGroupReachMs = 10000;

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
  std::uint64_t minutesAnalysed = 0;  // held video not covered
  std::uint64_t minutesSkipped = 0;   // their video covered already
  std::uint64_t pictures = 0;         // entries written
  std::uint64_t records = 0;
};

// False with `error` naming the store or the stream at fault; what was
// committed before a failure stays.
bool ScanMotion(const MotionScanRequest& request, MotionScanOutcome* outcome,
                std::string* error);

}  // namespace HostMedia
}  // namespace Nimbo
