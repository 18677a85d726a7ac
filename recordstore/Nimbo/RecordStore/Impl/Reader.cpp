#include "Nimbo/RecordStore/Impl/Reader.h"

#include <limits>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Impl/RecordCodec.h"
#include "Nimbo/RecordStore/Impl/StoreLog.h"
#include "Nimbo/RecordStore/Schema.h"

namespace Nimbo {
namespace RecordStore {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Columns of kScanSql and kScanKeysSql.
constexpr int kTimeColumn = 0;
constexpr int kKeyColumn = 1;
constexpr int kBodyColumn = 2;
constexpr int kIdColumn = 3;

}  // namespace

struct Reader::Cursor {
  Statement scan;                  // kScanSql
  Statement scanKeys;              // kScanKeysSql
  sqlite3_stmt* active = nullptr;  // the one stepping, or null

  StreamId streamId;
  std::int64_t key = 0;   // the stream's integer key
  bool hasRow = false;    // `active` is on a row
  std::int64_t time = 0;  // of that row

  // Backward reads: the time of the group's first record (the merge key),
  // where the group starts (the next group ends just before it), whether no
  // further group follows, and whether no key frame lies below.
  std::int64_t groupTime = 0;
  std::int64_t groupStartTime = 0;
  std::int64_t groupStartId = 0;
  bool lastGroup = true;
  bool noKeysBelow = false;
};

Reader::Reader(std::string path) : path_(std::move(path)) {}

Reader::~Reader() { End(); }

std::unique_ptr<Reader> Reader::Open(const std::string& path,
                                     std::string* error) {
  std::unique_ptr<Reader> r(new Reader(path));
  r->db_ = OpenStore(path, OpenFor::kReading, error);
  if (!r->db_) return nullptr;
  r->streamKey_ = Prepare(r->db_.get(), path, kStreamKeySql, error);
  if (!r->streamKey_) return nullptr;
  r->precedingKey_ = Prepare(r->db_.get(), path, kPrecedingKeySql, error);
  if (!r->precedingKey_) return nullptr;
  r->precedingRecord_ = Prepare(r->db_.get(), path, kPrecedingRecordSql, error);
  if (!r->precedingRecord_) return nullptr;
  r->followingRecord_ = Prepare(r->db_.get(), path, kFollowingRecordSql, error);
  if (!r->followingRecord_) return nullptr;
  // One cursor up front, so that a store whose scans cannot be prepared is
  // refused here rather than at its first read.
  if (r->AcquireCursor() == nullptr) {
    SetError(error,
             SqliteError(path, "not a usable record store", r->db_.get()));
    return nullptr;
  }
  return r;
}

void Reader::Fail(const std::string& what, const Cursor* cursor) {
  failed_ = true;
  std::string text = path_ + ": " + what;
  if (cursor != nullptr) {
    text += " (stream " + cursor->streamId.guid.ToString() + ":" +
            std::to_string(cursor->streamId.index);
    if (cursor->hasRow) text += ", time " + std::to_string(cursor->time);
    text += ")";
  }
  NIMBO_STORE_FAILURE(text);
}

Reader::Cursor* Reader::AcquireCursor() {
  if (count_ < cursors_.size()) return cursors_[count_].get();
  auto c = std::make_unique<Cursor>();
  c->scan = Prepare(db_.get(), path_, kScanSql, nullptr);
  c->scanKeys = Prepare(db_.get(), path_, kScanKeysSql, nullptr);
  if (!c->scan || !c->scanKeys) return nullptr;
  cursors_.push_back(std::move(c));
  return cursors_.back().get();
}

bool Reader::Seek(sqlite3_stmt* s, std::int64_t key, std::int64_t time,
                  std::int64_t id, bool* found, std::int64_t* foundTime,
                  std::int64_t* foundId) {
  sqlite3_bind_int64(s, 1, key);
  sqlite3_bind_int64(s, 2, time);
  sqlite3_bind_int64(s, 3, id);
  const int rc = sqlite3_step(s);
  *found = rc == SQLITE_ROW;
  if (*found) {
    *foundTime = sqlite3_column_int64(s, 0);
    *foundId = sqlite3_column_int64(s, 1);
  }
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    Fail(std::string("cannot seek: ") + sqlite3_errmsg(db_.get()), nullptr);
    return false;
  }
  return true;
}

bool Reader::Scan(Cursor* c, std::int64_t fromTime, std::int64_t fromId,
                  std::int64_t toTime, std::int64_t toId) {
  sqlite3_stmt* s = keysOnly_ ? c->scanKeys.get() : c->scan.get();
  if (c->active != nullptr) sqlite3_reset(c->active);
  c->active = s;
  sqlite3_bind_int64(s, 1, c->key);
  sqlite3_bind_int64(s, 2, fromTime);
  sqlite3_bind_int64(s, 3, fromId);
  sqlite3_bind_int64(s, 4, toTime);
  sqlite3_bind_int64(s, 5, toId);
  return Step(c);
}

bool Reader::Step(Cursor* c) {
  const int rc = sqlite3_step(c->active);
  if (rc == SQLITE_ROW) {
    c->hasRow = true;
    c->time = sqlite3_column_int64(c->active, kTimeColumn);
    return true;
  }
  return StepEnded(c, rc);
}

bool Reader::StepEnded(Cursor* c, int rc) {
  c->hasRow = false;
  if (rc != SQLITE_DONE) {
    Fail(std::string("cannot read: ") + sqlite3_errmsg(db_.get()), c);
    return false;
  }
  return true;
}

bool Reader::StartGroup(Cursor* c, std::int64_t toTime, std::int64_t toId) {
  bool found = false;
  std::int64_t t = 0;
  std::int64_t id = 0;
  if (!c->noKeysBelow) {
    if (!Seek(precedingKey_.get(), c->key, toTime, toId, &found, &t, &id)) {
      return false;
    }
    c->noKeysBelow = !found;
  }
  if (!found) {
    if (keysOnly_) {
      c->hasRow = false;
      return true;
    }
    if (!Seek(precedingRecord_.get(), c->key, toTime, toId, &found, &t, &id)) {
      return false;
    }
    if (!found || t < endTime_) {
      c->hasRow = false;
      return true;
    }
    toTime = t;
    toId = id;
  }
  c->groupStartTime = t;
  c->groupStartId = id;
  c->lastGroup = t <= endTime_;
  if (!Scan(c, t, id, toTime, toId)) return false;
  c->groupTime = c->time;
  return true;
}

void Reader::Start(const ReadCondition& condition,
                   const std::atomic<std::uint64_t>* generation,
                   std::uint64_t mine) {
  generation_ = generation;
  mine_ = mine;
  failed_ = false;
  current_ = nullptr;
  count_ = 0;
  forward_ = condition.direction != 0;
  keysOnly_ = condition.mode == kModeKeyFramesOnly;
  endTime_ = condition.endTime;
  const std::int64_t beginTime = condition.beginTime;
  if (forward_ ? condition.endTime < beginTime
               : beginTime < condition.endTime) {
    return;
  }

  // The union of both sets, in StreamId order: a stream in both is read
  // once.
  auto a = condition.streamSet1.begin();
  auto b = condition.streamSet2.begin();
  const auto aEnd = condition.streamSet1.end();
  const auto bEnd = condition.streamSet2.end();
  while (a != aEnd || b != bEnd) {
    StreamId id;
    if (b == bEnd || (a != aEnd && *a < *b)) {
      id = *a++;
    } else {
      if (a != aEnd && *a == *b) ++a;
      id = *b++;
    }
    std::uint8_t sid[17];
    EncodeStreamId(id, sid);
    sqlite3_stmt* s = streamKey_.get();
    sqlite3_bind_blob(s, 1, sid, sizeof(sid), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    const std::int64_t key = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc == SQLITE_DONE) continue;  // not a stream of this store
    if (rc != SQLITE_ROW) {
      Fail(std::string("cannot look up a stream: ") + sqlite3_errmsg(db_.get()),
           nullptr);
      return;
    }
    Cursor* c = AcquireCursor();
    if (c == nullptr) {
      Fail(std::string("cannot prepare a scan: ") + sqlite3_errmsg(db_.get()),
           nullptr);
      return;
    }
    ++count_;
    c->streamId = id;
    c->key = key;
    c->hasRow = false;
    c->noKeysBelow = false;
    c->lastGroup = true;
  }

  // A stream takes part only with a record inside the range: without one,
  // its key-frame lead-in (or a backward read's last group) would be a clip
  // of a time it did not record.
  for (std::size_t i = 0; i < count_; ++i) {
    Cursor* c = cursors_[i].get();
    if (forward_) {
      if (!StartForward(c, beginTime, condition.endTime)) return;
      continue;
    }
    bool found = false;
    std::int64_t t = 0;
    std::int64_t id = 0;
    if (!Seek(precedingRecord_.get(), c->key, beginTime, kMax, &found, &t,
              &id)) {
      return;
    }
    if (!found || t < endTime_) continue;
    if (!StartGroup(c, beginTime, kMax)) return;
  }
  Choose();
}

bool Reader::StartForward(Cursor* c, std::int64_t beginTime,
                          std::int64_t endTime) {
  bool found = false;
  std::int64_t t = 0;
  std::int64_t id = 0;
  if (!Seek(followingRecord_.get(), c->key, beginTime, kMin, &found, &t, &id)) {
    return false;
  }
  if (!found || t > endTime) return true;  // takes no part
  // The lead-in: from the last key frame at or before beginTime.
  if (!Seek(precedingKey_.get(), c->key, beginTime, kMax, &found, &t, &id)) {
    return false;
  }
  if (!found) {
    t = beginTime;
    id = kMin;
  }
  return Scan(c, t, id, endTime, kMax);
}

void Reader::Choose() {
  current_ = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    Cursor* c = cursors_[i].get();
    if (!c->hasRow) continue;
    // Strict comparisons: on equal times the earlier StreamId wins.
    if (current_ == nullptr ||
        (forward_ ? c->time < current_->time
                  : c->groupTime > current_->groupTime)) {
      current_ = c;
    }
  }
}

void Reader::End() {
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    Cursor* c = cursors_[i].get();
    if (c->active != nullptr) sqlite3_reset(c->active);
    c->active = nullptr;
    c->hasRow = false;
  }
  count_ = 0;
  current_ = nullptr;
  generation_ = nullptr;
}

int Reader::ReadRecord(SerialBuffer& buffer) {
  if (Superseded()) return DbNoMoreRecords;
  if (failed_) return DbRecordFailure;
  if (current_ == nullptr) return DbNoMoreRecords;
  sqlite3_stmt* s = current_->active;
  // No type checks: whatever bytes the column holds (a text, nothing) are
  // validated like any body.
  const auto* body =
      static_cast<const std::uint8_t*>(sqlite3_column_blob(s, kBodyColumn));
  const auto size =
      static_cast<std::size_t>(sqlite3_column_bytes(s, kBodyColumn));
  if (body == nullptr && size != 0) {
    Fail("no memory for a record body", current_);
    return DbRecordFailure;
  }
  // The entries point into the column: it stays put until MoveNext steps
  // the statement, and a record only has to last until the next call.
  switch (DecodeRecordBody(body, size, current_->streamId, current_->time,
                           sqlite3_column_int64(s, kKeyColumn) != 0, buffer,
                           BodyBytes::kBorrow)) {
    case DecodeResult::kOk:
      return 0;
    case DecodeResult::kInvalid:
      Fail("a record body that does not decode (record " +
               std::to_string(sqlite3_column_int64(s, kIdColumn)) + ")",
           current_);
      return DbRecordFailure;
    case DecodeResult::kNoMemory:
      Fail("no memory for a record", current_);
      return DbRecordFailure;
  }
  return DbRecordFailure;
}

int Reader::MoveNext() {
  if (Superseded()) return DbNoMoreRecords;
  if (failed_) return DbRecordFailure;
  if (current_ == nullptr) return DbNoMoreRecords;
  Cursor* c = current_;
  if (!Step(c)) return DbRecordFailure;
  if (forward_) {
    // A read of one stream (the usual case) has nothing to merge.
    if (count_ != 1) {
      Choose();
    } else if (!c->hasRow) {
      current_ = nullptr;
    }
  } else if (!c->hasRow) {
    // The group is done: the stream's next group competes with the others.
    if (!c->lastGroup &&
        !StartGroup(c, c->groupStartTime, c->groupStartId - 1)) {
      return DbRecordFailure;
    }
    Choose();
  }
  return current_ != nullptr ? 0 : DbNoMoreRecords;
}

}  // namespace RecordStore
}  // namespace Nimbo
