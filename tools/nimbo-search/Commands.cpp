/*
 * Carries out the subcommands of the tool: each Run function takes parsed options, works on a
 * record store or a frames file, prints to stdout and returns an exit code, 0 or the 1 that Fail
 * returns after writing to stderr. RunRecord and RunDemo share Record. RunSearch and RunDemo share
 * SearchOnce, which needs a session that is opened and begun; RunSearch does one read in it and
 * RunDemo several, and both call End after the last. A frames file is written under a temporary
 * name and takes its final name only after the read and any export have succeeded.
 */
#include "nimbo-search/Commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Nimbo/HostMedia/Exporter.h"
#include "Nimbo/HostMedia/MotionRecord.h"
#include "Nimbo/HostMedia/OutputFile.h"
#include "Nimbo/HostMedia/Recorder.h"
#include "Nimbo/HostMedia/SearchSession.h"
#include "Nimbo/HostMedia/StreamCodecs.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Nimbo/HostMedia/Utf8Text.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Retention.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Platform/MediaService/MediaDesc.h"
#include "Platform/MediaService/MediaFrame.h"
#include "nimbo-search/Interrupt.h"
#include "nimbo-search/Progress.h"
#include "nimbo-search/RecordRetention.h"
#include "nimbo-search/TestClip.h"

