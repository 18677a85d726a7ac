// The file format of a record store and the statements that its reads run,
// for hosts and benchmarks that look at a store with SQLite directly (a
// benchmark runs the same plan with a raw sqlite3_step loop).
//
// The single-file form (a store that is a file; SegmentStore.h has the
// folder form, whose index runs the same seek statements): one SQLite file,
// WAL journal, 16 KiB pages. `PRAGMA
// application_id` is kApplicationId and `PRAGMA user_version` is
// kSchemaVersion; a file with other values is not opened.
//
//   streams(id INTEGER PRIMARY KEY, sid BLOB NOT NULL UNIQUE, name TEXT,
//           codec BLOB, record_count, first_time, last_time)
//     `sid` is the StreamId's 17 bytes (EncodeStreamId); the counters are
//     kept by the writer in the transaction of each batch.
//   records(id INTEGER PRIMARY KEY, stream INTEGER REFERENCES streams(id),
//           time INTEGER, key INTEGER, body BLOB)
//     `time` is the baseTime, `key` 1 for a key-frame record, `body` the
//     entries (layout in Impl/RecordCodec.h). `id` grows in append order and
//     orders records of equal time.
//   records_by_time ON records(stream, time)            -- every read's scan
//   key_records_by_time ON records(stream, time) WHERE key = 1  -- starts
//
// How a read runs, per stream (`time` and `id` compared as the pair
// (time, id), so that records of equal time keep their order):
//   1. kStreamKeySql with the sid: the stream's integer key.
//   2. kPrecedingKeySql: the last key-frame record at or before a position,
//      where a forward read and each backward group starts (one index seek).
//   3. kScanSql (kScanKeysSql for key-frame-only reads): the records from one
//      position to another in ascending order (one index seek, then a walk).
// A forward read runs kFollowingRecordSql with (beginTime, INT64_MIN): a
// stream whose first record there lies after endTime takes no part. Then 2
// once with (beginTime, INT64_MAX) and 3 once from its result to (endTime,
// INT64_MAX); when 2 finds none, kScanKeysSql's first row from (beginTime,
// INT64_MIN) is the start instead (or (beginTime, INT64_MIN) when the stream
// has no key frame there either). A backward read runs kPrecedingRecordSql
// with (beginTime, INT64_MAX): a stream whose record there lies before
// endTime takes no part. Then, per group, 2 with the position just before
// the previous group (first (beginTime, INT64_MAX)) and 3 from its result to
// that position; below a stream's first key frame it stops, unless
// kScanKeysSql finds no key frame above (a stream without key frames): then
// it runs kPrecedingRecordSql in place of 2, each record a group of its own.
// Streams are then merged in memory.
//
// Reading connections are opened SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
// with `PRAGMA query_only=1`, a 5 s busy timeout and SQLite's default page
// cache (where no -shm file can be had and no -wal file holds commits, with
// the URI parameter immutable=1). Memory-mapped I/O stays off: a store
// truncated under a mapping would kill the reading process with SIGBUS. A
// raw loop on a default connection thus does the same I/O as the store.
#pragma once

#include <cstdint>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {
namespace RecordStore {

constexpr std::int32_t kApplicationId = 0x4E52436B;  // "NRCk"
constexpr std::int32_t kSchemaVersion = 1;

// Binds ?1 = sid (17-byte blob). Row: id.
inline constexpr const char kStreamKeySql[] =
    "SELECT id FROM streams WHERE sid = ?1";

// Binds ?1 = stream key, ?2 = time, ?3 = id. Row: time, id of the last
// key-frame record with (time, id) <= (?2, ?3), if any.
inline constexpr const char kPrecedingKeySql[] =
    "SELECT time, id FROM records INDEXED BY key_records_by_time"
    " WHERE stream = ?1 AND key = 1 AND time <= ?2"
    " AND (time < ?2 OR id <= ?3)"
    " ORDER BY time DESC, id DESC LIMIT 1";

// Binds ?1 = stream key, ?2 = time, ?3 = id. Row: time, id of the last
// record with (time, id) <= (?2, ?3), if any.
inline constexpr const char kPrecedingRecordSql[] =
    "SELECT time, id FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND time <= ?2 AND (time < ?2 OR id <= ?3)"
    " ORDER BY time DESC, id DESC LIMIT 1";

// Binds ?1 = stream key, ?2 = time, ?3 = id. Row: time, id of the first
// record with (time, id) >= (?2, ?3), if any.
inline constexpr const char kFollowingRecordSql[] =
    "SELECT time, id FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND time >= ?2 AND (time > ?2 OR id >= ?3)"
    " ORDER BY time, id LIMIT 1";

// Binds ?1 = stream key, (?2, ?3) = first (time, id), (?4, ?5) = last (time,
// id), both inclusive. Rows: time, key, body, id in ascending (time, id).
inline constexpr const char kScanSql[] =
    "SELECT time, key, body, id FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND time >= ?2 AND time <= ?4"
    " AND (time > ?2 OR id >= ?3) AND (time < ?4 OR id <= ?5)"
    " ORDER BY time, id";

// As kScanSql, key-frame records only.
inline constexpr const char kScanKeysSql[] =
    "SELECT time, key, body, id FROM records INDEXED BY key_records_by_time"
    " WHERE stream = ?1 AND key = 1 AND time >= ?2 AND time <= ?4"
    " AND (time > ?2 OR id >= ?3) AND (time < ?4 OR id <= ?5)"
    " ORDER BY time, id";

// The 17 bytes of `id` as the `sid` column holds them: the Guid's 16 bytes
// as held in memory, then the index. Their byte order is StreamId order.
inline void EncodeStreamId(const StreamId& id, std::uint8_t out[17]) {
  for (int i = 0; i < 16; ++i) out[i] = id.guid.bytes[i];
  out[16] = id.index;
}

}  // namespace RecordStore
}  // namespace Nimbo
