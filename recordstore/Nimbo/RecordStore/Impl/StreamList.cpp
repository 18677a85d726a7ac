/*
 * Lists a SQLite store's streams, works out details of each from its record rows, and measures how
 * many records and bytes a time range takes. ReadStreamDetails takes its list from ReadStreamList
 * and passes each stream's key to ReadDetails, which feeds the time index to a StreamDetailWalk
 * once or twice. ReadStreamDetails and MeasureRange each hold one read transaction and hand over
 * their result only when everything succeeded. Their statements are prepared once and reset for
 * every stream; being declared after the transaction, they are destroyed before its ROLLBACK.
 */
#include "Nimbo/RecordStore/Impl/StreamList.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Impl/StreamDetailWalk.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/SegmentStore.h"

namespace Nimbo {
namespace RecordStore {
namespace {

// Every (time, id) of one stream, index only. Binds ?1 = stream key.
constexpr const char kStreamTimesSql[] =
    "SELECT time, id FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 ORDER BY time, id";

// Binds ?1 = record id. Row: the body's length (SQLite reads the row's
// header, not the body).
constexpr const char kBodyLengthSql[] =
    "SELECT length(body) FROM records WHERE id = ?1";
// As kBodyLengthSql, for a store folder's index.
constexpr const char kSegmentBodyLengthSql[] =
    "SELECT length FROM records WHERE id = ?1";

// Binds ?1 = stream key, ?2 = from, ?3 = to. Row: the count and the body
// lengths' sum of the records from the one before the last key-frame record
// at or before ?2 (or before ?2 itself when there is none) up to ?3.
// The statement after its first line, which differs by form.
constexpr const char kRangeSizeTailSql[] =
    " FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND time <= ?3 AND time >= coalesce("
    "(SELECT max(time) FROM records INDEXED BY records_by_time"
    " WHERE stream = ?1 AND time < (SELECT coalesce(max(time), ?2)"
    " FROM records INDEXED BY key_records_by_time"
    " WHERE stream = ?1 AND key = 1 AND time <= ?2)),"
    " (SELECT coalesce(max(time), ?2) FROM records INDEXED BY"
    " key_records_by_time WHERE stream = ?1 AND key = 1 AND time <= ?2))";
// Whether `db` is the index of a store folder (its records hold no body).
bool IsSegmentIndex(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &s, nullptr) !=
      SQLITE_OK) {
    // A failed prepare leaves the statement null, and finalizing null does nothing. The caller
    // then goes on as for a single-file store.
    sqlite3_finalize(s);
    return false;
  }
  // The column has to be read before the finalize, which ends its validity.
  const bool segment = sqlite3_step(s) == SQLITE_ROW &&
                       sqlite3_column_int64(s, 0) == kSegmentApplicationId;
  sqlite3_finalize(s);
  return segment;
}

// Fills `d`'s details from the records of the stream with key `key`.
bool ReadDetails(sqlite3* db, const std::string& path, std::int64_t key,
                 sqlite3_stmt* times, sqlite3_stmt* length,
                 StreamDetailWalk* walk, StreamDetails* d, std::string* error) {
  // First walk: the intervals and a uniform sample of the records.
  walk->Begin(key);
  // The statement is shared by all streams and may still stand on its last row; SQLite refuses to
  // bind until it is reset.
  sqlite3_reset(times);
  sqlite3_bind_int64(times, 1, key);
  int rc;
  while ((rc = sqlite3_step(times)) == SQLITE_ROW) {
    // The walk subtracts the previous time from this one as unsigned numbers, so it depends on the
    // ascending order of the query.
    walk->Add(sqlite3_column_int64(times, 0), sqlite3_column_int64(times, 1));
  }
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(path, "cannot read a stream's records", db));
    return false;
  }

  // The bytes, reading the sample in file order.
  std::vector<StreamDetailWalk::Position>& sample = walk->sample();
  // Reservoir replacement leaves the sample in no useful order. Sorting the walk's own vector in
  // place does no harm, since EndFirstWalk uses only its size.
  std::sort(
      sample.begin(), sample.end(),
      [](const StreamDetailWalk::Position& a,
         const StreamDetailWalk::Position& b) { return a.second < b.second; });
  std::uint64_t sampled = 0;
  for (const StreamDetailWalk::Position& p : sample) {
    sqlite3_reset(length);
    sqlite3_bind_int64(length, 1, p.second);
    rc = sqlite3_step(length);
    if (rc != SQLITE_ROW) {
      SetError(error,
               rc == SQLITE_DONE
                   ? path +
                         ": a record of the time index is missing from"
                         " the records"
                   : SqliteError(path, "cannot read a record's length", db));
      return false;
    }
    // A NULL length reads as 0, and a negative one counts as 0 so that the unsigned sum cannot
    // wrap.
    const std::int64_t n = sqlite3_column_int64(length, 0);
    sampled += n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  // When the sample is smaller than the stream, the sum is scaled up: 1000 bytes in 4 sampled
  // records of 10 give 2500. False means that `d` is complete already: too few intervals to judge
  // gaps, or a gap count known from the histogram with nothing to list.
  if (!walk->EndFirstWalk(sampled, d)) return true;

  // Second walk: the gaps.
  sqlite3_reset(times);
  // A reset keeps the bindings, so this reads the same stream again from its first record.
  while ((rc = sqlite3_step(times)) == SQLITE_ROW) {
    // Stopping early leaves `rc` at SQLITE_ROW, which is why the check below accepts it. With 5
    // known gaps and maxGaps 2, the walk ends at the second gap.
    if (!walk->AddSecond(sqlite3_column_int64(times, 0), d)) break;
  }
  sqlite3_reset(times);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    SetError(error, SqliteError(path, "cannot read a stream's records", db));
    return false;
  }
  return true;
}

// Ends a read transaction however the reading ends.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {}
  ~ReadTransaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  bool Begin(const std::string& path, std::string* error) {
    // A plain BEGIN is deferred: the snapshot is taken by the first read after it. `open_` stays
    // false when BEGIN fails, so the destructor never rolls back a transaction that this object
    // did not start.
    open_ = Exec(db_, path, "BEGIN", error);
    return open_;
  }

 private:
  sqlite3* const db_;
  bool open_ = false;
};

}  // namespace

bool ReadStreamList(sqlite3* db, const std::string& path,
                    std::vector<StreamSummary>* streams, std::string* error) {
  streams->clear();
  Statement s = Prepare(db, path,
                        "SELECT sid, name, codec, record_count, first_time,"
                        " last_time FROM streams ORDER BY sid",
                        error);
  if (!s) return false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = s.get();
    // A stream id is 16 GUID bytes followed by one index byte. One malformed row fails the whole
    // list rather than being skipped.
    if (sqlite3_column_type(row, 0) != SQLITE_BLOB ||
        sqlite3_column_bytes(row, 0) != 17) {
      SetError(error, path + ": a stream row with a malformed stream id");
      streams->clear();
      return false;
    }
    StreamSummary summary;
    const auto* sid =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 0));
    for (int i = 0; i < 16; ++i) summary.info.id.guid.bytes[i] = sid[i];
    summary.info.id.index = sid[16];
    // The text is fetched before its size, so that the size is that of the UTF-8 form.
    const auto* name =
        reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    if (name != nullptr) {
      summary.info.name.assign(
          name, static_cast<std::size_t>(sqlite3_column_bytes(row, 1)));
    }
    const auto* codec =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 2));
    const int codecSize = sqlite3_column_bytes(row, 2);
    // SQLite returns a null pointer for a zero-length blob, so an empty codec ends up here as well
    // as a NULL one.
    if (codec != nullptr) summary.info.codec.assign(codec, codec + codecSize);
    const std::int64_t count = sqlite3_column_int64(row, 3);
    summary.recordCount = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    // The times mean something only once a record is counted; the writer's counter update likewise
    // ignores the stored ones while record_count is 0.
    if (summary.recordCount != 0) {
      summary.firstTime = sqlite3_column_int64(row, 4);
      summary.lastTime = sqlite3_column_int64(row, 5);
    }
    streams->push_back(std::move(summary));
  }
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(path, "cannot read the streams", db));
    streams->clear();
    return false;
  }
  return true;
}