namespace nimbo_search {
namespace {

using namespace Nimbo::HostMedia;
using Nimbo::MediaService;
using Nimbo::RecordStore::StoreDisplayName;
using Nimbo::RecordStore::StreamDetails;
using Nimbo::RecordStore::StreamSummary;

// The recording that `args` asks for, stopped by Ctrl-C.
RecordRequest RequestFor(const RecordArgs& args) {
  RecordRequest r;
  r.input = args.input;
  r.db = args.db;
  r.hasStream = args.hasStream;
  r.stream = args.stream;
  r.hasName = args.hasName;
  r.name = args.name;
  r.hasStart = args.hasStart;
  r.start = args.start;
  r.startFromInput = args.startFromInput;
  r.durationMs = args.durationMs;
  r.lockTimeoutMs = args.lockTimeoutMs;
  // MiB to bytes: 64 becomes 67,108,864. The cast comes first so that the shift is done in size_t
  // and not in the narrower type the option may have.
  r.heldBytesLimit = static_cast<std::size_t>(args.holdMib) << 20;
  r.motion = args.motion;
  // The function itself is handed over, not its present answer, so that the recording can ask
  // again while it runs.
  r.stopRequested = Interrupted;
  return r;
}

// Records with a progress bar on a terminal, gone when it returns.
bool Record(const RecordArgs& args, RecordOutcome* outcome,
            std::string* error) {
  Progress progress("recording");
  RecordRequest request = RequestFor(args);
  // The callback borrows the local bar, so this request must not be run once Record has returned.
  request.progress = [&progress](double fraction, std::uint64_t records) {
    progress.Update(fraction, std::to_string(records) + " records");
  };
  std::unique_ptr<Nimbo::RecordStore::RetentionKeeper> retention =
      StartRetention(args, &request, error);
  // A null keeper by itself is no failure: it is one only together with an error text. Callers
  // must therefore pass in an empty `error`, or a recording without retention would be refused.
  if (!retention && !error->empty()) return false;
  const bool ok = RecordFile(request, outcome, error);
  // Reached after a failed recording too, so a keeper that was started is stopped on both
  // outcomes.
  if (retention) retention->Stop();
  progress.Finish();
  return ok;
}

using Json = nlohmann::ordered_json;

// Indented JSON; text that is not UTF-8 (from a store, or a file name) is
// written with U+FFFD rather than thrown at.
std::string Dump(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Flushes at once, so that the text is out before a long step that follows and before a message
// that Fail writes to stderr.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Describes a command from its present fields, so SearchOnce calls it only after the run. The two
// times are given in the command's own order: a backward read shows its later time first.
std::string Title(const MediaService::Command& c) {
  std::string t = c.direction != 0 ? "forward " : "backward ";
  t += FormatTime(c.beginTime) + " to " + FormatTime(c.endTime);
  // The sets are added, not merged, so an id in both would count twice.
  const std::size_t n = c.streamSet1.size() + c.streamSet2.size();
  t += ", " + std::to_string(n) + (n == 1 ? " stream" : " streams");
  if (c.mode == Nimbo::RecordStore::kModeKeyFramesOnly) {
    t += ", key frames only";
  }
  return t;
}

// "850 ms", "3.880 s", "2m05s", "1h02m05s", "3d04h05m": ms-exact below a
// minute, to the second below a day.
std::string FormatDuration(std::int64_t ms) {
  char text[64];
  // Negative values land here as well and are printed as plain milliseconds.
  if (ms < 1000) {
    std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(ms));
    return text;
  }
  // 3880 gives 3 and 880, so "3.880 s"; the three-digit padding makes 3005 "3.005 s" and not "3.5
  // s". 59,999 is the last value written this way, and 60,000 becomes "1m00s".
  if (ms < 60'000) {
    std::snprintf(text, sizeof text, "%lld.%03lld s",
                  static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
  }
  // Each part is the remainder below the next larger unit. For 273,900 s that is d = 3, h = 76 %
  // 24 = 4, m = 4565 % 60 = 5 and sec = 0, written "3d04h05m"; the day form drops the seconds.
  const long long s = ms / 1000, d = s / 86'400, h = s / 3600 % 24,
                  m = s / 60 % 60, sec = s % 60;
  if (d != 0) {
    std::snprintf(text, sizeof text, "%lldd%02lldh%02lldm", d, h, m);
  } else if (h != 0) {
    std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", h, m, sec);
  } else {
    std::snprintf(text, sizeof text, "%lldm%02llds", m, sec);
  }
  return text;
}

// "812 B", "1.3 MB" (powers of 1000); "~" before an estimate.
std::string FormatSize(std::uint64_t bytes, bool estimated) {
  // Starts at kB because smaller counts are printed as whole bytes; `v` is already divided by 1000
  // once to match index 0.
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu B",
                  static_cast<unsigned long long>(bytes));
  } else {
    double v = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The limit is 999.95 and not 1000 because "%.1f" rounds up from there: 999,960 bytes would
    // print as "1000.0 kB", but one more division gives "1.0 MB". The bound on `unit` stops at EB,
    // which is enough for the largest 64-bit count, about 18.4 EB.
    while (v >= 999.95 && unit + 1 < std::size(kUnits)) {
      v /= 1000;
      ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", v, kUnits[unit]);
  }
  return (estimated ? "~" : "") + std::string(text);
}

// A stream's span, first to last record; 0 without records. Saturates for
// times whose distance int64 cannot hold.
std::int64_t DurationOf(const StreamSummary& s) {
  if (s.recordCount == 0) return 0;
  // Subtracting as unsigned avoids signed overflow and still gives the true distance across zero:
  // first -5 and last 10 give 15. A last time slightly before the first wraps to a huge number and
  // so comes out as INT64_MAX.
  const std::uint64_t d = static_cast<std::uint64_t>(s.lastTime) -
                          static_cast<std::uint64_t>(s.firstTime);
  return d > static_cast<std::uint64_t>(INT64_MAX)
             ? INT64_MAX
             : static_cast<std::int64_t>(d);
}

// The length of a gap in milliseconds, subtracted as unsigned and capped at INT64_MAX in the same
// way as DurationOf.
std::int64_t GapLength(const Nimbo::RecordStore::StreamGap& g) {
  const std::uint64_t d =
      static_cast<std::uint64_t>(g.to) - static_cast<std::uint64_t>(g.from);
  return d > static_cast<std::uint64_t>(INT64_MAX)
             ? INT64_MAX
             : static_cast<std::int64_t>(d);
}

// The columns `text` takes on a terminal: one per UTF-8 character (the
// cells are valid UTF-8), so that names outside ASCII line up.
std::size_t Columns(const std::string& text) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are skipped: "é" is two bytes, C3 A9, and
  // counts as one column.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// One row per stream, its listed gaps on the lines below it.
std::string StreamTable(const std::vector<StreamDetails>& streams) {
  std::vector<std::vector<std::string>> rows;
  // MEDIA BYTES: the records' bodies, not what the store takes on disk
  // (pages, indexes, WAL), which RunStreams says for the whole store.
  rows.push_back({"STREAM", "NAME", "CODECS", "FIRST", "LAST", "DURATION",
                  "GAPS", "MEDIA BYTES", "RECORDS"});
  // Runs parallel to `rows`: the first, empty entry belongs to the heading, so that below[r] holds
  // the lines for rows[r]. Each stream must add exactly one entry to both, even when it has no
  // gaps.
  std::vector<std::string> below(1);
  for (const StreamDetails& d : streams) {
    const StreamSummary& s = d.summary;
    StreamCodecs codecs;
    MotionStreamInfo motion;
    // The codec bytes are tried as a media stream first and as a motion stream second; what
    // neither decoder accepts is still listed, with a note in place of codecs.
    const std::string described =
        DecodeStreamCodecs(s.info.codec, &codecs) ? DescribeStreamCodecs(codecs)
        : DecodeMotionStreamInfo(s.info.codec, &motion)
            ? DescribeMotionStream(motion)
            : "not recorded by nimbo-search";
    // Without records the first and last times mean nothing, so a dash stands in their place.
    const bool any = s.recordCount != 0;
    // The cells must match the heading in number and order, since the widths below are sized from
    // the heading row and indexed by cell.
    rows.push_back(
        {FormatStreamId(s.info.id), ValidUtf8(s.info.name), described,
         any ? FormatTime(s.firstTime) : "-",
         any ? FormatTime(s.lastTime) : "-",
         any ? FormatDuration(DurationOf(s)) : "-", std::to_string(d.gapCount),
         FormatSize(d.bytes, d.bytesEstimated), std::to_string(s.recordCount)});
    std::string lines;
    for (const Nimbo::RecordStore::StreamGap& g : d.gaps) {
      lines += "  gap " + FormatTime(g.from) + " to " + FormatTime(g.to) +
               " (" + FormatDuration(GapLength(g)) + ")\n";
    }
    // The store may count more gaps than it lists: 12 counted with 10 listed adds "and 2 more
    // gaps".
    if (d.gapCount > d.gaps.size()) {
      const std::uint64_t more = d.gapCount - d.gaps.size();
      lines += "  and " + std::to_string(more) +
               (more == 1 ? " more gap\n" : " more gaps\n");
    }
    below.push_back(std::move(lines));
  }
  // A first pass finds the widest cell of each column and a second one pads to it, so all rows
  // must exist before any is written.
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      width[i] = std::max(width[i], Columns(row[i]));
    }
  }
  std::string text;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      line += rows[r][i];
      // The last cell gets no padding, which keeps trailing blanks off the lines. Other cells are
      // filled to the column's width plus two: a 5-column cell in an 8-column one is followed by 5
      // spaces.
      if (i + 1 < rows[r].size()) {
        line.append(width[i] - Columns(rows[r][i]) + 2, ' ');
      }
    }
    text += line + "\n" + below[r];
  }
  return text;
}

