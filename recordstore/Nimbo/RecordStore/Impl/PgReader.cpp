// The PostgreSQL engine's cursor source of the read rules. Each scan is
// fetched in keyset pages: one short autocommit statement per page, so that
// a paused read holds no transaction, with binary results (a page asked for
// ahead and not yet taken may keep its statement open while the read is
// paused: writers do not wait for its share lock, a prune does). As soon as a
// page is handed out the next page of that cursor is requested
// asynchronously, so that the service frames the current page while the
// server produces the next one. Bodies point into the page's PGresult:
// valid until the cursor moves past the page, as the rules require.
//
// A seek back (the key frame or record at or before a position) looks in
// the position's day first, then in windows of days further back, one day,
// then twice as many each time, from the stream's last record when that
// lies before the window, down to its first: each statement starts the
// partitions of its window only, however many days the store holds, and
// the common seek (what it looks for lies in the position's day) is one
// statement. Each window is a statement of its own, as each page is. A
// seek forward (the first record at or after a position) looks the same
// way the other way: the position's day, then windows of days further on,
// from the day of the stream's first record when that lies after the
// window, up to its last.
//
// PostgreSQL still pays for every partition of `records` in a statement on
// it, pruned or not (a generic plan locks and sets up each one at every
// execution). So a window or a scan within one day (the common case: the
// position's day) runs on that day's partition itself, with statements
// prepared for that day on first use and kept for the last kCachedDays
// days (the ones before are deallocated); a window across days runs on
// `records`. A day without a partition (never made, or dropped by retention
// meanwhile: the prepare or the statement fails with undefined_table) holds
// no rows: the window runs on `records` instead, which answers the same
// without it. Each statement is a transaction of its own, so that such a
// failure leaves none aborted.
//
// One request is in flight at a time (one connection); any other statement
// first collects it into its cursor. A connection that dropped is noticed
// at the start of the next read and made again (bounded by the connect
// timeout), its statements prepared anew.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Impl/PgSchema.h"
#include "Nimbo/RecordStore/Impl/ReadRules.h"
#include "Nimbo/RecordStore/Impl/Reader.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

constexpr const char kStreamKeyName[] = "nimbo_stream_key";
constexpr const char kPrecedingKeyName[] = "nimbo_preceding_key";
constexpr const char kPrecedingRecordName[] = "nimbo_preceding_record";
constexpr const char kFollowingRecordName[] = "nimbo_following_record";
constexpr const char kScanName[] = "nimbo_scan";
constexpr const char kScanKeysName[] = "nimbo_scan_keys";

// The statements that read records, on `records` or on one day's partition
// (PgDayReadSql); every parameter a bigint.
enum Kind {
  kPrecedingKeyKind,
  kPrecedingRecordKind,
  kFollowingRecordKind,
  kScanKind,
  kScanKeysKind,
  kKinds
};
struct KindStatement {
  const char* name;  // on `records`; a day's adds "_" and its partition
  const char* sql;
  int params;
};
constexpr KindStatement kStatements[kKinds] = {
    {kPrecedingKeyName, kPgPrecedingKeyFromSql, 4},
    {kPrecedingRecordName, kPgPrecedingRecordFromSql, 4},
    {kFollowingRecordName, kPgFollowingRecordToSql, 4},
    {kScanName, kPgScanSql, 6},
    {kScanKeysName, kPgScanKeysSql, 6},
};

// The days whose statements a connection keeps: a read's cursors mostly
// share a day, a backward read walks back a day at a time.
constexpr std::size_t kCachedDays = 4;

// Columns of kPgScanSql and kPgScanKeysSql.
constexpr int kTimeColumn = 0;
constexpr int kKeyColumn = 1;
constexpr int kBodyColumn = 2;
constexpr int kIdColumn = 3;
constexpr int kScanColumns = 4;

// A scan's first page is short, so that a seek shows its first record
// soon; pages then grow to kMaxPageRows, and to no more than about
// kMaxPageBytes of result each.
constexpr int kFirstPageRows = 64;
constexpr int kMaxPageRows = 4096;
constexpr std::size_t kMaxPageBytes = std::size_t{8} << 20;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kDayMs = 86400000;  // a partition's span

