/*
 * Drives the scripted database the way a service would: look up its read query, register an
 * observer, call Query, and let the database's thread run the observer. The observer notes what it
 * saw in plain fields without a lock, so a test reads them only after WaitIdle or Finish has shown
 * that the callback is over. The last two tests cover Finish, called from another thread and from
 * inside the callback itself.
 */
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "Nimbo/Base/SerialBuffer.h"

namespace Nimbo {
namespace test {
namespace {

using std::chrono::milliseconds;
// Upper bound on a wait that should succeed; it is spent in full only when a test is about to
// fail.
constexpr milliseconds kLong{5000};

// Reads a whole result, keeping each record's base time and answers.
class Reader : public Ferrow::ReadQueryResultObserver {
 public:
  int OnDatabaseQueryResultStream(Ferrow::ReadQueryResult* result) override {
    thread = std::this_thread::get_id();
    if (inside) inside();
    for (;;) {
      SerialBuffer buffer;
      const int read = result->ReadRecord(buffer);
      reads.push_back(read);
      if (read == ResultOk) {
        Ferrow::StreamRecord record;
        std::memcpy(&record, buffer.GetBuffer(), sizeof(record));
        times.push_back(record.baseTime);
        if (record.extraCount == 1) {
          // Copied out because the buffer lives for one turn of the loop; each such record
          // replaces the bytes of the one before.
          lastExtra.assign(
              record.extraEntries[0].data,
              record.extraEntries[0].data + record.extraEntries[0].length);
        }
      }
      const int move = result->MoveNext();
      moves.push_back(move);
      if (move != ResultOk) break;
    }
    return 0;
  }
  std::function<void()> inside;
  std::thread::id thread;
  std::vector<int> reads;
  std::vector<int> moves;
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> lastExtra;
};

// Null when the lookup fails or yields some other interface. The database owns the query, so the
// pointer is good only while `db` lives.
Ferrow::ReadQuery* LookUp(TestDatabase& db) {
  Ferrow::Unknown* unknown = nullptr;
  if (db.QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown) != 0) {
    return nullptr;
  }
  return Ferrow::ReadQuery::FromUnknown(unknown);
}

TEST(TestDatabaseTest, DeliversScriptedRecordsOnItsOwnThread) {
  TestDatabase db;
  ResultScript script = DataRecords(3, 100, 10);
  script.records[1].readResult = 7;  // skipped by a reader
  db.SetResultScript(script);
  Reader reader;
  Ferrow::ReadQuery* query = LookUp(db);
  ASSERT_NE(query, nullptr);
  query->SetResultObserver(&reader);
  ReadCondition condition;
  condition.beginTime = 5;
  ASSERT_EQ(query->Query(&condition), 0);
  ASSERT_TRUE(db.WaitForCallbacks(1, kLong));
  // WaitForCallbacks returns once the callback has started; the reader's fields are complete only
  // when the database is idle.
  ASSERT_TRUE(db.WaitIdle(kLong));
  EXPECT_EQ(reader.thread, db.ThreadId());
  EXPECT_NE(reader.thread, std::this_thread::get_id());
  EXPECT_EQ(reader.reads, (std::vector<int>{0, 7, 0}));
  EXPECT_EQ(reader.moves, (std::vector<int>{0, 0, DbNoMoreRecords}));
  // Base times are 100, 110 and 120; the record at 110 answered 7, so its time is absent although
  // MoveNext still stepped past it.
  EXPECT_EQ(reader.times, (std::vector<std::int64_t>{100, 120}));
  EXPECT_EQ(reader.lastExtra, (std::vector<std::uint8_t>{2, 0xAB}));
  ASSERT_EQ(db.QueryCalls().size(), 1u);
  EXPECT_EQ(db.LastQueriedCondition().beginTime, 5);
}

TEST(TestDatabaseTest, ScriptedAnswersAndLookups) {
  TestDatabase db;
  db.SetQueryAnswers({55}, 0);
  Ferrow::ReadQuery* query = LookUp(db);
  ASSERT_NE(query, nullptr);
  ReadCondition condition;
  EXPECT_EQ(query->Query(&condition), 55);
  EXPECT_EQ(query->Query(&condition), 0);

  Ferrow::Unknown* unknown = nullptr;
  db.SetLookup(TestDatabase::Lookup::kFails);
  EXPECT_NE(db.QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown), 0);
  db.SetLookup(TestDatabase::Lookup::kOtherInterface);
  ASSERT_EQ(db.QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown), 0);
  // The lookup itself answered 0, so a caller has to check this conversion as well.
  EXPECT_EQ(Ferrow::ReadQuery::FromUnknown(unknown), nullptr);
}

TEST(TestDatabaseTest, FinishWaitsForTheCallbackFromAnotherThread) {
  TestDatabase db;
  db.SetResultScript(DataRecords(1, 0, 0));
  std::atomic<bool> returned{false};
  // Starts true so that the test fails if the callback never gets to store its reading.
  bool returnedWhileInside = true;
  Reader reader;
  // Stays in the callback until Finish has begun, which then has to wait
  // for the callback: it must not have returned while the callback runs.
  reader.inside = [&] {
    while (db.FinishCount() == 0) std::this_thread::yield();
    returnedWhileInside = returned.load();
  };
  Ferrow::ReadQuery* query = LookUp(db);
  query->SetResultObserver(&reader);
  ReadCondition condition;
  ASSERT_EQ(query->Query(&condition), 0);
  // The callback must be running before Finish is called: Finish drops queued reads, and a dropped
  // read would never enter `inside`.
  ASSERT_TRUE(db.WaitForCallbacks(1, kLong));
  std::thread finisher([&] {
    query->Finish();
    returned.store(true);
  });
  finisher.join();
  EXPECT_FALSE(returnedWhileInside);
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(db.InCallback());
  // Finish ended the running result.
  EXPECT_EQ(reader.moves, (std::vector<int>{DbNoMoreRecords}));
}

TEST(TestDatabaseTest, FinishFromInsideTheCallbackReturnsAtOnce) {
  TestDatabase db;
  db.SetResultScript(DataRecords(2, 0, 1));
  // Differs from the normal end answer, and with two records an unfinished result would give 0
  // first, so the single move seen below can only come from Finish.
  db.SetFinishAnswer(DbRecordFailure);
  Reader reader;
  Ferrow::ReadQuery* query = LookUp(db);
  // Runs on the database's thread before the first read; a Finish that waited for the callback
  // here would wait for itself.
  reader.inside = [&] { query->Finish(); };
  query->SetResultObserver(&reader);
  ReadCondition condition;
  ASSERT_EQ(query->Query(&condition), 0);
  ASSERT_EQ(query->Query(&condition), 0);  // dropped by Finish
  ASSERT_TRUE(db.WaitForCallbacks(1, kLong));
  ASSERT_TRUE(db.WaitIdle(kLong));
  EXPECT_EQ(db.CallbackCount(), 1);
  EXPECT_EQ(reader.moves, (std::vector<int>{DbRecordFailure}));
  EXPECT_EQ(db.GetResultObserver(), nullptr);
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