// The streams of the store at `path` with their details, and what the store
// takes on disk when `diskBytes` is not null; false with `error` set.
bool DescribeStreamsOf(const std::string& path,
                       std::vector<StreamDetails>* streams, std::string* error,
                       std::uint64_t* diskBytes = nullptr) {
  std::unique_ptr<Nimbo::RecordStore::Database> db =
      Nimbo::RecordStore::Database::Open(path, error);
  // The steps run in order and stop at the first that fails, so `error` is that step's. The disk
  // size is asked for only when the caller wants it.
  return db != nullptr && db->DescribeStreams(streams, error) &&
         (diskBytes == nullptr || db->DiskBytes(diskBytes, error));
}

// The line under the streams table that tells the media bytes from the
// store's size on disk.
std::string DiskLine(const std::string& store, std::uint64_t diskBytes) {
  // The server name is tested before the file system is asked, because such a name is not a path.
  // What remains is either a directory of index and segment files or a single file with its WAL.
  return "MEDIA BYTES is the records' media; the store takes " +
         FormatSize(diskBytes, false) + " on disk (" +
         (Nimbo::RecordStore::IsServerStoreName(store)
              ? "its tables and their indexes"
          : std::filesystem::is_directory(store) ? "its index and segment files"
                                                 : "its file and WAL") +
         ")\n";
}

// One stream as the streams command prints it with JSON output. Times and durations stay raw
// integers here, while the table formats them.
Json StreamJson(const StreamDetails& d) {
  const StreamSummary& s = d.summary;
  StreamCodecs codecs;
  const bool ours = DecodeStreamCodecs(s.info.codec, &codecs);
  Json j;
  j["stream"] = FormatStreamId(s.info.id);
  // Old stores may hold names that are not UTF-8, which JSON cannot carry.
  j["name"] = ValidUtf8(s.info.name);
  MotionStreamInfo motion;
  // Tries the same two decoders in the same order as StreamTable; null marks a codec that neither
  // of them reads.
  if (ours) {
    j["codecs"] = DescribeStreamCodecs(codecs);
  } else if (DecodeMotionStreamInfo(s.info.codec, &motion)) {
    j["codecs"] = DescribeMotionStream(motion);
  } else {
    j["codecs"] = nullptr;
  }
  j["records"] = s.recordCount;
  // For a stream without records these three keys are left out, not set to null, so a reader has
  // to test for them.
  if (s.recordCount != 0) {
    j["firstTime"] = s.firstTime;
    j["lastTime"] = s.lastTime;
    j["durationMs"] = DurationOf(s);
  }
  j["bytes"] = d.bytes;
  j["bytesEstimated"] = d.bytesEstimated;
  // An interval of 0 stands for none and is written as null, so that it is not taken for a real
  // spacing of 0 ms.
  if (d.frameInterval != 0) {
    j["frameIntervalMs"] = d.frameInterval;
  } else {
    j["frameIntervalMs"] = nullptr;
  }
  Json gaps = Json::array();
  for (const Nimbo::RecordStore::StreamGap& g : d.gaps) {
    // Each inner pair starts with a string, which makes the JSON library build an object from the
    // list and not an array of arrays.
    gaps.push_back(
        {{"from", g.from}, {"to", g.to}, {"durationMs", GapLength(g)}});
  }
  j["gaps"] = std::move(gaps);
  // May be larger than the length of "gaps", which holds only the listed ones.
  j["gapCount"] = d.gapCount;
  return j;
}

// The counters of one read as JSON. Values that do not apply are written as null, so the set of
// keys is the same for each read.
std::string SummaryJson(const SearchSummary& s) {
  Json j;
  j["title"] = s.title;
  j["frames"] = s.frames;
  j["bytes"] = s.bytes;
  j["video"] = s.video;
  j["keyFrames"] = s.keyFrames;
  j["audio"] = s.audio;
  j["data"] = s.data;
  j["endOfStream"] = s.endOfStream;
  j["position"] = {
      {"before", s.beforeRange}, {"inside", s.inRange}, {"pastEnd", s.pastEnd}};
  j["streams"] = s.streams.size();
  if (s.hasTimes) {
    j["firstTime"] = s.firstTime;
    j["lastTime"] = s.lastTime;
  } else {
    j["firstTime"] = nullptr;
    j["lastTime"] = nullptr;
  }
  // A result code exists only if an end-of-stream frame came; null tells a read that ended without
  // one from a read whose result was 0.
  if (s.endOfStream != 0) {
    j["endOfStreamResult"] = s.endOfStreamResult;
  } else {
    j["endOfStreamResult"] = nullptr;
  }
  j["faults"] = {{"malformed", s.malformed},
                 {"otherSession", s.otherSession},
                 {"afterEndOfStream", s.afterEndOfStream}};
  j["busyAnswers"] = s.busyAnswers;
  j["bufferPolls"] = s.bufferPolls;
  j["peakQueue"] = s.peakQueue;
  j["seconds"] = s.seconds;
  return Dump(j);
}

// True when `a` and `b` name one file: the same file when both exist (links
// included), else the same normalised path.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Asking the file system sees through symbolic and hard links, which comparing paths cannot do
  // for hard links. If the question fails, the path comparison below decides.
  if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) {
    const bool same = std::filesystem::equivalent(a, b, ec);
    if (!ec) return same;
  }
  // The path is made absolute first, then its existing part is resolved and the rest only tidied,
  // so that an output that does not exist yet can be compared: "x/../a.db" and "a.db" come out
  // equal. `ec` is shared with the code below, which must read it after each call.
  const auto normal = [&ec](const std::string& path) {
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? full : std::filesystem::weakly_canonical(full, ec);
  };
  const std::filesystem::path na = normal(a);
  if (ec) return a == b;
  const std::filesystem::path nb = normal(b);
  if (ec) return a == b;
  return na == nb;
}

// Outputs that would overwrite the store (or its journal files) or each
// other are refused whatever --force says: the rename would replace them.
bool CheckOutputs(const SearchArgs& args, std::string* error) {
  // Stands before the test of the store, so that it holds for a server store as well.
  if (!args.framesPath.empty() && !args.exportPath.empty() &&
      SameFile(args.framesPath, args.exportPath)) {
    *error = "--frames and --export name the same file";
    return false;
  }
  // Without a store file on disk there is nothing that an output could replace.
  if (args.db.empty() || Nimbo::RecordStore::IsServerStoreName(args.db)) {
    return true;
  }
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--frames", &args.framesPath}, {"--export", &args.exportPath}};
  for (const auto& [option, output] : outputs) {
    const std::string& path = *output;
    if (path.empty()) continue;
    // The empty suffix tests the store itself, the others its side files: with the store "a.db",
    // an export to "a.db-wal" is refused too.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (SameFile(path, args.db + suffix)) {
        *error =
            std::string(option) + " " + path + " is the store " +
            (*suffix != 0 ? std::string("file ") + args.db + suffix : args.db) +
            "; name another file";
        return false;
      }
    }
  }
  return true;
}

// One read of a session with its outputs: the frames file and the clip
// appear only when the read ended as it should.
int SearchOnce(SearchSession& session, MediaService::Command* command,
               const SearchArgs& args) {
  std::string error;
  // All refusals come before the read starts, so a wrong path or an unsuitable clip costs no
  // search.
  if (!CheckOutputs(args, &error)) return Fail(error);
  for (const std::string& path : {args.framesPath, args.exportPath}) {
    if (path.empty()) continue;
    // What a killed run left is gone once its process is.
    RemoveStaleParts(path);
    std::error_code ec;
    if (!args.force && std::filesystem::exists(path, ec)) {
      return Fail(path + " exists already; give --force to replace it");
    }
  }
  // What the clip cannot hold is refused before the read.
  std::set<Nimbo::StreamId> streams = command->streamSet1;
  // The clip is checked against the union of both sets, because the read may deliver streams from
  // either.
  streams.insert(command->streamSet2.begin(), command->streamSet2.end());
  // A command may name no streams and take over those of the running read. Which ones those are is
  // not known here, so all streams of the store are assumed.
  if (streams.empty()) {
    for (const StreamSummary& s : session.streams()) streams.insert(s.info.id);
  }
  if (!args.exportPath.empty() &&
      !CheckExportable(args.exportPath, session.codecs(), streams, &error)) {
    return Fail(error);
  }
  const bool forward = command->direction != 0;
  // A forward read goes into the clip as it arrives; a backward one comes in
  // key-frame groups, latest first, and is exported from its frames file.
  std::unique_ptr<ClipStream> clip;
  if (!args.exportPath.empty() && forward) {
    clip = std::make_unique<ClipStream>(command->beginTime, command->endTime,
                                        args.exportPath, session.codecs(),
                                        streams);
  }
  ReadOptions options;
  options.queueFrames = args.queueFrames;
  options.queueBytes = args.queueBytes;
  options.writerDelayMs = args.writerDelayMs;
  // The temporary file that takes the frames. It serves --frames, a backward export, or both at
  // once; it stays empty for a plain search and for a forward export without --frames.
  std::string spool;
  if (!args.framesPath.empty()) {
    spool = TempPathFor(args.framesPath);
  } else if (!args.exportPath.empty() && !clip) {
    spool = TempPathFor(args.exportPath) + ".frames";
  }
  options.framesPath = spool;
  if (clip) {
    // The sink borrows `clip`, so the clip must live until Run has returned; it is let go only
    // further down.
    options.frameSink = [&clip](const std::uint8_t* frame, std::size_t size) {
      clip->Take(frame, size);
    };
  }
  // A clip that cannot be written ends the read.
  options.stopRequested = [&clip] {
    return Interrupted() || (clip && clip->failed());
  };
  Progress progress("searching");
  options.progress = [&progress](std::uint64_t frames) {
    progress.Update(-1, std::to_string(frames) + " frames");
  };

  SearchSummary summary;
  bool ok = session.Run(command, options, &summary, &error);
  progress.Finish();
  ExportSummary exported;
  // Finish is called here for the message it leaves in `error`, which replaces what the stopped
  // read reported. The result is a failure whatever Finish returns.
  if (clip && clip->failed()) {
    clip->Finish(&exported, &error);
    ok = false;
  }
  // After the run: the service may have merged the command with the
  // running read.
  summary.title = Title(*command);
  // A failed read that delivered frames still shows its summary; one that failed without any
  // prints only the error.
  if (ok || summary.frames != 0) {
    Print(args.json ? SummaryJson(summary) : FormatSummary(summary));
  }
  // Run may succeed and the read still count as failed. A missing end-of-stream frame is tested
  // first, since the result code means something only when one came. Turning `ok` false here also
  // keeps the export and the frames file from being completed.
  if (ok && summary.endOfStream == 0) {
    error = "the read ended without an end-of-stream frame";
    ok = false;
  } else if (ok && summary.endOfStreamResult != 0) {
    error = "the read was aborted by the store: result " +
            std::to_string(summary.endOfStreamResult) + " (" +
            ResultText(summary.endOfStreamResult) + ")";
    ok = false;
  } else if (ok && (summary.malformed != 0 || summary.otherSession != 0)) {
    error = "the search delivered frames that do not read right";
    ok = false;
  }
  if (ok && !args.exportPath.empty()) {
    Progress exporting("exporting");
    exporting.Update(-1, args.exportPath);
    // A forward clip already holds its frames and only needs finishing. For a backward read the
    // times are swapped, because its command begins at the later one: 5000 down to 2000 is
    // exported as 2000 to 5000.
    ok = clip
             ? clip->Finish(&exported, &error)
             : ExportClip(spool, command->endTime, command->beginTime,
                          args.exportPath, session.codecs(), &exported, &error);
    exporting.Finish();
    if (ok && !args.json) Print(DescribeExport(args.exportPath, exported));
  }
  clip.reset();  // removes what an unfinished clip wrote
  // Comes after the export, which may still read the temporary file under its old name. A failed
  // export also leaves `ok` false, so the frames file does not appear then either.
  if (ok && !args.framesPath.empty()) {
    ok = CommitFile(spool, args.framesPath, &error);
    if (ok && !args.json) Print("frames: " + args.framesPath + "\n");
  }
  // Takes away the frames of a read that failed, and those that served only a backward export.
  if (!spool.empty()) RemoveFile(spool);
  return ok ? 0 : Fail(error);
}

