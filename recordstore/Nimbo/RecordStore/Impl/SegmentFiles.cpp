/*
 * Turns stream and segment ids into paths, and brings the files under a store's media folder back
 * in line with the rows of its index. The index decides: repair cuts live files down to the length
 * their row records and unlinks files that no row names, while finishing a deletion unlinks files
 * first and drops rows after. Writers and repair keep apart through two locks, SQLite's write lock
 * on the index and a flock on each segment file. Repair ends by finishing deletions, which runs in
 * transactions of its own.
 */
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/SegmentStore.h"

namespace Nimbo {
namespace RecordStore {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// High half of each byte first, so 0x3A becomes "3a". StreamFolderName and ReadSegments both name
// folders through this, so paths built from an id and from a row agree.
std::string HexOf(const std::uint8_t* bytes, int n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::string ErrnoText(const std::string& what, int err) {
  return what + " (" + std::strerror(err) + ")";
}

// A segment row with its stream's folder name.
struct SegmentRow {
  std::int64_t id = 0;
  std::string folder;
  // The length the index vouches for; repair cuts a longer live file down to it.
  std::int64_t bytes = 0;
  std::int64_t stream = 0;
  // With lastTime, bounds the index search for the segment's records when they are dropped.
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
};

// `where` is pasted straight after the join, so it must start with a space, or be empty to read
// the rows of every state. Rows are appended to `*rows`, and after a failure it may hold some of
// them.
bool ReadSegments(sqlite3* db, const std::string& store, const char* where,
                  std::vector<SegmentRow>* rows, std::string* error) {
  const std::string sql =
      std::string(
          "SELECT s.id, t.sid, s.bytes, s.stream, s.first_time, s.last_time"
          " FROM segments s JOIN streams t"
          " ON t.id = s.stream") +
      where;
  Statement s = Prepare(db, store, sql.c_str(), error);
  if (!s) return false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    // HexOf below reads 17 bytes from the blob, so a sid of another length is passed over.
    if (sqlite3_column_bytes(s.get(), 1) != 17) continue;
    SegmentRow row;
    row.id = sqlite3_column_int64(s.get(), 0);
    row.folder = HexOf(
        static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 1)), 17);
    row.bytes = sqlite3_column_int64(s.get(), 2);
    row.stream = sqlite3_column_int64(s.get(), 3);
    row.firstTime = sqlite3_column_int64(s.get(), 4);
    row.lastTime = sqlite3_column_int64(s.get(), 5);
    rows->push_back(std::move(row));
  }
  // The loop also ends on an error; without this check a partial list would pass for the whole
  // one.
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(store, "cannot read the segments", db));
    return false;
  }
  return true;
}

// Opens `path` for writing when no writer holds it; -1 otherwise (held,
// missing or not openable). The lock is held until the caller closes it.
int OpenUnheld(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so callers skip a link rather than cut the
  // file behind it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  // LOCK_NB gives up at once: repair calls this inside its write transaction and must not wait
  // there for a file's holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The segment id of a file name "<digits>.seg", or -1.
std::int64_t SegmentIdOf(const char* name) {
  std::int64_t id = 0;
  const char* p = name;
  // As the store names them: no sign, no leading zero (a "007.seg" is not
  // the store's).
  if (*p < '1' || *p > '9') return -1;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Checked before the multiplication: an id that passes is at most (INT64_MAX - 9) / 10, so ten
    // times it plus a digit of 9 still fits.
    if (id > (INT64_MAX - 9) / 10) return -1;
    id = id * 10 + (*p - '0');
  }
  // The rest must be exactly ".seg": "42.seg" gives 42, "42.seg.tmp" and "42" give -1.
  return std::strcmp(p, ".seg") == 0 ? id : -1;
}

// Accepts just what HexOf makes of 17 bytes: 34 characters, lower case. The length test also drops
// "." and "..".
bool IsStreamFolderName(const char* name) {
  if (std::strlen(name) != 34) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

// Ends a transaction however the scope ends.
class WriteTransaction {
 public:
  WriteTransaction(sqlite3* db, const std::string& store)
      : db_(db), store_(store) {}
  ~WriteTransaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool Begin(std::string* error) {
    // IMMEDIATE takes the write lock here and not at the first write, so what is read next cannot
    // be changed by another writer before the end.
    open_ = Exec(db_, store_, "BEGIN IMMEDIATE", error);
    return open_;
  }
  bool Commit(std::string* error) {
    // Cleared first so that the destructor does not roll back again. A failed COMMIT can leave the
    // transaction open, hence the explicit ROLLBACK below.
    open_ = false;
    if (Exec(db_, store_, "COMMIT", error)) return true;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }

 private:
  sqlite3* const db_;
  // A reference, so the string must outlive the transaction.
  const std::string& store_;
  bool open_ = false;
};

}  // namespace

bool IsSegmentStorePath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SegmentIndexPath(const std::string& store) {
  return store + "/" + kSegmentIndexName;
}

std::string SegmentMediaPath(const std::string& store) {
  return store + "/" + kSegmentMediaName;
}

std::string StreamFolderName(const StreamId& id) {
  std::uint8_t sid[17];
  EncodeStreamId(id, sid);
  return HexOf(sid, 17);
}

std::string StreamFolderPath(const std::string& store, const StreamId& id) {
  return SegmentMediaPath(store) + "/" + StreamFolderName(id);
}

std::string SegmentFilePath(const std::string& store, const StreamId& id,
                            std::int64_t segment) {
  return StreamFolderPath(store, id) + "/" + std::to_string(segment) + ".seg";
}

bool SyncFolder(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, ErrnoText(path + ": cannot open the folder", errno));
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  // Saved before the close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (!ok) SetError(error, ErrnoText(path + ": cannot sync the folder", err));
  return ok;
}

bool MakeFolder(const std::string& path, bool* made, std::string* error) {
  *made = false;
  if (::mkdir(path.c_str(), 0777) == 0) {
    *made = true;
    // The new name is an entry of the parent, so the parent is what gets synced: "store" for
    // "store/media", "." for a bare "store".
    const std::size_t slash = path.rfind('/');
    return SyncFolder(slash == std::string::npos ? "." : path.substr(0, slash),
                      error);
  }
  // A folder that is already there is fine, even if another process has just made it; a plain file
  // of that name is an error.
  if (errno == EEXIST && IsSegmentStorePath(path)) return true;
  SetError(error, ErrnoText(path + ": cannot make the folder", errno));
  return false;
}

bool RepairSegmentStore(sqlite3* db, const std::string& store,
                        std::string* error) {
  {
    // Under the write lock: no writer is inside a batch, so a file that no
    // writer holds is not being written.
    WriteTransaction transaction(db, store);
    if (!transaction.Begin(error)) return false;
    std::vector<SegmentRow> live;
    if (!ReadSegments(db, store, " WHERE s.state = 0", &live, error)) {
      return false;
    }
    const std::string media = SegmentMediaPath(store);
    for (const SegmentRow& row : live) {
      const std::string path =
          media + "/" + row.folder + "/" + std::to_string(row.id) + ".seg";
      struct stat st;
      // Only a surplus is cut: with 4096 bytes in the row, a file of 5000 goes back to 4096, while
      // a shorter or missing one is left alone.
      if (::stat(path.c_str(), &st) != 0 || st.st_size <= row.bytes) continue;
      const int fd = OpenUnheld(path);
      if (fd < 0) continue;
      if (::ftruncate(fd, row.bytes) == 0) ::fdatasync(fd);
      ::close(fd);
    }
    // Files no row names: a crash between a segment's creation and the
    // commit of its first row, or a batch rolled back by a writer killed
    // before it removed its file.
    // By folder and id: an id that a rolled-back batch of one stream used
    // may since name a segment of another.
    std::set<std::string> named;
    {
      std::vector<SegmentRow> all;
      // Reads rows of every state, so files of segments marked for deletion count as named here
      // and are left to FinishDeletions.
      if (!ReadSegments(db, store, "", &all, error)) return false;
      for (const SegmentRow& row : all) {
        named.insert(row.folder + "/" + std::to_string(row.id));
      }
    }
    if (DIR* dir = ::opendir(media.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (!IsStreamFolderName(e->d_name)) continue;
        const std::string folder = media + "/" + e->d_name;
        DIR* files = ::opendir(folder.c_str());
        if (files == nullptr) continue;
        bool removed = false;
        while (dirent* f = ::readdir(files)) {
          const std::int64_t id = SegmentIdOf(f->d_name);
          if (id < 0 || named.count(std::string(e->d_name) + "/" +
                                    std::to_string(id)) != 0) {
            continue;
          }
          const std::string path = folder + "/" + f->d_name;
          const int fd = OpenUnheld(path);
          if (fd < 0) continue;
          // Unlinked while the flock is still held, so no writer can take the file's lock in
          // between.
          if (::unlink(path.c_str()) == 0) removed = true;
          ::close(fd);
        }
        ::closedir(files);
        // The result is dropped: if a crash undoes the removal, the next repair can take the file
        // again.
        if (removed) SyncFolder(folder, nullptr);
      }
      ::closedir(dir);
    }
    // No row was changed; the commit ends the transaction, since SQLite does not nest the ones
    // FinishDeletions begins.
    if (!transaction.Commit(error)) return false;
  }
  return FinishDeletions(db, store, 2000, nullptr, error);
}

bool FinishDeletions(sqlite3* db, const std::string& store, int chunkRecords,
                     std::uint64_t* removedSegments, std::string* error) {
  std::vector<SegmentRow> marked;
  if (!ReadSegments(db, store, " WHERE s.state = 1 ORDER BY s.id", &marked,
                    error)) {
    return false;
  }
  if (marked.empty()) return true;
  const std::string media = SegmentMediaPath(store);
  std::set<std::string> folders;
  for (const SegmentRow& row : marked) {
    const std::string path =
        media + "/" + row.folder + "/" + std::to_string(row.id) + ".seg";
    // A missing file is no error: an earlier run may have unlinked it and stopped before its rows
    // were gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      SetError(error, ErrnoText(path + ": cannot remove the segment", errno));
      return false;
    }
    folders.insert(media + "/" + row.folder);
  }
  for (const std::string& folder : folders) {
    // The removals must be durable before any row goes, because the marked rows are what lets an
    // interrupted run be taken up again.
    if (!SyncFolder(folder, error)) return false;
  }
  // The rows, in short transactions: a recorder's commit waits for one
  // chunk at most. A segment's records lie in its stream's time span, so
  // the (stream, time) index finds them.
  Statement drop = Prepare(
      db, store,
      "DELETE FROM records WHERE id IN (SELECT id FROM records INDEXED BY"
      " records_by_time WHERE stream = ?3 AND time >= ?4 AND time <= ?5"
      " AND segment = ?1 LIMIT ?2)",
      error);
  Statement dropSegment =
      Prepare(db, store, "DELETE FROM segments WHERE id = ?1", error);
  if (!drop || !dropSegment) return false;
  // A chunk of 0 would delete nothing and never count as the last, so the loop below would not
  // end.
  if (chunkRecords < 1) chunkRecords = 1;
  for (const SegmentRow& row : marked) {
    for (;;) {
      WriteTransaction transaction(db, store);
      if (!transaction.Begin(error)) return false;
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(drop.get());
      sqlite3_bind_int64(drop.get(), 1, row.id);
      sqlite3_bind_int64(drop.get(), 2, chunkRecords);
      sqlite3_bind_int64(drop.get(), 3, row.stream);
      sqlite3_bind_int64(drop.get(), 4, row.firstTime);
      sqlite3_bind_int64(drop.get(), 5, row.lastTime);
      if (sqlite3_step(drop.get()) != SQLITE_DONE) {
        SetError(error, SqliteError(store, "cannot drop records", db));
        return false;
      }
      // Taken before the segment's own DELETE, which would replace the count.
      const int changed = sqlite3_changes(db);
      // A chunk that is not full is the last. With 4500 records and chunks of 2000 the deletes
      // take 2000, 2000 and 500, and the third transaction also drops the segment row; with 4000
      // the third finds none and does the same.
      bool last = changed < chunkRecords;
      if (last) {
        sqlite3_reset(dropSegment.get());
        sqlite3_bind_int64(dropSegment.get(), 1, row.id);
        if (sqlite3_step(dropSegment.get()) != SQLITE_DONE) {
          SetError(error, SqliteError(store, "cannot drop a segment", db));
          return false;
        }
      }
      if (!transaction.Commit(error)) return false;
      if (last) break;
    }
    // Counted after the commit, and added to whatever value the caller passed in.
    if (removedSegments != nullptr) ++*removedSegments;
  }
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo
