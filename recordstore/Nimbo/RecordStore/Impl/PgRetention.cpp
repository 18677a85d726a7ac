#include "Nimbo/RecordStore/Impl/PgRetention.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>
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

bool Before(const Cut& a, const Cut& b) {
  return a.time < b.time || (a.time == b.time && a.id < b.id);
}

// How long one attempt at the lock that a partition's drop needs waits: the
// writers queued behind it wait as long.
constexpr int kLockAttemptMs = 20;

struct Stream {
  std::int64_t key = 0;
  PrunedStream pruned;
  std::int64_t count = 0;
  std::int64_t firstTime = 0;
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

    // Each day wholly before every cut goes in a short transaction of its
    // own, then the days that hold a cut are trimmed chunk by chunk: no
    // transaction holds a lock that writers wait on for long, and between
    // any two every stream still starts on a key frame.
    // Each stream as it is, until a drop or a chunk changes it.
    for (const Stream& s : streams) {
      PrunedStream& t = tally_[s.key];
      t = s.pruned;
      t.kept = static_cast<std::uint64_t>(s.count);
      t.firstTime = s.firstTime;
      t.lastTime = s.lastTime;
    }
    bool ok = true;
    for (const Partition& p : drop) {
      if (StopRequested(error) || !Drop(p, before, error)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      // The cuts again: a recorder may have committed meanwhile.
      ok = Begin("ISOLATION LEVEL REPEATABLE READ READ ONLY", error) &&
           Plan(before, &streams, &drop, error);
      End("COMMIT");
    }
    // In StreamId order, as writers take the rows of their streams.
    for (std::size_t i = 0; ok && i < streams.size(); ++i) {
      if (!PruneSelects(options_, streams[i].pruned.id)) continue;
      ok = Trim(streams[i], before, error);
    }
    Report(result);
    result->stopped = stopped_;
    return ok;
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
                      "SELECT id, sid, name, record_count, last_time,"
                      " first_time"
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
          !PgGetInt64(r.get(), row, 4, &s.lastTime) ||
          !PgGetInt64(r.get(), row, 5, &s.firstTime)) {
        Set(error, display_ + ": a stream row that does not decode");
        return false;
      }
      std::memcpy(s.pruned.id.guid.bytes, sid, 16);
      s.pruned.id.index = sid[16];
      s.pruned.name.assign(reinterpret_cast<const char*>(name), nameSize);
      if (!CutOf(s.key, before, &s.cut, error)) return false;
      // A stream left out loses nothing, and no day that holds it drops.
      if (!PruneSelects(options_, s.pruned.id)) s.cut = {INT64_MIN, INT64_MIN};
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
    // Oldest first, whatever the catalog's order (a day written late is
    // made after the days that follow it): a prune that ends early has
    // dropped only a stream's oldest days, never a day inside it.
    std::sort(
        drop->begin(), drop->end(),
        [](const Partition& a, const Partition& b) { return a.from < b.from; });
    return true;
  }

  // Before the key frame of the group that holds the first record at or
  // after `before`; before `before` when there is no such record.
  bool CutOf(std::int64_t key, std::int64_t before, Cut* cut,
             std::string* error) {
    // Without a record at or after `before`, the records before it: a cut
    // that records committed meanwhile never reach.
    cut->time = before;
    cut->id = INT64_MIN;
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
                      std::int64_t* sum, std::set<std::int64_t>* reached) {
    for (int row = 0; row < PQntuples(r); ++row) {
      std::int64_t table = 0, n = 0;
      if (!PgGetInt64(r, row, 0, &table) || !PgGetInt64(r, row, 1, &n)) {
        return false;
      }
      if (dropped.count(table) == 0) reached->insert(table);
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
    if (!AddByPartition(r.get(), dropped, &n, &trimmed_)) {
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

  // Whether the caller asked to stop; sets `error` then.
  bool StopRequested(std::string* error) {
    if (!options_.stopRequested || !options_.stopRequested()) return false;
    stopped_ = true;
    Set(error, display_ + ": prune stopped before its end");
    return true;
  }

  // Runs the LOCK statement `lock` in short attempts, each rolled back to a
  // savepoint when it times out, so that writers queued behind a waiting
  // attempt wait no longer than it; up to the lock timeout in all (0: one
  // attempt). Between attempts it asks whether to stop, so that a stop
  // does not wait for a reader that holds the table. The transaction's
  // lock timeout is the options' again after it.
  // With `once`, one attempt only, `busy` (may be null) telling whether it
  // failed for the lock.
  bool LockInAttempts(const std::string& lock, const char* what,
                      std::string* error, bool once = false,
                      bool* busy = nullptr) {
    if (busy != nullptr) *busy = false;
    const int configured =
        options_.lockTimeoutMs < 0 ? 0 : options_.lockTimeoutMs;
    const int total =
        once && configured > kLockAttemptMs ? kLockAttemptMs : configured;
    const int attempt =
        total > 0 && total < kLockAttemptMs ? total : kLockAttemptMs;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(total);
    PgParams timeout;
    timeout.Text(std::to_string(attempt));
    if (!Exec("cannot set the lock timeout",
              "SELECT set_config('lock_timeout', $1::text, true)", &timeout,
              error) ||
        !Exec(what, "SAVEPOINT lock_attempt", nullptr, error)) {
      return false;
    }
    for (int tries = 1;; ++tries) {
      PgResult r(PQexec(conn_.get(), lock.c_str()));
      if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
        PgParams restore;
        restore.Text(std::to_string(configured));
        return Exec("cannot set the lock timeout",
                    "SELECT set_config('lock_timeout', $1::text, true)",
                    &restore, error) &&
               Exec(what, "RELEASE SAVEPOINT lock_attempt", nullptr, error);
      }
      const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      const bool timedOut =
          state != nullptr && std::strcmp(state, "55P03") == 0;
      if (!timedOut || once || std::chrono::steady_clock::now() >= deadline) {
        if (busy != nullptr) *busy = timedOut;
        const std::string said =
            timedOut ? std::string(what) +
                           " (readers or writers held it past the lock "
                           "timeout)"
                     : std::string(what);
        Set(error, PgError(display_, said.c_str(), r.get()));
        return false;
      }
      if (!Exec(what, "ROLLBACK TO SAVEPOINT lock_attempt", nullptr, error) ||
          StopRequested(error)) {
        return false;
      }
      // Lets the writers that queued behind the attempt through.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min(10 * tries, kLockAttemptMs)));
    }
  }

  // Drops the partition `p` and sets the counters of the streams it held,
  // in one transaction. The day is first locked against writes (writers of
  // other days do not wait for that) and checked against the cuts again;
  // then its records are counted, and only the drop itself needs the
  // strong lock on `records`, briefly. That lock is tried once per
  // transaction: a writer of this day holds `records` while it waits for
  // the day, so waiting for `records` with the day held would hold both
  // until the writer's lock timeout. The whole transaction goes instead,
  // the writer goes in, and the drop is tried again, up to the lock
  // timeout in all.
  bool Drop(const Partition& p, std::int64_t before, std::string* error) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(std::max(0, options_.lockTimeoutMs));
    for (int tries = 1;; ++tries) {
      bool busy = false;
      // A try that the lock turned away says nothing once a later one does.
      std::string failed;
      if (DropOnce(p, before, &busy, &failed)) return true;
      if (!busy || std::chrono::steady_clock::now() >= deadline) {
        Set(error, failed);
        return false;
      }
      if (StopRequested(error)) return false;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min(10 * tries, kLockAttemptMs)));
    }
  }

  bool DropOnce(const Partition& p, std::int64_t before, bool* busy,
                std::string* error) {
    // The name comes from integers only.
    const std::string table = PartitionName(p.from);
    const std::string share = "LOCK TABLE " + table + " IN SHARE MODE";
    std::vector<Stream> streams;
    std::vector<Partition> drop;
    if (!Begin("", error)) return false;
    if (!LockInAttempts(share, "cannot lock a partition", error) ||
        !Plan(before, &streams, &drop, error)) {
      return Abort();
    }
    // With the day locked against writes, no record can come that would
    // keep it: the check holds until the commit.
    const bool still =
        std::any_of(drop.begin(), drop.end(),
                    [&](const Partition& d) { return d.oid == p.oid; });
    if (!still) {
      End("COMMIT");  // left to the trim
      return true;
    }
    const std::string count =
        "SELECT stream, count(*) FROM ONLY " + table + " GROUP BY stream";
    PgResult r = Exec("cannot count a partition's records", count.c_str(),
                      nullptr, error);
    if (!r) return Abort();
    std::map<std::int64_t, std::int64_t> held;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      std::int64_t stream = 0, n = 0;
      if (PgGetInt64(r.get(), row, 0, &stream) &&
          PgGetInt64(r.get(), row, 1, &n)) {
        held[stream] = n;
      }
    }
    const std::string sql = "DROP TABLE " + table;
    if (!LockInAttempts("LOCK TABLE records IN ACCESS EXCLUSIVE MODE",
                        "cannot lock the records", error, /*once=*/true,
                        busy) ||
        !Exec("cannot drop a partition", sql.c_str(), nullptr, error)) {
      return Abort();
    }
    // A group that ran past the day's end lost its key frame with it: its
    // rest goes too (it lies before the cut), so that each stream starts on
    // a key frame again when this commits, and a prune that ends after this
    // drop leaves none of them orphans.
    std::set<std::int64_t> reached;
    for (auto& [key, n] : held) {
      const std::int64_t k = key;  // a lambda cannot capture a binding
      auto s = std::find_if(streams.begin(), streams.end(),
                            [k](const Stream& t) { return t.key == k; });
      if (s == streams.end()) continue;
      std::int64_t rest = 0;
      if (!RemoveOrphans(*s, &rest, &reached, error)) return Abort();
      n += rest;
    }
    // With `records` locked no writer holds a stream's row (they take it
    // after their records), so these updates wait for nobody.
    std::vector<std::pair<std::int64_t, PrunedStream>> counted;
    for (const auto& [key, n] : held) {
      PrunedStream pruned;
      if (!Recount(key, n, Cut{INT64_MIN, INT64_MIN}, Cut{INT64_MIN, INT64_MIN},
                   &pruned, error)) {
        return Abort();
      }
      counted.emplace_back(key, pruned);
    }
    if (!Exec("cannot commit", "COMMIT", nullptr, error)) return Abort();
    trimmed_.insert(reached.begin(), reached.end());
    for (const auto& [key, pruned] : counted) {
      auto t = tally_.find(key);
      if (t == tally_.end()) continue;
      t->second.removed += static_cast<std::uint64_t>(held[key]);
      t->second.kept = pruned.kept;
      t->second.firstTime = pruned.firstTime;
      t->second.lastTime = pruned.lastTime;
    }
    ++droppedCount_;
    return true;
  }

  // Deletes the records of `s` before its first key frame, up to its cut;
  // none when it has no key frame (each record is a group then).
  bool RemoveOrphans(const Stream& s, std::int64_t* removed,
                     std::set<std::int64_t>* reached, std::string* error) {
    Cut keyFrame;
    bool found = false;
    PgParams p;
    p.Int64(s.key).Int64(INT64_MIN).Int64(INT64_MIN);
    if (!PositionOf("SELECT time, id FROM records WHERE stream = $1 AND key"
                    " AND time >= $2 AND (time, id) > ($2, $3)"
                    " ORDER BY time, id LIMIT 1",
                    &p, &keyFrame, &found, error)) {
      return false;
    }
    if (!found) return true;
    const Cut end = Before(keyFrame, s.cut) ? keyFrame : s.cut;
    p.Clear();
    p.Int64(s.key).Int64(end.time).Int64(end.id);
    PgResult r = Exec("cannot remove records",
                      "WITH gone AS (DELETE FROM records WHERE stream = $1"
                      " AND time <= $2 AND (time, id) < ($2, $3)"
                      " RETURNING tableoid)"
                      " SELECT tableoid::bigint, count(*) FROM gone"
                      " GROUP BY tableoid",
                      &p, error);
    if (!r) return false;
    if (!AddByPartition(r.get(), {}, removed, reached)) {
      Set(error, display_ + ": cannot remove records");
      return false;
    }
    return true;
  }

  // The stream's counters after `removed` of its records, those from
  // `from` to before `floor`, went; the others lie before `from` (added by a
  // writer meanwhile: their first_time, below `from`, stays) or from
  // `floor` on. Its counts left into `*out`.
  bool Recount(std::int64_t key, std::int64_t removed, const Cut& from,
               const Cut& floor, PrunedStream* out, std::string* error) {
    PgParams c;
    c.Int64(key)
        .Int64(removed)
        .Int64(floor.time)
        .Int64(floor.id)
        .Int64(from.time);
    // The first record left by an index walk (an EXISTS may be planned as
    // a scan of the table, through the rows deleted just before).
    PgResult counters =
        Exec("cannot update the stream counters",
             "WITH f AS (SELECT time FROM records WHERE stream = $1"
             "   AND time >= $3 AND (time, id) >= ($3, $4)"
             "   ORDER BY time, id LIMIT 1),"
             " s AS (SELECT record_count <> 0 AND first_time < $5 AS below"
             "   FROM streams WHERE id = $1)"
             " UPDATE streams SET"
             " first_time = CASE WHEN (SELECT below FROM s) THEN first_time"
             "   ELSE coalesce((SELECT time FROM f), 0) END,"
             " last_time = CASE WHEN (SELECT below FROM s)"
             "   OR EXISTS(SELECT 1 FROM f) THEN last_time ELSE 0 END,"
             " record_count = CASE WHEN (SELECT below FROM s)"
             "   OR EXISTS(SELECT 1 FROM f)"
             "   THEN greatest(record_count - $2, 1) ELSE 0 END"
             " WHERE id = $1 RETURNING record_count, first_time, last_time",
             &c, error);
    std::int64_t kept = 0;
    if (!counters) return false;
    if (PQntuples(counters.get()) == 0) return true;  // no such stream
    if (!PgGetInt64(counters.get(), 0, 0, &kept) ||
        !PgGetInt64(counters.get(), 0, 1, &out->firstTime) ||
        !PgGetInt64(counters.get(), 0, 2, &out->lastTime)) {
      Set(error, display_ + ": cannot update the stream counters");
      return false;
    }
    out->kept = static_cast<std::uint64_t>(kept);
    return true;
  }

  // The counters of `s` as they are, into its tally.
  bool ReadCounters(const Stream& s, std::string* error) {
    PgParams p;
    p.Int64(s.key);
    PgResult r = Exec("cannot read the streams",
                      "SELECT record_count, first_time, last_time"
                      " FROM streams WHERE id = $1",
                      &p, error);
    if (!r) return false;
    PrunedStream& t = tally_.emplace(s.key, s.pruned).first->second;
    std::int64_t kept = 0;
    if (PQntuples(r.get()) == 1 && (!PgGetInt64(r.get(), 0, 0, &kept) ||
                                    !PgGetInt64(r.get(), 0, 1, &t.firstTime) ||
                                    !PgGetInt64(r.get(), 0, 2, &t.lastTime))) {
      Set(error, display_ + ": cannot read the streams");
      return false;
    }
    t.kept = static_cast<std::uint64_t>(kept);
    return true;
  }

  // The (time, id) of `sql`'s first row for `p`; false when none.
  bool PositionOf(const char* sql, PgParams* p, Cut* out, bool* found,
                  std::string* error) {
    PgResult r = Exec("cannot read the stream's times", sql, p, error);
    if (!r) return false;
    *found = PQntuples(r.get()) == 1;
    if (*found && (!PgGetInt64(r.get(), 0, 0, &out->time) ||
                   !PgGetInt64(r.get(), 0, 1, &out->id))) {
      Set(error, display_ + ": cannot read the stream's times");
      return false;
    }
    return true;
  }

  // Where the next chunk of `s` ends (its records before `*end` go), as on
  // SQLite: the last key frame within chunkRecords of the stream's first
  // record; the next key frame when the first group alone is larger; at
  // most the cut. `*any` false when nothing before the cut is left. Looks
  // from `floor` on (where the last chunk ended), so that no statement
  // walks the index entries of the rows deleted before, which stay until
  // the table is vacuumed.
  bool ChunkEnd(const Stream& s, const Cut& floor, Cut* end, bool* any,
                std::string* error) {
    *any = false;
    Cut start;
    bool found = false;
    PgParams p;
    p.Int64(s.key).Int64(floor.time).Int64(floor.id);
    if (!PositionOf(kPgFollowingRecordSql, &p, &start, &found, error)) {
      return false;
    }
    if (!found || !Before(start, s.cut)) return true;
    *any = true;
    *end = s.cut;
    const int chunk = options_.chunkRecords > 0 ? options_.chunkRecords : 1;
    Cut probe;
    p.Clear();
    p.Int64(s.key).Int64(start.time).Int64(start.id).Int64(chunk);
    if (!PositionOf("SELECT time, id FROM records WHERE stream = $1"
                    " AND time >= $2 AND (time, id) >= ($2, $3)"
                    " ORDER BY time, id OFFSET $4 LIMIT 1",
                    &p, &probe, &found, error)) {
      return false;
    }
    if (!found || !Before(probe, s.cut)) return true;
    Cut keyFrame;
    p.Clear();
    p.Int64(s.key).Int64(probe.time).Int64(probe.id);
    if (!PositionOf(kPgPrecedingKeySql, &p, &keyFrame, &found, error)) {
      return false;
    }
    if (!found) {
      *end = probe;  // no key frame yet: each record is a group
      return true;
    }
    if (Before(start, keyFrame)) {
      *end = keyFrame;
      return true;
    }
    p.Clear();
    p.Int64(s.key).Int64(start.time).Int64(start.id);
    if (!PositionOf("SELECT time, id FROM records WHERE stream = $1 AND key"
                    " AND time >= $2 AND (time, id) > ($2, $3)"
                    " ORDER BY time, id LIMIT 1",
                    &p, &keyFrame, &found, error)) {
      return false;
    }
    if (found && Before(keyFrame, s.cut)) *end = keyFrame;
    return true;
  }

  // Deletes what is left before the cut, chunk by chunk, each chunk with
  // the stream's counters one transaction. Plain DELETEs: their lock on
  // `records` is one that writers' inserts do not wait for.
  bool Trim(Stream s, std::int64_t before, std::string* error) {
    // Records that a writer adds meanwhile before what went already are
    // left to the next prune.
    Cut floor{INT64_MIN, INT64_MIN};
    for (;;) {
      if (StopRequested(error)) return false;
      if (!Begin("", error)) return false;
      // The stream's row first: its writers commit nothing of it until this
      // chunk has, so the counters below count what the statements see.
      PgParams row;
      row.Int64(s.key);
      if (!Exec("cannot lock a stream's row (a writer held it past the lock "
                "timeout)",
                "SELECT 1 FROM streams WHERE id = $1 FOR UPDATE", &row,
                error)) {
        return Abort();
      }
      // The cut again, with the row held: a group that a recorder committed
      // since, from before `before` to after it, stays whole.
      if (!CutOf(s.key, before, &s.cut, error)) return Abort();
      // A chunk's statements walk the (stream, time, id) index in its
      // order and stop early; a day's partition whose statistics are not
      // yet gathered would otherwise have them planned as a bitmap scan of
      // the whole day and a sort, once per chunk.
      if (!Exec("cannot set up a chunk",
                "SELECT set_config('enable_bitmapscan', 'off', true),"
                " set_config('enable_seqscan', 'off', true)",
                nullptr, error)) {
        return Abort();
      }
      Cut end;
      bool any = false;
      if (!ChunkEnd(s, floor, &end, &any, error)) return Abort();
      if (!any) {
        const bool read = ReadCounters(s, error);
        End("COMMIT");
        return read;
      }
      PgParams p;
      p.Int64(s.key)
          .Int64(end.time)
          .Int64(end.id)
          .Int64(floor.time)
          .Int64(floor.id);
      // Counted per partition on the server, so that no row comes back.
      PgResult r = Exec("cannot remove records",
                        "WITH gone AS (DELETE FROM records WHERE stream = $1"
                        " AND time <= $2 AND (time, id) < ($2, $3)"
                        " AND time >= $4 AND (time, id) >= ($4, $5)"
                        " RETURNING tableoid)"
                        " SELECT tableoid::bigint, count(*) FROM gone"
                        " GROUP BY tableoid",
                        &p, error);
      if (!r) return Abort();
      std::int64_t removed = 0;
      std::set<std::int64_t> reached;
      if (!AddByPartition(r.get(), {}, &removed, &reached)) {
        Set(error, display_ + ": cannot remove records");
        return Abort();
      }
      PrunedStream pruned;
      if (!Recount(s.key, removed, floor, end, &pruned, error) ||
          !Exec("cannot commit", "COMMIT", nullptr, error)) {
        return Abort();
      }
      trimmed_.insert(reached.begin(), reached.end());
      PrunedStream& t = tally_.emplace(s.key, s.pruned).first->second;
      t.removed += static_cast<std::uint64_t>(removed);
      t.kept = pruned.kept;
      t.firstTime = pruned.firstTime;
      t.lastTime = pruned.lastTime;
      if (!Before(end, s.cut)) return true;
      floor = end;
    }
  }

  void Report(const std::vector<Stream>& streams, PruneResult* result) {
    for (const Stream& s : streams) {
      result->removed += s.pruned.removed;
      result->streams.push_back(s.pruned);
    }
  }

  // What went of each stream of the first plan, in StreamId order.
  void Report(PruneResult* result) {
    std::vector<PrunedStream> all;
    for (const auto& entry : tally_) all.push_back(entry.second);
    std::sort(all.begin(), all.end(),
              [](const PrunedStream& a, const PrunedStream& b) {
                return a.id < b.id;
              });
    for (const PrunedStream& s : all) {
      result->removed += s.removed;
      result->streams.push_back(s);
    }
    result->droppedPartitions = droppedCount_;
    result->trimmedPartitions = trimmed_.size();
  }

  const std::string& name_;
  const std::string display_;
  const PruneOptions& options_;
  PgConnection conn_;
  std::map<std::int64_t, PrunedStream> tally_;  // what went, per stream key
  std::set<std::int64_t> trimmed_;  // partitions a DELETE reaches (oid)
  std::uint64_t droppedCount_ = 0;
  bool stopped_ = false;
};

}  // namespace

bool PrunePg(const std::string& name, std::int64_t before,
             const PruneOptions& options, PruneResult* result,
             std::string* error) {
  return PgPrune(name, options).Run(before, result, error);
}

}  // namespace RecordStore
}  // namespace Nimbo
