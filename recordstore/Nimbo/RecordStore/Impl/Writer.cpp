#include "Nimbo/RecordStore/Writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>

#include "Nimbo/RecordStore/Impl/BatchCounters.h"
#include "Nimbo/RecordStore/Impl/Mutex.h"
#include "Nimbo/RecordStore/Impl/PgWriter.h"
#include "Nimbo/RecordStore/Impl/RecordCodec.h"
#include "Nimbo/RecordStore/Impl/SegmentAppender.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Impl/StreamList.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

// "{GUID}:INDEX", as the host tool writes stream ids.
std::string StreamText(const StreamId& id) {
  return id.guid.ToString() + ":" + std::to_string(id.index);
}

// The checkpointer folds the WAL into the store's file once it holds this
// much that is not folded yet (SQLite's own default is 1000 pages, 16 MiB
// of 16 KiB pages). A checkpoint syncs the WAL first, so a power failure
// loses at most about this much of the last commits.
constexpr std::int64_t kCheckpointBytes = std::int64_t{16} << 20;
// A WAL of this size makes the writer's commit wait for a checkpoint that
// folds all of it (and syncs the file), after which the WAL starts over: a
// writer that outruns the disk, which the checkpointer's passive
// checkpoints never catch up with, keeps the WAL (and its removal when the
// last connection closes) bounded. A reader's snapshot keeps what was
// committed after it from being folded, so while a read holds one the WAL
// grows past this limit, and starts over once no read needs it.
constexpr std::int64_t kWalLimitBytes = std::int64_t{256} << 20;

// Runs the store's checkpoints on a thread of its own, with a connection of
// its own, so that the writer's commits do not wait for the syncs of the
// WAL and the file that a checkpoint makes (synchronous=NORMAL). PASSIVE
// checkpoints never wait for readers or writers; SQLite lets one checkpoint
// run at a time in all the processes on the store. The writer's WAL hook
// tells it how many frames the WAL holds after each commit (on the writer's
// thread); everything else runs on its own thread.
class Checkpointer {
 public:
  Checkpointer(Connection db, std::int64_t everyFrames)
      : db_(std::move(db)), everyFrames_(everyFrames) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Checkpointer() {
    {
      MutexLock lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  void Committed(int walFrames) {
    bool due;
    {
      MutexLock lock(mutex_);
      // A WAL that starts over is smaller than what was folded of the old.
      if (walFrames < folded_) folded_ = 0;
      frames_ = walFrames;
      due = frames_ - folded_ >= everyFrames_;
    }
    if (due) wake_.notify_one();
  }

  // Returns once no checkpoint of this thread runs.
  void WaitIdle() {
    MutexLock lock(mutex_);
    while (running_) lock.Wait(idle_);
  }

 private:
  void Run() {
    for (;;) {
      {
        MutexLock lock(mutex_);
        while (!stop_ && frames_ - folded_ < everyFrames_) lock.Wait(wake_);
        if (stop_) return;
        running_ = true;
      }
      int log = 0;
      int done = 0;
      const int rc = sqlite3_wal_checkpoint_v2(
          db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
      {
        MutexLock lock(mutex_);
        running_ = false;
        if (rc == SQLITE_OK && done >= 0) {
          folded_ = done;
          if (done < log) {
            // A reader's snapshot holds the rest of the WAL: nothing more
            // folds until it moves on, so try again at the next commit or
            // shortly, instead of at once and for as long as it reads.
            idle_.notify_all();
            lock.WaitFor(wake_, std::chrono::milliseconds(250));
            continue;
          }
        } else if (rc == SQLITE_BUSY) {
          // Another connection's checkpoint runs (several writers share a
          // store): try again shortly, rather than wait for the next
          // everyFrames_ of commits that may never come.
          idle_.notify_all();
          lock.WaitFor(wake_, std::chrono::milliseconds(100));
          continue;
        } else {
          // Failed: the next everyFrames_ of commits asks again, and the
          // writer checkpoints itself at the WAL's limit.
          folded_ = frames_;
        }
      }
      idle_.notify_all();
    }
  }

  Connection db_;
  const std::int64_t everyFrames_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  std::int64_t frames_ GUARDED_BY(mutex_) = 0;  // in the WAL at the last commit
  std::int64_t folded_ GUARDED_BY(mutex_) = 0;  // of those, in the file
  std::thread thread_;
};

}  // namespace

struct Writer::Impl {
  int lockTimeoutMs = 0;
  bool lockTimedOut = false;  // the last failure of a batch's, see Failure
  bool nameTaken = false;     // see Writer::NameTaken
  bool diskFull = false;      // see Writer::DiskFull
  Connection db;
  Statement insertStream;
  Statement namedStream;
  Statement insertRecord;
  Statement addCounters;
  Statement begin;
  Statement commit;
  Statement rollback;
  Statement firstWithin;
  Statement lastWithin;
  std::map<StreamId, std::int64_t> keys;  // every stream's integer key
  std::map<std::int64_t, BatchCounters>
      added;                       // of the open batch, not yet written
  std::vector<std::uint8_t> body;  // reused for every record
  std::int64_t walLimitFrames = 0;
  // A store folder's bodies; null for the single-file form.
  std::unique_ptr<SegmentAppender> segments;
  // Last, so that it stops before the statements and connection go.
  std::unique_ptr<Checkpointer> checkpointer;

  ~Impl() {
    if (db) sqlite3_wal_hook(db.get(), nullptr, nullptr);
    checkpointer.reset();
  }

  // SQLite's hook after each commit, on the writer's thread.
  static int WalHook(void* arg, sqlite3* db, const char* name, int frames) {
    auto* self = static_cast<Impl*>(arg);
    if (self->checkpointer) self->checkpointer->Committed(frames);
    if (frames >= self->walLimitFrames) {
      // The checkpointer fell behind: fold the WAL in here, after the
      // checkpoint under way (a checkpoint of another process makes this
      // one busy, which leaves it to that one).
      if (self->checkpointer) self->checkpointer->WaitIdle();
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    }
    return SQLITE_OK;
  }

  bool Step(sqlite3_stmt* s, const std::string& path, const char* what,
            std::string* error) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      SetError(error, Failure(path, what));
      return false;
    }
    return true;
  }

  // Notes whether the connection's last failure, or the segments', was a
  // full file system: SQLite says SQLITE_FULL for ENOSPC, and an I/O error
  // with the system's errno for EDQUOT or a failed sync.
  void NoteDiskFull() {
    const int rc = sqlite3_extended_errcode(db.get()) & 0xFF;
    const int err = sqlite3_system_errno(db.get());
    if (rc == SQLITE_FULL ||
        (rc == SQLITE_IOERR && (err == ENOSPC || err == EDQUOT)) ||
        (segments && segments->DiskFull())) {
      diskFull = true;
    }
  }

  // SQLite's text, or for a lock held too long, how long we waited.
  std::string Failure(const std::string& path, const char* what) {
    NoteDiskFull();
    lockTimedOut = (sqlite3_extended_errcode(db.get()) & 0xFF) == SQLITE_BUSY;
    if (lockTimedOut) {
      char wait[32];
      std::snprintf(wait, sizeof(wait), "%.1f s", lockTimeoutMs / 1000.0);
      return path + ": " + what + ": another writer held the store's lock " +
             "for longer than the lock timeout (" + wait + ")";
    }
    return SqliteError(path, what, db.get());
  }

  bool LoadKeys(const std::string& path, std::string* error) {
    Statement s = Prepare(db.get(), path, "SELECT sid, id FROM streams", error);
    if (!s) return false;
    keys.clear();
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      if (sqlite3_column_bytes(s.get(), 0) != 17) continue;
      const auto* sid =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 0));
      StreamId id;
      for (int i = 0; i < 16; ++i) id.guid.bytes[i] = sid[i];
      id.index = sid[16];
      keys[id] = sqlite3_column_int64(s.get(), 1);
    }
    if (rc != SQLITE_DONE) {
      SetError(error, SqliteError(path, "cannot read the streams", db.get()));
      return false;
    }
    return true;
  }

  // False when a stream is named `name` (nameTaken set, or a failure to
  // look). In a batch, which holds the write lock till it ends.
  bool NameFree(const std::string& path, const std::string& name,
                std::string* error) {
    sqlite3_stmt* s = namedStream.get();
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()),
                      SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    std::string other = "of another writer";
    if (rc == SQLITE_ROW && sqlite3_column_bytes(s, 0) == 17) {
      const auto* sid =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
      StreamId id;
      for (int i = 0; i < 16; ++i) id.guid.bytes[i] = sid[i];
      id.index = sid[16];
      other = StreamText(id);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      SetError(error, Failure(path, "cannot look for a stream's name"));
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc == SQLITE_ROW) {
      nameTaken = true;
      SetError(error,
               path + ": stream " + other + " is named '" + name + "' already");
    }
    return rc == SQLITE_DONE;
  }

  // Writes the counters of the open batch into the streams table.
  bool FlushCounters(const std::string& path, std::string* error) {
    sqlite3_stmt* s = addCounters.get();
    for (const auto& [key, a] : added) {
      sqlite3_bind_int64(s, 1, key);
      sqlite3_bind_int64(s, 2, a.count);
      sqlite3_bind_int64(s, 3, a.firstTime);
      sqlite3_bind_int64(s, 4, a.lastTime);
      if (!Step(s, path, "cannot update the stream counters", error)) {
        return false;
      }
    }
    added.clear();
    return true;
  }
};

