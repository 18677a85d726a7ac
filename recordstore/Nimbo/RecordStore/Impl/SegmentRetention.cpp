// Prune of a store folder: the order of SegmentStore.h (mark with the floor
// raised, unlink and sync, drop the rows in chunks).
#include "Nimbo/RecordStore/Impl/SegmentRetention.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Impl/PruneRows.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Schema.h"

namespace Nimbo {
namespace RecordStore {

namespace {

// Binds ?1 = stream key, ?2 = time. Rows: the live segments whose last
// record lies before ?2: their record counts and last times.
constexpr const char kGoingSql[] =
    "SELECT records, last_time FROM segments INDEXED BY segments_by_stream"
    " WHERE stream = ?1 AND last_time < ?2 AND state = 0";

// Binds ?1 = stream key, ?2 = time, ?3 = the cut's time. Row: the largest
// record id at ?2 of the segments that go.
constexpr const char kLastGoingIdSql[] =
    "SELECT max(id) FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND time = ?2 AND segment IN (SELECT id FROM segments"
    " WHERE stream = ?1 AND last_time < ?3 AND state = 0)";

// Binds ?1 = stream key, ?2 = floor time, ?3 = floor id. Row: the records
// at or after the floor, which are what reads deliver: with two writers of
// a stream, rows of a segment that stays may lie below the floor too.
constexpr const char kCountFromFloorSql[] =
    "SELECT count(*) FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND time >= ?2 AND (time > ?2 OR id >= ?3)";

constexpr const char kMarkSql[] =
    "UPDATE segments SET state = 1"
    " WHERE stream = ?1 AND last_time < ?2 AND state = 0";

constexpr const char kSetStreamSql[] =
    "UPDATE streams SET floor_time = ?2, floor_id = ?3, record_count = ?4,"
    " first_time = ?5, last_time = ?6 WHERE id = ?1";

class SegmentPrune {
 public:
  SegmentPrune(const std::string& store, const PruneOptions& options)
      : store_(store), options_(options) {}

  bool Run(std::int64_t before, PruneResult* result, std::string* error) {
    db_ = OpenStore(store_, OpenFor::kWriting, error, options_.lockTimeoutMs);
    if (!db_) return false;
    sqlite3* db = db_.get();
    // The mark must be on disk before any file is unlinked: under NORMAL a
    // power failure could take the index back before the mark while the
    // files stay gone. FULL syncs the WAL at each of this connection's
    // commits (the row drops after it are few and bounded in size).
    if (!Exec(db, store_, "PRAGMA synchronous=FULL", error)) return false;
    const int chunk = options_.chunkRecords > 0 ? options_.chunkRecords : 1;
    // What an earlier prune marked and did not finish.
    if (!options_.dryRun &&
        !FinishDeletions(db, store_, chunk, nullptr, error)) {
      return false;
    }
    if (Stopped(result, error)) return false;
    Statement following = Prepare(db, store_, kFollowingRecordSql, error);
    Statement precedingKey = Prepare(db, store_, kPrecedingKeySql, error);
    Statement going = Prepare(db, store_, kGoingSql, error);
    Statement lastId = Prepare(db, store_, kLastGoingIdSql, error);
    Statement mark = Prepare(db, store_, kMarkSql, error);
    Statement setStream = Prepare(db, store_, kSetStreamSql, error);
    Statement countFrom = Prepare(db, store_, kCountFromFloorSql, error);
    if (!following || !precedingKey || !going || !lastId || !mark ||
        !setStream || !countFrom) {
      return false;
    }
    // One short transaction marks every stream's segments: the floors, the
    // counters and the marks agree at every commit.
    if (!Exec(db, store_, options_.dryRun ? "BEGIN" : "BEGIN IMMEDIATE",
              error)) {
      return false;
    }
    std::vector<StreamRow> rows;
    bool ok = ReadPruneStreams(db, store_, &rows, error);
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
      StreamRow& row = rows[i];
      if (!PruneSelects(options_, row.pruned.id)) {
        PrunedStream& p = row.pruned;
        p.kept = static_cast<std::uint64_t>(row.count);
        p.firstTime = row.count != 0 ? row.firstTime : 0;
        p.lastTime = row.count != 0 ? row.lastTime : 0;
        result->streams.push_back(p);
        continue;
      }
      Cut cut;
      ok = CutOf(db, store_, following.get(), precedingKey.get(), row.key,
                 before, &cut, error);
      if (!ok) break;
      // The segments that lie wholly before the cut.
      sqlite3_stmt* g = going.get();
      sqlite3_reset(g);
      sqlite3_bind_int64(g, 1, row.key);
      sqlite3_bind_int64(g, 2, cut.time);
      std::int64_t last = INT64_MIN;
      bool any = false;
      int rc;
      while ((rc = sqlite3_step(g)) == SQLITE_ROW) {
        any = true;
        last = std::max<std::int64_t>(last, sqlite3_column_int64(g, 1));
      }
      sqlite3_reset(g);
      if (rc != SQLITE_DONE) {
        SetError(error, SqliteError(store_, "cannot read the segments", db));
        ok = false;
        break;
      }
      PrunedStream& p = row.pruned;
      if (!any) {
        p.kept = static_cast<std::uint64_t>(row.count);
        p.firstTime = row.count != 0 ? row.firstTime : 0;
        p.lastTime = row.count != 0 ? row.lastTime : 0;
        result->streams.push_back(p);
        continue;
      }
      // The floor: just after the last record that goes.
      sqlite3_stmt* l = lastId.get();
      sqlite3_reset(l);
      sqlite3_bind_int64(l, 1, row.key);
      sqlite3_bind_int64(l, 2, last);
      sqlite3_bind_int64(l, 3, cut.time);
      Cut floor{last, INT64_MIN};
      if (sqlite3_step(l) == SQLITE_ROW &&
          sqlite3_column_type(l, 0) != SQLITE_NULL) {
        const std::int64_t id = sqlite3_column_int64(l, 0);
        floor.id = id < INT64_MAX ? id + 1 : id;
      } else if (last < INT64_MAX) {
        floor = {last + 1, INT64_MIN};
      }
      sqlite3_reset(l);
      // Counted, not the stream's count less the segments' rows: rows of
      // another writer's segment that stays may lie below the floor.
      sqlite3_stmt* n = countFrom.get();
      sqlite3_reset(n);
      sqlite3_bind_int64(n, 1, row.key);
      sqlite3_bind_int64(n, 2, floor.time);
      sqlite3_bind_int64(n, 3, floor.id);
      if (sqlite3_step(n) != SQLITE_ROW) {
        SetError(error, SqliteError(store_, "cannot count the records", db));
        sqlite3_reset(n);
        ok = false;
        break;
      }
      const std::int64_t counted = sqlite3_column_int64(n, 0);
      sqlite3_reset(n);
      const std::int64_t left = counted;
      Cut first;
      const bool hasFirst =
          left != 0 &&
          Position(following.get(), row.key, floor.time, floor.id, &first, &rc);
      p.removed =
          static_cast<std::uint64_t>(row.count > left ? row.count - left : 0);
      p.kept = hasFirst ? static_cast<std::uint64_t>(left) : 0;
      p.firstTime = hasFirst ? first.time : 0;
      p.lastTime = hasFirst ? row.lastTime : 0;
      result->removed += p.removed;
      result->streams.push_back(p);
      if (options_.dryRun) continue;
      sqlite3_stmt* u = setStream.get();
      sqlite3_reset(u);
      sqlite3_bind_int64(u, 1, row.key);
      sqlite3_bind_int64(u, 2, floor.time);
      sqlite3_bind_int64(u, 3, floor.id);
      sqlite3_bind_int64(u, 4, static_cast<std::int64_t>(p.kept));
      sqlite3_bind_int64(u, 5, p.firstTime);
      sqlite3_bind_int64(u, 6, p.lastTime);
      sqlite3_stmt* m = mark.get();
      sqlite3_reset(m);
      sqlite3_bind_int64(m, 1, row.key);
      sqlite3_bind_int64(m, 2, cut.time);
      if (sqlite3_step(u) != SQLITE_DONE || sqlite3_step(m) != SQLITE_DONE) {
        SetError(error, SqliteError(store_, "cannot mark segments", db));
        ok = false;
      }
      sqlite3_reset(u);
      sqlite3_reset(m);
    }
    if (!ok || options_.dryRun) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (!ok) result->removed = 0;
      return ok;
    }
    if (!Exec(db, store_, "COMMIT", error)) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      *result = PruneResult();
      return false;
    }
    // Reads from here on start at the floors; the files go, then the rows.
    // A stop or a crash leaves the marks to the next prune or writer.
    if (Stopped(result, error)) return false;
    return FinishDeletions(db, store_, chunk, nullptr, error);
  }

 private:
  bool Stopped(PruneResult* result, std::string* error) {
    if (!options_.stopRequested || !options_.stopRequested()) return false;
    result->stopped = true;
    SetError(error, store_ + ": prune stopped before its end");
    return true;
  }

  const std::string& store_;
  const PruneOptions& options_;
  Connection db_;
};

}  // namespace

bool PruneSegments(const std::string& store, std::int64_t before,
                   const PruneOptions& options, PruneResult* result,
                   std::string* error) {
  return SegmentPrune(store, options).Run(before, result, error);
}

}  // namespace RecordStore
}  // namespace Nimbo
