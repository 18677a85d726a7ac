// Searching a camera's motion stream (MotionRecord.h) for events: spans in
// which at least minCells cells of a region moved, pauses of up to
// mergeGapMs within one event, in time order.
//
// SearchMotion reads the motion stream through the search media service as
// a host does (a forward read of the data stream, SearchSession.h): each
// data frame holds the analysed pictures of about a second. Its memory is the
// session's bounded queue and one event's cell counts, whatever the span;
// events are handed out as they close. MotionEvents is the same without the
// service, for entries from anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/HostMedia/MotionRecord.h"

namespace Nimbo {
namespace HostMedia {

// In fractions of the picture's width and height, from its top left.
struct MotionRegion {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
};

struct MotionQuery {
  std::int64_t from = 0;  // inclusive
  std::int64_t to = 0;    // inclusive
  MotionRegion region;
  int minCells = 1;                // cells of the region, in one picture
  std::int64_t minDurationMs = 0;  // shorter events are left out
  std::int64_t mergeGapMs = 2000;  // pauses up to this long join events
  int topCells = 5;
};

struct MotionCell {
  int column = 0;
  int row = 0;
  std::uint32_t pictures = 0;  // in which it moved, within the event
};

struct MotionEvent {
  std::int64_t start = 0;  // the first picture that moved
  std::int64_t end = 0;    // the last
  std::int64_t peak = 0;   // the picture with the most cells moved
  int peakCells = 0;
  std::uint32_t pictures = 0;   // that moved
  std::vector<MotionCell> top;  // most pictures first
};

struct MotionSearchStats {
  std::uint64_t pictures = 0;  // entries read within the range
  // Skipped: pictures of another grid, and data entries (or their rest)
  // that do not decode.
  std::uint64_t damaged = 0;
  std::uint64_t resets = 0;  // global changes
};

// False with `error` for a region that is empty or not inside the picture.
bool CheckMotionRegion(const MotionRegion& region, std::string* error);
// False with `error` for an empty or inverted range, or a bad region, or
// counts out of range.
bool CheckMotionQuery(const MotionQuery& query, std::string* error);

// Builds events from entries given in time order. Used from one thread.
class MotionEvents {
 public:
  MotionEvents(const MotionQuery& query,
               std::function<void(const MotionEvent&)> sink);
  // One entry's bytes; a damaged one is counted and skipped.
  // One data entry's pictures, back to back; from a damaged picture on,
  // the entry's rest is counted as one damaged and skipped.
  void Add(const std::uint8_t* data, std::size_t size);
  void Add(const MotionEntry& entry);
  // Closes the open event.
  void Finish();
  const MotionSearchStats& stats() const { return stats_; }

 private:
  void Close();
  // Counts a picture at `time` that moved nothing and closes the event
  // that it ends; false when it lies outside the range.
  bool Quiet(std::int64_t time, std::uint8_t flags);

  MotionQuery query_;
  std::function<void(const MotionEvent&)> sink_;
  int columns_ = 0;  // the grid, from the first entry
  int rows_ = 0;
  std::vector<std::uint8_t> region_;  // per cell: inside the region
  bool open_ = false;
  std::int64_t last_ = 0;  // the event's last picture that moved
  MotionEvent event_;
  std::vector<std::uint32_t> counts_;  // per cell, within the event
  MotionEntry scratch_;
  MotionSearchStats stats_;
};

// The cells whose centres lie in `region` (or, when none does, the one
// that holds the region's centre), per cell 0 or 1.
std::vector<std::uint8_t> RegionCells(const MotionRegion& region, int columns,
                                      int rows);

// Searches the motion stream of `camera` in `store`. False with `error`
// when the store cannot be read, `camera` is not in it, or it has no
// motion stream (the error names motion-scan). `onEvent` is called on the
// session's writer thread as each event closes, and for the event open at
// the end on the caller's thread once that thread has ended. `stopRequested` is
// polled on the caller's thread.
bool SearchMotion(const std::string& store, const Nimbo::StreamId& camera,
                  const MotionQuery& query,
                  const std::function<void(const MotionEvent&)>& onEvent,
                  const std::function<bool()>& stopRequested,
                  MotionSearchStats* stats, std::string* error);

}  // namespace HostMedia
}  // namespace Nimbo
