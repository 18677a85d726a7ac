// The layout of a record store on a PostgreSQL server, its checks, its
// partitions and the statements its reads run. Tables are unqualified (the
// connection's search_path picks the schema); every value is a bound
// parameter and every result binary.
//
//   nimbo_store(application_id integer, schema_version integer)  -- one row
//   streams(id bigint identity PRIMARY KEY, sid bytea UNIQUE, name text,
//           codec bytea, record_count bigint, first_time bigint,
//           last_time bigint)
//   records(stream bigint, time bigint, id bigint, key boolean, body bytea)
//     PARTITION BY RANGE (time), one partition per UTC day of `time`
//     (PartitionName); `id` from records_id_seq in append order orders
//     records of equal time. No foreign key to streams: the writer checks
//     streams itself, and a check per row costs writes. While a stream's
//     record_count is above 0, first_time <= the time of each of its
//     records <= last_time, in every snapshot (writers change the counters
//     in the transaction of the records): readers stop their seeks on it.
//   records_by_time ON records (stream, time, id)               -- every scan
//   key_records_by_time ON records (stream, time, id) WHERE key -- starts
//
// Writers make and extend the layout (EnsureSchema, EnsurePartition);
// readers only check it (CheckSchema). Functions here run on the calling
// thread with its connection.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>

namespace Nimbo {
namespace RecordStore {

// The version of this layout; nimbo_store.schema_version holds it.
constexpr std::int32_t kPgSchemaVersion = 1;

// How long a writer waits for a lock while it creates the schema or a
// partition, unless told otherwise.
constexpr int kDefaultPgLockTimeoutMs = 10000;

// Whether the server only reads: a hot standby (in recovery) or a session
// whose transactions are read-only. False with `error` set on failure.
bool IsReadOnlyServer(PGconn* conn, const std::string& name, bool* readOnly,
                      std::string* error);

// Reader side: true when the database `conn` is on holds a record store of
// this version. Never changes the database. Texts: "<display>: not a record
// store (an empty database)", "... (application id 0x...)", "... (a table of
// another shape: ...)", "<display>: record store of schema version N, this
// build reads version M".
bool CheckSchema(PGconn* conn, const std::string& name, std::string* error);

// Writer side: as CheckSchema, and with `create` an empty database becomes a
// store, atomically under an advisory lock so that writers starting together
// make it once. A read-only server is refused ("<display> is a read-only
// server (a hot standby): record on the primary"). REQUIRES: no transaction
// is open on `conn`.
bool EnsureSchema(PGconn* conn, const std::string& name, bool create,
                  std::string* error,
                  int lockTimeoutMs = kDefaultPgLockTimeoutMs);

// The first and last ms of the UTC day that holds `time` (floor division
// for times before 1970), as a partition's bounds: `from` inclusive, `to`
// exclusive. `fromMin`/`toMax` tell that the bound is the type's end
// (MINVALUE/MAXVALUE) because the day reaches past the int64 range.
struct PartitionBounds {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool fromMin = false;
  bool toMax = false;
};
PartitionBounds PartitionBoundsOf(std::int64_t time);

// "records_dYYYYMMDD" for the UTC day of `time` (years below 1000 padded to
// four digits, years before year 0 with an 'n' before the digits).
std::string PartitionName(std::int64_t time);

// Makes sure the partition for the UTC day of `time` exists: a catalog look
// up when it does; else, under an advisory lock and with `lockTimeoutMs` as
// the transaction's lock_timeout meanwhile (restored after), CREATE TABLE IF
// NOT EXISTS ... PARTITION OF records, which takes an ACCESS EXCLUSIVE lock
// on `records` until the transaction ends. Inside a transaction it belongs
// to it (a writer calls it as the first statement of a batch, before it
// holds any lock on `records`); outside one it runs in a transaction of its
// own, which holds that lock only for the creation.
// `lockTimedOut` (may be null) says whether a failure was a wait for a
// lock past `lockTimeoutMs` (another writer making the day, or a session
// holding `records` against the attach): a cause that passes.
bool EnsurePartition(PGconn* conn, const std::string& name, std::int64_t time,
                     std::string* error,
                     int lockTimeoutMs = kDefaultPgLockTimeoutMs,
                     bool* lockTimedOut = nullptr);

// The statements of a read, as Schema.h's for SQLite, with (time, id)
// compared as rows on the (stream, time, id) indexes; the plain bounds on
// `time` beside them let the planner skip the partitions out of range.
// $1 = sid. Row: id.
inline constexpr const char kPgStreamKeySql[] =
    "SELECT id FROM streams WHERE sid = $1";
// $1 = stream, ($2, $3) = position. Row: time, id of the last key-frame
// record at or before it.
inline constexpr const char kPgPrecedingKeySql[] =
    "SELECT time, id FROM records WHERE stream = $1 AND key"
    " AND time <= $2 AND (time, id) <= ($2, $3)"
    " ORDER BY time DESC, id DESC LIMIT 1";
// As kPgPrecedingKeySql, any record.
inline constexpr const char kPgPrecedingRecordSql[] =
    "SELECT time, id FROM records WHERE stream = $1"
    " AND time <= $2 AND (time, id) <= ($2, $3)"
    " ORDER BY time DESC, id DESC LIMIT 1";
// The reader's forms of the two above, bounded below: each looks only at
// the partitions of a window of days, where an open lower end would start
// (and lock) every older partition. $1 = stream, ($2, $3) = position, $4 =
// the window's first ms. One row: time, id of the last (key-frame) record
// in the window at or before the position, both NULL when it holds none;
// then, from the same snapshot, the stream's first_time, last_time and
// record_count, which tell the reader where to look next or that nothing
// lies further back (NULL when the stream's row is gone).
inline constexpr const char kPgPrecedingKeyFromSql[] =
    "SELECT r.time, r.id, s.first_time, s.last_time, s.record_count"
    " FROM (VALUES (0)) v LEFT JOIN (SELECT time, id FROM records"
    " WHERE stream = $1 AND key AND time >= $4 AND time <= $2"
    " AND (time, id) <= ($2, $3) ORDER BY time DESC, id DESC LIMIT 1) r"
    " ON true LEFT JOIN streams s ON s.id = $1";
// As kPgPrecedingKeyFromSql, any record.
inline constexpr const char kPgPrecedingRecordFromSql[] =
    "SELECT r.time, r.id, s.first_time, s.last_time, s.record_count"
    " FROM (VALUES (0)) v LEFT JOIN (SELECT time, id FROM records"
    " WHERE stream = $1 AND time >= $4 AND time <= $2"
    " AND (time, id) <= ($2, $3) ORDER BY time DESC, id DESC LIMIT 1) r"
    " ON true LEFT JOIN streams s ON s.id = $1";
// $1 = stream, ($2, $3) = position. Row: time, id of the first record at or
// after it.
inline constexpr const char kPgFollowingRecordSql[] =
    "SELECT time, id FROM records WHERE stream = $1"
    " AND time >= $2 AND (time, id) >= ($2, $3)"
    " ORDER BY time, id LIMIT 1";
// The reader's form of kPgFollowingRecordSql, bounded above as the two
// above are below: $4 = the window's last ms. One row: time, id of the first
// record in the window at or after the position, both NULL when it holds
// none; then the stream's first_time, last_time and record_count.
inline constexpr const char kPgFollowingRecordToSql[] =
    "SELECT r.time, r.id, s.first_time, s.last_time, s.record_count"
    " FROM (VALUES (0)) v LEFT JOIN (SELECT time, id FROM records"
    " WHERE stream = $1 AND time >= $2 AND time <= $4"
    " AND (time, id) >= ($2, $3) ORDER BY time, id LIMIT 1) r"
    " ON true LEFT JOIN streams s ON s.id = $1";
// $1 = stream, ($2, $3) = first, ($4, $5) = last (both inclusive), $6 = at
// most this many rows (a page). Rows: time, key, body, id ascending.
inline constexpr const char kPgScanSql[] =
    "SELECT time, key, body, id FROM records WHERE stream = $1"
    " AND time >= $2 AND time <= $4"
    " AND (time, id) >= ($2, $3) AND (time, id) <= ($4, $5)"
    " ORDER BY time, id LIMIT $6";
// As kPgScanSql, key-frame records only.
inline constexpr const char kPgScanKeysSql[] =
    "SELECT time, key, body, id FROM records WHERE stream = $1 AND key"
    " AND time >= $2 AND time <= $4"
    " AND (time, id) >= ($2, $3) AND (time, id) <= ($4, $5)"
    " ORDER BY time, id LIMIT $6";

// `recordsSql` (one of the reader's statements above, which reads `records`
// in one place: " FROM records WHERE ") on the partition of the UTC day of
// `time` instead, with the same parameters and rows: a statement on a leaf
// table, which PostgreSQL runs without the other partitions, where every
// statement on `records` locks and sets up each of them. Its rows are only
// those of a table that is still a partition of `records` (a table of that
// name detached by hand holds nothing that `records` reads), so that it
// reads what `recordsSql` would. Retention drops a day with DROP TABLE: the
// name then resolves to nothing and the statement fails with
// undefined_table, which the reader takes as an empty day. The name comes from
// PartitionName, quoted. Empty when `recordsSql` is not of that form.
std::string PgDayReadSql(const char* recordsSql, std::int64_t time);

}  // namespace RecordStore
}  // namespace Nimbo
