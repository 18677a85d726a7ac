/*
 * Reads the streams table over a libpq connection and derives figures from the records table
 * without reading a body. The plain list is one query decoded into summaries. The detailed form
 * decodes the same query, then for each stream feeds the (time, id) index through a cursor into a
 * StreamDetailWalk, asks the server for the body lengths of the sample that walk kept, and walks
 * the times again when the first pass calls for it. The range measurement runs one aggregate query
 * per stream and adds up the answers. The detailed and range reads open their own snapshot
 * transaction first, and results reach the caller's output only after every step has succeeded.
 */
#include "Nimbo/RecordStore/Impl/PgStreamList.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Impl/StreamDetailWalk.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

// DecodeStreams reads these columns by position, 0 to 6, so the list and the decoder must change
// together.
constexpr const char kStreamsSql[] =
    "SELECT sid, name, codec, record_count, first_time, last_time, id"
    " FROM streams ORDER BY sid";

// A cursor over one stream's (time, id), index only; fetched in batches.
constexpr const char kDeclareTimesSql[] =
    "DECLARE nimbo_times NO SCROLL CURSOR FOR SELECT time, id FROM records"
    " WHERE stream = $1 ORDER BY time, id";
// A stream of 150000 records takes four fetches: 65536, 65536, 18928 and a last empty one that
// ends the walk.
constexpr const char kFetchTimesSql[] = "FETCH FORWARD 65536 FROM nimbo_times";
constexpr const char kCloseTimesSql[] = "CLOSE nimbo_times";

// $1 = stream, $2 and $3 = the times and ids of sampled records (arrays in
// text form). Row: how many of them exist, the sum of their body lengths
// (from the stored length: no body is read or decompressed).
constexpr const char kSampleLengthsSql[] =
    "SELECT count(*), coalesce(sum(octet_length(r.body)), 0)::bigint"
    " FROM unnest($2::bigint[], $3::bigint[]) AS s(t, i)"
    " JOIN records r ON r.stream = $1 AND r.time = s.t AND r.id = s.i";
// Bounds the length of the two array texts sent with one statement.
constexpr std::size_t kSampleChunk = 1024;

// $1 = sid, $2 = from, $3 = to. Row: the count and the stored body lengths'
// sum of the records from the one before the last key-frame record at or
// before $2 (or before $2 itself when there is none) up to $3; no row's
// body is read.
constexpr const char kRangeSizeSql[] =
    "WITH s AS (SELECT id FROM streams WHERE sid = $1),"
    " k AS (SELECT coalesce(max(r.time), $2) AS t FROM records r, s"
    " WHERE r.stream = s.id AND r.key AND r.time <= $2),"
    " b AS (SELECT coalesce((SELECT max(r.time) FROM records r, s, k"
    " WHERE r.stream = s.id AND r.time < k.t), (SELECT t FROM k)) AS t)"
    " SELECT count(*), coalesce(sum(octet_length(r.body)), 0)::bigint"
    " FROM records r, s, b"
    " WHERE r.stream = s.id AND r.time >= b.t AND r.time <= $3";

// Decodes the rows of kStreamsSql; `keys` (when not null) gets each
// stream's key.
bool DecodeStreams(const PGresult* r, const std::string& display,
                   std::vector<StreamSummary>* streams,
                   std::vector<std::int64_t>* keys, std::string* error) {
  // Rows are gathered aside, so a bad row leaves `*streams` as it was. `keys` has no such
  // protection: it is appended to directly and may hold the keys of the rows before the bad one.
  std::vector<StreamSummary> out;
  const int rows = PQntuples(r);
  out.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    const std::uint8_t* sid = nullptr;
    std::size_t sidSize = 0;
    const std::uint8_t* name = nullptr;
    std::size_t nameSize = 0;
    const std::uint8_t* codec = nullptr;
    std::size_t codecSize = 0;
    std::int64_t count = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t key = 0;
    // A stream id is 17 bytes: 16 of the GUID, then one of the index.
    if (!PgGetBytes(r, row, 0, &sid, &sidSize) || sidSize != 17) {
      PgSetError(error, display + ": a stream row with a malformed stream id");
      return false;
    }
    if (!PgGetBytes(r, row, 1, &name, &nameSize) ||
        !PgGetBytes(r, row, 2, &codec, &codecSize) ||
        !PgGetInt64(r, row, 3, &count) || !PgGetInt64(r, row, 4, &first) ||
        !PgGetInt64(r, row, 5, &last) || !PgGetInt64(r, row, 6, &key)) {
      PgSetError(error, display + ": a stream row that does not decode");
      return false;
    }
    StreamSummary s;
    for (int i = 0; i < 16; ++i) s.info.id.guid.bytes[i] = sid[i];
    s.info.id.index = sid[16];
    s.info.name.assign(reinterpret_cast<const char*>(name), nameSize);
    s.info.codec.assign(codec, codec + codecSize);
    // A negative count is taken as 0. The times are copied only for a stream with records, since
    // the writer's counter update likewise disregards them while the count is 0.
    s.recordCount = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    if (s.recordCount != 0) {
      s.firstTime = first;
      s.lastTime = last;
    }
    out.push_back(std::move(s));
    if (keys != nullptr) keys->push_back(key);
  }
  *streams = std::move(out);
  return true;
}