bool ReadStreamDetails(sqlite3* db, const std::string& path,
                       const StreamDetailOptions& options,
                       std::vector<StreamDetails>* streams,
                       std::string* error) {
  streams->clear();
  // One snapshot: the counters of the streams table and the records agree.
  ReadTransaction transaction(db);
  if (!transaction.Begin(path, error)) return false;
  std::vector<StreamSummary> summaries;
  if (!ReadStreamList(db, path, &summaries, error)) return false;
  Statement keyOf = Prepare(db, path, kStreamKeySql, error);
  Statement times = Prepare(db, path, kStreamTimesSql, error);
  Statement length = Prepare(
      db, path, IsSegmentIndex(db) ? kSegmentBodyLengthSql : kBodyLengthSql,
      error);
  if (!keyOf || !times || !length) return false;
  StreamDetailWalk walk(options);
  std::vector<StreamDetails> details;
  details.reserve(summaries.size());
  for (StreamSummary& summary : summaries) {
    std::uint8_t sid[17];
    EncodeStreamId(summary.info.id, sid);
    sqlite3_reset(keyOf.get());
    // SQLITE_TRANSIENT makes SQLite copy the id, because the statement outlives this iteration's
    // `sid`.
    sqlite3_bind_blob(keyOf.get(), 1, sid, sizeof sid, SQLITE_TRANSIENT);
    // No row is a failure here, unlike in MeasureRange: the id was just read from this same
    // snapshot.
    if (sqlite3_step(keyOf.get()) != SQLITE_ROW) {
      SetError(error, SqliteError(path, "cannot read the streams", db));
      return false;
    }
    const std::int64_t key = sqlite3_column_int64(keyOf.get(), 0);
    StreamDetails d;
    d.summary = std::move(summary);
    if (!ReadDetails(db, path, key, times.get(), length.get(), &walk, &d,
                     error)) {
      return false;
    }
    details.push_back(std::move(d));
  }
  *streams = std::move(details);
  return true;
}

// Adds up the range query over the given streams; an id listed twice counts twice. The start is
// moved back to the record time before the last key frame at or before `from`. With key frames at
// 100 and 200, other records at 90, 150, 250 and 300, and a range of 220 to 260, the records at
// 150, 200 and 250 count. On failure `size` stays zeroed.
bool MeasureRange(sqlite3* db, const std::string& path,
                  const std::vector<StreamId>& streams, std::int64_t from,
                  std::int64_t to, RangeSize* size, std::string* error) {
  *size = RangeSize();
  ReadTransaction transaction(db);
  if (!transaction.Begin(path, error)) return false;
  Statement keyOf = Prepare(db, path, kStreamKeySql, error);
  // Only the length expression depends on the form: a store folder's index has a length column in
  // place of the body.
  const std::string rangeSql =
      std::string(IsSegmentIndex(db)
                      ? "SELECT count(*), coalesce(sum(length), 0)"
                      : "SELECT count(*), coalesce(sum(length(body)), 0)") +
      kRangeSizeTailSql;
  Statement range = Prepare(db, path, rangeSql.c_str(), error);
  if (!keyOf || !range) return false;
  RangeSize total;
  for (const StreamId& id : streams) {
    std::uint8_t sid[17];
    EncodeStreamId(id, sid);
    sqlite3_reset(keyOf.get());
    sqlite3_bind_blob(keyOf.get(), 1, sid, sizeof sid, SQLITE_TRANSIENT);
    const int found = sqlite3_step(keyOf.get());
    if (found == SQLITE_DONE) continue;  // no such stream
    if (found != SQLITE_ROW) {
      SetError(error, SqliteError(path, "cannot read the streams", db));
      return false;
    }
    sqlite3_reset(range.get());
    sqlite3_bind_int64(range.get(), 1, sqlite3_column_int64(keyOf.get(), 0));
    sqlite3_bind_int64(range.get(), 2, from);
    sqlite3_bind_int64(range.get(), 3, to);
    // An aggregate without GROUP BY yields one row even when nothing matches, so anything but a
    // row is an error.
    if (sqlite3_step(range.get()) != SQLITE_ROW) {
      SetError(error, SqliteError(path, "cannot measure a range", db));
      return false;
    }
    const std::int64_t count = sqlite3_column_int64(range.get(), 0);
    const std::int64_t bytes = sqlite3_column_int64(range.get(), 1);
    total.records += count > 0 ? static_cast<std::uint64_t>(count) : 0;
    total.bytes += bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
  }
  *size = total;
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo
