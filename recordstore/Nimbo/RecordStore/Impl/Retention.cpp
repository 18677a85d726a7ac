// Prune on SQLite, and the choice of engine by the store's name.
#include "Nimbo/RecordStore/Retention.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Impl/PgRetention.h"
#include "Nimbo/RecordStore/Impl/PruneRows.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Impl/SegmentRetention.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

// Binds ?1 = stream key, (?2, ?3) = the cut. Row: how many records lie
// before the cut.
constexpr const char kCountBeforeSql[] =
    "SELECT count(*) FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND (time < ?2 OR (time = ?2 AND id < ?3))";

// Binds ?1 = stream key, (?2, ?3) = where the chunk ends: deletes the
// stream's records before it.
constexpr const char kDeleteChunkSql[] =
    "DELETE FROM records WHERE id IN ("
    " SELECT id FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND (time < ?2 OR (time = ?2 AND id < ?3)))";

// Binds ?1 = stream key, ?2 = an offset. Row: time, id of the stream's
// record that many records after its first.
constexpr const char kRecordAtOffsetSql[] =
    "SELECT time, id FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 ORDER BY time, id LIMIT 1 OFFSET ?2";

// Binds ?1 = stream key, (?2, ?3) = a position. Row: time, id of the first
// key-frame record after it.
constexpr const char kFollowingKeySql[] =
    "SELECT time, id FROM records INDEXED BY key_records_by_time"
    " WHERE stream = ?1 AND key = 1 AND time >= ?2"
    " AND (time > ?2 OR id > ?3) ORDER BY time, id LIMIT 1";

// Binds ?1 = stream key, ?2 = the records a chunk removed. A stream left
// without records has the counters of a new one.
constexpr const char kRecountSql[] =
    "UPDATE streams SET"
    " first_time = coalesce((SELECT time FROM records INDEXED BY"
    "   records_by_time WHERE stream = ?1 ORDER BY time, id LIMIT 1), 0),"
    " last_time = CASE WHEN EXISTS(SELECT 1 FROM records WHERE stream = ?1)"
    "   THEN last_time ELSE 0 END,"
    " record_count = CASE WHEN EXISTS(SELECT 1 FROM records WHERE stream = ?1)"
    "   THEN max(record_count - ?2, 1) ELSE 0 END"
    " WHERE id = ?1";

class SqlitePrune {
 public:
  SqlitePrune(const std::string& path, const PruneOptions& options)
      : path_(path), options_(options) {}

  bool Run(std::int64_t before, PruneResult* result, std::string* error) {
    db_ = OpenStore(path_, OpenFor::kWriting, error, options_.lockTimeoutMs);
    if (!db_) return false;
    std::vector<StreamRow> rows;
    if (!ReadStreams(&rows, error)) return false;
    following_ = Prepare(db_.get(), path_, kFollowingRecordSql, error);
    precedingKey_ = Prepare(db_.get(), path_, kPrecedingKeySql, error);
    count_ = Prepare(db_.get(), path_, kCountBeforeSql, error);
    if (!following_ || !precedingKey_ || !count_) return false;
    if (!options_.dryRun) {
      delete_ = Prepare(db_.get(), path_, kDeleteChunkSql, error);
      recount_ = Prepare(db_.get(), path_, kRecountSql, error);
      atOffset_ = Prepare(db_.get(), path_, kRecordAtOffsetSql, error);
      followingKey_ = Prepare(db_.get(), path_, kFollowingKeySql, error);
      begin_ = Prepare(db_.get(), path_, "BEGIN IMMEDIATE", error);
      commit_ = Prepare(db_.get(), path_, "COMMIT", error);
      if (!delete_ || !recount_ || !atOffset_ || !followingKey_ || !begin_ ||
          !commit_) {
        return false;
      }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      StreamRow& row = rows[i];
      if (!PruneSelects(options_, row.pruned.id)) {
        row.pruned.kept = static_cast<std::uint64_t>(row.count);
        row.pruned.firstTime = row.count != 0 ? row.firstTime : 0;
        row.pruned.lastTime = row.count != 0 ? row.lastTime : 0;
        result->streams.push_back(row.pruned);
        continue;
      }
      // A run finds each chunk's cut inside the chunk's transaction.
      Cut cut;
      if (options_.dryRun && !CutOf(row.key, before, &cut, error)) {
        return false;
      }
      const bool ok =
          options_.dryRun ? Count(row, cut, error) : Remove(row, before, error);
      result->removed += row.pruned.removed;
      result->streams.push_back(row.pruned);
      if (!ok) {
        result->stopped = stopped_;
        // The streams not reached yet, as they are.
        for (std::size_t j = i + 1; stopped_ && j < rows.size(); ++j) {
          PrunedStream left = rows[j].pruned;
          left.kept = static_cast<std::uint64_t>(rows[j].count);
          left.firstTime = rows[j].firstTime;
          left.lastTime = rows[j].lastTime;
          result->streams.push_back(left);
        }
        return false;
      }
    }
    return true;
  }

 private:
  bool ReadStreams(std::vector<StreamRow>* rows, std::string* error) {
    return ReadPruneStreams(db_.get(), path_, rows, error);
  }

  bool CutOf(std::int64_t key, std::int64_t before, Cut* cut,
             std::string* error) {
    return RecordStore::CutOf(db_.get(), path_, following_.get(),
                              precedingKey_.get(), key, before, cut, error);
  }

  // The dry run's counterpart of Remove: it fills in the same fields without writing. With a
  // stored count of 10 and 4 records before the cut, `removed` is 4 and `kept` 6.
  bool Count(StreamRow& row, const Cut& cut, std::string* error) {
    sqlite3_stmt* s = count_.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, row.key);
    sqlite3_bind_int64(s, 2, cut.time);
    sqlite3_bind_int64(s, 3, cut.id);
    if (sqlite3_step(s) != SQLITE_ROW) {
      SetError(error, SqliteError(path_, "cannot count records", db_.get()));
      return false;
    }
    const std::int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    row.pruned.removed = static_cast<std::uint64_t>(n);
    // The stored counter may be lower than the counted rows; the difference then stops at 0 and
    // does not wrap when cast to unsigned.
    const std::int64_t left = row.count > n ? row.count - n : 0;
    row.pruned.kept = static_cast<std::uint64_t>(left);
    if (left != 0) {
      int rc = SQLITE_DONE;
      Cut first;
      // The first record left is the one at or after the cut. Removal only takes the old end, so
      // the last time is unchanged.
      if (Position(following_.get(), row.key, cut.time, cut.id, &first, &rc)) {
        row.pruned.firstTime = first.time;
        row.pruned.lastTime = row.lastTime;
      }
    }
    return true;
  }

  // Chunk by chunk, each chunk and its counters one transaction; each chunk
  // ends before a key frame, so that between any two the stream still
  // starts on one.
  bool Remove(StreamRow& row, std::int64_t before, std::string* error) {
    for (;;) {
      if (StopRequested(error)) {
        std::string ignored;  // the stop is the answer
        ReadCounters(row, &ignored);
        return false;
      }
      if (!Step(begin_.get(), "cannot begin a transaction", error)) {
        return false;
      }
      // The cut again, with writers held off: a group that a recorder
      // committed since, from before `before` to after it, stays whole.
      Cut cut;
      if (!CutOf(row.key, before, &cut, error)) return Rollback();
      Cut end;
      bool any = false;
      if (!ChunkEnd(row.key, cut, &end, &any, error)) return Rollback();
      if (!any) {
        Rollback();
        break;
      }
      sqlite3_stmt* d = delete_.get();
      sqlite3_bind_int64(d, 1, row.key);
      sqlite3_bind_int64(d, 2, end.time);
      sqlite3_bind_int64(d, 3, end.id);
      if (!Step(d, "cannot remove records", error)) return Rollback();
      const int n = sqlite3_changes(db_.get());
      sqlite3_stmt* r = recount_.get();
      sqlite3_bind_int64(r, 1, row.key);
      sqlite3_bind_int64(r, 2, n);
      if (!Step(r, "cannot update the stream counters", error) ||
          !Step(commit_.get(), "cannot commit", error)) {
        return Rollback();
      }
      row.pruned.removed += static_cast<std::uint64_t>(n);
      if (!Before(end, cut)) break;
    }
    return ReadCounters(row, error);
  }

  // Where the next chunk of the stream `key` ends (its records before
  // `*end` go): the last key frame within chunkRecords of the stream's
  // first record, so that whole groups go; the next key frame when the
  // first group alone is larger (it goes whole); at most `cut`. Records
  // before the stream's first key frame (which reads skip) go in chunks of
  // chunkRecords, as if each were a group of its own. `*any` false when
  // nothing before `cut` is left.
  bool ChunkEnd(std::int64_t key, const Cut& cut, Cut* end, bool* any,
                std::string* error) {
    int rc = SQLITE_DONE;
    *any = false;
    Cut start;
    const bool found =
        Position(following_.get(), key, INT64_MIN, INT64_MIN, &start, &rc);
    if (rc != SQLITE_DONE) return TimesFailed(error);
    if (!found || !Before(start, cut)) return true;
    *any = true;
    *end = cut;
    const int chunk = options_.chunkRecords > 0 ? options_.chunkRecords : 1;
    sqlite3_stmt* s = atOffset_.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, chunk);
    rc = sqlite3_step(s);
    Cut probe;
    const bool more = rc == SQLITE_ROW;
    if (more) {
      probe.time = sqlite3_column_int64(s, 0);
      probe.id = sqlite3_column_int64(s, 1);
      rc = SQLITE_DONE;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return TimesFailed(error);
    if (!more || !Before(probe, cut)) return true;
    Cut keyFrame;
    if (!Position(precedingKey_.get(), key, probe.time, probe.id, &keyFrame,
                  &rc)) {
      if (rc != SQLITE_DONE) return TimesFailed(error);
      *end = probe;  // no key frame yet: each record is a group
      return true;
    }
    if (Before(start, keyFrame)) {
      *end = keyFrame;
      return true;
    }
    if (Position(followingKey_.get(), key, start.time, start.id, &keyFrame,
                 &rc) &&
        Before(keyFrame, cut)) {
      *end = keyFrame;
    }
    if (rc != SQLITE_DONE) return TimesFailed(error);
    return true;
  }

  bool TimesFailed(std::string* error) {
    SetError(error,
             SqliteError(path_, "cannot read the stream's times", db_.get()));
    return false;
  }

  // Whether the caller asked to stop; sets `error` then.
  bool StopRequested(std::string* error) {
    if (!options_.stopRequested || !options_.stopRequested()) return false;
    stopped_ = true;
    SetError(error, path_ + ": prune stopped before its end");
    return true;
  }

  // Reports the counters as they now stand in the store, since other writers may have added
  // records between the chunks.
  bool ReadCounters(StreamRow& row, std::string* error) {
    Statement s = Prepare(db_.get(), path_,
                          "SELECT record_count, first_time, last_time"
                          " FROM streams WHERE id = ?1",
                          error);
    if (!s) return false;
    sqlite3_bind_int64(s.get(), 1, row.key);
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
      SetError(error, SqliteError(path_, "cannot read the streams", db_.get()));
      return false;
    }
    row.pruned.kept =
        static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
    row.pruned.firstTime = sqlite3_column_int64(s.get(), 1);
    row.pruned.lastTime = sqlite3_column_int64(s.get(), 2);
    return true;
  }

  // Resets the statement whatever the outcome, so that it can be bound and run again for the next
  // chunk.
  bool Step(sqlite3_stmt* s, const char* what, std::string* error) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      SetError(error, SqliteError(path_, what, db_.get()));
      return false;
    }
    return true;
  }

  // Always false: the chunk's failure is the answer.
  bool Rollback() {
    // SQLite ends the transaction itself on some errors, such as a full disk; a ROLLBACK would
    // then fail. The null error keeps the message of the first failure.
    if (!sqlite3_get_autocommit(db_.get())) {
      Exec(db_.get(), path_, "ROLLBACK", nullptr);
    }
    return false;
  }

  const std::string& path_;
  const PruneOptions& options_;
  Connection db_;
  Statement following_;
  Statement precedingKey_;
  Statement count_;
  Statement delete_;
  Statement recount_;
  Statement atOffset_;
  Statement followingKey_;
  Statement begin_;
  Statement commit_;
  bool stopped_ = false;
};

}  // namespace

bool Prune(const std::string& storeName, std::int64_t before,
           const PruneOptions& options, PruneResult* result,
           std::string* error) {
  *result = PruneResult();
  if (IsServerStoreName(storeName)) {
    return PrunePg(storeName, before, options, result, error);
  }
  if (IsSegmentStorePath(storeName)) {
    return PruneSegments(storeName, before, options, result, error);
  }
  return SqlitePrune(storeName, options).Run(before, result, error);
}

}  // namespace RecordStore
}  // namespace Nimbo
