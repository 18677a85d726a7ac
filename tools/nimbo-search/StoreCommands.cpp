/*
 * Copies a whole store, either into the folder format or as a backup. Migration builds the new
 * store under a temporary name beside its target, reads old and new through separate search
 * sessions to compare them window by window, and only then syncs and renames the result into
 * place. Its error returns after copying has begun remove the temporary folder. Backup leaves the
 * copying to the record store library and prints the resulting counts. Both commands take their
 * two paths from the same parser.
 */
#include "nimbo-search/StoreCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "Nimbo/HostMedia/SearchSession.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Nimbo/RecordStore/Backup.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Platform/MediaService/MediaFrame.h"
#include "nimbo-search/Commands.h"
#include "nimbo-search/Interrupt.h"
#include "nimbo-search/Progress.h"

namespace nimbo_search {

// Constants at namespace scope are normally private to their source file; the extern declarations
// in the included header are what let other files link to these three.
const char kUsageMigrate[] = "nimbo-search migrate OLD NEW";
const char kUsageBackup[] = "nimbo-search backup STORE DEST";
const char kHelpStoreCommands[] =
    "\nmigrate: copies the single-file store OLD (made by earlier versions) "
    "into a new\n  store folder NEW, every stream and record in order, then "
    "reads both through the\n  search media service and compares them frame "
    "for frame. NEW must not exist (or\n  be an empty folder); it is built "
    "beside NEW and appears only when checked.\n"
    "\nbackup: copies STORE into DEST while recorders write it: the index "
    "through SQLite's\n  online backup, closed segments hard-linked (copied "
    "on another file system), open\n  ones up to the last commit. DEST must "
    "not exist; it appears only when whole.\n";

namespace {

using Nimbo::HostMedia::FormatStreamId;
using Nimbo::HostMedia::FormatTime;
using Nimbo::HostMedia::SearchSession;
using Nimbo::RecordStore::StoreDisplayName;

// Each stream is compared a window at a time, so memory stays bounded by
// the frames of one window.
constexpr std::int64_t kCompareWindowMs = 10 * 60 * 1000;

// One FNV-1a step per byte: xor, then multiply, with overflow wrapping modulo 2^64. Passing the
// previous result as `h` chains several fields into one digest, so the order of the calls matters.
std::uint64_t Fnv(std::uint64_t h, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// A digest of what a frame carries, without the session's id (each session
// has its own).
std::uint64_t FrameDigest(const std::uint8_t* frame, std::size_t size,
                          std::int64_t* time) {
  Nimbo::FrameView v;
  if (Nimbo::ParseFrame(frame, size, &v) != Nimbo::FrameStatus::kOk) {
    *time = 0;
    // A frame that does not parse is hashed byte for byte, so it still takes part in the
    // comparison, with time 0.
    return Fnv(14695981039346656037ull, frame, size);
  }
  *time = v.timestamp;
  std::uint64_t h = 14695981039346656037ull;
  const std::uint8_t head[4] = {v.mediaType, v.direction, v.position,
                                static_cast<std::uint8_t>(v.endOfStream)};
  // Fields are hashed one by one rather than as a whole struct, which keeps pointers, padding and
  // the session's id out of the digest. The optional parts count only when present.
  h = Fnv(h, head, sizeof head);
  if (v.descriptor != nullptr) {
    h = Fnv(h, v.descriptor, Nimbo::FrameLayout::kDescriptor.size);
  }
  h = Fnv(h, &v.streamId, sizeof v.streamId);
  h = Fnv(h, &v.timestamp, sizeof v.timestamp);
  h = Fnv(h, &v.resultCode, sizeof v.resultCode);
  if (v.payload != nullptr) h = Fnv(h, v.payload, v.payloadLength);
  if (v.config != nullptr) h = Fnv(h, v.config, v.configLength);
  return h;
}

// Only the digest and the time are kept, not the frame's bytes, so a window costs 16 bytes a frame
// however large the pictures are.
struct Frame {
  std::uint64_t digest;
  std::int64_t time;
};

// Reads one stream forward between two times and passes a digest of each frame to `sink`. The
// frame callback holds `sink` by reference, so it is valid only during this call.
bool ReadWindow(SearchSession& session, const Nimbo::StreamId& id,
                std::int64_t from, std::int64_t to,
                const std::function<void(const Frame&)>& sink,
                std::string* error) {
  Nimbo::MediaService::Command command;
  command.streamSet1.insert(id);
  command.beginTime = from;
  command.endTime = to;
  command.direction = 1;
  Nimbo::HostMedia::ReadOptions options;
  options.stopRequested = [] { return Interrupted(); };
  options.frameSink = [&sink](const std::uint8_t* frame, std::size_t size) {
    Frame f;
    f.digest = FrameDigest(frame, size, &f.time);
    sink(f);
  };
  Nimbo::HostMedia::SearchSummary summary;
  return session.Run(&command, options, &summary, error);
}

// Reads every stream of both stores forward over its whole span and
// compares them frame for frame. False with `error` at the first
// difference.
bool CompareStores(const std::string& oldStore, const std::string& newStore,
                   std::string* error) {
  std::unique_ptr<SearchSession> a = SearchSession::Open(oldStore, error);
  if (!a) return false;
  std::unique_ptr<SearchSession> b = SearchSession::Open(newStore, error);
  if (!b) return false;
  // Streams are paired by position below, so both stores must list the same number of them in the
  // same order.
  if (a->streams().size() != b->streams().size()) {
    *error = "the copy holds " + std::to_string(b->streams().size()) +
             " streams, the original " + std::to_string(a->streams().size());
    return false;
  }
  if (!a->Begin(error) || !b->Begin(error)) return false;
  Progress progress("checking");
  for (std::size_t i = 0; i < a->streams().size(); ++i) {
    const auto& s = a->streams()[i];
    const auto& t = b->streams()[i];
    const std::string name =
        FormatStreamId(s.info.id) + " (" + s.info.name + ")";
    if (!(s.info.id == t.info.id) || s.info.name != t.info.name ||
        s.info.codec != t.info.codec || s.recordCount != t.recordCount ||
        s.firstTime != t.firstTime || s.lastTime != t.lastTime) {
      *error = "stream " + name + " differs in the copy (id, name, codec, " +
               "record count or span)";
      return false;
    }
    // An empty stream has no span to read; its id, name and codec have been compared above.
    if (s.recordCount == 0) continue;
    for (std::int64_t from = s.firstTime; from <= s.lastTime;
         from += kCompareWindowMs) {
      // The windows must neither overlap nor leave a gap, hence the -1. A span from 1000 to 700000
      // is read as 1000 to 600999, then 601000 to 700000, where the last window is cut at the
      // stream's end.
      const std::int64_t to = std::min(s.lastTime, from + kCompareWindowMs - 1);
      // The old store's window is collected first and the copy's frames are checked against it as
      // they arrive, so only one list is held.
      std::vector<Frame> want;
      if (!ReadWindow(
              *a, s.info.id, from, to,
              [&want](const Frame& f) { want.push_back(f); }, error)) {
        return false;
      }
      std::size_t n = 0;
      std::string diff;
      if (!ReadWindow(
              *b, s.info.id, from, to,
              [&](const Frame& f) {
                // Only the first difference is recorded, though counting goes on. Testing `n`
                // against the size first reports a surplus frame and also keeps the index in
                // range.
                if (diff.empty() &&
                    (n >= want.size() || want[n].digest != f.digest)) {
                  diff = "frame " + std::to_string(n) + " at " +
                         FormatTime(f.time);
                }
                ++n;
              },
              error)) {
        return false;
      }
      // Here `n` can only be smaller than want.size(), since a surplus frame would have set
      // `diff`, so want[n] is the first frame the copy lacks.
      if (diff.empty() && n != want.size()) {
        diff = "frame " + std::to_string(n) + " at " +
               FormatTime(want[n].time) + " is missing";
      }
      if (!diff.empty()) {
        *error = "the copy differs in stream " + name + " read from " +
                 FormatTime(from) + ": " + diff;
        return false;
      }
      progress.Update(-1, name + " " + FormatTime(to));
    }
  }
  progress.Finish();
  return true;
}

// fsync of a file or folder; false when it cannot be had.
bool SyncPath(const std::string& path) {
  // Read-only access is enough for fsync and is the only way to open a folder; syncing a folder
  // makes its entries, such as a new name, durable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A bare name such as "new" has an empty parent, which becomes "." so that SyncPath has a folder
// to open.
std::string ParentOf(const std::string& path) {
  const std::string parent =
      std::filesystem::path(path).lexically_normal().parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// Errors are dropped, because the callers either clear a leftover or already have an earlier
// failure to report.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

bool ParseStorePair(int argc, const char* const* argv, StorePairArgs* out,
                    std::string* error) {
  const std::string command = argv[0];
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string w = argv[i];
    // A lone "-" counts as a path. For "--x=5" the error names only "--x". A path that starts with
    // a dash has to be given as "./-name".
    if (w.size() > 1 && w[0] == '-') {
      *error = "unknown option " + w.substr(0, w.find('='));
      return false;
    }
    words.push_back(w);
  }
  const bool migrate = command == "migrate";
  if (words.size() != 2 || words[0].empty() || words[1].empty()) {
    *error =
        command + (migrate ? " takes OLD and NEW" : " takes STORE and DEST");
    return false;
  }
  if (words[0] == words[1]) {
    *error = command + ": both paths are '" + words[0] + "'";
    return false;
  }
  // `out` is written only once all checks have passed, so a usage error leaves it untouched.
  out->from = words[0];
  out->to = words[1];
  return true;
}

int RunMigrate(const StorePairArgs& args) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused even if it leads to an empty
  // folder. A real empty folder may stay, because rename can replace it.
  if (::lstat(args.to.c_str(), &st) == 0) {
    std::error_code ec;
    if (!S_ISDIR(st.st_mode) || !std::filesystem::is_empty(args.to, ec)) {
      return Fail(args.to + ": exists already; migrate makes a new store");
    }
  }
  // Being a sibling of the target keeps the rename within one directory, and the process id keeps
  // runs going on at the same time apart. A leftover under the same name is cleared first.
  const std::string tmp =
      args.to + ".migrate-" + std::to_string(static_cast<long>(::getpid()));
  RemoveTree(tmp);
  std::string error;
  {
    Progress progress("migrating");
    const bool ok = Nimbo::RecordStore::MigrateStore(
        args.from, tmp,
        [&progress](std::uint64_t done, std::uint64_t total) {
          // A store without records reports a finished bar instead of dividing zero by zero.
          progress.Update(total == 0 ? 1.0 : double(done) / double(total),
                          std::to_string(done) + " of " +
                              std::to_string(total) + " records");
        },
        [] { return Interrupted(); }, &error);
    progress.Finish();
    if (!ok) {
      RemoveTree(tmp);
      return Fail(error);
    }
  }
  // Runs after the block above has ended, so the migration's progress line is gone before the
  // comparison draws its own.
  if (!CompareStores(args.from, tmp, &error)) {
    RemoveTree(tmp);
    return Fail(error);
  }
  // The writer's last commits are in the index once it closed (its last
  // connection folds the WAL in); the folder and its new name are synced
  // too, so that NEW, once there, is whole after a power failure.
  if (!SyncPath(tmp + "/index.sqlite") || !SyncPath(tmp) ||
      ::rename(tmp.c_str(), args.to.c_str()) != 0 ||
      !SyncPath(ParentOf(args.to))) {
    // The reason is saved before RemoveTree, whose own system calls may change errno.
    const std::string why = std::strerror(errno);
    RemoveTree(tmp);
    return Fail(args.to + ": sync and rename: " + why);
  }
  std::printf("Migrated %s into %s and compared them frame for frame\n",
              StoreDisplayName(args.from).c_str(), args.to.c_str());
  return 0;
}

// The counts in `r` are read only after success; the command itself has nothing to undo on
// failure.
int RunBackup(const StorePairArgs& args) {
  Nimbo::RecordStore::BackupResult r;
  std::string error;
  if (!Nimbo::RecordStore::BackupStore(args.from, args.to, &r, &error)) {
    return Fail(error);
  }
  std::printf(
      "Backed up %s into %s: %llu segments linked, %llu copied, "
      "%llu bytes copied\n",
      args.from.c_str(), args.to.c_str(),
      static_cast<unsigned long long>(r.linked),
      static_cast<unsigned long long>(r.copied),
      static_cast<unsigned long long>(r.bytes));
  return 0;
}

}  // namespace nimbo_search
