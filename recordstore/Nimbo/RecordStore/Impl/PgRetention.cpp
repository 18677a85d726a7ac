#include "Nimbo/RecordStore/Impl/PgRetention.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Impl/PgSchema.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

void Set(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Records before (time, id) go.
struct Cut {
  std::int64_t time = INT64_MAX;
  std::int64_t id = INT64_MAX;
};

struct Stream {
  std::int64_t key = 0;
  PrunedStream pruned;
  std::int64_t count = 0;
  std::int64_t lastTime = 0;
  Cut cut;
};

// A day partition of ours, as the catalog bounds it: [from, to).
struct Partition {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t oid = 0;
};

// The integer of a partition bound's text ('123', MINVALUE, MAXVALUE).
bool BoundValue(const std::string& text, std::int64_t* v) {
  if (text == "MINVALUE") {
    *v = INT64_MIN;
    return true;
  }
  if (text == "MAXVALUE") {
    *v = INT64_MAX;
    return true;
  }
  std::string digits = text;
  if (digits.size() >= 2 && digits.front() == '\'' && digits.back() == '\'') {
    digits = digits.substr(1, digits.size() - 2);
  }
  if (digits.empty() || digits.size() > 20) return false;
  std::size_t i = digits[0] == '-' ? 1 : 0;
  if (i == digits.size()) return false;
  for (std::size_t j = i; j < digits.size(); ++j) {
    if (digits[j] < '0' || digits[j] > '9') return false;
  }
  try {
    *v = std::stoll(digits);
  } catch (...) {
    return false;
  }
  return true;
}

// "FOR VALUES FROM ('a') TO ('b')" into [a, b).
bool ParseBounds(const std::string& text, Partition* p) {
  const std::size_t from = text.find("FROM (");
  const std::size_t fromEnd = text.find(')', from);
  const std::size_t to = text.find("TO (", fromEnd);
  const std::size_t toEnd = text.find(')', to);
  if (from == std::string::npos || fromEnd == std::string::npos ||
      to == std::string::npos || toEnd == std::string::npos) {
    return false;
  }
  return BoundValue(text.substr(from + 6, fromEnd - from - 6), &p->from) &&
         BoundValue(text.substr(to + 4, toEnd - to - 4), &p->to);
}

class PgPrune {
 public:
  PgPrune(const std::string& name, const PruneOptions& options)
      : name_(name), display_(StoreDisplayName(name)), options_(options) {}

  bool Run(std::int64_t before, PruneResult* result, std::string* error) {
    conn_ = PgConnect(name_, error);
    // A standby, or a database that is no store, is refused here.
    if (!conn_ || !EnsureSchema(conn_.get(), name_, false, error,
                                options_.lockTimeoutMs)) {
      return false;
    }
    // What would go, from one snapshot.
    std::vector<Stream> streams;
    std::vector<Partition> drop;
    if (!Begin("ISOLATION LEVEL REPEATABLE READ READ ONLY", error) ||
        !Plan(before, &streams, &drop, error)) {
      return false;
    }
    if (options_.dryRun) {
      // What the drops and the trims would remove, counted as the real run
      // counts it: the records before each cut, and the partitions other
      // than the dropped ones that hold some of them.
      std::set<std::int64_t> dropped;
      for (const Partition& p : drop) dropped.insert(p.oid);
      for (Stream& s : streams) {
        if (!CountBefore(s, dropped, error)) return false;
      }
      End("COMMIT");
      Report(streams, result);
      result->droppedPartitions = drop.size();
      result->trimmedPartitions = trimmed_.size();
      return true;
    }
    End("COMMIT");

    // The change, in one transaction: the lock a drop needs first, then
    // the plan again under it (a recorder may have committed meanwhile).
    if (!Begin("", error)) return false;
    if (!drop.empty() &&
        !Exec("cannot lock the records (a reader or writer held them past "
              "the lock timeout)",
              "LOCK TABLE records IN ACCESS EXCLUSIVE MODE", nullptr, error)) {
      return Abort();
    }
    const bool locked = !drop.empty();
    if (!Plan(before, &streams, &drop, error)) return Abort();
    // Partitions that became droppable meanwhile are left to the next
    // prune (their records go by DELETE): dropping them now would take the
    // lock on top of a weaker one.
    if (!locked) drop.clear();
    for (const Partition& p : drop) {
      if (!Drop(p, &streams, error)) return Abort();
    }
    // In StreamId order, each stream's row right after its records, as
    // writers take the rows of their streams.
    for (Stream& s : streams) {
      if (!Trim(s, error)) return Abort();
    }
    if (!Exec("cannot commit", "COMMIT", nullptr, error)) return Abort();
    Report(streams, result);
    result->droppedPartitions = drop.size();
    result->trimmedPartitions = trimmed_.size();
    return true;
  }

 private:
  bool Begin(const char* mode, std::string* error) {
    const std::string begin = std::string("BEGIN ") + mode;
    PgParams timeout;
    timeout.Text(std::to_string(
        options_.lockTimeoutMs < 0 ? 0 : options_.lockTimeoutMs));
    return Exec("cannot begin a transaction", begin.c_str(), nullptr, error) &&
           Exec("cannot set the lock timeout",
                "SELECT set_config('lock_timeout', $1::text, true)", &timeout,
                error);
  }
  void End(const char* sql) { PgResult(PQexec(conn_.get(), sql)); }
  bool Abort() {
    End("ROLLBACK");
    return false;
  }

  PgResult Exec(const char* what, const char* sql, PgParams* params,
                std::string* error) {
    return PgExec(conn_.get(), display_, what, sql, params, error);
  }

  // Every stream with its cut, and the partitions that lie wholly before
  // every cut (and before `before`).
  bool Plan(std::int64_t before, std::vector<Stream>* streams,
            std::vector<Partition>* drop, std::string* error) {
    streams->clear();
    drop->clear();
    PgResult r = Exec("cannot read the streams",
                      "SELECT id, sid, name, record_count, last_time"
                      " FROM streams ORDER BY sid",
                      nullptr, error);
    if (!r) return false;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      Stream s;
      const std::uint8_t* sid = nullptr;
      const std::uint8_t* name = nullptr;
      std::size_t sidSize = 0, nameSize = 0;
      if (!PgGetInt64(r.get(), row, 0, &s.key) ||
          !PgGetBytes(r.get(), row, 1, &sid, &sidSize) || sidSize != 17 ||
          !PgGetBytes(r.get(), row, 2, &name, &nameSize) ||
          !PgGetInt64(r.get(), row, 3, &s.count) ||
          !PgGetInt64(r.get(), row, 4, &s.lastTime)) {
        Set(error, display_ + ": a stream row that does not decode");
        return false;
      }
      std::memcpy(s.pruned.id.guid.bytes, sid, 16);
      s.pruned.id.index = sid[16];
      s.pruned.name.assign(reinterpret_cast<const char*>(name), nameSize);
      if (!CutOf(s.key, before, &s.cut, error)) return false;
      streams->push_back(std::move(s));
    }

    PgResult parts =
        Exec("cannot read the partitions",
             "SELECT c.relname::text, pg_get_expr(c.relpartbound, c.oid),"
             " c.oid::bigint"
             " FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
             " WHERE i.inhparent = to_regclass('records')",
             nullptr, error);
    if (!parts) return false;
    std::int64_t lowest = before;
    for (const Stream& s : *streams) lowest = std::min(lowest, s.cut.time);
    for (int row = 0; row < PQntuples(parts.get()); ++row) {
      const std::uint8_t* text = nullptr;
      std::size_t size = 0;
      Partition p;
      if (!PgGetBytes(parts.get(), row, 1, &text, &size) ||
          !ParseBounds(std::string(reinterpret_cast<const char*>(text), size),
                       &p)) {
        continue;  // not a range partition of ours: left alone
      }
      const std::uint8_t* relname = nullptr;
      if (!PgGetBytes(parts.get(), row, 0, &relname, &size) ||
          std::string(reinterpret_cast<const char*>(relname), size) !=
              PartitionName(p.from) ||
          !PgGetInt64(parts.get(), row, 2, &p.oid)) {
        continue;  // not named as the writer names its days: left alone
      }
      if (p.to <= lowest) drop->push_back(p);
    }
    return true;
  }

  // Before the key frame of the group that holds the first record at or
  // after `before`; everything when there is no such record.
  bool CutOf(std::int64_t key, std::int64_t before, Cut* cut,
             std::string* error) {
    *cut = Cut();
    PgParams p;
    p.Int64(key).Int64(before).Int64(INT64_MIN);
    PgResult first = Exec("cannot read the stream's times",
                          kPgFollowingRecordSql, &p, error);
    if (!first) return false;
    if (PQntuples(first.get()) == 0) return true;
    if (!PgGetInt64(first.get(), 0, 0, &cut->time) ||
        !PgGetInt64(first.get(), 0, 1, &cut->id)) {
      Set(error, display_ + ": cannot read the stream's times");
      return false;
    }
    p.Clear();
    p.Int64(key).Int64(cut->time).Int64(cut->id);
    PgResult keyFrame =
        Exec("cannot read the stream's times", kPgPrecedingKeySql, &p, error);
    if (!keyFrame) return false;
    if (PQntuples(keyFrame.get()) == 1 &&
        (!PgGetInt64(keyFrame.get(), 0, 0, &cut->time) ||
         !PgGetInt64(keyFrame.get(), 0, 1, &cut->id))) {
      Set(error, display_ + ": cannot read the stream's times");
      return false;
    }
    return true;
  }

  // Adds the counts of `r`'s (partition oid, records) rows to `*sum`; the
  // partitions outside `dropped` go to trimmed_. False when a row does not
  // decode.
  bool AddByPartition(const PGresult* r, const std::set<std::int64_t>& dropped,
                      std::int64_t* sum) {
    for (int row = 0; row < PQntuples(r); ++row) {
      std::int64_t table = 0, n = 0;
      if (!PgGetInt64(r, row, 0, &table) || !PgGetInt64(r, row, 1, &n)) {
        return false;
      }
      if (dropped.count(table) == 0) trimmed_.insert(table);
      *sum += n;
    }
    return true;
  }

  // What Drop and Trim would remove of `s`; the partitions outside
  // `dropped` that hold some of it go to trimmed_.
  bool CountBefore(Stream& s, const std::set<std::int64_t>& dropped,
                   std::string* error) {
    PgParams p;
    p.Int64(s.key).Int64(s.cut.time).Int64(s.cut.id);
    PgResult r = Exec("cannot count records",
                      "SELECT tableoid::bigint, count(*) FROM records"
                      " WHERE stream = $1 AND time <= $2"
                      " AND (time, id) < ($2, $3) GROUP BY tableoid",
                      &p, error);
    std::int64_t n = 0;
    if (!r) return false;
    if (!AddByPartition(r.get(), dropped, &n)) {
      Set(error, display_ + ": cannot count records");
      return false;
    }
    s.pruned.removed = static_cast<std::uint64_t>(n);
    const std::int64_t left = s.count > n ? s.count - n : 0;
    s.pruned.kept = static_cast<std::uint64_t>(left);
    if (left != 0) {
      PgParams q;
      q.Int64(s.key).Int64(s.cut.time).Int64(s.cut.id);
      PgResult f = Exec("cannot read the stream's times", kPgFollowingRecordSql,
                        &q, error);
      if (!f) return false;
      if (PQntuples(f.get()) == 1 &&
          PgGetInt64(f.get(), 0, 0, &s.pruned.firstTime)) {
        s.pruned.lastTime = s.lastTime;
      }
    }
    return true;
  }

  // Counts what the partition holds of each stream, then drops it.
  bool Drop(const Partition& p, std::vector<Stream>* streams,
            std::string* error) {
    // The name comes from integers only.
    const std::string table = PartitionName(p.from);
    const std::string count =
        "SELECT stream, count(*) FROM ONLY " + table + " GROUP BY stream";
    PgResult r = Exec("cannot count a partition's records", count.c_str(),
                      nullptr, error);
    if (!r) return false;
    std::map<std::int64_t, std::int64_t> held;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      std::int64_t stream = 0, n = 0;
      if (PgGetInt64(r.get(), row, 0, &stream) &&
          PgGetInt64(r.get(), row, 1, &n)) {
        held[stream] = n;
      }
    }
    for (Stream& s : *streams) {
      const auto h = held.find(s.key);
      if (h != held.end()) dropped_[s.key] += h->second;
    }
    const std::string sql = "DROP TABLE " + table;
    return static_cast<bool>(
        Exec("cannot drop a partition", sql.c_str(), nullptr, error));
  }

  // Deletes what is left before the cut and sets the counters.
  bool Trim(Stream& s, std::string* error) {
    PgParams p;
    p.Int64(s.key).Int64(s.cut.time).Int64(s.cut.id);
    // Counted per partition on the server, so that no row comes back.
    PgResult r = Exec("cannot remove records",
                      "WITH gone AS (DELETE FROM records WHERE stream = $1"
                      " AND time <= $2 AND (time, id) < ($2, $3)"
                      " RETURNING tableoid)"
                      " SELECT tableoid::bigint, count(*) FROM gone"
                      " GROUP BY tableoid",
                      &p, error);
    if (!r) return false;
    std::int64_t removed = dropped_[s.key];
    if (!AddByPartition(r.get(), {}, &removed)) {
      Set(error, display_ + ": cannot remove records");
      return false;
    }
    PgParams c;
    c.Int64(s.key).Int64(removed);
    PgResult counters = Exec(
        "cannot update the stream counters",
        "UPDATE streams SET"
        " first_time = coalesce((SELECT time FROM records WHERE stream = $1"
        "   ORDER BY time, id LIMIT 1), 0),"
        " last_time = CASE WHEN EXISTS(SELECT 1 FROM records WHERE stream = $1)"
        "   THEN last_time ELSE 0 END,"
        " record_count = CASE WHEN EXISTS(SELECT 1 FROM records"
        "   WHERE stream = $1) THEN greatest(record_count - $2, 1) ELSE 0 END"
        " WHERE id = $1 RETURNING record_count, first_time, last_time",
        &c, error);
    std::int64_t kept = 0;
    if (!counters || PQntuples(counters.get()) != 1 ||
        !PgGetInt64(counters.get(), 0, 0, &kept) ||
        !PgGetInt64(counters.get(), 0, 1, &s.pruned.firstTime) ||
        !PgGetInt64(counters.get(), 0, 2, &s.pruned.lastTime)) {
      if (counters)
        Set(error, display_ + ": cannot update the stream counters");
      return false;
    }
    s.pruned.removed = static_cast<std::uint64_t>(removed);
    s.pruned.kept = static_cast<std::uint64_t>(kept);
    return true;
  }

  void Report(const std::vector<Stream>& streams, PruneResult* result) {
    for (const Stream& s : streams) {
      result->removed += s.pruned.removed;
      result->streams.push_back(s.pruned);
    }
  }

  const std::string& name_;
  const std::string display_;
  const PruneOptions& options_;
  PgConnection conn_;
  std::map<std::int64_t, std::int64_t> dropped_;  // records, per stream key
  std::set<std::int64_t> trimmed_;  // partitions a DELETE reaches (oid)
};

}  // namespace

bool PrunePg(const std::string& name, std::int64_t before,
             const PruneOptions& options, PruneResult* result,
             std::string* error) {
  return PgPrune(name, options).Run(before, result, error);
}

}  // namespace RecordStore
}  // namespace Nimbo