// The word for a frame's kind. End of stream is tested first, because it overrides whatever media
// type the frame carries.
const char* TypeName(const Nimbo::FrameView& v) {
  if (v.endOfStream) return "end";
  switch (v.mediaType) {
    case Nimbo::kFrameVideo:
      return "video";
    case Nimbo::kFrameAudio:
      return "audio";
    case Nimbo::kFrameData:
      return "data";
    default:
      return "unknown";
  }
}

// The words for a frame's place relative to the range. RunFrames uses them both in its table and
// in its JSON, where the value is "past-end", while SummaryJson has the key "pastEnd".
const char* PositionName(std::uint8_t position) {
  switch (position) {
    case Nimbo::kFrameBeforeRange:
      return "before";
    case Nimbo::kFrameInRange:
      return "inside";
    case Nimbo::kFramePastEnd:
      return "past-end";
    default:
      return "unknown";
  }
}

}  // namespace

// Returns the exit code, so that callers can report and leave in one statement, `return
// Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "nimbo-search: %s\n", message.c_str());
  return 1;
}

int RunRecord(const RecordArgs& args) {
  RecordOutcome outcome;
  std::string error;
  if (!Record(args, &outcome, &error)) return Fail(error);
  // The request is built again from the same options, since the one that Record ran was local to
  // it. This copy lacks the progress callback and whatever StartRetention set.
  Print(DescribeRecording(RequestFor(args), outcome));
  return 0;
}

int RunStreams(const StreamsArgs& args) {
  // Comes before any time is formatted, so that all times of one output are shown alike.
  ShowLocalTime(args.local);
  std::string error;
  std::vector<StreamDetails> streams;
  std::uint64_t diskBytes = 0;
  // The disk size is wanted only for the line under the table, so JSON output does not ask the
  // store for it.
  if (!DescribeStreamsOf(args.db, &streams, &error,
                         args.json ? nullptr : &diskBytes)) {
    return Fail(error);
  }
  // Handled before the test for an empty store: JSON output is then an empty array and not a
  // sentence, so scripts can parse it either way.
  if (args.json) {
    Json list = Json::array();
    for (const StreamDetails& d : streams) list.push_back(StreamJson(d));
    Print(Dump(list));
    return 0;
  }
  if (streams.empty()) {
    Print(StoreDisplayName(args.db) + " holds no streams\n");
    return 0;
  }
  Print(StreamTable(streams) + DiskLine(args.db, diskBytes));
  return 0;
}

int RunSearch(const SearchArgs& args) {
  ShowLocalTime(args.local);
  std::string error;
  std::unique_ptr<SearchSession> session = SearchSession::Open(args.db, &error);
  if (!session) return Fail(error);
  MediaService::Command command;
  // Naming no stream means all of them, and they are put into the command one by one. An empty set
  // is refused here, as this session has no running read whose streams could be kept.
  if (args.streams.empty()) {
    for (const StreamSummary& s : session->streams()) {
      command.streamSet1.insert(s.info.id);
    }
    if (command.streamSet1.empty()) {
      return Fail(StoreDisplayName(args.db) + " holds no streams to search");
    }
  } else {
    for (const Nimbo::StreamId& id : args.streams) {
      // Each id is looked up before the session begins, so one unknown stream refuses the whole
      // search.
      bool known = false;
      for (const StreamSummary& s : session->streams()) {
        known = known || s.info.id == id;
      }
      if (!known) {
        return Fail(StoreDisplayName(args.db) + " holds no stream " +
                    FormatStreamId(id));
      }
      command.streamSet1.insert(id);
    }
  }
  // The times go in as given; nothing here swaps them for a backward read.
  command.beginTime = args.from;
  command.endTime = args.to;
  command.direction = args.backward ? 0 : 1;
  if (args.keyFrames) command.mode = Nimbo::RecordStore::kModeKeyFramesOnly;
  if (!session->Begin(&error)) return Fail(error);
  // The code is kept and not returned at once, so that End is called after a failed read as well.
  const int rc = SearchOnce(*session, &command, args);
  session->End();
  return rc;
}

namespace {

// What prune removed (or would remove), a line per stream.
std::string PruneReport(const PruneArgs& args,
                        const Nimbo::RecordStore::PruneResult& r) {
  // The dry run shares this whole report and differs only in its wording, so the counts of both
  // can be compared line by line.
  const char* verb = args.dryRun ? "would remove " : "removed ";
  std::string t = std::string(args.dryRun ? "Would remove " : "Removed ") +
                  std::to_string(r.removed) +
                  (r.removed == 1 ? " record" : " records") +
                  " recorded before " + FormatTime(args.before) + " from " +
                  Nimbo::RecordStore::StoreDisplayName(args.db) + "\n";
  for (const Nimbo::RecordStore::PrunedStream& s : r.streams) {
    t += "  " + FormatStreamId(s.id) + "  " + s.name + ": " + verb +
         std::to_string(s.removed) + ", ";
    // The times describe the records that remain, so they are left out when there are none.
    t += s.kept == 0
             ? std::string("none left")
             : std::to_string(s.kept) + " left, " + FormatTime(s.firstTime) +
                   " to " + FormatTime(s.lastTime);
    t += "\n";
  }
  if (args.dryRun && r.droppedPartitions + r.trimmedPartitions != 0) {
    t += "  day partitions that would be dropped whole: " +
         std::to_string(r.droppedPartitions) +
         ", trimmed: " + std::to_string(r.trimmedPartitions) + "\n";
  } else if (r.droppedPartitions + r.trimmedPartitions != 0) {
    t += "  day partitions: " + std::to_string(r.droppedPartitions) +
         " dropped whole, " + std::to_string(r.trimmedPartitions) +
         " trimmed\n";
  }
  std::error_code ec;
  // Said only of a store kept in a single file, and only when records really went; a server store
  // or a store folder does not get this line.
  if (!args.dryRun && r.removed != 0 &&
      !Nimbo::RecordStore::IsServerStoreName(args.db) &&
      !std::filesystem::is_directory(args.db, ec)) {
    t += "The file does not shrink: its freed pages hold the next records.\n";
  }
  return t;
}

}  // namespace

int RunPrune(const PruneArgs& args) {
  ShowLocalTime(args.local);
  Nimbo::RecordStore::PruneOptions options;
  options.dryRun = args.dryRun;
  options.lockTimeoutMs = args.lockTimeoutMs;
  // Ctrl-C and SIGTERM stop it between two transactions, or while a drop
  // waits for its lock; main then exits with 128 plus the signal's number.
  options.stopRequested = Interrupted;
  Nimbo::RecordStore::PruneResult result;
  std::string error;
  const bool ok =
      Nimbo::RecordStore::Prune(args.db, args.before, options, &result, &error);
  // What went before a failure or a stop is gone all the same: say so.
  if (!ok && result.removed == 0 && !result.stopped) return Fail(error);
  // The report comes before any error, so a run that removed 500 records and then failed prints
  // both and still returns 1.
  Print(PruneReport(args, result));
  if (result.stopped) {
    return Fail(
        "prune stopped before its end; what it removed is listed above (each "
        "stream's oldest key-frame groups), and the next prune goes on from "
        "there");
  }
  return ok ? 0 : Fail(error);
}

// Lists a file of frames that follow each other without separators. Each header gives its frame's
// whole length, which leads to the next one. The output is gathered and printed at the end, so a
// file with a bad frame yields only the error.
int RunFrames(const FramesArgs& args) {
  std::error_code ec;
  if (std::filesystem::is_directory(args.path, ec)) {
    return Fail(args.path + " is a directory");
  }
  std::ifstream in(args.path, std::ios::binary);
  if (!in) return Fail("cannot read " + args.path + ": no such file");
  // A header's claimed length is held against the bytes the file has before
  // anything is allocated for it.
  const std::uintmax_t fileSize = std::filesystem::file_size(args.path, ec);
  if (ec) return Fail("cannot read " + args.path + ": " + ec.message());
  Json list = Json::array();
  std::string table =
      "TYPE   POSITION  STREAM                                    TIME         "
      "              KEY  PAYLOAD  CONFIG  FRAME  RESULT\n";
  std::vector<std::uint8_t> frame;
  std::uint64_t offset = 0;
  for (;;) {
    frame.resize(Nimbo::FrameLayout::kHeaderSize);
    in.read(reinterpret_cast<char*>(frame.data()),
            static_cast<std::streamsize>(frame.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // No bytes at a frame boundary is the normal end of the file; a part of a header is a
    // truncated frame.
    if (got == 0) break;
    if (got != frame.size()) {
      return Fail(args.path + ": truncated frame at byte " +
                  std::to_string(offset));
    }
    const std::uint64_t size = Nimbo::FrameSizeFromHeader(frame.data());
    // The lower bound matters for `rest` below: a length smaller than the header would make that
    // subtraction wrap around.
    if (size < Nimbo::FrameLayout::kHeaderSize ||
        size > (std::uint64_t{1} << 32) + 2048) {
      return Fail(args.path + ": impossible frame length at byte " +
                  std::to_string(offset));
    }
    // The subtraction cannot wrap, because each accepted frame fits in what was left, which keeps
    // `offset` within `fileSize`. With 1000 bytes in the file and a frame of 150 at byte 900, only
    // 100 remain and it is refused.
    if (size > fileSize - offset) {
      return Fail(args.path + ": truncated frame at byte " +
                  std::to_string(offset));
    }
    // Growing the vector keeps the header already read at its front, so only the rest is read
    // behind it.
    frame.resize(static_cast<std::size_t>(size));
    const auto rest =
        static_cast<std::streamsize>(size - Nimbo::FrameLayout::kHeaderSize);
    in.read(
        reinterpret_cast<char*>(frame.data()) + Nimbo::FrameLayout::kHeaderSize,
        rest);
    // Can still fail after the length test, for one if the file was shortened since its size was
    // taken.
    if (in.gcount() != rest) {
      return Fail(args.path + ": truncated frame at byte " +
                  std::to_string(offset));
    }
    Nimbo::FrameView v;
    if (Nimbo::ParseFrame(frame.data(), frame.size(), &v) !=
        Nimbo::FrameStatus::kOk) {
      return Fail(args.path + ": malformed frame at byte " +
                  std::to_string(offset));
    }
    bool key = false;
    // Only a video frame has the descriptor that holds the key flag; an end-of-stream frame is
    // left out even if its media type says video.
    if (v.mediaType == Nimbo::kFrameVideo && !v.endOfStream) {
      Nimbo::VideoEncDesc d;
      Nimbo::DecodeFrom(v.descriptor, Nimbo::VideoEncDesc::kEncodedSize, d);
      key = d.keyFrame != 0;
    }
    if (args.json) {
      Json j;
      j["offset"] = offset;
      j["type"] = TypeName(v);
      j["position"] = PositionName(v.position);
      j["direction"] =
          v.direction == Nimbo::kFrameBackward ? "backward" : "forward";
      j["stream"] = FormatStreamId(v.streamId);
      j["time"] = v.timestamp;
      j["timeText"] = FormatTime(v.timestamp);
      j["key"] = key;
      j["payload"] = v.payloadLength;
      j["config"] = v.hasConfig ? v.configLength : 0;
      j["frame"] = v.frameSize;
      // The result code belongs to the end-of-stream frame; for others JSON has null and the table
      // a dash.
      if (v.endOfStream) {
        j["result"] = v.resultCode;
      } else {
        j["result"] = nullptr;
      }
      list.push_back(std::move(j));
    } else {
      char line[256];
      // The field widths follow the heading text in `table`, so a change to one needs the same
      // change in the other. The temporary strings behind c_str() live until the call is over.
      std::snprintf(
          line, sizeof line, "%-6s %-9s %-41s %-26s %-4s %7u  %6u  %5llu  %s\n",
          TypeName(v), PositionName(v.position),
          FormatStreamId(v.streamId).c_str(), FormatTime(v.timestamp).c_str(),
          key ? "yes" : "-", v.payloadLength, v.hasConfig ? v.configLength : 0u,
          static_cast<unsigned long long>(v.frameSize),
          v.endOfStream ? std::to_string(v.resultCode).c_str() : "-");
      table += line;
    }
    // Moves to the start of the next frame, which both the error messages and the length test rely
    // on.
    offset += size;
  }
  Print(args.json ? Dump(list) : table);
  return 0;
}

namespace {

// The store folder an earlier demo made at `db`: its index and segment
// files, then its folders if nothing else is left in them.
void RemoveDemoStoreFolder(const std::string& db) {
  std::error_code ec;
  // A store kept in one file is not handled here; RunDemo removes it and its side files itself.
  if (!std::filesystem::is_directory(db, ec)) return;
  for (const char* name :
       {"/index.sqlite", "/index.sqlite-wal", "/index.sqlite-shm"}) {
    std::filesystem::remove(db + name, ec);
  }
  const std::filesystem::path media = db + "/media";
  // Paths are gathered before anything is deleted, because a directory iterator gives no promise
  // about entries removed while it runs.
  std::vector<std::filesystem::path> folders;
  for (const auto& stream : std::filesystem::directory_iterator(media, ec)) {
    folders.push_back(stream.path());
  }
  for (const std::filesystem::path& folder : folders) {
    std::vector<std::filesystem::path> segments;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
      // Only segment files are taken. Any other file stays, and then its folder and those above it
      // stay too, since removing a folder that is not empty fails and the error is ignored.
      if (f.path().extension() == ".seg") segments.push_back(f.path());
    }
    for (const auto& f : segments) std::filesystem::remove(f, ec);
    std::filesystem::remove(folder, ec);  // only when empty
  }
  std::filesystem::remove(media, ec);
  std::filesystem::remove(db, ec);
}

}  // namespace

int RunDemo(const DemoArgs& args) {
  std::string dir = args.dir;
  if (dir.empty()) {
    // An unset and an empty TMPDIR both lead to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
        "/nimbo-demo-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable copy that ends
    // in a zero byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      return Fail("cannot make a directory " + pattern);
    }
    dir = buffer.data();
  } else if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
    return Fail(dir + ": no such directory");
  }
  const std::string db = dir + "/demo.db";
  // A second demo in the same directory must start from an empty store, whichever form the earlier
  // one had: this removes a folder, the loop below a file and its side files.
  RemoveDemoStoreFolder(db);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    RemoveFile(db + suffix);
  }
  std::string error;
  Print("demo directory: " + dir + "\n\n");

  // Two cameras recorded at the same time.
  std::int64_t start = 0;
  // A fixed time gives the same stamps on each run. Both cameras are recorded from it, so their
  // records overlap and one range covers both.
  ParseTime("2024-01-01T12:00:00Z", &start);
  std::vector<Nimbo::StreamId> ids;
  for (int camera = 1; camera <= 2; ++camera) {
    const std::string clip = dir + "/camera-" + std::to_string(camera) + ".mp4";
    TestClipOptions options;
    // The picture variant and the tone differ, 0 with 440 Hz and 1 with 660 Hz, so that the
    // cameras can be told apart by eye and ear.
    options.variant = camera - 1;
    options.toneHz = camera == 1 ? 440 : 660;
    std::string encoder;
    if (!MakeTestClip(clip, options, &encoder, &error)) return Fail(error);
    Print("made " + clip + ": " + std::to_string(options.seconds) +
          " s test pattern (" + encoder + ") and " +
          std::to_string(static_cast<int>(options.toneHz)) +
          " Hz tone (aac)\n");
    RecordArgs record;
    record.input = clip;
    record.db = db;
    // The start time goes with this flag; both are set together.
    record.hasStart = true;
    record.start = start;
    RecordOutcome outcome;
    if (!Record(record, &outcome, &error)) return Fail(error);
    Print(DescribeRecording(RequestFor(record), outcome) + "\n");
    // Kept in recording order, which is why ids.front() is camera 1 in the export below.
    ids.push_back(outcome.stream);
  }

  std::unique_ptr<SearchSession> session = SearchSession::Open(db, &error);
  if (!session) return Fail(error);
  std::vector<StreamDetails> listed;
  if (!DescribeStreamsOf(db, &listed, &error)) return Fail(error);
  Print(StreamTable(listed) + "\n");
  // From here on nothing returns early: a failed step only sets `rc`, which skips the later ones,
  // and the code runs down to the single End.
  if (!session->Begin(&error)) return Fail(error);

  SearchArgs plain;
  plain.db = db;
  int rc = 0;
  // A range of both cameras, forward.
  MediaService::Command forward;
  forward.streamSet1.insert(ids.begin(), ids.end());
  // Times are in milliseconds, so this is the second to the end of the third second of the
  // recording.
  forward.beginTime = start + 1000;
  forward.endTime = start + 3000;
  Print("1. forward over two seconds of both cameras\n");
  rc = SearchOnce(*session, &forward, plain);
  // The same read moved in time: no streams, a new range; the service
  // keeps the streams of the running read.
  if (rc == 0) {
    // Works only within the same session and after the first read, from which it takes its
    // streams.
    MediaService::Command moved;
    moved.beginTime = start + 3000;
    moved.endTime = start + 5000;
    Print(
        "\n2. the same read moved two seconds on (the command names no "
        "stream)\n");
    rc = SearchOnce(*session, &moved, plain);
  }
  if (rc == 0) {
    MediaService::Command backward;
    backward.streamSet1.insert(ids.begin(), ids.end());
    // A backward read starts at its later time, so begin is greater than end here.
    backward.beginTime = start + 5000;
    backward.endTime = start + 2000;
    backward.direction = 0;
    Print("\n3. backward from the fifth second to the second\n");
    rc = SearchOnce(*session, &backward, plain);
  }
  const std::string clip = dir + "/clip.mp4";
  if (rc == 0) {
    MediaService::Command exported;
    exported.streamSet1.insert(ids.front());
    exported.beginTime = start + 1000;
    exported.endTime = start + 4000;
    SearchArgs withExport;
    withExport.db = db;
    // A forward export without --frames, so SearchOnce feeds the clip as the frames arrive and
    // needs no temporary frames file.
    withExport.exportPath = clip;
    withExport.force = true;  // the demo's own directory
    Print("\n4. export three seconds of camera 1\n");
    rc = SearchOnce(*session, &exported, withExport);
  }
  session->End();
  if (rc == 0) Print("\nplay the clip: ffplay " + clip + "\n");
  return rc;
}

}  // namespace nimbo_search
