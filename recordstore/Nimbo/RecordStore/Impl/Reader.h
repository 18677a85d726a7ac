// Reader runs one read of a record store at a time over its own SQLite
// connection and is the ReadQueryResult that the observer is handed: one
// cursor (a prepared scan statement) per stream of the read, merged in
// memory. Start positions it on the read's first record; ReadRecord and
// MoveNext follow Database.h's read semantics.
//
// Used on one thread at a time (the ReadQuery's thread). Statements are
// prepared once and reused by every read; reading a record allocates nothing
// but what the SerialBuffer may grow by.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/ReadCondition.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"

namespace Nimbo {
namespace RecordStore {

class Reader final : public Ferrow::ReadQueryResult {
 public:
  // A reader of the store at `path`, or null with `error` set.
  static std::unique_ptr<Reader> Open(const std::string& path,
                                      std::string* error);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Positions on the first record of `condition`'s read. The read ends
  // (DbNoMoreRecords) as soon as `*generation` differs from `mine`.
  // REQUIRES: `generation` outlives the read; End was called after the
  // previous Start.
  void Start(const ReadCondition& condition,
             const std::atomic<std::uint64_t>* generation, std::uint64_t mine);
  // Releases the read's statements (and SQLite's read transaction).
  void End();

  int ReadRecord(SerialBuffer& buffer) override;
  int MoveNext() override;

 private:
  struct Cursor;

  explicit Reader(std::string path);

  bool Superseded() const {
    return generation_ != nullptr &&
           generation_->load(std::memory_order_acquire) != mine_;
  }
  void Fail(const std::string& what, const Cursor* cursor);
  Cursor* AcquireCursor();
  bool Seek(sqlite3_stmt* s, std::int64_t key, std::int64_t time,
            std::int64_t id, bool* found, std::int64_t* foundTime,
            std::int64_t* foundId);
  bool Scan(Cursor* c, std::int64_t fromTime, std::int64_t fromId,
            std::int64_t toTime, std::int64_t toId);
  // Steps `c`; false (and the read failed) on an SQLite error. Inlined into
  // MoveNext, as it runs for every record; StepEnded takes the end of the
  // scan and the errors.
  inline bool Step(Cursor* c);
  bool StepEnded(Cursor* c, int rc);
  // Positions a forward read's cursor, or leaves it without a row when its
  // stream has no record in [beginTime, endTime].
  bool StartForward(Cursor* c, std::int64_t beginTime, std::int64_t endTime);
  bool StartGroup(Cursor* c, std::int64_t toTime, std::int64_t toId);
  void Choose();

  const std::string path_;
  Connection db_;
  Statement streamKey_;
  Statement precedingKey_;
  Statement precedingRecord_;
  Statement followingRecord_;
  std::vector<std::unique_ptr<Cursor>> cursors_;  // the pool; grows
  std::size_t count_ = 0;      // cursors of the running read, in StreamId order
  Cursor* current_ = nullptr;  // the cursor on the current record, or null
  bool failed_ = false;
  bool forward_ = true;
  bool keysOnly_ = false;
  std::int64_t endTime_ = 0;
  const std::atomic<std::uint64_t>* generation_ = nullptr;
  std::uint64_t mine_ = 0;
};

}  // namespace RecordStore
}  // namespace Nimbo
