// TestDatabase is a scripted Ferrow::Database for tests and benchmarks: it
// hands out a ReadQuery that records every condition it is given, answers
// Query from a script, and delivers each accepted query's result on a thread
// of its own, as the platform's database does. Results come from a
// ResultScript: records with their entries and payloads, the answer of
// ReadRecord on each record and of MoveNext when leaving it, and the answer
// at the end.
//
// Threads: every operation may be called from any thread. The database's
// thread calls ReadQueryResultObserver::OnDatabaseQueryResultStream for one
// accepted query at a time, in the order they were accepted; Query only
// queues the read (it neither calls back nor waits), so a service may call it
// under its own lock. Finish drops the queued reads, unregisters the
// observer, makes the running result's MoveNext answer the finish answer and
// waits until the database's thread has left the callback, except when it is
// called on that thread (from inside the callback), where it returns at once.
// After Finish returns no further callback starts until SetResultObserver
// registers an observer again.
//
// Ownership: the database owns its read query and the other interface that
// it may hand out; both live as long as the database. The destructor ends the
// thread; destroy the database on another thread than its own.
//
//   test::TestDatabase db;
//   db.SetResultScript(test::ResultScript{{test::TestRecord::Data(1000)}});
//   SearchMediaService service(db);  // Create() finds db's read query
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Ferrow/Database.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/Ferrow/StreamRecord.h"

namespace Nimbo {
namespace test {

struct TestVideo {
  std::array<std::uint8_t, 48> descriptor{};
  std::vector<std::uint8_t> payload;
};

struct TestAudio {
  std::int32_t timeOffset = 0;
  std::array<std::uint8_t, 16> descriptor{};
  std::vector<std::uint8_t> payload;
};

struct TestExtra {
  std::uint64_t kind = Ferrow::kExtraData;
  // A data frame's payload, or for kExtraCodecConfig the whole block (see
  // ConfigBlockFor).
  std::vector<std::uint8_t> data;
};

// One record of a result and how the result answers on it.
struct TestRecord {
  StreamId streamId;
  std::int64_t baseTime = 0;
  std::vector<TestVideo> video;
  std::vector<TestAudio> audio;
  std::vector<TestExtra> extras;
  // ReadRecord's answer on this record. Nonzero leaves the buffer untouched.
  int readResult = ResultOk;
  // MoveNext's answer when leaving this record; unset moves on (0), or gives
  // the script's endResult on the last record. A nonzero answer ends the
  // result: the position stays on this record.
  std::optional<int> moveNextResult;
  // When set, ReadRecord writes exactly these bytes into the buffer instead
  // of the record (for records that a database got wrong).
  std::optional<std::vector<std::uint8_t>> rawBytes;

  // A record with one data entry of `payload` at `baseTime`.
  static TestRecord Data(std::int64_t baseTime,
                         std::vector<std::uint8_t> payload = {1, 2, 3});
};

struct ResultScript {
  std::vector<TestRecord> records;
  // MoveNext's answer on the last record, and ReadRecord's answer when the
  // script holds no record.
  int endResult = DbNoMoreRecords;
};

// A codec configuration entry's block: 14 head bytes (configLength at 10),
// then `config`.
std::vector<std::uint8_t> ConfigBlockFor(
    const std::vector<std::uint8_t>& config);

// `n` data records at baseTime, baseTime + step, ...
ResultScript DataRecords(int n, std::int64_t baseTime, std::int64_t step);

class TestDatabase : public Ferrow::Database {
 public:
  enum class Lookup {
    kReadQuery,       // QueryInterface answers 0 with the read query
    kFails,           // QueryInterface answers a failure
    kOtherInterface,  // QueryInterface answers 0 with an object that is not
                      // a ReadQuery
  };

  // One call of Query: a copy of the condition and the answer given.
  struct QueryCall {
    ReadCondition condition;
    int answer = ResultOk;
  };

  // Runs on the database's thread inside ReadRecord, before it answers, with
  // the index of the record the result stands on.
  using ReadHook = std::function<void(std::size_t recordIndex)>;

  TestDatabase();
  ~TestDatabase() override;
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  int QueryInterface(const Guid& id, Ferrow::Unknown** out) override;

  void SetLookup(Lookup lookup);
  // Query answers these, one per call, then `then` for every later call.
  void SetQueryAnswers(std::vector<int> answers, int then = ResultOk);
  // The result of every accepted query; PushResultScript queues one for the
  // next accepted query only, ahead of this one.
  void SetResultScript(ResultScript script);
  void PushResultScript(ResultScript script);
  // false: accepted queries are recorded but never delivered.
  void SetDeliver(bool deliver);
  void SetReadHook(ReadHook hook);
  // What the running result's MoveNext answers once Finish was called
  // (default DbNoMoreRecords).
  void SetFinishAnswer(int answer);

  Ferrow::ReadQuery& GetReadQuery();
  std::vector<QueryCall> QueryCalls() const;
  ReadCondition LastQueriedCondition() const;
  Ferrow::ReadQueryResultObserver* GetResultObserver() const;
  int SetResultObserverCount() const;
  int FinishCount() const;
  // Callbacks started so far, and whether one runs now.
  int CallbackCount() const;
  bool InCallback() const;
  std::thread::id ThreadId() const;
  // ReadRecord and MoveNext calls on any result, so far.
  int ReadRecordCount() const;
  int MoveNextCount() const;

  // Waits until `n` callbacks have started / until no read is queued or
  // running. false when the time ran out.
  bool WaitForCallbacks(int n, std::chrono::milliseconds timeout);
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  class ReadQueryImpl;
  class OtherInterface;
  class Result;
  struct Read {
    ReadCondition condition;
    ResultScript script;
  };

  void Run();
  void SetObserver(Ferrow::ReadQueryResultObserver* observer);
  int AcceptQuery(const ReadCondition* condition);
  void Finish();
  int ReadRecordOn(Result& result, SerialBuffer& buffer);
  int MoveNextOn(Result& result);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Lookup lookup_ = Lookup::kReadQuery;  // Guarded by mutex_, as is all below.
  std::deque<int> queryAnswers_;
  int queryAnswerThen_ = ResultOk;
  ResultScript defaultScript_;
  std::deque<ResultScript> pushedScripts_;
  bool deliver_ = true;
  ReadHook readHook_;
  int finishAnswer_ = DbNoMoreRecords;
  std::vector<QueryCall> queryCalls_;
  Ferrow::ReadQueryResultObserver* observer_ = nullptr;
  int setObserverCount_ = 0;
  int finishCount_ = 0;
  std::deque<Read> pending_;
  bool inCallback_ = false;
  bool finishedRunning_ = false;  // Finish was called during this callback.
  int callbackCount_ = 0;
  int readRecordCount_ = 0;
  int moveNextCount_ = 0;
  bool quit_ = false;

  std::unique_ptr<ReadQueryImpl> query_;
  std::unique_ptr<OtherInterface> other_;
  std::thread thread_;  // Last: starts once everything above exists.
};

}  // namespace test
}  // namespace Nimbo
