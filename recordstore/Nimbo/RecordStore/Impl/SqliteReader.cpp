// The SQLite engine's cursor source of the read rules: Schema.h's
// statements, prepared once per reader (the scans once per cursor) and
// reused by every read.
#include <string>

#include "Nimbo/RecordStore/Impl/ReadRules.h"
#include "Nimbo/RecordStore/Impl/Reader.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Schema.h"

namespace Nimbo {
namespace RecordStore {

namespace {

// Columns of kScanSql and kScanKeysSql.
constexpr int kTimeColumn = 0;
constexpr int kKeyColumn = 1;
constexpr int kBodyColumn = 2;
constexpr int kIdColumn = 3;

// The source a RuleReader draws on. Open must succeed first, because the other methods use the
// connection and statements it makes. The lookup and seek statements are shared by all cursors, so
// each call steps one once and resets it before returning; a scan stays open between calls and
// therefore belongs to its cursor.
class SqliteSource {
 public:
  struct Cursor : RuleCursor {
    Statement scan;                  // kScanSql
    Statement scanKeys;              // kScanKeysSql
    sqlite3_stmt* active = nullptr;  // the one stepping, or null
  };

  explicit SqliteSource(std::string path) : path_(std::move(path)) {}

  bool Open(std::string* error) {
    db_ = OpenStore(path_, OpenFor::kReading, error);
    if (!db_) return false;
    // Each statement is prepared only if the one before it succeeded, so `error` keeps the text of
    // the first failure and testing the last statement tests all four.
    streamKey_ = Prepare(db_.get(), path_, kStreamKeySql, error);
    precedingKey_ = streamKey_
                        ? Prepare(db_.get(), path_, kPrecedingKeySql, error)
                        : nullptr;
    precedingRecord_ =
        precedingKey_ ? Prepare(db_.get(), path_, kPrecedingRecordSql, error)
                      : nullptr;
    followingRecord_ =
        precedingRecord_ ? Prepare(db_.get(), path_, kFollowingRecordSql, error)
                         : nullptr;
    return static_cast<bool>(followingRecord_);
  }

  std::string UnusableText() const {
    return SqliteError(path_, "not a usable record store", db_.get());
  }

  const std::string& display() const { return path_; }

  // There is nothing to begin: no explicit transaction is opened, so a scan's read lasts from its
  // first step until it ends or is reset.
  bool BeginRead(std::string*) { return true; }

  // An unknown stream is no failure: the result is true with `*found` false, and `*key` then means
  // nothing.
  bool FindStream(const StreamId& id, bool* found, std::int64_t* key,
                  std::string* why) {
    std::uint8_t sid[17];
    EncodeStreamId(id, sid);
    sqlite3_stmt* s = streamKey_.get();
    // SQLITE_STATIC makes SQLite keep a pointer to this stack array instead of a copy. The binding
    // is therefore cleared below before returning, since sqlite3_reset alone would keep it.
    sqlite3_bind_blob(s, 1, sid, sizeof(sid), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    *key = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    *found = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      *why =
          std::string("cannot look up a stream: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  // The three statements take the same parameters and give the same two columns, so only the
  // choice of statement differs. When no record is found the result is still true, and
  // `*foundTime` and `*foundId` stay untouched.
  bool Seek(SeekTo to, std::int64_t key, std::int64_t time, std::int64_t id,
            bool* found, std::int64_t* foundTime, std::int64_t* foundId,
            std::string* why) {
    sqlite3_stmt* s = to == SeekTo::kPrecedingKey      ? precedingKey_.get()
                      : to == SeekTo::kPrecedingRecord ? precedingRecord_.get()
                                                       : followingRecord_.get();
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, time);
    sqlite3_bind_int64(s, 3, id);
    const int rc = sqlite3_step(s);
    *found = rc == SQLITE_ROW;
    if (*found) {
      *foundTime = sqlite3_column_int64(s, 0);
      *foundId = sqlite3_column_int64(s, 1);
    }
    // The columns are read before this, as a reset ends the row. A reset after a failed step
    // reports the same error again, so sqlite3_errmsg below still describes the step.
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      *why = std::string("cannot seek: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  // Both scans are prepared here so that Scan can switch between full rows and keys without
  // preparing anything.
  bool InitCursor(Cursor* c, std::string* why) {
    c->scan = Prepare(db_.get(), path_, kScanSql, nullptr);
    c->scanKeys = Prepare(db_.get(), path_, kScanKeysSql, nullptr);
    if (!c->scan || !c->scanKeys) {
      *why = std::string("cannot prepare a scan: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  bool Scan(Cursor* c, bool keysOnly, std::int64_t fromTime,
            std::int64_t fromId, std::int64_t toTime, std::int64_t toId,
            std::string* why) {
    sqlite3_stmt* s = keysOnly ? c->scanKeys.get() : c->scan.get();
    // At most one of the cursor's two statements is ever mid-scan. Resetting the active one keeps
    // that true when the scan changes kind, and is also required when it does not: SQLite refuses
    // to bind to a statement that has been stepped and not reset.
    if (c->active != nullptr) sqlite3_reset(c->active);
    c->active = s;
    sqlite3_bind_int64(s, 1, c->key);
    sqlite3_bind_int64(s, 2, fromTime);
    sqlite3_bind_int64(s, 3, fromId);
    sqlite3_bind_int64(s, 4, toTime);
    sqlite3_bind_int64(s, 5, toId);
    // The first row is loaded at once, so after a true result `hasRow` tells whether the range
    // holds a record.
    return Step(c, why);
  }

  // Runs for every record: inlined into MoveNext; StepEnded takes the end
  // of the scan and the errors.
  bool Step(Cursor* c, std::string* why) {
    const int rc = sqlite3_step(c->active);
    if (rc == SQLITE_ROW) {
      c->hasRow = true;
      c->time = sqlite3_column_int64(c->active, kTimeColumn);
      return true;
    }
    return StepEnded(c, rc, why);
  }

  // `*body` points into SQLite's memory and holds only until this cursor steps, scans again or is
  // released.
  bool Record(Cursor* c, const std::uint8_t** body, std::size_t* size,
              bool* key, std::string* why) {
    sqlite3_stmt* s = c->active;
    // No type checks: whatever bytes the column holds (a text, nothing) are
    // validated like any body.
    *body =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(s, kBodyColumn));
    *size = static_cast<std::size_t>(sqlite3_column_bytes(s, kBodyColumn));
    // An empty or NULL column also gives a null pointer, but with size 0, and passes as an empty
    // body.
    if (*body == nullptr && *size != 0) {
      *why = "no memory for a record body";
      return false;
    }
    *key = sqlite3_column_int64(s, kKeyColumn) != 0;
    return true;
  }

  std::int64_t RecordId(const Cursor* c) const {
    return sqlite3_column_int64(c->active, kIdColumn);
  }

  // Ends the scan's hold on the database while keeping both statements prepared, so the cursor can
  // scan again.
  void Release(Cursor* c) {
    if (c->active != nullptr) sqlite3_reset(c->active);
    c->active = nullptr;
  }

 private:
  bool StepEnded(Cursor* c, int rc, std::string* why) {
    // Cleared for the end and for errors alike: true without a row means the scan is finished,
    // false means it failed.
    c->hasRow = false;
    if (rc != SQLITE_DONE) {
      *why = std::string("cannot read: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  const std::string path_;
  // Declared before the statements and so destroyed after them, which finalizes them while the
  // connection is open.
  Connection db_;
  Statement streamKey_;
  Statement precedingKey_;
  Statement precedingRecord_;
  Statement followingRecord_;
};

}  // namespace

std::unique_ptr<Reader> OpenSqliteReader(const std::string& path,
                                         std::string* error) {
  auto r = std::make_unique<RuleReader<SqliteSource>>(path);
  if (!r->source().Open(error)) return nullptr;
  std::string why;
  // Open has already set `error` when it fails; a failure here is reported through UnusableText,
  // with the connection's message, and not through `why`.
  if (!r->Prepare(&why)) {
    SetError(error, r->source().UnusableText());
    return nullptr;
  }
  return r;
}

}  // namespace RecordStore
}  // namespace Nimbo
