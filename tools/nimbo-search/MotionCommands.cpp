/*
 * Carries out the two motion commands by turning parsed arguments into a query or a scan request
 * and printing what the host media library hands back. Both switch the time display first, then
 * resolve a camera given by name through the store's stream list. Motion events arrive one at a
 * time through a callback, which prints text at once but gathers JSON into a single array that is
 * printed after the search has succeeded. Both commands pass Interrupted down as the stop check.
 */
#include "nimbo-search/MotionCommands.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/MotionScan.h"
#include "Nimbo/HostMedia/MotionSearch.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "nimbo-search/Commands.h"
#include "nimbo-search/Interrupt.h"

namespace nimbo_search {
namespace {

using namespace Nimbo::HostMedia;
using Json = nlohmann::ordered_json;

// Flushes after each write, so that an event line shows up at once even when standard output is a
// pipe or a file, which stdio would otherwise buffer in blocks.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// CAMERA as given: a stream id, or the name of one stream of the store.
bool ResolveCamera(const std::string& db, const std::string& text,
                   Nimbo::StreamId* camera, std::string* error) {
  // Text that parses as an id is accepted without opening the store, so an id the store does not
  // hold is not caught here. It also wins over a stream name spelled the same way.
  if (ParseStreamId(text, camera)) return true;
  std::unique_ptr<Nimbo::RecordStore::Database> store =
      Nimbo::RecordStore::Database::Open(db, error);
  std::vector<Nimbo::RecordStore::StreamSummary> streams;
  if (!store || !store->ListStreams(&streams, error)) return false;
  // Counts the matches instead of stopping at the first, since a shared name must be refused.
  // After a refusal `camera` may still hold the last match, so callers use it only on true.
  int named = 0;
  for (const auto& s : streams) {
    if (s.info.name == text) {
      *camera = s.info.id;
      ++named;
    }
  }
  if (named == 1) return true;
  *error =
      Nimbo::RecordStore::StoreDisplayName(db) +
      (named == 0 ? " holds no stream named '" + text + "'"
                  : " holds several streams named '" + text + "': give its id");
  return false;
}

std::string Millis(std::int64_t ms) {
  // Adding 1000 keeps the leading zeros of the remainder: 2045 ms leaves 45, which becomes "1045",
  // and dropping the first digit gives "2.045 s". Needs `ms` to be 0 or more.
  const std::string s = std::to_string(ms % 1000 + 1000);
  return std::to_string(ms / 1000) + "." + s.substr(1) + " s";
}

std::string EventLine(const MotionEvent& e) {
  std::string t = FormatTime(e.start) + "  " + FormatTime(e.end) + "  " +
                  Millis(e.end - e.start) + "  peak " + FormatTime(e.peak) +
                  " (" + std::to_string(e.peakCells) + " cells)  top cells";
  // A cell in column 3, row 2 that counts 14 pictures reads " 3,2x14".
  for (const MotionCell& c : e.top) {
    t += " " + std::to_string(c.column) + "," + std::to_string(c.row) + "x" +
         std::to_string(c.pictures);
  }
  return t + "\n";
}

// Times stay plain millisecond numbers here, unlike the formatted ones of EventLine. The ordered
// JSON type keeps the keys in the order they are assigned.
Json EventJson(const MotionEvent& e) {
  Json j;
  j["start"] = e.start;
  j["end"] = e.end;
  j["peak"] = e.peak;
  j["peakCells"] = e.peakCells;
  j["pictures"] = e.pictures;
  Json top = Json::array();
  for (const MotionCell& c : e.top) {
    top.push_back(
        {{"column", c.column}, {"row", c.row}, {"pictures", c.pictures}});
  }
  j["topCells"] = top;
  return j;
}

}  // namespace

int RunMotion(const MotionArgs& args) {
  ShowLocalTime(args.local);
  MotionQuery query;
  query.from = args.from;
  query.to = args.to;
  query.region = {args.region[0], args.region[1], args.region[2],
                  args.region[3]};
  query.minCells = args.minCells;
  query.minDurationMs = args.minDurationMs;
  std::string error;
  if (!CheckMotionQuery(query, &error)) return Fail(error);
  Nimbo::StreamId camera;
  if (!ResolveCamera(args.db, args.stream, &camera, &error)) {
    return Fail(error);
  }
  // Text lines go out as events close; JSON is written at the end.
  Json events = Json::array();
  std::uint64_t count = 0;
  const auto onEvent = [&](const MotionEvent& e) {
    ++count;
    if (args.json) {
      events.push_back(EventJson(e));
    } else {
      Print(EventLine(e));
    }
  };
  MotionSearchStats stats;
  // On failure, text events already printed stay on standard output, while in JSON mode nothing
  // has been written yet.
  if (!SearchMotion(args.db, camera, query, onEvent, Interrupted, &stats,
                    &error)) {
    return Fail(error);
  }
  if (args.json) {
    Json j;
    j["stream"] = FormatStreamId(camera);
    j["events"] = events;
    j["pictures"] = stats.pictures;
    j["damaged"] = stats.damaged;
    j["globalChanges"] = stats.resets;
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    Print(j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    return 0;
  }
  Print(std::to_string(count) + (count == 1 ? " event" : " events") + " in " +
        std::to_string(stats.pictures) + " analysed pictures" +
        (stats.resets != 0
             ? ", " + std::to_string(stats.resets) + " global changes"
             : std::string()) +
        "\n");
  // Damaged records are a warning on standard error and leave the exit code at 0; JSON output
  // carries the same number in its "damaged" field.
  if (stats.damaged != 0) {
    std::fprintf(stderr, "nimbo-search: %llu damaged motion records skipped\n",
                 static_cast<unsigned long long>(stats.damaged));
  }
  return 0;
}

int RunMotionScan(const MotionScanArgs& args) {
  ShowLocalTime(args.local);
  MotionScanRequest request;
  request.db = args.db;
  std::string error;
  if (!args.stream.empty()) {
    request.hasCamera = true;
    if (!ResolveCamera(args.db, args.stream, &request.camera, &error)) {
      return Fail(error);
    }
  }
  // Without a bound in the arguments the request keeps its own default for that end.
  if (args.hasFrom) request.from = args.from;
  if (args.hasTo) request.to = args.to;
  request.lockTimeoutMs = args.lockTimeoutMs;
  request.stopRequested = Interrupted;
  request.notice = [](const std::string& line) { Print(line + "\n"); };
  MotionScanOutcome out;
  if (!ScanMotion(request, &out, &error)) return Fail(error);
  Print("motion-scan: " + std::to_string(out.cameras) + " cameras, " +
        std::to_string(out.minutesAnalysed) + " minutes analysed, " +
        std::to_string(out.minutesSkipped) +
        " minutes whose video motion covered already, " +
        std::to_string(out.pictures) + " pictures in " +
        std::to_string(out.records) + " records\n");
  return 0;
}

}  // namespace nimbo_search