// Walks the stream's (time, id) through the cursor, calling `add` with each
// until it answers false.
template <class Add>
bool WalkTimes(PGconn* conn, const std::string& display, std::int64_t key,
               Add add, std::string* error) {
  PgParams p;
  p.Int64(key);
  if (!PgExec(conn, display, "cannot read a stream's records", kDeclareTimesSql,
              &p, error)) {
    return false;
  }
  // Ends in two ways: `add` answers false, which also skips the rest of the batch, or a fetch
  // returns no rows. A server error or an undecodable row returns at once, with the cursor not
  // closed here.
  for (bool more = true; more;) {
    PgResult batch = PgExec(conn, display, "cannot read a stream's records",
                            kFetchTimesSql, nullptr, error);
    if (!batch) return false;
    const int rows = PQntuples(batch.get());
    for (int row = 0; row < rows && more; ++row) {
      std::int64_t time = 0;
      std::int64_t id = 0;
      if (!PgGetInt64(batch.get(), row, 0, &time) ||
          !PgGetInt64(batch.get(), row, 1, &id)) {
        PgSetError(error, display + ": a record position that does not decode");
        return false;
      }
      more = add(time, id);
    }
    // A short batch is not taken as the end; only an empty one is.
    if (rows == 0) more = false;
  }
  // Closed after an early stop too, because the next walk in the same transaction declares a
  // cursor of the same name.
  return static_cast<bool>(PgExec(conn, display,
                                  "cannot read a stream's records",
                                  kCloseTimesSql, nullptr, error));
}

// Sums the stored body lengths of the sampled positions, one statement per chunk; 2500 positions
// go as 1024, 1024 and 452. The caller's sample is sorted in place, and an empty one gives 0 bytes
// without a query.
bool SampledBytes(PGconn* conn, const std::string& display, std::int64_t key,
                  std::vector<StreamDetailWalk::Position>* sample,
                  std::uint64_t* bytes, std::string* error) {
  std::sort(sample->begin(), sample->end());  // in index order
  *bytes = 0;
  for (std::size_t at = 0; at < sample->size(); at += kSampleChunk) {
    const std::size_t end = std::min(sample->size(), at + kSampleChunk);
    // Builds PostgreSQL array literals: positions (5, 1) and (7, 2) become {5,7} and {1,2}, which
    // unnest pairs up again by place.
    std::string times = "{";
    std::string ids = "{";
    for (std::size_t i = at; i < end; ++i) {
      if (i != at) {
        times.push_back(',');
        ids.push_back(',');
      }
      times += std::to_string((*sample)[i].first);
      ids += std::to_string((*sample)[i].second);
    }
    times.push_back('}');
    ids.push_back('}');
    PgParams p;
    p.Int64(key).Text(times).Text(ids);
    PgResult r = PgExec(conn, display, "cannot read a record's length",
                        kSampleLengthsSql, &p, error);
    if (!r) return false;
    std::int64_t found = 0;
    std::int64_t sum = 0;
    if (!PgGetInt64(r.get(), 0, 0, &found) ||
        !PgGetInt64(r.get(), 0, 1, &sum)) {
      PgSetError(error, display + ": cannot read a record's length");
      return false;
    }
    // Each position must join to a record. The positions came from the same snapshot, so a lower
    // count means that index and table disagree, not that a record was deleted meanwhile.
    if (found != static_cast<std::int64_t>(end - at)) {
      PgSetError(error, display +
                            ": a record of the time index is missing from the "
                            "records");
      return false;
    }
    *bytes += sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
  }
  return true;
}

}  // namespace

