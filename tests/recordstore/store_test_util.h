// Helpers of the record store's tests: a fresh store per test on either
// engine (an SQLite file, or a database of the test program's PostgreSQL
// cluster), records whose payloads tell where they came from, and a result
// observer that reads each result the way the search media service does and
// keeps what it read.
//
// The suite of store behaviour runs on both engines: its fixtures derive
// from EngineTest and are instantiated with NIMBO_ON_BOTH_ENGINES; a test
// that is about the SQLite file itself goes into a fixture instantiated with
// NIMBO_ON_SQLITE_ONLY, which says why.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"

namespace Nimbo {
namespace test {

// kSqlite is an SQLite store of the single-file form, kSegments one of the
// folder form (an index and segment files), kPostgresql a server store.
enum class Engine { kSqlite, kSegments, kPostgresql };
void PrintTo(Engine engine, std::ostream* out);

// "sqlite", "segments" or "postgresql", for the names of parameterised
// tests.
std::string EngineName(const testing::TestParamInfo<Engine>& info);

// Why `engine` cannot run here (one line), or "" when it can.
std::string EngineMissing(Engine engine);

// A fresh store name of `engine`: a path with nothing there yet
// (FreshStorePath: ".db" for kSqlite, ".store" for kSegments; OpenWriter
// makes the form), or a new empty database of the program's cluster. "" (with a
// test failure) when the cluster cannot be had.
std::string FreshStoreName(Engine engine, const std::string& tag = "store");

// Runs `sql` directly on the store `name` (either engine), outside the
// store's classes: for rows that no writer of ours makes and for sums to
// check the store's own against. `blobs` are bound as $1, $2... (PostgreSQL)
// or ?1, ?2... (SQLite). `*value`, when not null, gets the first column of
// the first row as text. False with `error` set on failure.
bool RunSql(const std::string& name, const std::string& sql,
            const std::vector<std::vector<std::uint8_t>>& blobs,
            std::string* value, std::string* error);

// The base of the fixtures that run on each engine: skips, with the reason,
// when the engine of the parameter cannot run here. A fixture that
// overrides SetUp calls EngineTest::SetUp first and returns when
// IsSkipped().
class EngineTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  std::string FreshStore(const std::string& tag = "store") const {
    return FreshStoreName(GetParam(), tag);
  }
  // Either SQLite form.
  bool OnSqlite() const { return GetParam() != Engine::kPostgresql; }
  bool OnSingleFile() const { return GetParam() == Engine::kSqlite; }
};

// Both engines, SQLite in both of its forms.
#define NIMBO_ON_BOTH_ENGINES(Suite)                       \
  INSTANTIATE_TEST_SUITE_P(                                \
      Engine, Suite,                                       \
      testing::Values(::Nimbo::test::Engine::kSqlite,      \
                      ::Nimbo::test::Engine::kSegments,    \
                      ::Nimbo::test::Engine::kPostgresql), \
      ::Nimbo::test::EngineName)
// Both forms of SQLite store.
#define NIMBO_ON_SQLITE_FORMS(Suite)                                          \
  INSTANTIATE_TEST_SUITE_P(Engine, Suite,                                     \
                           testing::Values(::Nimbo::test::Engine::kSqlite,    \
                                           ::Nimbo::test::Engine::kSegments), \
                           ::Nimbo::test::EngineName)
#define NIMBO_ON_SQLITE_ONLY(Suite)                                         \
  INSTANTIATE_TEST_SUITE_P(Engine, Suite,                                   \
                           testing::Values(::Nimbo::test::Engine::kSqlite), \
                           ::Nimbo::test::EngineName)

// A path in the test's temporary directory, unique per test, with no file
// or folder (and no -wal or -shm) there yet. A writer that creates makes a
// store folder there.
// It ends in ".db"; with `folder`, in ".store".
std::string FreshStorePath(const std::string& tag = "store",
                           bool folder = false);

// Writer::Open, making a missing store of the single-file form when `name`
// ends in ".db" (FreshStorePath's, and kSqlite's FreshStoreName), else of
// the folder form.
std::unique_ptr<RecordStore::Writer> OpenWriter(
    const std::string& name, RecordStore::Writer::OpenMode mode,
    std::string* error,
    int lockTimeoutMs = RecordStore::Writer::kDefaultLockTimeoutMs);

StreamId MakeStreamId(std::uint8_t first, std::uint8_t index = 0);

// A record of `id` at `time` with one video entry whose payload and
// descriptor encode the stream and the time (see PayloadFor), plus one data
// entry.
RecordStore::Record MakeRecord(const StreamId& id, std::int64_t time,
                               bool keyFrame);
std::vector<std::uint8_t> PayloadFor(const StreamId& id, std::int64_t time);

// One record as a reader saw it.
struct SeenRecord {
  StreamId streamId;
  std::int64_t baseTime = 0;
  bool keyFrame = false;
  std::vector<std::uint8_t> videoPayload;  // of the first video entry
};

// One callback's worth.
struct SeenRead {
  std::vector<SeenRecord> records;
  int endCode = 0;  // the ReadRecord or MoveNext result that ended it
};

class ReadCollector : public Ferrow::ReadQueryResultObserver {
 public:
  // Runs on the database's thread after each record was read; `index`
  // counts the records of this callback from 0.
  using RecordHook = std::function<void(std::size_t index)>;

  int OnDatabaseQueryResultStream(Ferrow::ReadQueryResult* result) override;

  void SetRecordHook(RecordHook hook);
  // Each callback's records, in the order the callbacks came.
  std::vector<SeenRead> Reads() const;
  bool WaitForReads(std::size_t n, std::chrono::milliseconds timeout =
                                       std::chrono::seconds(10));
  // Whether a callback runs right now.
  bool InCallback() const;
  // The most callbacks that ever ran at once.
  int MaxConcurrentCallbacks() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  RecordHook hook_;              // Guarded by mutex_.
  std::vector<SeenRead> reads_;  // Guarded by mutex_.
  int running_ = 0;              // Guarded by mutex_.
  int maxRunning_ = 0;           // Guarded by mutex_.
  SerialBuffer buffer_;          // Used by the callback only.
};

// A one-shot gate that a database's thread waits at, inside a callback,
// while the test does something to the store.
class Gate {
 public:
  void Open();
  // Called on the database's thread: waits until Open.
  void Arrive();
  // Whether the thread has arrived within `timeout`.
  bool WaitArrived(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;     // Guarded by mutex_.
  bool arrived_ = false;  // Guarded by mutex_.
};

// Opens the store's Database and its ReadQuery with `observer` registered.
struct OpenedQuery {
  std::unique_ptr<RecordStore::Database> database;
  Ferrow::ReadQuery* query = nullptr;
};
OpenedQuery OpenQuery(const std::string& path,
                      Ferrow::ReadQueryResultObserver* observer);

// Runs `body` without the permission to write what the test made read-only:
// as is when not root, else in a child that became "nobody" (its gtest
// failures print there and fail the child). False, with `*why` set, when
// root cannot give up its rights.
bool RunUnprivileged(const std::function<void()>& body, std::string* why);

// Polls `done` every millisecond; false when `timeout` passed first.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout);

ReadCondition MakeCondition(std::vector<StreamId> set1,
                            std::vector<StreamId> set2, std::int64_t begin,
                            std::int64_t end, bool forward = true,
                            std::int32_t mode = -1);

}  // namespace test
}  // namespace Nimbo
