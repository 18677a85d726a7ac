/*
 * Turns the query of an export into an MP4 held in memory. ParseExportRequest checks the three
 * query values and fills an ExportRequest; ExportClipBytes then runs a search that writes the
 * range's frames to a file, remuxes that file and reads the resulting clip into a string. Both
 * files live in a TempFolder, whose destructor removes them on success and failure alike.
 * ExportClipBytes does not check the limits on streams and range again, so they hold only for a
 * request that came through the parser.
 */
#include "nimbo-server/Export.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "Nimbo/HostMedia/Exporter.h"
#include "Nimbo/HostMedia/SearchSession.h"
#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {
namespace {

bool ParseMs(std::string_view text, std::int64_t* out) {
  // Fifteen digits stay below 10^15, so the sum below cannot overflow 64 bits. A sign, a space or
  // a decimal point is refused, and so is 0 further down.
  if (text.empty() || text.size() > 15 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value < 1 || value > kMaxTime) return false;
  *out = value;
  return true;
}

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// A folder of our own under the temporary directory, removed with what it
// holds when this goes.
class TempFolder {
 public:
  bool Make(std::string* error) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
        "/nimbo-export-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot make a temporary folder";
      return false;
    }
    // Set only once mkdtemp has made the folder and replaced the X's in place: the destructor
    // deletes whatever path_ names, and an empty path_ tells it to delete nothing.
    path_ = pattern;
    return true;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    // The error_code overload ignores a failed removal instead of throwing it out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool ParseExportRequest(std::string_view streams, std::string_view from,
                        std::string_view to, ExportRequest* request,
                        std::string* error) {
  // Filled aside and moved out at the end, so *request keeps its old value on failure.
  ExportRequest r;
  if (streams.empty()) return Fail(error, "\"streams\" names no stream.");
  while (!streams.empty()) {
    const std::size_t comma = streams.find(',');
    // Braces may come percent-encoded.
    std::string item(streams.substr(0, comma));
    // Each known escape shrinks from three characters to one, and the search goes on behind it, so
    // the result is not decoded twice. Other escapes stay as they are for ParseStreamIdText to
    // judge.
    for (std::size_t at = item.find('%'); at != std::string::npos;
         at = item.find('%', at + 1)) {
      const std::string code = item.substr(at, 3);
      if (code == "%7B" || code == "%7b")
        item.replace(at, 3, "{");
      else if (code == "%7D" || code == "%7d")
        item.replace(at, 3, "}");
      else if (code == "%3A" || code == "%3a")
        item.replace(at, 3, ":");
      else if (code == "%2C" || code == "%2c")
        item.replace(at, 3, ",");
    }
    // An encoded comma separates too.
    std::size_t start = 0;
    // Splits again after decoding: "A%2CB" has no raw comma, so it arrives as one item, becomes
    // "A,B" and gives two ids here.
    for (;;) {
      const std::size_t next = item.find(',', start);
      Nimbo::StreamId id;
      if (!ParseStreamIdText(item.substr(start, next - start), &id)) {
        return Fail(error,
                    "\"streams\" holds an entry that is not a stream id like "
                    "{GUID}:0.");
      }
      // Compares parsed ids, not text, so a stream written once with plain and once with encoded
      // braces still counts as named twice.
      for (const Nimbo::StreamId& seen : r.streams) {
        if (seen == id) return Fail(error, "\"streams\" names a stream twice.");
      }
      r.streams.push_back(id);
      if (next == std::string::npos) break;
      start = next + 1;
    }
    if (comma == std::string_view::npos) break;
    streams.remove_prefix(comma + 1);
  }
  if (r.streams.size() > kMaxExportStreams) {
    return Fail(error, "An export takes at most " +
                           std::to_string(kMaxExportStreams) + " streams.");
  }
  if (!ParseMs(from, &r.from) || !ParseMs(to, &r.to)) {
    return Fail(error,
                "\"from\" and \"to\" must be milliseconds since the epoch.");
  }
  if (r.from >= r.to) return Fail(error, "\"from\" must be before \"to\".");
  // Both values lie between 1 and kMaxTime, so the difference cannot overflow. From 1000 to 601000
  // is exactly 600000 ms and passes; 601001 is refused.
  if (r.to - r.from > kMaxExportMs) {
    return Fail(error, "An export covers at most ten minutes.");
  }
  *request = std::move(r);
  return true;
}

ExportResult ExportClipBytes(const std::string& storePath,
                             const ExportRequest& request, std::string* clip,
                             std::string* error) {
  // Declared first and so destroyed last, after the file stream below has closed the clip.
  TempFolder folder;
  if (!folder.Make(error)) return ExportResult::kFailed;
  const std::string frames = folder.path() + "/frames.bin";
  const std::string mp4 = folder.path() + "/clip.mp4";
  std::map<Nimbo::StreamId, Nimbo::HostMedia::StreamCodecs> codecs;
  {
    // The session lives only in this block and is gone before ExportClip reads the frames file it
    // wrote. The codecs outlive it in the map declared outside.
    auto session = Nimbo::HostMedia::SearchSession::Open(storePath, error);
    if (!session || !session->Begin(error)) return ExportResult::kFailed;
    // What MP4 cannot hold is refused before the read.
    const std::set<Nimbo::StreamId> streams(request.streams.begin(),
                                            request.streams.end());
    if (!Nimbo::HostMedia::CheckExportable(mp4, session->codecs(), streams,
                                           error)) {
      return ExportResult::kFailed;
    }
    Nimbo::MediaService::Command command;
    command.streamSet1.insert(request.streams.begin(), request.streams.end());
    command.beginTime = request.from;
    command.endTime = request.to;
    Nimbo::HostMedia::ReadOptions options;
    options.framesPath = frames;
    Nimbo::HostMedia::SearchSummary summary;
    if (!session->Run(&command, options, &summary, error)) {
      return ExportResult::kFailed;
    }
    codecs = session->codecs();
  }
  Nimbo::HostMedia::ExportSummary summary;
  if (!Nimbo::HostMedia::ExportClip(frames, request.from, request.to, mp4,
                                    codecs, &summary, error)) {
    // rfind from position 0 tests for a prefix. The exporter's text is the only sign that tells an
    // empty range from a real failure, so this prefix must stay in step with its wording.
    return error->rfind("nothing to export", 0) == 0 ? ExportResult::kNothing
                                                     : ExportResult::kFailed;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(mp4, ec);
  if (ec) {
    *error = "the clip cannot be read";
    return ExportResult::kFailed;
  }
  // Checked on the file's size before reading, so an oversized clip is never loaded into memory.
  if (size > kMaxExportBytes) {
    *error = "The clip would be larger than " +
             std::to_string(kMaxExportBytes >> 20) + " MiB; export less.";
    return ExportResult::kTooLarge;
  }
  std::ifstream in(mp4, std::ios::binary);
  clip->assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  // A file that could not be opened sets the fail bit without the end-of-file bit and is reported
  // here, not returned as an empty clip.
  if (!in.good() && !in.eof()) {
    *error = "the clip cannot be read";
    return ExportResult::kFailed;
  }
  return ExportResult::kOk;
}

}  // namespace nimbo_server