Writer::Writer(std::string path, std::unique_ptr<Impl> impl,
               std::unique_ptr<PgWriter> pg)
    : path_(std::move(path)), impl_(std::move(impl)), pg_(std::move(pg)) {}

Writer::~Writer() { RollbackBatch(); }

std::unique_ptr<Writer> Writer::Open(const std::string& path, OpenMode mode,
                                     std::string* error, int lockTimeoutMs) {
  Options options;
  options.lockTimeoutMs = lockTimeoutMs;
  return Open(path, mode, options, error);
}

bool Writer::SingleFile() const { return impl_ && !impl_->segments; }

std::unique_ptr<Writer> Writer::Open(const std::string& path, OpenMode mode,
                                     const Options& options,
                                     std::string* error) {
  const int lockTimeoutMs = options.lockTimeoutMs;
  if (IsServerStoreName(path)) {
    std::unique_ptr<PgWriter> pg = PgWriter::Open(
        path, mode == OpenMode::kCreateIfMissing, error, lockTimeoutMs);
    if (!pg) return nullptr;
    return std::unique_ptr<Writer>(new Writer(path, nullptr, std::move(pg)));
  }
  auto impl = std::make_unique<Impl>();
  impl->lockTimeoutMs = lockTimeoutMs;
  impl->db =
      OpenStore(path,
                mode == OpenMode::kCreateIfMissing ? OpenFor::kCreating
                                                   : OpenFor::kWriting,
                error, lockTimeoutMs,
                options.form == Form::kSegments ? StoreForm::kSegments
                                                : StoreForm::kSingleFile);
  if (!impl->db) return nullptr;
  sqlite3* db = impl->db.get();
  const bool folder = IsSegmentStorePath(path);
  impl->insertStream = Prepare(
      db, path, "INSERT INTO streams(sid, name, codec) VALUES(?1, ?2, ?3)",
      error);
  impl->insertRecord =
      folder ? Prepare(db, path,
                       "INSERT INTO records(stream, time, key, segment,"
                       " offset, length) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       error)
             : Prepare(db, path,
                       "INSERT INTO records(stream, time, key, body)"
                       " VALUES(?1, ?2, ?3, ?4)",
                       error);
  impl->addCounters = Prepare(db, path,
                              "UPDATE streams SET"
                              " first_time = CASE WHEN record_count = 0 THEN ?3"
                              "   ELSE min(first_time, ?3) END,"
                              " last_time = CASE WHEN record_count = 0 THEN ?4"
                              "   ELSE max(last_time, ?4) END,"
                              " record_count = record_count + ?2"
                              " WHERE id = ?1",
                              error);
  impl->namedStream = Prepare(
      db, path, "SELECT sid FROM streams WHERE name = ?1 ORDER BY id LIMIT 1",
      error);
  impl->begin = Prepare(db, path, "BEGIN IMMEDIATE", error);
  impl->commit = Prepare(db, path, "COMMIT", error);
  impl->rollback = Prepare(db, path, "ROLLBACK", error);
  impl->firstWithin = Prepare(db, path, kFollowingRecordSql, error);
  impl->lastWithin = Prepare(db, path, kPrecedingRecordSql, error);
  if (!impl->insertStream || !impl->namedStream || !impl->insertRecord ||
      !impl->addCounters || !impl->begin || !impl->commit || !impl->rollback ||
      !impl->firstWithin || !impl->lastWithin) {
    return nullptr;
  }
  if (!impl->LoadKeys(path, error)) return nullptr;
  if (folder) {
    // The repair needs the write lock: a writer that cannot have it soon
    // (another is inside a long batch) opens without it and leaves the
    // repair to the next open; what a crash left is never written to or
    // read as committed meanwhile.
    sqlite3_busy_timeout(db, std::min(lockTimeoutMs, 1000));
    std::string repairError;
    const bool repaired = RepairSegmentStore(db, path, &repairError);
    const bool busy = (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_BUSY;
    sqlite3_busy_timeout(db, lockTimeoutMs);
    if (!repaired && !busy) {
      SetError(error, repairError);
      return nullptr;
    }
    impl->segments =
        std::make_unique<SegmentAppender>(db, path, options.segmentSpanMs);
    if (!impl->segments->Prepare(error)) return nullptr;
  }
  std::int64_t pageSize = 0;
  {
    Statement ps = Prepare(db, path, "PRAGMA page_size", error);
    if (!ps || sqlite3_step(ps.get()) != SQLITE_ROW) return nullptr;
    pageSize = sqlite3_column_int64(ps.get(), 0);
  }
  if (pageSize <= 0) pageSize = 4096;
  impl->walLimitFrames = kWalLimitBytes / pageSize;
  // Without a connection of its own, the writer checkpoints as SQLite
  // does by default, at the end of a commit.
  Connection checkpoints =
      OpenStore(path, OpenFor::kWriting, nullptr, lockTimeoutMs);
  if (checkpoints) {
    impl->checkpointer = std::make_unique<Checkpointer>(
        std::move(checkpoints), kCheckpointBytes / pageSize);
  } else {
    impl->walLimitFrames = kCheckpointBytes / pageSize;
  }
  // Replaces SQLite's automatic checkpoints on this connection.
  sqlite3_wal_hook(db, &Impl::WalHook, impl.get());
  return std::unique_ptr<Writer>(new Writer(path, std::move(impl), nullptr));
}

bool Writer::Connected() const { return !pg_ || pg_->Connected(); }

bool Writer::LockTimedOut() const {
  return pg_ ? pg_->LockTimedOut() : impl_->lockTimedOut;
}

bool Writer::DiskFull() const { return !pg_ && impl_->diskFull; }

bool Writer::NameTaken() const {
  return pg_ ? pg_->NameTaken() : impl_->nameTaken;
}

bool Writer::AddStream(const StreamInfo& stream, std::string* error) {
  return AddStream(stream, StreamName::kShared, error);
}

bool Writer::AddStream(const StreamInfo& stream, StreamName name,
                       std::string* error) {
  const bool own = name == StreamName::kOwn;
  if (own && !inBatch_) {
    // The look for the name and the stream's row in one transaction.
    if (!BeginBatch(error)) return false;
    if (!AddStream(stream, name, error) || !CommitBatch(error)) {
      RollbackBatch();
      return false;
    }
    return true;
  }
  if (pg_) return pg_->AddStream(stream, own, inBatch_, error);
  impl_->nameTaken = false;
  if (impl_->keys.count(stream.id) != 0) {
    SetError(error,
             path_ + ": stream " + StreamText(stream.id) + " exists already");
    return false;
  }
  if (own && !impl_->NameFree(path_, stream.name, error)) return false;
  std::uint8_t sid[17];
  EncodeStreamId(stream.id, sid);
  sqlite3_stmt* s = impl_->insertStream.get();
  sqlite3_bind_blob(s, 1, sid, sizeof(sid), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, stream.name.data(),
                    static_cast<int>(stream.name.size()), SQLITE_TRANSIENT);
  // An empty codec is bound as a zero-length blob, never as NULL.
  static const std::uint8_t kNone = 0;
  sqlite3_bind_blob(s, 3, stream.codec.empty() ? &kNone : stream.codec.data(),
                    static_cast<int>(stream.codec.size()), SQLITE_TRANSIENT);
  const bool ok = impl_->Step(s, path_, "cannot add a stream", error);
  sqlite3_clear_bindings(s);
  if (!ok) return false;
  impl_->keys[stream.id] = sqlite3_last_insert_rowid(impl_->db.get());
  return true;
}

bool Writer::ListStreams(std::vector<StreamSummary>* streams,
                         std::string* error) {
  if (pg_) return pg_->ListStreams(streams, error);
  if (inBatch_ && !impl_->FlushCounters(path_, error)) return false;
  return ReadStreamList(impl_->db.get(), path_, streams, error);
}

bool Writer::FindStream(const StreamId& id, bool* found, StreamSummary* summary,
                        std::string* error) {
  if (pg_) return pg_->FindStream(id, found, summary, error);
  *found = false;
  std::vector<StreamSummary> streams;
  if (!ListStreams(&streams, error)) return false;
  for (const StreamSummary& s : streams) {
    if (s.info.id != id) continue;
    *found = true;
    *summary = s;
    // Another writer may have added it since this one loaded the keys.
    if (impl_->keys.count(id) == 0 && !impl_->LoadKeys(path_, error)) {
      return false;
    }
    return true;
  }
  return true;
}

bool Writer::RecordsWithin(const StreamId& id, std::int64_t from,
                           std::int64_t to, bool* any, std::int64_t* first,
                           std::int64_t* last, std::string* error) {
  if (pg_) return pg_->RecordsWithin(id, from, to, any, first, last, error);
  *any = false;
  const auto key = impl_->keys.find(id);
  if (key == impl_->keys.end() || to < from) return true;
  // The first record at or after `from`, then the last at or before `to`.
  const auto edge = [&](sqlite3_stmt* s, std::int64_t time, std::int64_t rowId,
                        bool* has, std::int64_t* out) {
    sqlite3_bind_int64(s, 1, key->second);
    sqlite3_bind_int64(s, 2, time);
    sqlite3_bind_int64(s, 3, rowId);
    const int rc = sqlite3_step(s);
    *has = rc == SQLITE_ROW;
    if (*has) *out = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      SetError(error, impl_->Failure(path_, "cannot read the stream's times"));
      return false;
    }
    return true;
  };
  bool has = false;
  if (!edge(impl_->firstWithin.get(), from, INT64_MIN, &has, first)) {
    return false;
  }
  if (!has || *first > to) return true;
  if (!edge(impl_->lastWithin.get(), to, INT64_MAX, &has, last)) return false;
  *any = has;
  return true;
}

bool Writer::BeginBatch(std::string* error) {
  if (pg_) {
    if (!pg_->BeginBatch(error)) return false;
    inBatch_ = true;
    return true;
  }
  if (inBatch_) {
    SetError(error, path_ + ": a batch is open already");
    return false;
  }
  impl_->lockTimedOut = false;
  impl_->nameTaken = false;
  impl_->diskFull = false;
  if (impl_->segments) impl_->segments->ClearDiskFull();
  if (!impl_->Step(impl_->begin.get(), path_, "cannot begin a batch", error)) {
    return false;
  }
  inBatch_ = true;
  return true;
}

bool Writer::Append(const Record& record, std::string* error) {
  if (pg_) return pg_->Append(record, error);
  if (!inBatch_) {
    SetError(error, path_ + ": no batch is open");
    return false;
  }
  const auto key = impl_->keys.find(record.streamId);
  if (key == impl_->keys.end()) {
    SetError(error, path_ + ": unknown stream " + StreamText(record.streamId));
    return false;
  }
  if (!EncodeRecordBody(record, &impl_->body)) {
    SetError(error, path_ + ": a record entry of stream " +
                        StreamText(record.streamId) +
                        " holds 2^32 bytes or more");
    return false;
  }
  sqlite3_stmt* s = impl_->insertRecord.get();
  sqlite3_bind_int64(s, 1, key->second);
  sqlite3_bind_int64(s, 2, record.baseTime);
  sqlite3_bind_int(s, 3, record.keyFrame ? 1 : 0);
  if (impl_->segments) {
    std::int64_t segment = 0;
    std::int64_t offset = 0;
    if (!impl_->segments->Append(
            key->second, record.streamId, record.baseTime, record.keyFrame,
            impl_->body.data(), impl_->body.size(), &segment, &offset, error)) {
      impl_->NoteDiskFull();
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      return false;
    }
    sqlite3_bind_int64(s, 4, segment);
    sqlite3_bind_int64(s, 5, offset);
    sqlite3_bind_int64(s, 6, static_cast<std::int64_t>(impl_->body.size()));
  } else {
    sqlite3_bind_blob64(s, 4, impl_->body.data(), impl_->body.size(),
                        SQLITE_STATIC);
  }
  const bool ok = impl_->Step(s, path_, "cannot append a record", error);
  sqlite3_clear_bindings(s);
  if (!ok) {
    // Some errors (a full disk, I/O) roll the whole transaction back; the
    // batch is then gone and must not go on in autocommit.
    if (sqlite3_get_autocommit(impl_->db.get())) {
      RollbackBatch();
      if (error != nullptr) *error += " (the batch was rolled back)";
    }
    return false;
  }

  impl_->added[key->second].Add(record.baseTime);
  return true;
}

bool Writer::CommitBatch(std::string* error) {
  if (pg_) {
    inBatch_ = false;
    return pg_->CommitBatch(error);
  }
  if (!inBatch_) {
    SetError(error, path_ + ": no batch is open");
    return false;
  }
  // A store folder's bodies are synced before the rows that point at them
  // commit.
  if ((impl_->segments && !impl_->segments->Flush(error)) ||
      !impl_->FlushCounters(path_, error) ||
      !impl_->Step(impl_->commit.get(), path_, "cannot commit a batch",
                   error)) {
    impl_->NoteDiskFull();
    RollbackBatch();
    return false;
  }
  inBatch_ = false;
  if (impl_->segments) impl_->segments->Committed();
  return true;
}

void Writer::RollbackBatch() {
  if (!inBatch_) return;
  inBatch_ = false;
  if (pg_) {
    pg_->RollbackBatch();
    return;
  }
  impl_->added.clear();
  if (impl_->segments) impl_->segments->RolledBack();
  // A failed statement may have rolled the transaction back already.
  if (!sqlite3_get_autocommit(impl_->db.get())) {
    impl_->Step(impl_->rollback.get(), path_, "cannot roll back", nullptr);
  }
  // Streams added in the batch are gone again.
  impl_->LoadKeys(path_, nullptr);
}

bool Writer::AppendBatch(const std::vector<Record>& records,
                         std::string* error) {
  if (!BeginBatch(error)) return false;
  for (const Record& r : records) {
    if (!Append(r, error)) {
      RollbackBatch();
      return false;
    }
  }
  return CommitBatch(error);
}

}  // namespace RecordStore
}  // namespace Nimbo