// The last ms of the UTC day that holds `time`.
std::int64_t DayEnd(std::int64_t time) {
  const PartitionBounds b = PartitionBoundsOf(time);
  return b.toMax ? kMax : b.to - 1;
}

// A statement that failed on a table that does not exist.
bool UndefinedTable(const PGresult* r) {
  const char* state =
      r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr && std::strcmp(state, "42P01") == 0;
}

class PgSource {
 public:
  struct Cursor : RuleCursor {
    PgResult page;  // the rows being handed out
    int row = 0;    // the current one
    int rows = 0;
    int pageLimit = 0;  // the rows asked for `page`: a full page has more
    PgResult next;      // the page after it, collected ahead
    int nextLimit = kFirstPageRows;  // the rows to ask for that page
    bool keysOnly = false;
    std::int64_t toTime = 0;  // the scan's last position
    std::int64_t toId = 0;
    bool onDay = false;    // its pages run on the partition of `day`
    std::int64_t day = 0;  // the first ms of that day
  };

  explicit PgSource(std::string name)
      : name_(std::move(name)), display_(StoreDisplayName(name_)) {}

  ~PgSource() { Drain(); }
  PgSource(const PgSource&) = delete;
  PgSource& operator=(const PgSource&) = delete;

  bool Open(std::string* error) {
    conn_ = PgConnect(name_, error);
    return conn_ && CheckSchema(conn_.get(), name_, error) && PrepareAll(error);
  }

  const std::string& display() const { return display_; }