// A single statement sees one state by itself, so no transaction is opened here. After a failure
// `*streams` is empty.
bool PgReadStreamList(PGconn* conn, const std::string& name,
                      std::vector<StreamSummary>* streams, std::string* error) {
  const std::string display = StoreDisplayName(name);
  streams->clear();
  PgResult r = PgExec(conn, display, "cannot read the streams", kStreamsSql,
                      nullptr, error);
  return r && DecodeStreams(r.get(), display, streams, nullptr, error);
}

bool PgReadStreamDetails(PGconn* conn, const std::string& name,
                         const StreamDetailOptions& options,
                         std::vector<StreamDetails>* streams,
                         std::string* error) {
  const std::string display = StoreDisplayName(name);
  streams->clear();
  // One snapshot: the streams' counters and their records agree.
  PgTransaction snapshot(conn);
  // Under READ COMMITTED each statement would see its own state, and the counters, the walks and
  // the sample could disagree. The cursor also needs an open transaction, as it is declared
  // without WITH HOLD.
  if (!snapshot.Begin(display, error,
                      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) {
    return false;
  }
  PgResult r = PgExec(conn, display, "cannot read the streams", kStreamsSql,
                      nullptr, error);
  std::vector<StreamSummary> summaries;
  std::vector<std::int64_t> keys;
  if (!r || !DecodeStreams(r.get(), display, &summaries, &keys, error)) {
    return false;
  }
  // One walk object serves all streams in turn; Begin starts it on each.
  StreamDetailWalk walk(options);
  std::vector<StreamDetails> details;
  details.reserve(summaries.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    StreamDetails d;
    d.summary = std::move(summaries[i]);
    walk.Begin(keys[i]);
    std::uint64_t sampled = 0;
    // The first pass visits every record, as its callback never stops it. The sample is complete
    // only afterwards, so the order of these two calls matters.
    if (!WalkTimes(
            conn, display, keys[i],
            [&](std::int64_t time, std::int64_t id) {
              walk.Add(time, id);
              return true;
            },
            error) ||
        !SampledBytes(conn, display, keys[i], &walk.sample(), &sampled,
                      error)) {
      return false;
    }
    // A false from EndFirstWalk means no second pass, not an error; only a failed walk makes the
    // function fail. The second pass needs times alone and may stop early.
    if (walk.EndFirstWalk(sampled, &d) &&
        !WalkTimes(
            conn, display, keys[i],
            [&](std::int64_t time, std::int64_t) {
              return walk.AddSecond(time, &d);
            },
            error)) {
      return false;
    }
    details.push_back(std::move(d));
  }
  *streams = std::move(details);
  return true;
}

// Adds up the range of each listed stream; a stream listed twice counts twice, and an empty list
// gives zero. `*size` stays zero on failure.
bool PgMeasureRange(PGconn* conn, const std::string& name,
                    const std::vector<StreamId>& streams, std::int64_t from,
                    std::int64_t to, RangeSize* size, std::string* error) {
  const std::string display = StoreDisplayName(name);
  *size = RangeSize();
  PgTransaction snapshot(conn);
  if (!snapshot.Begin(display, error,
                      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) {
    return false;
  }
  RangeSize total;
  for (const StreamId& id : streams) {
    std::uint8_t sid[17];
    EncodeStreamId(id, sid);
    PgParams p;
    p.Bytes(sid, sizeof sid).Int64(from).Int64(to);
    // With records at 10 (key), 20, 30, 40 (key) and 50, a range from 45 to 50 finds the key frame
    // at 40, steps back to 30 and counts 3 records. From 35 the key frame is at 10 with nothing
    // before it, so all 5 count. A stream id not in the table yields a row of zeros, not an error.
    PgResult r = PgExec(conn, display, "cannot measure a range", kRangeSizeSql,
                        &p, error);
    if (!r) return false;
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    // An aggregate without GROUP BY returns exactly one row even when nothing matches, so another
    // row count is an error.
    if (PQntuples(r.get()) != 1 || !PgGetInt64(r.get(), 0, 0, &count) ||
        !PgGetInt64(r.get(), 0, 1, &bytes)) {
      PgSetError(error, display + ": cannot measure a range");
      return false;
    }
    total.records += count > 0 ? static_cast<std::uint64_t>(count) : 0;
    total.bytes += bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
  }
  *size = total;
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo
