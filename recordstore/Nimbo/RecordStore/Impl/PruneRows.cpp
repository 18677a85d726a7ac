/*
 * Reads, on the caller's SQLite connection, the list of streams to prune and the position in each
 * below which records go. CutOf passes two prepared statements through Position, the first one's
 * answer being the second one's starting point.
 */
#include "Nimbo/RecordStore/Impl/PruneRows.h"

#include "Nimbo/RecordStore/Impl/Sqlite.h"

namespace Nimbo {
namespace RecordStore {

bool ReadPruneStreams(sqlite3* db, const std::string& path,
                      std::vector<StreamRow>* rows, std::string* error) {
  Statement s = Prepare(db, path,
                        "SELECT id, sid, name, record_count, first_time,"
                        " last_time FROM streams ORDER BY sid",
                        error);
  if (!s) return false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    // Sixteen GUID bytes plus one index byte; a NULL id has length 0 and fails here, before sid is
    // dereferenced.
    if (sqlite3_column_bytes(s.get(), 1) != 17) {
      SetError(error, path + ": a stream row with a malformed stream id");
      return false;
    }
    StreamRow row;
    row.key = sqlite3_column_int64(s.get(), 0);
    const auto* sid =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 1));
    for (int i = 0; i < 16; ++i) row.pruned.id.guid.bytes[i] = sid[i];
    row.pruned.id.index = sid[16];
    const auto* name =
        reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2));
    if (name != nullptr) {
      row.pruned.name.assign(
          name, static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 2)));
    }
    row.count = sqlite3_column_int64(s.get(), 3);
    row.firstTime = sqlite3_column_int64(s.get(), 4);
    row.lastTime = sqlite3_column_int64(s.get(), 5);
    rows->push_back(std::move(row));
  }
  // Any result but a row ends the loop, so only SQLITE_DONE means a complete list; on failure
  // `rows` keeps those already appended.
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(path, "cannot read the streams", db));
    return false;
  }
  return true;
}

bool Position(sqlite3_stmt* s, std::int64_t key, std::int64_t time,
              std::int64_t id, Cut* out, int* rc) {
  // SQLite refuses to bind on a statement that is still on a row.
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, key);
  sqlite3_bind_int64(s, 2, time);
  sqlite3_bind_int64(s, 3, id);
  *rc = sqlite3_step(s);
  const bool found = *rc == SQLITE_ROW;
  if (found) {
    out->time = sqlite3_column_int64(s, 0);
    out->id = sqlite3_column_int64(s, 1);
    *rc = SQLITE_DONE;
  }
  sqlite3_reset(s);
  return found;
}

bool CutOf(sqlite3* db, const std::string& path, sqlite3_stmt* following,
           sqlite3_stmt* precedingKey, std::int64_t key, std::int64_t before,
           Cut* cut, std::string* error) {
  int rc = SQLITE_DONE;
  Cut first;
  cut->time = before;
  cut->id = INT64_MIN;
  // With `before` 100, a following record (105, 7) and its key frame (90, 3), the cut is (90, 3);
  // without a key frame it stays (105, 7).
  if (Position(following, key, before, INT64_MIN, &first, &rc)) {
    *cut = first;
    Cut keyFrame;
    if (Position(precedingKey, key, first.time, first.id, &keyFrame, &rc)) {
      *cut = keyFrame;
    }
  }
  // A failed first look-up skips the second, so its code is still in `rc`.
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(path, "cannot read the stream's times", db));
    return false;
  }
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo
