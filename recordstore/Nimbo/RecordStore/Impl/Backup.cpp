// BackupStore (Backup.h): the online backup of the index, then the segment
// files as that snapshot commits them.
#include "Nimbo/RecordStore/Backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/SegmentStore.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {
namespace {

// Takes the error number as an argument, because building the string could change errno before
// strerror reads it.
std::string ErrnoText(const std::string& path, const char* what, int err) {
  return path + ": " + what + ": " + std::strerror(err);
}

// Owns one descriptor and closes it on every return path. A negative value is allowed and means a
// failed open, which callers test through get(). Copying is deleted because two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen.
  int Close() {
    const int rc = ::close(fd_);
    // Cleared even when close fails, so that the destructor does not close the number again after
    // another open may have reused it.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Opens the file afresh just to sync it, for a file whose writer has already closed its own
// descriptor, as SQLite has in BackupIndex. A failed open skips the fsync and is reported under
// the same label.
bool SyncFile(const std::string& path, std::string* error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    SetError(error, ErrnoText(path, "fsync", errno));
    return false;
  }
  return true;
}

// The online backup of the SQLite file `from` into the new file `to`, in
// one step (one read transaction, so one snapshot).
bool BackupIndex(const std::string& from, const std::string& to,
                 std::uint64_t* bytes, std::string* error) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // The handle goes to its owner before the check, since sqlite3_open_v2 usually returns one even
  // on failure; that handle then supplies the error text.
  Connection src(raw);
  if (!src || sqlite3_errcode(src.get()) != SQLITE_OK) {
    SetError(error, SqliteError(from, "open", src.get()));
    return false;
  }
  sqlite3_busy_timeout(src.get(), kDefaultBusyTimeoutMs);
  raw = nullptr;
  sqlite3_open_v2(to.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  nullptr);
  Connection dst(raw);
  if (!dst || sqlite3_errcode(dst.get()) != SQLITE_OK) {
    SetError(error, SqliteError(to, "create", dst.get()));
    return false;
  }
  sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
  if (b == nullptr) {
    SetError(error, SqliteError(to, "backup", dst.get()));
    return false;
  }
  int rc;
  for (int tries = 0;; ++tries) {
    // -1 asks for all remaining pages in one step. Only BUSY and LOCKED are tried again: up to 200
    // sleeps of 25 ms, about 5 seconds on top of the waiting SQLite does itself.
    rc = sqlite3_backup_step(b, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || tries >= 200) break;
    sqlite3_sleep(25);
  }
  // Read before the finish call, which frees `b`.
  const int pages = sqlite3_backup_pagecount(b);
  const int finish = sqlite3_backup_finish(b);
  // Both codes are needed: finish does not report a step that gave up on BUSY or LOCKED, so `rc`
  // has to show that the last page was reached.
  if (rc != SQLITE_DONE || finish != SQLITE_OK) {
    SetError(error, SqliteError(from, "online backup", dst.get()));
    return false;
  }
  int pageSize = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(dst.get(), "PRAGMA page_size", -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    pageSize = sqlite3_column_int(st, 0);
  }
  // The statement must be finalized before the connection is closed below, as an open statement
  // would keep the connection alive.
  sqlite3_finalize(st);
  *bytes +=
      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  dst.reset();  // folds what the backup wrote into the file
  return SyncFile(to, error);
}

// Copies the first `length` bytes of `from` into the new file `to` and
// syncs it. `*missing` says that `from` does not exist.
bool CopyPrefix(const std::string& from, const std::string& to,
                std::uint64_t length, bool* missing, std::string* error) {
  *missing = false;
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    *missing = errno == ENOENT;
    SetError(error, ErrnoText(from, "open", errno));
    return false;
  }
  // O_EXCL makes an existing target an error instead of overwriting it. This matters next to hard
  // links, where writing into an existing name could change a file of the source store.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    SetError(error, ErrnoText(to, "create", errno));
    return false;
  }
  std::vector<char> buffer(1u << 20);
  std::uint64_t done = 0;
  while (done < length) {
    // Never asks for more than what is left, so bytes a writer appends past `length` stay out of
    // the copy. With a length of 2621440 the reads ask for at most 1048576, 1048576 and 524288
    // bytes. A length of 0 skips the loop and leaves an empty file.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), length - done));
    const ssize_t n =
        ::pread(in.get(), buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes is the end of the file before `length`: the file lacks bytes that the
    // index counts as committed, so the copy fails instead of coming out short.
    if (n <= 0) {
      SetError(error, n < 0 ? ErrnoText(from, "read", errno)
                            : from + ": shorter (" + std::to_string(done) +
                                  " bytes) than the index commits (" +
                                  std::to_string(length) + ")");
      return false;
    }
    std::size_t put = 0;
    // write may take only part of the buffer; `put` keeps the place until all `n` bytes are out.
    while (put < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buffer.data() + put,
                                static_cast<std::size_t>(n) - put);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        SetError(error, ErrnoText(to, "write", errno));
        return false;
      }
      put += static_cast<std::size_t>(w);
    }
    done += static_cast<std::uint64_t>(n);
  }
  // Close() is called explicitly because the destructor would drop its result, and a late write
  // error can first show there.
  if (::fsync(out.get()) != 0 || out.Close() != 0) {
    SetError(error, ErrnoText(to, "fsync", errno));
    return false;
  }
  return true;
}

// Two lower-case digits per byte, high half first, so the byte 0x0a gives "0a". A size of 0 gives
// an empty string without touching `data`, which may then be null.
std::string Hex(const void* data, int size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string t;
  for (int i = 0; i < size; ++i) {
    t += kDigits[p[i] >> 4];
    t += kDigits[p[i] & 15];
  }
  return t;
}

// Whether a writer holds `path` open for appending (its exclusive flock).
// A file that cannot be opened counts as held: it is copied, and the copy
// says why it cannot be.
bool HeldByAWriter(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return true;
  // Asks for a shared lock without waiting, so it fails while an exclusive one is held but does
  // not collide with other shared holders. Any other flock failure also counts as held, which
  // leads to a copy, the choice that shares no inode.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0;  // released at close
}

// One segment as the index snapshot knows it. `bytes` is the committed length; the file itself may
// already be longer.
struct SegmentRow {
  std::int64_t id = 0;
  std::int64_t stream = 0;
  std::uint64_t bytes = 0;
  bool deleting = false;
  std::string folder;  // the stream's folder name
};

bool ReadSegments(const std::string& index, std::vector<SegmentRow>* rows,
                  std::string* error) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(index.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Connection db(raw);
  if (!db || sqlite3_errcode(db.get()) != SQLITE_OK) {
    SetError(error, SqliteError(index, "open", db.get()));
    return false;
  }
  // The order by id within a stream is relied on by BackupFolder, which takes the last row of each
  // stream as its newest segment. The join leaves out segments without a stream row, since their
  // folder name comes from that row.
  Statement st = Prepare(db.get(), index,
                         "SELECT s.id, s.stream, s.bytes, s.state, t.sid"
                         " FROM segments s JOIN streams t ON t.id = s.stream"
                         " ORDER BY s.stream, s.id",
                         error);
  if (!st) return false;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    SegmentRow r;
    r.id = sqlite3_column_int64(st.get(), 0);
    r.stream = sqlite3_column_int64(st.get(), 1);
    const std::int64_t bytes = sqlite3_column_int64(st.get(), 2);
    // A negative length becomes 0, since the cast alone would turn it into a huge unsigned number.
    r.bytes = bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
    r.deleting = sqlite3_column_int(st.get(), 3) != 0;
    r.folder = Hex(sqlite3_column_blob(st.get(), 4),
                   sqlite3_column_bytes(st.get(), 4));
    rows->push_back(std::move(r));
  }
  // Any end other than DONE means the list is incomplete, and a backup built from it would lack
  // segments.
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(index, "read segments", db.get()));
    return false;
  }
  return true;
}

// kRetry means that a segment vanished after the snapshot was taken; BackupStore then starts over
// with a new snapshot. kFailed ends the backup at once.
enum class Attempt { kDone, kFailed, kRetry };

// Fills the new folder `tmp` with a complete store, but neither removes it on failure nor gives it
// its final name; both are left to BackupStore.
Attempt BackupFolder(const std::string& store, const std::string& tmp,
                     BackupResult* result, std::string* error) {
  if (::mkdir(tmp.c_str(), 0755) != 0) {
    SetError(error, ErrnoText(tmp, "mkdir", errno));
    return Attempt::kFailed;
  }
  const std::string index = SegmentIndexPath(tmp);
  // The index comes first and the segments follow from the copy, not from the live index. Files
  // that grow meanwhile still hold the prefix the snapshot commits; copied the other way round,
  // the index could name bytes that the files lack.
  if (!BackupIndex(SegmentIndexPath(store), index, &result->bytes, error)) {
    return Attempt::kFailed;
  }
  std::vector<SegmentRow> rows;
  if (!ReadSegments(index, &rows, error)) return Attempt::kFailed;
  std::map<std::int64_t, std::int64_t> newest;  // stream -> segment id
  // Later rows overwrite earlier ones, so with ids 4, 7 and 9 in stream 3 the entry ends as 9.
  for (const SegmentRow& r : rows) newest[r.stream] = r.id;
  const std::string media = SegmentMediaPath(tmp);
  if (::mkdir(media.c_str(), 0755) != 0) {
    SetError(error, ErrnoText(media, "mkdir", errno));
    return Attempt::kFailed;
  }
  std::map<std::string, bool> folders;
  for (const SegmentRow& r : rows) {
    if (r.deleting) continue;  // gone once DEST's next writer opens it
    const std::string folder = media + "/" + r.folder;
    // emplace reports true only the first time a folder name is seen, so each folder is made once.
    // The map also serves as the list of folders to sync at the end.
    if (folders.emplace(r.folder, true).second &&
        ::mkdir(folder.c_str(), 0755) != 0) {
      SetError(error, ErrnoText(folder, "mkdir", errno));
      return Attempt::kFailed;
    }
    const std::string name = "/" + std::to_string(r.id) + ".seg";
    const std::string from = SegmentMediaPath(store) + "/" + r.folder + name;
    const std::string to = folder + name;
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        SetError(error, from + ": removed (by a prune) during the backup");
        return Attempt::kRetry;
      }
      SetError(error, ErrnoText(from, "stat", errno));
      return Attempt::kFailed;
    }
    // A closed segment whose file holds exactly what the index commits is
    // shared; the newest may still grow, so it is copied up to its commit.
    // A linked file is one inode in both stores: one that grew or that a
    // repair cut would change both, so a segment a writer still holds (its
    // flock) is copied too.
    if (newest[r.stream] != r.id &&
        static_cast<std::uint64_t>(st.st_size) == r.bytes &&
        !HeldByAWriter(from)) {
      if (::link(from.c_str(), to.c_str()) == 0) {
        ++result->linked;
        continue;
      }
      if (errno == ENOENT) {
        SetError(error, from + ": removed (by a prune) during the backup");
        return Attempt::kRetry;
      }
      // These three mean that no link is possible here: another file system, links not permitted,
      // or too many links to the inode. The segment is then copied instead; other errors end the
      // backup.
      if (errno != EXDEV && errno != EPERM && errno != EMLINK) {
        SetError(error, ErrnoText(to, "link", errno));
        return Attempt::kFailed;
      }
    }
    bool missing = false;
    if (!CopyPrefix(from, to, r.bytes, &missing, error)) {
      return missing ? Attempt::kRetry : Attempt::kFailed;
    }
    ++result->copied;
    result->bytes += r.bytes;
  }
  // Syncs from the inside out: the stream folders, then the media folder, then the store folder.
  // All names in the tree are thus on disk before BackupStore renames it into place.
  for (const auto& f : folders) {
    if (!SyncFolder(media + "/" + f.first, error)) return Attempt::kFailed;
  }
  if (!SyncFolder(media, error) || !SyncFolder(tmp, error)) {
    return Attempt::kFailed;
  }
  return Attempt::kDone;
}

// The folder whose entry changes when `path` is renamed: "/data/out" gives "/data", and a bare
// "out" gives ".", because an empty path could not be opened for the sync.
std::string ParentOf(const std::string& path) {
  const std::filesystem::path p =
      std::filesystem::path(path).lexically_normal().parent_path();
  return p.empty() ? std::string(".") : p.string();
}

// Errors are ignored, and a missing path is not one. Linked segments only lose their name here;
// the source store keeps its own.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

// Builds the backup under a temporary name beside `dest` and renames it when complete, so `dest`
// does not appear half written. Handles a store folder and a single SQLite file; server stores are
// refused.
bool BackupStore(const std::string& store, const std::string& dest,
                 BackupResult* result, std::string* error) {
  *result = BackupResult();
  if (IsServerStoreName(store)) {
    SetError(error, StoreDisplayName(store) +
                        ": a server store is backed up with the server's "
                        "own tools (pg_basebackup, pg_dump)");
    return false;
  }
  struct stat st;
  if (::stat(store.c_str(), &st) != 0) {
    SetError(error, ErrnoText(store, "open", errno));
    return false;
  }
  // lstat does not follow links, so even a dangling symlink at `dest` counts as existing. Only
  // ENOENT lets the backup go on.
  if (dest.empty() || ::lstat(dest.c_str(), &st) == 0 || errno != ENOENT) {
    SetError(error, dest + ": exists already; a backup makes a new DEST");
    return false;
  }
  ::stat(store.c_str(), &st);
  // Check that it is a store before anything is written.
  {
    std::string why;
    Connection probe = OpenStore(store, OpenFor::kReading, &why);
    if (!probe) {
      SetError(error, why);
      return false;
    }
  }
  // A sibling of `dest`, so that the rename stays within one folder. For "/b/out" and pid 412 it
  // is "/b/out.backup-412"; the pid keeps processes running at the same time apart.
  const std::string tmp =
      dest + ".backup-" + std::to_string(static_cast<long>(::getpid()));
  RemoveTree(tmp);  // left by an earlier run of this pid that died
  const bool folder = S_ISDIR(st.st_mode);
  for (int attempt = 1; attempt <= kBackupAttempts; ++attempt) {
    // Set anew in each round, because a retry clears the whole result so that bytes and counts of
    // the dropped attempt are not added twice.
    result->attempts = attempt;
    Attempt a;
    if (folder) {
      a = BackupFolder(store, tmp, result, error);
    } else {
      // A single-file store is one SQLite database, so the index backup copies all of it. It has
      // no segments that could vanish and so never asks for a retry.
      a = BackupIndex(store, tmp, &result->bytes, error) ? Attempt::kDone
                                                         : Attempt::kFailed;
    }
    if (a == Attempt::kDone) {
      if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        SetError(error, ErrnoText(dest, "rename", errno));
        RemoveTree(tmp);
        return false;
      }
      // The rename is durable only once the parent folder is synced, so the outcome of that sync
      // is the outcome of the backup.
      return SyncFolder(ParentOf(dest), error);
    }
    RemoveTree(tmp);
    if (a == Attempt::kFailed) return false;
    *result = BackupResult();
  }
  // Reached only when every attempt lost a segment; the text set by the last one is kept and the
  // number of attempts added.
  if (error != nullptr) {
    *error += " (" + std::to_string(kBackupAttempts) + " attempts)";
  }
  return false;
}

}  // namespace RecordStore
}  // namespace Nimbo
