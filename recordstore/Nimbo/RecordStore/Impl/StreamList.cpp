#include "Nimbo/RecordStore/Impl/StreamList.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Schema.h"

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

// Positive intervals below this many ms are counted one by one, longer ones
// per power of two: frame intervals are short, and the table stays 512 KiB.
constexpr std::uint64_t kExactIntervals = 1u << 16;

int HighestBit(std::uint64_t v) {
  int bit = 0;
  while (v >>= 1) ++bit;
  return bit;
}

// The positive intervals between one stream's consecutive records.
class IntervalHistogram {
 public:
  IntervalHistogram() : exact_(kExactIntervals, 0), powers_(64, 0) {}

  void Clear() {
    std::fill(exact_.begin(), exact_.end(), 0);
    std::fill(powers_.begin(), powers_.end(), 0);
    count_ = 0;
  }

  void Add(std::uint64_t interval) {
    if (interval < kExactIntervals) {
      ++exact_[interval];
    } else {
      ++powers_[HighestBit(interval)];
    }
    ++count_;
  }

  std::uint64_t count() const { return count_; }

  // The lower median; for one above kExactIntervals its power of two.
  // REQUIRES: count() > 0.
  std::uint64_t Median() const {
    std::uint64_t rank = (count_ - 1) / 2;
    for (std::uint64_t v = 1; v < kExactIntervals; ++v) {
      if (rank < exact_[v]) return v;
      rank -= exact_[v];
    }
    for (int bit = 16; bit < 64; ++bit) {
      if (rank < powers_[bit]) return std::uint64_t{1} << bit;
      rank -= powers_[bit];
    }
    return std::numeric_limits<std::uint64_t>::max();
  }

  // How many intervals exceed `limit`, when the table knows it exactly.
  bool CountAbove(std::uint64_t limit, std::uint64_t* n) const {
    if (limit >= kExactIntervals - 1) return false;
    std::uint64_t below = 0;
    for (std::uint64_t v = 1; v <= limit; ++v) below += exact_[v];
    *n = count_ - below;
    return true;
  }

 private:
  std::vector<std::uint64_t> exact_;
  std::vector<std::uint64_t> powers_;
  std::uint64_t count_ = 0;
};

// `b` - `a` for `a` <= `b`, without overflow over the whole int64 range.
std::uint64_t Distance(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Fills `d`'s details from the records of the stream with key `key`.
bool ReadDetails(sqlite3* db, const std::string& path,
                 const StreamDetailOptions& options, std::int64_t key,
                 sqlite3_stmt* times, sqlite3_stmt* length,
                 IntervalHistogram* histogram, StreamDetails* d,
                 std::string* error) {
  // First walk: the intervals and a uniform sample of the records (reservoir
  // sampling, seeded by the stream so that a listing repeats itself).
  histogram->Clear();
  std::vector<std::int64_t> sample;
  sample.reserve(std::min<std::size_t>(options.byteSample, 1u << 16));
  std::mt19937_64 random(0x9E3779B97F4A7C15ull ^
                         static_cast<std::uint64_t>(key));
  std::uint64_t records = 0;
  std::int64_t previous = 0;
  sqlite3_reset(times);
  sqlite3_bind_int64(times, 1, key);
  int rc;
  while ((rc = sqlite3_step(times)) == SQLITE_ROW) {
    const std::int64_t time = sqlite3_column_int64(times, 0);
    const std::int64_t id = sqlite3_column_int64(times, 1);
    if (records != 0 && time != previous) {
      histogram->Add(Distance(previous, time));
    }
    if (sample.size() < options.byteSample) {
      sample.push_back(id);
    } else if (options.byteSample != 0) {
      const std::uint64_t j =
          std::uniform_int_distribution<std::uint64_t>(0, records)(random);
      if (j < sample.size()) sample[j] = id;
    }
    previous = time;
    ++records;
  }
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(path, "cannot read a stream's records", db));
    return false;
  }

  // The bytes: exact when the sample holds every record.
  std::sort(sample.begin(), sample.end());  // in file order
  std::uint64_t sampled = 0;
  for (const std::int64_t id : sample) {
    sqlite3_reset(length);
    sqlite3_bind_int64(length, 1, id);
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
    const std::int64_t n = sqlite3_column_int64(length, 0);
    sampled += n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  d->bytesEstimated = sample.size() < records;
  if (d->bytesEstimated) {
    d->bytes = static_cast<std::uint64_t>(
        static_cast<double>(sampled) / static_cast<double>(sample.size()) *
            static_cast<double>(records) +
        0.5);
  } else {
    d->bytes = sampled;
  }

  d->frameInterval = 0;
  d->gaps.clear();
  d->gapCount = 0;
  if (histogram->count() < kMinIntervalsForGaps) return true;
  const std::uint64_t median = histogram->Median();
  d->frameInterval = static_cast<std::int64_t>(std::min<std::uint64_t>(
      median, std::numeric_limits<std::int64_t>::max()));
  constexpr auto kFactor = static_cast<std::uint64_t>(kGapFactor);
  const std::uint64_t limit =
      median > std::numeric_limits<std::uint64_t>::max() / kFactor
          ? std::numeric_limits<std::uint64_t>::max()
          : median * kFactor;
  std::uint64_t known = 0;
  const bool counted = histogram->CountAbove(limit, &known);
  if (counted) d->gapCount = known;
  if (counted && (known == 0 || options.maxGaps == 0)) return true;

  // Second walk: the gaps, up to the last one listed when their number is
  // known.
  sqlite3_reset(times);
  bool first = true;
  while ((rc = sqlite3_step(times)) == SQLITE_ROW) {
    const std::int64_t time = sqlite3_column_int64(times, 0);
    if (!first && Distance(previous, time) > limit) {
      if (d->gaps.size() < options.maxGaps) d->gaps.push_back({previous, time});
      if (!counted) {
        ++d->gapCount;
      } else if (d->gaps.size() == options.maxGaps || d->gaps.size() == known) {
        break;
      }
    }
    first = false;
    previous = time;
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
    const auto* name =
        reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    if (name != nullptr) {
      summary.info.name.assign(
          name, static_cast<std::size_t>(sqlite3_column_bytes(row, 1)));
    }
    const auto* codec =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 2));
    const int codecSize = sqlite3_column_bytes(row, 2);
    if (codec != nullptr) summary.info.codec.assign(codec, codec + codecSize);
    const std::int64_t count = sqlite3_column_int64(row, 3);
    summary.recordCount = count > 0 ? static_cast<std::uint64_t>(count) : 0;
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
  Statement length = Prepare(db, path, kBodyLengthSql, error);
  if (!keyOf || !times || !length) return false;
  IntervalHistogram histogram;
  std::vector<StreamDetails> details;
  details.reserve(summaries.size());
  for (StreamSummary& summary : summaries) {
    std::uint8_t sid[17];
    EncodeStreamId(summary.info.id, sid);
    sqlite3_reset(keyOf.get());
    sqlite3_bind_blob(keyOf.get(), 1, sid, sizeof sid, SQLITE_TRANSIENT);
    if (sqlite3_step(keyOf.get()) != SQLITE_ROW) {
      SetError(error, SqliteError(path, "cannot read the streams", db));
      return false;
    }
    const std::int64_t key = sqlite3_column_int64(keyOf.get(), 0);
    StreamDetails d;
    d.summary = std::move(summary);
    if (!ReadDetails(db, path, options, key, times.get(), length.get(),
                     &histogram, &d, error)) {
      return false;
    }
    details.push_back(std::move(d));
  }
  *streams = std::move(details);
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo
