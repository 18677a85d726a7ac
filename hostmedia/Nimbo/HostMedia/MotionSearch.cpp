/*
 * Turns the motion pictures stored for a camera into events and hands each to a callback.
 * SearchMotion checks the query, finds the camera's motion stream and passes the payload of its
 * data frames to a MotionEvents, which holds at most one open event and the cell counts that go
 * with it. The first picture within the range fixes the grid, and the region's cells are worked
 * out once for it. Pictures must come in time order, and Finish must follow the last of them, or
 * an event still open is lost.
 */
#include "Nimbo/HostMedia/MotionSearch.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Nimbo/Bytes/LittleEndian.h"
#include "Nimbo/HostMedia/SearchSession.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {
namespace HostMedia {
namespace {

constexpr double kEdge = 1e-9;  // 0.3 + 0.7 need not be 1 exactly

bool Fraction(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

}  // namespace

bool CheckMotionRegion(const MotionRegion& r, std::string* error) {
  // Width and height need the explicit finite test: a NaN compares false with every bound below
  // and would pass as a valid region.
  if (!Fraction(r.x) || !Fraction(r.y) || !std::isfinite(r.width) ||
      !std::isfinite(r.height) || r.width <= 0 || r.height <= 0 ||
      r.x + r.width > 1 + kEdge || r.y + r.height > 1 + kEdge) {
    *error =
        "the region must lie inside the picture: X and Y from 0 to 1, W and H "
        "above 0, X + W and Y + H at most 1 (fractions of its width and "
        "height)";
    return false;
  }
  return true;
}

bool CheckMotionQuery(const MotionQuery& q, std::string* error) {
  if (q.to < q.from) {
    *error = "the range is inverted: --to lies before --from";
    return false;
  }
  if (q.to == q.from) {
    *error = "the range is empty: --from and --to are the same time";
    return false;
  }
  if (q.minCells < 1 || q.minDurationMs < 0 || q.mergeGapMs < 0 ||
      q.topCells < 0) {
    *error = "--min-cells must be at least 1 and --min-duration at least 0";
    return false;
  }
  return CheckMotionRegion(q.region, error);
}

std::vector<std::uint8_t> RegionCells(const MotionRegion& r, int columns,
                                      int rows) {
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(columns) * rows, 0);
  bool any = false;
  for (int row = 0; row < rows; ++row) {
    const double cy = (row + 0.5) / rows;
    for (int c = 0; c < columns; ++c) {
      const double cx = (c + 0.5) / columns;
      // Both edges count as inside. With 4 columns the centres are 0.125, 0.375, 0.625 and 0.875,
      // so x 0.25 and width 0.5 take columns 1 and 2.
      if (cx >= r.x && cx <= r.x + r.width && cy >= r.y &&
          cy <= r.y + r.height) {
        cells[static_cast<std::size_t>(row) * columns + c] = 1;
        any = true;
      }
    }
  }
  // A region small enough to fall between centres would otherwise match nothing. With 4 columns, x
  // 0.45 and width 0.1 hold no centre; the middle, 0.5, gives column 2. The min keeps a middle at
  // the right or bottom edge within the grid.
  if (!any) {
    const int c =
        std::min(columns - 1, static_cast<int>((r.x + r.width / 2) * columns));
    const int row =
        std::min(rows - 1, static_cast<int>((r.y + r.height / 2) * rows));
    cells[static_cast<std::size_t>(row) * columns + c] = 1;
  }
  return cells;
}

MotionEvents::MotionEvents(const MotionQuery& query,
                           std::function<void(const MotionEvent&)> sink)
    : query_(query), sink_(std::move(sink)) {}

void MotionEvents::Add(const std::uint8_t* data, std::size_t size) {
  namespace L = MotionEntryLayout;
  while (size != 0) {
    // Most pictures moved nothing: their head alone says what counts.
    if (columns_ != 0 && size >= L::kMask &&
        data[L::kVersion] == kMotionEntryVersion &&
        data[L::kColumns] == columns_ && data[L::kRows] == rows_ &&
        data[L::kChangedCells] == 0 && data[L::kChangedCells + 1] == 0) {
      // A picture without changed cells ends where its mask would start, so a step of kMask
      // reaches the next one. Skipping the cell count is sound because minCells is at least 1. The
      // first picture and one of another grid fail the test above and take the full path, which
      // sets or checks the grid.
      Nimbo::ByteReader r(data + L::kTime, 8);
      Quiet(r.I64(), data[L::kFlags]);
      data += L::kMask;
      size -= L::kMask;
      continue;
    }
    std::size_t used = 0;
    if (DecodeMotionPicture(data, size, &scratch_, &used) !=
        MotionEntryStatus::kOk) {
      // Without a decoded length there is no telling where the next picture begins.
      ++stats_.damaged;
      return;
    }
    Add(scratch_);
    data += used;
    size -= used;
  }
}

void MotionEvents::Add(const MotionEntry& e) {
  // Tested before the grid is set, so that a picture outside the range can neither fix the grid
  // nor count as damaged.
  if (e.time < query_.from || e.time > query_.to) return;
  if (columns_ == 0) {
    columns_ = e.columns;
    rows_ = e.rows;
    region_ = RegionCells(query_.region, columns_, rows_);
    counts_.assign(region_.size(), 0);
  }
  if (e.columns != columns_ || e.rows != rows_ ||
      e.cells.size() != region_.size()) {
    ++stats_.damaged;
    return;
  }
  // Runs before the cells are looked at: an event that ended before this picture must be closed
  // before the picture can open the next.
  if (!Quiet(e.time, e.flags)) return;
  int moved = 0;
  for (std::size_t i = 0; i < region_.size(); ++i) {
    moved += region_[i] & e.cells[i];
  }
  // Too little movement leaves last_ alone, so such pictures count towards the pause.
  if (moved < query_.minCells) return;
  if (!open_) {
    open_ = true;
    event_ = MotionEvent();
    event_.start = e.time;
    std::fill(counts_.begin(), counts_.end(), 0);
  }
  last_ = e.time;
  ++event_.pictures;
  // Strictly greater, so the earliest of equal peaks is kept.
  if (moved > event_.peakCells) {
    event_.peakCells = moved;
    event_.peak = e.time;
  }
  for (std::size_t i = 0; i < region_.size(); ++i) {
    counts_[i] += region_[i] & e.cells[i];
  }
}

bool MotionEvents::Quiet(std::int64_t time, std::uint8_t flags) {
  if (time < query_.from || time > query_.to) return false;
  ++stats_.pictures;
  if ((flags & kMotionReset) != 0) ++stats_.resets;
  // Measured from the last picture that moved: with a gap of 2000 and last_ at 10000, a picture at
  // 12000 keeps the event open and one at 12001 closes it, whether or not it moved.
  if (open_ && time - last_ > query_.mergeGapMs) Close();
  return true;
}

void MotionEvents::Finish() {
  if (open_) Close();
}

void MotionEvents::Close() {
  open_ = false;
  event_.end = last_;
  // An event of one picture lasts 0 ms and so passes only when minDurationMs is 0.
  if (event_.end - event_.start < query_.minDurationMs) return;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] != 0) order.push_back(i);
  }
  // Stable, so cells with equal counts stay in grid order, row by row from the top.
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::size_t a, std::size_t b) { return counts_[a] > counts_[b]; });
  order.resize(std::min(
      order.size(), static_cast<std::size_t>(std::max(0, query_.topCells))));
  for (std::size_t i : order) {
    MotionCell cell;
    // Cells are numbered along the rows: with 16 columns, index 21 is column 5 of row 1.
    cell.column = static_cast<int>(i % static_cast<std::size_t>(columns_));
    cell.row = static_cast<int>(i / static_cast<std::size_t>(columns_));
    cell.pictures = counts_[i];
    event_.top.push_back(cell);
  }
  sink_(event_);
}

bool SearchMotion(const std::string& store, const Nimbo::StreamId& camera,
                  const MotionQuery& query,
                  const std::function<void(const MotionEvent&)>& onEvent,
                  const std::function<bool()>& stopRequested,
                  MotionSearchStats* stats, std::string* error) {
  if (!CheckMotionQuery(query, error)) return false;
  std::unique_ptr<SearchSession> session = SearchSession::Open(store, error);
  if (!session) return false;
  const std::string display = RecordStore::StoreDisplayName(store);
  Nimbo::StreamId motion;
  bool known = false;
  bool hasMotion = false;
  for (const RecordStore::StreamSummary& s : session->streams()) {
    known = known || s.info.id == camera;
  }
  MotionStreamInfo info;
  if (known && MotionStreamOf(camera, &motion)) {
    for (const RecordStore::StreamSummary& s : session->streams()) {
      // The id alone is not enough: the stream's codec text must also decode as motion stream
      // information.
      hasMotion = hasMotion || (s.info.id == motion &&
                                DecodeMotionStreamInfo(s.info.codec, &info));
    }
  }
  if (!known) {
    *error = display + " holds no stream " + FormatStreamId(camera);
    return false;
  }
  if (!hasMotion) {
    *error = display + ": stream " + FormatStreamId(camera) +
             " has no motion stream; add one with nimbo-search motion-scan "
             "--db " +
             display + " --stream " + FormatStreamId(camera);
    return false;
  }
  if (!session->Begin(error)) return false;
  MotionEvents events(query, onEvent);
  MediaService::Command command;
  command.streamSet1.insert(motion);
  command.beginTime = query.from;
  command.endTime = query.to;
  command.direction = 1;
  ReadOptions options;
  options.stopRequested = stopRequested;
  // Runs on the session's writer thread and holds `events` by reference, so this thread leaves
  // `events` alone until End has returned.
  options.frameSink = [&events, motion](const std::uint8_t* frame,
                                        std::size_t size) {
    FrameView view;
    if (ParseFrame(frame, size, &view) != FrameStatus::kOk ||
        view.endOfStream || view.mediaType != kFrameData ||
        view.streamId != motion) {
      return;
    }
    events.Add(view.payload, view.payloadLength);
  };
  SearchSummary summary;
  bool ok = session->Run(&command, options, &summary, error);
  session->End();
  // A run can succeed and still lack the end of stream; its events may then be incomplete, so it
  // counts as a failure.
  if (ok && summary.endOfStream == 0) {
    *error = "the read of " + display + " ended without its end of stream";
    ok = false;
  } else if (ok && summary.endOfStreamResult != 0) {
    *error = "the read of " + display +
             " failed: " + ResultText(summary.endOfStreamResult);
    ok = false;
  }
  // On failure the open event is dropped and `stats` is left as it was, but events already handed
  // to onEvent are not taken back.
  if (!ok) return false;
  events.Finish();
  *stats = events.stats();
  return true;
}

}  // namespace HostMedia
}  // namespace Nimbo