  bool BeginRead(std::string* why) {
    Drain();
    // Reads what the server sent meanwhile: a server that went away or
    // restarted has closed the connection, which this notices.
    PQconsumeInput(conn_.get());
    if (PQstatus(conn_.get()) == CONNECTION_OK) return true;
    PQreset(conn_.get());
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      *why = "cannot connect again: " + PgMessage(nullptr, conn_.get());
      return false;
    }
    days_.clear();  // a new session holds none of them
    std::string error;
    if (!PrepareAll(&error)) {
      *why = "cannot prepare the reads again: " + error;
      return false;
    }
    return true;
  }

  bool FindStream(const StreamId& id, bool* found, std::int64_t* key,
                  std::string* why) {
    Drain();
    std::uint8_t sid[17];
    EncodeStreamId(id, sid);
    params_.Clear();
    params_.Bytes(sid, sizeof sid);
    PgResult r = Run(kStreamKeyName);
    if (!PgOk(r.get())) {
      *why = "cannot look up a stream: " + PgMessage(r.get(), conn_.get());
      return false;
    }
    *found = PQntuples(r.get()) > 0;
    if (*found && !PgGetInt64(r.get(), 0, 0, key)) {
      *why = "cannot look up a stream: a stream key that is not a bigint";
      return false;
    }
    return true;
  }

  bool Seek(SeekTo to, std::int64_t key, std::int64_t time, std::int64_t id,
            bool* found, std::int64_t* foundTime, std::int64_t* foundId,
            std::string* why) {
    Drain();
    if (to == SeekTo::kFollowingRecord) {
      return SeekForward(key, time, id, found, foundTime, foundId, why);
    }
    return SeekBack(
        to == SeekTo::kPrecedingKey ? kPrecedingKeyKind : kPrecedingRecordKind,
        key, time, id, found, foundTime, foundId, why);
  }

  bool InitCursor(Cursor*, std::string*) { return true; }

  bool Scan(Cursor* c, bool keysOnly, std::int64_t fromTime,
            std::int64_t fromId, std::int64_t toTime, std::int64_t toId,
            std::string* why) {
    Release(c);
    Drain();
    c->keysOnly = keysOnly;
    c->toTime = toTime;
    c->toId = toId;
    c->nextLimit = kFirstPageRows;
    c->day = PartitionBoundsOf(fromTime).from;
    SetPageParams(c, fromTime, fromId);
    PgResult r;
    if (!RunWindow(keysOnly ? kScanKeysKind : kScanKind, fromTime, toTime, &r,
                   &c->onDay, why)) {
      c->hasRow = false;
      c->rows = 0;
      return false;
    }
    return Take(c, std::move(r), why);
  }

  // Runs for every record: inlined into MoveNext; NextPage takes the end of
  // a page.
  bool Step(Cursor* c, std::string* why) {
    if (++c->row < c->rows) return RowTime(c, why);
    return NextPage(c, why);
  }

  bool Record(Cursor* c, const std::uint8_t** body, std::size_t* size,
              bool* key, std::string* why) {
    const PGresult* page = c->page.get();
    if (PQgetlength(page, c->row, kKeyColumn) != 1) {
      *why = "a record row of another shape";
      return false;
    }
    *key = *PQgetvalue(page, c->row, kKeyColumn) != 0;
    *body = reinterpret_cast<const std::uint8_t*>(
        PQgetvalue(page, c->row, kBodyColumn));
    *size = static_cast<std::size_t>(PQgetlength(page, c->row, kBodyColumn));
    return true;
  }

  std::int64_t RecordId(const Cursor* c) const {
    std::int64_t id = -1;
    PgGetInt64(c->page.get(), c->row, kIdColumn, &id);
    return id;
  }

  void Release(Cursor* c) {
    if (inFlight_ == c) Drain();
    c->page.reset();
    c->next.reset();
    c->rows = 0;
    c->row = 0;
  }

 private:
  enum class Window { kFound, kNoCounters, kCounters, kFailed };

  // Runs a seek's window statement (params_ set) for the window from `lo`
  // to `hi`: the record it found, or none and the stream's counters.
  Window SeekWindow(Kind kind, std::int64_t lo, std::int64_t hi,
                    std::int64_t* foundTime, std::int64_t* foundId,
                    std::int64_t* first, std::int64_t* last,
                    std::int64_t* count, std::string* why) {
    PgResult r;
    bool onDay = false;
    if (!RunWindow(kind, lo, hi, &r, &onDay, why)) return Window::kFailed;
    if (!PgOk(r.get())) {
      *why = "cannot seek: " + PgMessage(r.get(), conn_.get());
      return Window::kFailed;
    }
    if (PQntuples(r.get()) != 1) {
      *why = "cannot seek: a result of another shape";
      return Window::kFailed;
    }
    if (!PQgetisnull(r.get(), 0, 0)) {
      if (!PgGetInt64(r.get(), 0, 0, foundTime) ||
          !PgGetInt64(r.get(), 0, 1, foundId)) {
        *why = "cannot seek: a record position that is not two bigints";
        return Window::kFailed;
      }
      return Window::kFound;
    }
    if (PQgetisnull(r.get(), 0, 4)) return Window::kNoCounters;
    if (!PgGetInt64(r.get(), 0, 2, first) || !PgGetInt64(r.get(), 0, 3, last) ||
        !PgGetInt64(r.get(), 0, 4, count)) {
      *why = "cannot seek: stream counters that are not bigints";
      return Window::kFailed;
    }
    return Window::kCounters;
  }

  // The first record at or after (time, id), window by window (see the top
  // of this file).
  bool SeekForward(std::int64_t key, std::int64_t time, std::int64_t id,
                   bool* found, std::int64_t* foundTime, std::int64_t* foundId,
                   std::string* why) {
    *found = false;
    std::int64_t upper = DayEnd(time);
    std::int64_t span = kDayMs;  // of the next window on
    for (;;) {
      params_.Clear();
      params_.Int64(key).Int64(time).Int64(id).Int64(upper);
      std::int64_t first = 0;
      std::int64_t last = 0;
      std::int64_t count = 0;
      switch (SeekWindow(kFollowingRecordKind, time, upper, foundTime, foundId,
                         &first, &last, &count, why)) {
        case Window::kFailed:
          return false;
        case Window::kFound:
          *found = true;
          return true;
        case Window::kNoCounters:
          // The stream's row went meanwhile: one last look takes everything
          // after the window.
          if (upper == kMax) return true;
          time = upper + 1;
          id = kMin;
          upper = kMax;
          continue;
        case Window::kCounters:
          break;
      }
      // None further on: the window reached the stream's last record (or
      // the end of time), or the stream holds none.
      if (count <= 0 || upper >= last) return true;
      time = upper + 1;
      id = kMin;
      if (first > time) {
        // Nothing between the window and its first record: the next window
        // is the day of that record.
        time = first;
        upper = DayEnd(first);
        span = kDayMs;
      } else {
        upper = time > kMax - (span - 1) ? kMax : time + (span - 1);
        if (span <= kMax / 2) span *= 2;
      }
      upper = std::min(upper, last);
    }
  }

  // The last record (of `kind`) at or before (time, id), window by window
  // (see the top of this file).
  bool SeekBack(Kind kind, std::int64_t key, std::int64_t time, std::int64_t id,
                bool* found, std::int64_t* foundTime, std::int64_t* foundId,
                std::string* why) {
    *found = false;
    std::int64_t lower = PartitionBoundsOf(time).from;
    std::int64_t span = kDayMs;  // of the next window back
    for (;;) {
      params_.Clear();
      params_.Int64(key).Int64(time).Int64(id).Int64(lower);
      std::int64_t first = 0;
      std::int64_t last = 0;
      std::int64_t count = 0;
      const Window w = SeekWindow(kind, lower, time, foundTime, foundId, &first,
                                  &last, &count, why);
      if (w == Window::kFailed) return false;
      if (w == Window::kFound) {
        *found = true;
        return true;
      }
      if (w == Window::kNoCounters) {
        // The stream's row went meanwhile: nothing tells where its records
        // end, so one last look takes everything before the window.
        if (lower == kMin) return true;
        time = lower - 1;
        id = kMax;
        lower = kMin;
        continue;
      }
      // None further back: the window reached the stream's first record
      // (or the start of time), or the stream holds none.
      if (count <= 0 || lower <= first) return true;
      time = lower - 1;
      id = kMax;
      if (last < time) {
        // Nothing between its last record and the window: the next window
        // is the day of that record.
        time = last;
        lower = PartitionBoundsOf(last).from;
        span = kDayMs;
      } else {
        lower = lower < kMin + span ? kMin : lower - span;
        if (span <= kMax / 2) span *= 2;
      }
      lower = std::max(lower, first);
    }
  }

  bool PrepareAll(std::string* error) {
    PgParams bytes;
    bytes.Bytes("", 0);
    if (!PgPrepare(conn_.get(), display_, kStreamKeyName, kPgStreamKeySql,
                   &bytes, error)) {
      return false;
    }
    for (const KindStatement& k : kStatements) {
      PgParams types = Int64Params(k.params);
      if (!PgPrepare(conn_.get(), display_, k.name, k.sql, &types, error)) {
        return false;
      }
    }
    return true;
  }

  static PgParams Int64Params(int n) {
    PgParams p;
    for (int i = 0; i < n; ++i) p.Int64(0);
    return p;
  }

  // The statements prepared on one day's partition.
  struct DayStatements {
    std::int64_t day = 0;    // the day's first ms
    std::uint64_t used = 0;  // when last used, in uses_
    bool prepared[kKinds] = {};
  };

  static std::string DayStatementName(Kind kind, std::int64_t day) {
    return std::string(kStatements[kind].name) + "_" + PartitionName(day);
  }

  enum class Day { kReady, kMissing, kFailed };

  // `kind`'s statement on the partition of the day that starts at `day`,
  // prepared now unless it is: kMissing when the day has no partition.
  Day DayStatement(Kind kind, std::int64_t day, std::string* statement,
                   std::string* why) {
    Drain();
    *statement = DayStatementName(kind, day);
    DayStatements* d = nullptr;
    for (DayStatements& s : days_) {
      if (s.day == day) d = &s;
    }
    if (d != nullptr && d->prepared[kind]) {
      d->used = ++uses_;
      return Day::kReady;
    }
    const std::string sql = PgDayReadSql(kStatements[kind].sql, day);
    PgParams types = Int64Params(kStatements[kind].params);
    PgResult r(PQprepare(conn_.get(), statement->c_str(), sql.c_str(),
                         types.count(), types.types()));
    if (!PgOk(r.get())) {
      if (UndefinedTable(r.get())) return Day::kMissing;
      *why =
          "cannot prepare a read of a day: " + PgMessage(r.get(), conn_.get());
      return Day::kFailed;
    }
    if (d == nullptr) {
      if (days_.size() >= kCachedDays) {
        auto oldest = std::min_element(
            days_.begin(), days_.end(),
            [](const DayStatements& a, const DayStatements& b) {
              return a.used < b.used;
            });
        Forget(oldest->day);
      }
      days_.push_back(DayStatements{});
      d = &days_.back();
      d->day = day;
    }
    d->prepared[kind] = true;
    d->used = ++uses_;
    return Day::kReady;
  }

  // Deallocates the statements of the day that starts at `day`.
  void Forget(std::int64_t day) {
    Drain();
    for (auto s = days_.begin(); s != days_.end(); ++s) {
      if (s->day != day) continue;
      std::string sql;
      for (int k = 0; k < kKinds; ++k) {
        if (!s->prepared[k]) continue;
        sql += "DEALLOCATE \"" + DayStatementName(static_cast<Kind>(k), day) +
               "\";";
      }
      days_.erase(s);
      // A failure here is the connection's, which the next statement meets.
      if (!sql.empty()) PgResult(PQexec(conn_.get(), sql.c_str()));
      return;
    }
  }

  // Runs `kind`'s statement with params_ for a window from `lo` to `hi`:
  // on the day's partition when the window lies in one day (`*onDay` then),
  // else, or when the day has no partition (its rows are gone, or were never
  // there), on `records`. False, with `why`, when a day's statement cannot
  // be prepared; a failed statement comes back in `r`.
  bool RunWindow(Kind kind, std::int64_t lo, std::int64_t hi, PgResult* r,
                 bool* onDay, std::string* why) {
    *onDay = false;
    const std::int64_t day = PartitionBoundsOf(lo).from;
    if (day == PartitionBoundsOf(hi).from) {
      std::string statement;
      switch (DayStatement(kind, day, &statement, why)) {
        case Day::kFailed:
          return false;
        case Day::kMissing:
          break;
        case Day::kReady:
          *r = Run(statement.c_str());
          if (!UndefinedTable(r->get())) {
            *onDay = true;
            return true;
          }
          Forget(day);  // dropped since it was prepared
          break;
      }
    }
    *r = Run(kStatements[kind].name);
    return true;
  }

  // The statement of `c`'s next page; the scan goes on on `records` once its
  // day has no partition.
  bool PageStatement(Cursor* c, std::string* statement, std::string* why) {
    const Kind kind = c->keysOnly ? kScanKeysKind : kScanKind;
    if (c->onDay) {
      switch (DayStatement(kind, c->day, statement, why)) {
        case Day::kFailed:
          return false;
        case Day::kMissing:
          c->onDay = false;
          break;
        case Day::kReady:
          return true;
      }
    }
    *statement = kStatements[kind].name;
    return true;
  }

  PgResult Run(const char* statement) {
    return PgResult(PQexecPrepared(conn_.get(), statement, params_.count(),
                                   params_.values(), params_.lengths(),
                                   params_.formats(), 1));
  }

  // The rest of the request in flight, which leaves the connection free.
  PgResult Collect() {
    PgResult first(PQgetResult(conn_.get()));
    while (PGresult* more = PQgetResult(conn_.get())) PQclear(more);
    return first;
  }

  void Drain() {
    if (inFlight_ == nullptr) return;
    Cursor* c = inFlight_;
    inFlight_ = nullptr;
    c->next = Collect();
  }

  void SetPageParams(Cursor* c, std::int64_t fromTime, std::int64_t fromId) {
    params_.Clear();
    params_.Int64(c->key)
        .Int64(fromTime)
        .Int64(fromId)
        .Int64(c->toTime)
        .Int64(c->toId)
        .Int64(c->nextLimit);
  }

  enum class After { kNextPage, kEnd, kBadRow };

  // Where the page after `c`'s page starts, or whether the scan ends with
  // it. A last row whose position does not decode is a damaged row, not the
  // end: the scan cannot tell where it would go on.
  static After AfterPage(const Cursor* c, std::int64_t* time,
                         std::int64_t* id) {
    std::int64_t t = 0;
    std::int64_t i = 0;
    if (!PgGetInt64(c->page.get(), c->rows - 1, kTimeColumn, &t) ||
        !PgGetInt64(c->page.get(), c->rows - 1, kIdColumn, &i)) {
      return After::kBadRow;
    }
    if (t > c->toTime || (t == c->toTime && i >= c->toId)) return After::kEnd;
    if (i == kMax) {
      *time = t + 1;  // t < toTime here
      *id = kMin;
    } else {
      *time = t;
      *id = i + 1;
    }
    return After::kNextPage;
  }

  // A row's time and id are eight bytes each (a NULL has none, a column of
  // another type another length): a row without them is a damaged record.
  bool RowTime(Cursor* c, std::string* why) {
    const PGresult* page = c->page.get();
    if (PQgetlength(page, c->row, kTimeColumn) != 8 ||
        PQgetlength(page, c->row, kIdColumn) != 8) {
      return Shape(c, why);
    }
    c->time = PgReadInt64(PQgetvalue(page, c->row, kTimeColumn));
    c->hasRow = true;
    return true;
  }

  bool Shape(Cursor* c, std::string* why) {
    c->hasRow = false;
    *why = "cannot read: a record row of another shape";
    return false;
  }

  // Makes `r` the cursor's page and asks for the next one ahead.
  bool Take(Cursor* c, PgResult r, std::string* why) {
    c->pageLimit = c->nextLimit;
    if (!PgOk(r.get())) {
      c->hasRow = false;
      c->rows = 0;
      *why = "cannot read: " + PgMessage(r.get(), conn_.get());
      return false;
    }
    if (PQnfields(r.get()) != kScanColumns) return Shape(c, why);
    c->page = std::move(r);
    c->rows = PQntuples(c->page.get());
    c->row = 0;
    if (c->rows == 0) {
      c->hasRow = false;
      c->page.reset();
      return true;
    }
    // The next page: four times larger, up to the row and byte bounds.
    const std::size_t bytes = PQresultMemorySize(c->page.get());
    const std::size_t perRow =
        std::max<std::size_t>(1, bytes / static_cast<std::size_t>(c->rows));
    const std::size_t byBytes =
        std::max<std::size_t>(1, kMaxPageBytes / perRow);
    c->nextLimit = static_cast<int>(std::min<std::size_t>(
        {static_cast<std::size_t>(c->nextLimit) * 4,
         static_cast<std::size_t>(kMaxPageRows), byBytes}));
    if (!RowTime(c, why)) return false;
    std::int64_t t = 0;
    std::int64_t id = 0;
    std::string statement;
    std::string ignored;  // a failure shows when the page is needed
    if (c->rows == c->pageLimit && inFlight_ == nullptr &&
        AfterPage(c, &t, &id) == After::kNextPage &&
        PageStatement(c, &statement, &ignored)) {
      SetPageParams(c, t, id);
      if (PQsendQueryPrepared(conn_.get(), statement.c_str(), params_.count(),
                              params_.values(), params_.lengths(),
                              params_.formats(), 1) == 1) {
        inFlight_ = c;
      }
    }
    return true;
  }

  bool NextPage(Cursor* c, std::string* why) {
    std::int64_t t = 0;
    std::int64_t id = 0;
    const After after =
        c->rows != c->pageLimit ? After::kEnd : AfterPage(c, &t, &id);
    if (after == After::kBadRow) return Shape(c, why);
    if (after == After::kEnd) {
      // The last page: it was not full, or it reached the scan's end.
      Release(c);
      c->hasRow = false;
      return true;
    }
    PgResult r;
    if (inFlight_ == c) {
      inFlight_ = nullptr;
      r = Collect();
    } else if (c->next) {
      r = std::move(c->next);
    } else {
      std::string statement;
      if (!PageStatement(c, &statement, why)) {
        c->hasRow = false;
        return false;
      }
      Drain();
      SetPageParams(c, t, id);
      r = Run(statement.c_str());
    }
    if (c->onDay && UndefinedTable(r.get())) {
      // The day's partition was dropped since its statement was prepared:
      // the scan goes on on `records`, without the rows it held.
      Forget(c->day);
      c->onDay = false;
      SetPageParams(c, t, id);
      r = Run(c->keysOnly ? kScanKeysName : kScanName);
    }
    c->page.reset();
    return Take(c, std::move(r), why);
  }

  const std::string name_;
  const std::string display_;
  PgConnection conn_;
  PgParams params_;                  // reused by every statement
  Cursor* inFlight_ = nullptr;       // whose next page is being produced
  std::vector<DayStatements> days_;  // at most kCachedDays
  std::uint64_t uses_ = 0;
};

}  // namespace

std::unique_ptr<Reader> OpenPgReader(const std::string& name,
                                     std::string* error) {
  auto r = std::make_unique<RuleReader<PgSource>>(name);
  if (!r->source().Open(error)) return nullptr;
  return r;
}

}  // namespace RecordStore
}  // namespace Nimbo
