#include "Nimbo/RecordStore/Impl/SegmentAppender.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Schema.h"

namespace Nimbo {
namespace RecordStore {

namespace {

std::string ErrnoText(const std::string& what, int err) {
  return what + " (" + std::strerror(err) + ")";
}

}  // namespace

SegmentAppender::SegmentAppender(sqlite3* db, std::string store,
                                 std::int64_t spanMs)
    : db_(db),
      store_(std::move(store)),
      spanMs_(std::max<std::int64_t>(spanMs, 1)) {}

SegmentAppender::~SegmentAppender() {
  for (auto& entry : streams_) {
    Close(&entry.second.current);
    Close(&entry.second.previous);
  }
}

bool SegmentAppender::Prepare(std::string* error) {
  insertSegment_ =
      RecordStore::Prepare(db_, store_,
                           "INSERT INTO segments(stream, bytes, first_time,"
                           " last_time, state) VALUES(?1, 0, ?2, ?2, 0)",
                           error);
  updateSegment_ =
      RecordStore::Prepare(db_, store_,
                           "UPDATE segments SET bytes = ?2,"
                           " records = records + ?5,"
                           " first_time = min(first_time, ?3),"
                           " last_time = max(last_time, ?4) WHERE id = ?1",
                           error);
  segmentState_ = RecordStore::Prepare(
      db_, store_, "SELECT state FROM segments WHERE id = ?1 AND stream = ?2",
      error);
  return insertSegment_ && updateSegment_ && segmentState_;
}

void SegmentAppender::NoteErrno(int err) {
  if (err == ENOSPC || err == EDQUOT) diskFull_ = true;
}

void SegmentAppender::Close(Open* o) {
  if (o->fd >= 0) ::close(o->fd);  // releases the flock
  *o = Open();
}

std::int64_t SegmentAppender::SpanOf(const StreamId& id) const {
  // A stagger of up to a quarter of the span, the same for a stream in
  // every process, so that streams started together cut at other times.
  std::uint8_t sid[17];
  EncodeStreamId(id, sid);
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : sid) h = (h ^ b) * 1099511628211ull;
  const std::uint64_t range = static_cast<std::uint64_t>(spanMs_ / 4) + 1;
  return spanMs_ + static_cast<std::int64_t>(h % range);
}

bool SegmentAppender::StillLive(std::int64_t key, const Open& o, bool* live,
                                std::string* error) {
  sqlite3_stmt* s = segmentState_.get();
  sqlite3_bind_int64(s, 1, o.id);
  sqlite3_bind_int64(s, 2, key);
  const int rc = sqlite3_step(s);
  *live = rc == SQLITE_ROW && sqlite3_column_int64(s, 0) == 0;
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    SetError(error, SqliteError(store_, "cannot read a segment", db_));
    return false;
  }
  // A file unlinked under the writer (by a prune, or by hand) is not the
  // one its row names any more: what went into it would be lost.
  struct stat st;
  if (*live && (::fstat(o.fd, &st) != 0 || st.st_nlink == 0)) *live = false;
  return true;
}

bool SegmentAppender::Begin(std::int64_t key, const StreamId& id,
                            std::int64_t time, Stream* s, std::string* error) {
  bool made = false;
  if (!mediaMade_) {
    if (!MakeFolder(SegmentMediaPath(store_), &made, error)) {
      NoteErrno(errno);
      return false;
    }
    mediaMade_ = true;
  }
  const std::string folder = StreamFolderPath(store_, id);
  if (!MakeFolder(folder, &made, error)) {
    NoteErrno(errno);
    return false;
  }
  sqlite3_stmt* ins = insertSegment_.get();
  sqlite3_bind_int64(ins, 1, key);
  sqlite3_bind_int64(ins, 2, time);
  const int rc = sqlite3_step(ins);
  sqlite3_reset(ins);
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(store_, "cannot add a segment", db_));
    return false;
  }
  Open o;
  o.id = sqlite3_last_insert_rowid(db_);
  const std::string path = SegmentFilePath(store_, id, o.id);
  o.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (o.fd < 0) {
    NoteErrno(errno);
    SetError(error, ErrnoText(path + ": cannot make a segment", errno));
    return false;
  }
  // A file of this name is one a rolled-back batch left (its id was never
  // committed): unless a writer still holds it, it is ours to start over.
  if (::flock(o.fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(o.fd, 0) != 0) {
    SetError(error, ErrnoText(path + ": cannot take the new segment", errno));
    ::close(o.fd);
    return false;
  }
  o.path = path;
  s->folder = folder;
  o.firstTime = time;
  o.lastTime = time;
  o.batchLast = time;
  o.isNew = true;
  s->previous = s->current;
  s->current = o;
  return true;
}

bool SegmentAppender::Append(std::int64_t key, const StreamId& id,
                             std::int64_t time, bool keyFrame,
                             const std::uint8_t* body, std::size_t size,
                             std::int64_t* segment, std::int64_t* offset,
                             std::string* error) {
  Stream& s = streams_[key];
  if (!s.current.inBatch) {
    if (s.current.fd >= 0) {
      // A prune may have marked it for deletion since the last batch.
      bool live = false;
      if (!StillLive(key, s.current, &live, error)) return false;
      if (!live) Close(&s.current);
    }
    // The span without overflow over the whole int64 range of times.
    const bool spanned =
        time >= s.current.firstTime &&
        static_cast<std::uint64_t>(time) -
                static_cast<std::uint64_t>(s.current.firstTime) >=
            static_cast<std::uint64_t>(SpanOf(id));
    const bool cut = s.current.fd < 0 || (spanned && (keyFrame || !s.hasKeys));
    if (cut && !Begin(key, id, time, &s, error)) return false;
    s.current.inBatch = true;
    s.current.written = 0;
    s.current.batchRecords = 0;
    s.current.batchLast = time;
  }
  Open& o = s.current;
  const std::int64_t at = o.end + o.written;
  // Gathered, and written with one pwrite per stream at Flush.
  try {
    s.pending.insert(s.pending.end(), body, body + size);
  } catch (const std::bad_alloc&) {
    SetError(error, o.path + ": no memory for a batch");
    return false;
  }
  o.written += static_cast<std::int64_t>(size);
  ++o.batchRecords;
  o.firstTime = std::min(o.firstTime, time);
  o.batchLast = std::max(o.batchLast, time);
  if (keyFrame) s.hasKeys = true;
  *segment = o.id;
  *offset = at;
  return true;
}

bool SegmentAppender::Flush(std::string* error) {
  for (auto& entry : streams_) {
    Stream& st = entry.second;
    Open& o = st.current;
    if (!o.inBatch) continue;
    std::size_t done = 0;
    while (done < st.pending.size()) {
      const ssize_t n =
          ::pwrite(o.fd, st.pending.data() + done, st.pending.size() - done,
                   static_cast<off_t>(o.end + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        NoteErrno(err);
        SetError(error,
                 ErrnoText(o.path + ": cannot write to the segment", err));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (o.written > 0 && ::fdatasync(o.fd) != 0) {
      // A file system may find it full only when it writes back.
      NoteErrno(errno);
      SetError(error, ErrnoText(o.path + ": cannot sync the segment", errno));
      return false;
    }
    sqlite3_stmt* u = updateSegment_.get();
    sqlite3_bind_int64(u, 1, o.id);
    sqlite3_bind_int64(u, 2, o.end + o.written);
    sqlite3_bind_int64(u, 3, o.firstTime);
    sqlite3_bind_int64(u, 4, o.batchLast);
    sqlite3_bind_int64(u, 5, o.batchRecords);
    const int rc = sqlite3_step(u);
    sqlite3_reset(u);
    if (rc != SQLITE_DONE) {
      SetError(error, SqliteError(store_, "cannot update a segment", db_));
      return false;
    }
  }
  // New files: their folders' entries, after the data.
  for (auto& entry : streams_) {
    const Open& o = entry.second.current;
    if (!o.inBatch || !o.isNew) continue;
    if (!SyncFolder(entry.second.folder, error)) {
      NoteErrno(errno);
      return false;
    }
  }
  return true;
}

void SegmentAppender::Committed() {
  for (auto& entry : streams_) {
    Stream& s = entry.second;
    s.pending.clear();
    Open& o = s.current;
    if (o.inBatch) {
      o.end += o.written;
      o.written = 0;
      o.lastTime = std::max(o.lastTime, o.batchLast);
      o.isNew = false;
      o.inBatch = false;
    }
    Close(&s.previous);
  }
}

void SegmentAppender::RolledBack() {
  for (auto& entry : streams_) {
    Stream& s = entry.second;
    s.pending.clear();
    Open& o = s.current;
    if (!o.inBatch) continue;
    if (o.isNew) {
      ::unlink(o.path.c_str());
      Close(&o);
      s.current = s.previous;
      s.previous = Open();
    } else {
      // Bytes past the committed end never reach a row, and the next
      // batch writes over them from the committed end. Cutting them frees
      // their space; should even that fail, the next writer's open cuts
      // them once this one is gone.
      if (::ftruncate(o.fd, o.end) != 0) {
      }
      o.written = 0;
      o.inBatch = false;
    }
  }
}

}  // namespace RecordStore
}  // namespace Nimbo
