// What both forms of SQLite prune (Retention.cpp, SegmentRetention.cpp)
// read of a store the same way: its streams and each stream's cut. Plain
// functions on the caller's connection and thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Retention.h"

namespace Nimbo {
namespace RecordStore {

// A position (time, id) in a stream; records before it go.
struct Cut {
  std::int64_t time = INT64_MAX;
  std::int64_t id = INT64_MAX;
};

inline bool Before(const Cut& a, const Cut& b) {
  return a.time < b.time || (a.time == b.time && a.id < b.id);
}

// A stream as a prune reads it, with what goes of it so far.
struct StreamRow {
  std::int64_t key = 0;
  PrunedStream pruned;
  std::int64_t count = 0;
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
};

// Every stream of the store in StreamId order. False with `error` set on an
// SQLite error or a stream row that does not decode.
bool ReadPruneStreams(sqlite3* db, const std::string& path,
                      std::vector<StreamRow>* rows, std::string* error);

// The stream's (time, id) that `s` answers for the position (time, id)
// (bound as ?1 key, ?2 time, ?3 id); false when there is none. `*rc` is
// SQLITE_DONE unless the statement failed.
bool Position(sqlite3_stmt* s, std::int64_t key, std::int64_t time,
              std::int64_t id, Cut* out, int* rc);

// The stream's cut for `before`: the key frame of the group that holds its
// first record at or after `before` (`following` is kFollowingRecordSql,
// `precedingKey` kPrecedingKeySql); (before, INT64_MIN) without such a
// record, a cut that records committed meanwhile never reach.
bool CutOf(sqlite3* db, const std::string& path, sqlite3_stmt* following,
           sqlite3_stmt* precedingKey, std::int64_t key, std::int64_t before,
           Cut* cut, std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo
