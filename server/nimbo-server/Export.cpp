/*
 * Checks an export query's text, then passes the request through the cheap refusals (measured
 * size, codecs) before a search whose frames are muxed into one MP4 in a temporary folder. The
 * finished clip leaves as an open descriptor in a move-only holder, while a guard object deletes
 * the folder on every return path. The folder's name carries the process id, and the sweep for
 * leftovers parses that same name, so the two must change together. Failures fill two strings: a
 * sentence for the client and a detail for the log.
 */
#include "nimbo-server/Export.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "Nimbo/HostMedia/Exporter.h"
#include "Nimbo/HostMedia/SearchSession.h"
#include "Nimbo/HostMedia/Utf8Text.h"
#include "Nimbo/RecordStore/Database.h"
#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {
namespace {

// Accepts bare digits only, so a sign, a space or an empty value fails, and so does zero. `out` is
// written only on success.
bool ParseMs(std::string_view text, std::int64_t* out) {
  if (text.empty() || text.size() > 15 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // At most 15 digits keep the value below 10^15, so the sum cannot overflow before the range
  // check.
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value < 1 || value > kMaxTime) return false;
  *out = value;
  return true;
}

// Returns false so that a parser can set its message and leave in one statement.
bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

constexpr std::string_view kFolderPrefix = "nimbo-export-";

// The pid in `name` when it is a folder name that ExportClipFile gives
// ("nimbo-export-<pid>-XXXXXX", as mkdtemp fills it in), else 0.
long FolderPid(std::string_view name) {
  // substr clamps, so a name shorter than the prefix just compares unequal.
  if (name.substr(0, kFolderPrefix.size()) != kFolderPrefix) return 0;
  name.remove_prefix(kFolderPrefix.size());
  const std::size_t dash = name.find('-');
  // At most nine digits keep the pid below 10^9, which fits a 32-bit long and pid_t. For
  // "nimbo-export-4321-aB3xYz" the dash is at 4, the digits are "4321" and the suffix has its six
  // characters, so the result is 4321.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  const std::string_view digits = name.substr(0, dash);
  const std::string_view suffix = name.substr(dash + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos ||
      suffix.size() != 6) {
    return 0;
  }
  for (char c : suffix) {
    // The cast matters: isalnum is undefined for a negative char, and file names may hold any
    // byte.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return 0;
  }
  long pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  return pid;
}

// A folder of our own under the temporary directory, removed with what it
// holds when this goes. Its name holds our pid, so that a later server can
// tell a folder whose server is gone.
class TempFolder {
 public:
  bool Make(const std::string& base, std::string* detail) {
    std::string pattern = base + "/" + std::string(kFolderPrefix) +
                          std::to_string(static_cast<long>(::getpid())) +
                          "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and it
    // creates the folder for this user alone.
    if (mkdtemp(pattern.data()) == nullptr) {
      *detail = "cannot make a folder in " + base + ": " + std::strerror(errno);
      return false;
    }
    // Set only after success, so the destructor never removes anything for a Make that failed.
    path_ = pattern;
    return true;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing a filesystem_error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Uses the largest unit that divides `ms` exactly: 3600000 gives "1 hour", 5400000 is no whole
// number of hours and gives "90 minutes".
std::string DurationWords(std::int64_t ms) {
  const auto words = [](std::int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (ms % 3600000 == 0) return words(ms / 3600000, "hour");
  if (ms % 60000 == 0) return words(ms / 60000, "minute");
  // Rounds up to whole seconds, so 1500 gives "2 seconds".
  return words((ms + 999) / 1000, "second");
}

bool ParseExportRequest(std::string_view streams, std::string_view from,
                        std::string_view to, std::int64_t maxMs,
                        ExportRequest* request, std::string* error) {
  // Filled locally, so `request` stays untouched when any check fails.
  ExportRequest r;
  if (streams.empty()) return Fail(error, "\"streams\" names no stream.");
  // Each turn takes the text up to the next plain comma. A plain comma at the very end leaves
  // nothing and just ends the loop.
  while (!streams.empty()) {
    const std::size_t comma = streams.find(',');
    // Braces may come percent-encoded.
    std::string item(streams.substr(0, comma));
    // One pass only: the search resumes after the replaced character, and any other percent code
    // stays as it is for the id parser to judge.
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
    for (;;) {
      const std::size_t next = item.find(',', start);
      Nimbo::StreamId id;
      // When no comma follows, `next - start` is still larger than what remains, and substr clamps
      // it to the rest of the item.
      if (!ParseStreamIdText(item.substr(start, next - start), &id)) {
        return Fail(error,
                    "\"streams\" holds an entry that is not a stream id like "
                    "{GUID}:0.");
      }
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
  // Counted on the parsed ids, because one item can yield several through encoded commas.
  if (r.streams.size() > kMaxExportStreams) {
    return Fail(error, "An export takes at most " +
                           std::to_string(kMaxExportStreams) + " streams.");
  }
  if (!ParseMs(from, &r.from) || !ParseMs(to, &r.to)) {
    return Fail(error,
                "\"from\" and \"to\" must be milliseconds since the epoch.");
  }
  if (r.from >= r.to) return Fail(error, "\"from\" must be before \"to\".");
  // Both times are positive here, so the difference cannot overflow. A range of exactly `maxMs`
  // passes.
  if (r.to - r.from > maxMs) {
    return Fail(error, "An export covers at most " + DurationWords(maxMs) +
                           ": export a shorter range, or the range in parts.");
  }
  *request = std::move(r);
  return true;
}

std::string DefaultTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

ExportedClip::~ExportedClip() {
  if (fd_ >= 0) ::close(fd_);
}

ExportedClip::ExportedClip(ExportedClip&& other) noexcept
    : fd_(other.fd_), size_(other.size_) {
  // The source gives up the descriptor, so only one destructor closes it.
  other.fd_ = -1;
}

ExportedClip& ExportedClip::operator=(ExportedClip&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

int ExportedClip::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// `clip` is assigned only on kOk. The order of steps matters: nothing is created on disk until the
// size and codec checks have passed.
ExportResult ExportClipFile(Nimbo::RecordStore::Database& store,
                            const std::string& storePath,
                            const ExportRequest& request,
                            std::uint64_t maxBytes, const std::string& tempDir,
                            ExportedClip* clip, std::string* error,
                            std::string* detail) {
  const auto failed = [error](const char* sentence) {
    *error = sentence;
    return ExportResult::kFailed;
  };
  const auto nothing = [error] {
    *error = "nothing to export: the range holds no video key frame or audio.";
    return ExportResult::kNothing;
  };
  // The shift turns bytes into whole MiB, rounding down: 536870912 is shown as 512.
  const auto tooLarge = [error, maxBytes] {
    *error = "The clip would be larger than " + std::to_string(maxBytes >> 20) +
             " MiB: export a shorter range, or fewer cameras at once.";
    return ExportResult::kTooLarge;
  };
  // The bound before anything is read or written: what the read delivers,
  // and so the clip, is within the records' lengths.
  Nimbo::RecordStore::RangeSize range;
  if (!store.MeasureRange(request.streams, request.from, request.to, &range,
                          detail)) {
    return failed("The store cannot be read.");
  }
  if (range.records == 0) return nothing();
  // Comparing first and then subtracting avoids both an underflow and the wrap that adding the
  // overhead could cause. With a limit of 10 MiB, records of exactly 9 MiB pass and one byte more
  // is refused.
  if (range.bytes > maxBytes || maxBytes - range.bytes < kClipOverheadBytes) {
    return tooLarge();
  }

  // The clip's title: its cameras' names (none when the list fails: the
  // clip does without).
  std::string title;
  std::vector<Nimbo::RecordStore::StreamSummary> listed;
  std::string listError;
  if (store.ListStreams(&listed, &listError)) {
    // The outer loop runs over the request, so the title gives the names in the order the streams
    // were asked for.
    for (const Nimbo::StreamId& id : request.streams) {
      for (const auto& s : listed) {
        if (!(s.info.id == id) || s.info.name.empty()) continue;
        if (!title.empty()) title += ", ";
        title += s.info.name;
      }
    }
  }

  auto session = Nimbo::HostMedia::SearchSession::Open(storePath, detail);
  if (!session || !session->Begin(detail)) {
    return failed("The store cannot be read.");
  }
  const std::set<Nimbo::StreamId> streams(request.streams.begin(),
                                          request.streams.end());
  // What MP4 cannot hold is refused before the read; the message names the
  // clip by the name the client saves it under.
  if (!Nimbo::HostMedia::CheckExportable("export.mp4", session->codecs(),
                                         streams, error)) {
    *detail = *error;
    return ExportResult::kFailed;
  }
  // Declared before `stream`, so it is destroyed after it: the muxer is gone before its folder is
  // removed.
  TempFolder folder;
  if (!folder.Make(tempDir, detail)) return failed("The export failed.");
  const std::string mp4 = folder.path() + "/clip.mp4";
  // A forward read goes into the muxer as it arrives: the clip is the one
  // file written.
  Nimbo::HostMedia::ClipStream stream(request.from, request.to, mp4,
                                      session->codecs(), streams,
                                      Nimbo::HostMedia::ValidUtf8(title));
  Nimbo::HostMedia::ReadOptions options;
  options.frameSink = [&stream](const std::uint8_t* frame, std::size_t size) {
    stream.Take(frame, size);
  };
  // Ends the read early once the muxer has failed, since further frames would be wasted.
  options.stopRequested = [&stream] { return stream.failed(); };
  Nimbo::MediaService::Command command;
  command.streamSet1.insert(request.streams.begin(), request.streams.end());
  command.beginTime = request.from;
  command.endTime = request.to;
  command.direction = 1;
  Nimbo::HostMedia::SearchSummary summary;
  Nimbo::HostMedia::ExportSummary exported;
  if (!session->Run(&command, options, &summary, detail) || stream.failed()) {
    // Called for its detail only: whatever it returns, the export has failed.
    if (stream.failed()) stream.Finish(&exported, detail);
    return failed("The export failed.");
  }
  // A Run that succeeds is not enough. Without a clean end of stream, or with malformed or foreign
  // frames, the clip could lack media and still look complete.
  if (summary.endOfStream == 0 || summary.endOfStreamResult != 0 ||
      summary.malformed != 0 || summary.otherSession != 0) {
    *detail = "the read did not end as it should (end-of-stream result " +
              std::to_string(summary.endOfStreamResult) + ")";
    return failed("The export failed.");
  }
  if (!stream.Finish(&exported, detail)) {
    // Tests for a prefix of the exporter's message, so this depends on its wording: if that text
    // changes, an empty range is reported as kFailed instead of kNothing.
    if (detail->rfind("nothing to export", 0) == 0) return nothing();
    return failed("The export failed.");
  }
  const int fd = ::open(mp4.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *detail = "cannot read " + mp4 + ": " + std::strerror(errno);
    // Closed only after the message is built, because close may overwrite errno.
    if (fd >= 0) ::close(fd);
    return failed("The export failed.");
  }
  // From here `made` owns the descriptor, so the refusal below closes it too.
  ExportedClip made(fd, static_cast<std::uint64_t>(st.st_size));
  if (made.size() > maxBytes) return tooLarge();  // the bound held before
  // The folder goes when `folder` does; the open file stays readable.
  *clip = std::move(made);
  return ExportResult::kOk;
}

std::size_t RemoveStaleExportFolders(const std::string& tempDir) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  // Iterates with an error_code: a directory that cannot be opened or read on ends the loop, and
  // the count so far is returned.
  for (fs::directory_iterator it(tempDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const long pid = FolderPid(it->path().filename().string());
    // Our own pid is skipped, as a folder bearing it may be in use by this process. Zero must not
    // reach kill, where it means the whole process group.
    if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
    std::error_code statError;
    // A link or a file of that name is not ours.
    if (!fs::is_directory(fs::symlink_status(it->path(), statError))) continue;
    // Gone: no such process. A live one (or one we may not signal) keeps
    // its folder.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code removeError;
    // remove_all returns the number of entries removed, but its largest value on error, so the
    // error code is checked as well.
    if (fs::remove_all(it->path(), removeError) != 0 && !removeError) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace nimbo_server
