// The read query's thread: supersede, drop, Finish, one callback at a time,
// and records that fail to read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Base/SysLog.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using namespace std::chrono_literals;
using RecordStore::Writer;
using test::Gate;
using test::MakeCondition;
using test::MakeRecord;
using test::MakeStreamId;

const StreamId kA = MakeStreamId(0x10);
constexpr int kRecords = 2000;

class QueryThreadTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = FreshStore();
    ASSERT_FALSE(store_.empty());
    std::string error;
    auto writer =
        test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->AddStream({kA, "a", {}}, &error));
    std::vector<RecordStore::Record> records;
    for (int t = 0; t < kRecords; ++t) {
      records.push_back(MakeRecord(kA, t, t % 50 == 0));
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
    query_ = test::OpenQuery(store_, &collector_);
    ASSERT_NE(query_.query, nullptr);
  }

  ReadCondition All() const { return MakeCondition({kA}, {}, 0, kRecords); }
  ReadCondition Range(std::int64_t begin, std::int64_t end) const {
    return MakeCondition({kA}, {}, begin, end);
  }

  std::string store_;
  test::ReadCollector collector_;
  test::OpenedQuery query_;
};

TEST_P(QueryThreadTest, NewQuerySupersedesTheRunningRead) {
  Gate gate;
  collector_.SetRecordHook([&](std::size_t index) {
    if (index == 5) gate.Arrive();
  });
  const ReadCondition first = All();
  ASSERT_EQ(query_.query->Query(&first), 0);
  ASSERT_TRUE(gate.WaitArrived());
  // The callback is running and holds its place: Query must not wait for it.
  const ReadCondition second = Range(100, 102);
  ASSERT_EQ(query_.query->Query(&second), 0);
  gate.Open();
  ASSERT_TRUE(collector_.WaitForReads(2));
  const std::vector<test::SeenRead> reads = collector_.Reads();
  // The old read ends at its next MoveNext, with the end that gives the
  // receiver an end-of-stream frame between the two reads.
  EXPECT_EQ(reads[0].records.size(), 6u);
  EXPECT_EQ(reads[0].endCode, DbNoMoreRecords);
  ASSERT_EQ(reads[1].records.size(), 3u);
  EXPECT_EQ(reads[1].records[0].baseTime, 100);
  EXPECT_EQ(reads[1].endCode, DbNoMoreRecords);
  EXPECT_EQ(collector_.MaxConcurrentCallbacks(), 1);
}

TEST_P(QueryThreadTest, ReadSupersededBeforeItsCallbackIsDropped) {
  Gate gate;
  collector_.SetRecordHook([&](std::size_t index) {
    if (index == 0) gate.Arrive();
  });
  const ReadCondition first = All();
  ASSERT_EQ(query_.query->Query(&first), 0);
  ASSERT_TRUE(gate.WaitArrived());
  const ReadCondition dropped = Range(10, 20);
  const ReadCondition last = Range(50, 51);
  ASSERT_EQ(query_.query->Query(&dropped), 0);
  ASSERT_EQ(query_.query->Query(&last), 0);
  collector_.SetRecordHook(nullptr);
  gate.Open();
  ASSERT_TRUE(collector_.WaitForReads(2));
  std::this_thread::sleep_for(100ms);  // room for a wrong third callback
  const std::vector<test::SeenRead> reads = collector_.Reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].records.size(), 1u);
  ASSERT_EQ(reads[1].records.size(), 2u);
  EXPECT_EQ(reads[1].records[0].baseTime, 50);
}

TEST_P(QueryThreadTest, FinishEndsTheRunningReadAndJoins) {
  Gate gate;
  collector_.SetRecordHook([&](std::size_t index) {
    if (index == 3) gate.Arrive();
  });
  const ReadCondition all = All();
  ASSERT_EQ(query_.query->Query(&all), 0);
  ASSERT_TRUE(gate.WaitArrived());
  // Finish joins: the callback has to return first, so run it aside and let
  // the callback go on.
  auto finished = std::async(std::launch::async, [&] {
    query_.query->Finish();
    return collector_.InCallback();
  });
  std::this_thread::sleep_for(20ms);
  gate.Open();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(finished.get());  // no callback runs after Finish returned
  const std::vector<test::SeenRead> reads = collector_.Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_LT(reads[0].records.size(), 10u);
  EXPECT_EQ(reads[0].endCode, DbNoMoreRecords);
  // Finish deleted the query: the pointer is forgotten, and the Database
  // can hand out a new one.
  query_.query = nullptr;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(collector_.Reads().size(), 1u);
  test::ReadCollector next;
  Ferrow::Unknown* unknown = nullptr;
  ASSERT_EQ(
      query_.database->QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown),
      0);
  Ferrow::ReadQuery* second = Ferrow::ReadQuery::FromUnknown(unknown);
  ASSERT_NE(second, nullptr);
  second->SetResultObserver(&next);
  const ReadCondition again = Range(0, 1);
  ASSERT_EQ(second->Query(&again), 0);
  ASSERT_TRUE(next.WaitForReads(1));
  EXPECT_EQ(next.Reads().at(0).records.size(), 2u);
}

TEST_P(QueryThreadTest, FinishOnTheQueryThreadDoesNotJoinItself) {
  const ReadCondition all = All();
  int queryAfterFinish = 0;
  collector_.SetRecordHook([&](std::size_t index) {
    if (index != 2) return;
    query_.query->Finish();
    // The callback still runs: the query answers it, but takes no read.
    queryAfterFinish = query_.query->Query(&all);
  });
  ASSERT_EQ(query_.query->Query(&all), 0);
  ASSERT_TRUE(collector_.WaitForReads(1));
  const std::vector<test::SeenRead> reads = collector_.Reads();
  EXPECT_EQ(reads[0].records.size(), 3u);
  EXPECT_EQ(reads[0].endCode, DbNoMoreRecords);
  EXPECT_EQ(queryAfterFinish, RecordStore::StoreFinished);
  query_.database.reset();  // joins the thread
  EXPECT_EQ(collector_.Reads().size(), 1u);
}

TEST_P(QueryThreadTest, DatabaseDestructionDuringAReadEndsIt) {
  Gate gate;
  collector_.SetRecordHook([&](std::size_t index) {
    if (index == 0) gate.Arrive();
  });
  const ReadCondition all = All();
  ASSERT_EQ(query_.query->Query(&all), 0);
  ASSERT_TRUE(gate.WaitArrived());
  auto destroyed = std::async(std::launch::async, [&] {
    query_.database.reset();
    return collector_.InCallback();
  });
  std::this_thread::sleep_for(20ms);
  gate.Open();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(destroyed.get());
  EXPECT_LT(collector_.Reads().at(0).records.size(), 10u);
}

TEST_P(QueryThreadTest, EachReadQueryHasItsOwnThreadAndReads) {
  test::ReadCollector other;
  Ferrow::Unknown* unknown = nullptr;
  ASSERT_EQ(
      query_.database->QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown),
      0);
  Ferrow::ReadQuery* second = Ferrow::ReadQuery::FromUnknown(unknown);
  ASSERT_NE(second, query_.query);
  second->SetResultObserver(&other);
  const ReadCondition a = Range(0, 9);
  const ReadCondition b = Range(50, 51);
  ASSERT_EQ(query_.query->Query(&a), 0);
  ASSERT_EQ(second->Query(&b), 0);
  ASSERT_TRUE(collector_.WaitForReads(1));
  ASSERT_TRUE(other.WaitForReads(1));
  EXPECT_EQ(collector_.Reads().at(0).records.size(), 10u);
  EXPECT_EQ(other.Reads().at(0).records.size(), 2u);
}

// Hosts open and finish read queries on several threads at once (a server's
// viewers coming and going): a query that one thread finishes, joining its
// thread, is never taken by another thread's cleanup of finished queries.
TEST_P(QueryThreadTest, QueriesOpenedAndFinishedOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 80;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        test::ReadCollector seen;
        Ferrow::Unknown* unknown = nullptr;
        if (query_.database->QueryInterface(Ferrow::kReadQueryInterfaceId,
                                            &unknown) != 0) {
          ++failures;
          return;
        }
        Ferrow::ReadQuery* q = Ferrow::ReadQuery::FromUnknown(unknown);
        q->SetResultObserver(&seen);
        const ReadCondition c = Range(round, round + 2);
        if (q->Query(&c) != 0 || !seen.WaitForReads(1)) ++failures;
        q->Finish();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

NIMBO_ON_BOTH_ENGINES(QueryThreadTest);

// Rows that a damaged or foreign writer left: each read stops at the first
// bad one with DbRecordFailure after delivering the good ones before it.
class BadRecordTest : public test::EngineTest {};

TEST_P(BadRecordTest, RecordThatDoesNotValidateIsARecordFailure) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;  // of the bad row at time 5
    bool text = false;  // the body as SQLite text (a bytea column has none)
  } cases[] = {
      {"empty body", {}},
      {"body cut short", {1, 0, 0, 0, 0}},
      {"count beyond the body",
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // One extra entry: kind 0, length 255, no data.
      {"length past the end", {0, 0, 0, 0, 0, 0, 0, 0, 1,    0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0}},
      {"trailing byte", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"text body", {'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'}, true},
  };
  std::vector<std::wstring> lines;
  std::mutex linesMutex;
  SysLog::SetSink([&](const SysLog::Line& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line.text);
  });
  for (const Case& c : cases) {
    if (c.text && !OnSingleFile()) continue;
    const std::string path = FreshStore(c.name);
    ASSERT_FALSE(path.empty());
    {
      std::string error;
      auto writer =
          test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
      ASSERT_TRUE(writer) << error;
      ASSERT_TRUE(writer->AddStream({kA, "a", {}}, &error));
      ASSERT_TRUE(writer->AppendBatch(
          {MakeRecord(kA, 0, true), MakeRecord(kA, 2, false),
           MakeRecord(kA, 8, false)},
          &error));
    }
    std::string error;
    if (!OnSingleFile() && OnSqlite()) {
      // A store folder: the body in a segment file of its own.
      const std::string seg =
          RecordStore::StreamFolderPath(path, kA) + "/900000.seg";
      std::FILE* f = std::fopen(seg.c_str(), "wb");
      ASSERT_NE(f, nullptr) << seg;
      if (!c.body.empty()) {  // (an empty vector's data() may be null)
        ASSERT_EQ(std::fwrite(c.body.data(), 1, c.body.size(), f),
                  c.body.size());
      }
      std::fclose(f);
      ASSERT_TRUE(test::RunSql(
          path,
          "INSERT INTO records(stream, time, key, segment, offset, length)"
          " VALUES(1, 5, 1, 900000, 0, " +
              std::to_string(c.body.size()) + ")",
          {}, nullptr, &error))
          << error;
    }
    const char* sql =
        OnSqlite() ? (c.text ? "INSERT INTO records(stream, time, key, body)"
                               " VALUES(1, 5, 1, CAST(?1 AS TEXT))"
                             : "INSERT INTO records(stream, time, key, body)"
                               " VALUES(1, 5, 1, ?1)")
                   : "INSERT INTO records(stream, time, id, key, body)"
                     " VALUES(1, 5, nextval('records_id_seq'), true, $1)";
    if (OnSingleFile() || !OnSqlite()) {
      ASSERT_TRUE(test::RunSql(path, sql, {c.body}, nullptr, &error))
          << c.name << ": " << error;
    }

    test::ReadCollector collector;
    test::OpenedQuery q = test::OpenQuery(path, &collector);
    ASSERT_NE(q.query, nullptr);
    const ReadCondition cond = MakeCondition({kA}, {}, 0, 10);
    ASSERT_EQ(q.query->Query(&cond), 0);
    ASSERT_TRUE(collector.WaitForReads(1));
    const test::SeenRead read = collector.Reads().at(0);
    EXPECT_EQ(read.endCode, DbRecordFailure) << c.name;
    EXPECT_EQ(read.records.size(), 2u) << c.name;
    {
      // The failure is logged with the file and the record's place.
      std::lock_guard<std::mutex> lock(linesMutex);
      ASSERT_FALSE(lines.empty()) << c.name;
      const std::string shown = RecordStore::StoreDisplayName(path);
      const std::wstring expected =
          std::wstring(shown.begin(), shown.end()) + L": a record body";
      EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << c.name;
      EXPECT_NE(lines.back().find(L"time 5)"), std::wstring::npos);
    }
    // The query still serves the next read.
    const ReadCondition next = MakeCondition({kA}, {}, 0, 3);
    ASSERT_EQ(q.query->Query(&next), 0);
    ASSERT_TRUE(collector.WaitForReads(2));
    EXPECT_EQ(collector.Reads().at(1).records.size(), 2u) << c.name;
  }
  SysLog::SetSink(nullptr);
}

NIMBO_ON_BOTH_ENGINES(BadRecordTest);

// A file damaged under the store (pages overwritten): SQLite's errors end the
// read with DbRecordFailure; nothing crashes. About the SQLite file only.
class DamagedFileTest : public test::EngineTest {};

TEST_P(DamagedFileTest, DamagedFileEndsTheReadWithARecordFailure) {
  const std::string path = FreshStore();
  {
    std::string error;
    auto writer =
        test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->AddStream({kA, "a", {}}, &error));
    std::vector<RecordStore::Record> records;
    for (int t = 0; t < 3000; ++t) {
      records.push_back(MakeRecord(kA, t, t % 50 == 0));
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  }
  // Fold the WAL into the file, then overwrite every fourth page of its
  // second half.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    const std::vector<char> garbage(4096, '\x5A');
    for (long at = size / 2 / 4096 * 4096; at < size; at += 4 * 4096) {
      std::fseek(f, at, SEEK_SET);
      std::fwrite(garbage.data(), 1, garbage.size(), f);
    }
    std::fclose(f);
  }
  SysLog::SetSink([](const SysLog::Line&) {});
  test::ReadCollector collector;
  test::OpenedQuery q = test::OpenQuery(path, &collector);
  ASSERT_NE(q.query, nullptr);
  std::size_t reads = 0;
  for (int direction : {1, 0}) {
    const ReadCondition c = direction != 0
                                ? MakeCondition({kA}, {}, 0, 3000)
                                : MakeCondition({kA}, {}, 3000, 0, false);
    ASSERT_EQ(q.query->Query(&c), 0);
    ASSERT_TRUE(collector.WaitForReads(++reads));
  }
  SysLog::SetSink(nullptr);
  for (const test::SeenRead& read : collector.Reads()) {
    EXPECT_EQ(read.endCode, DbRecordFailure);
    EXPECT_LT(read.records.size(), 3000u);
  }
}

NIMBO_ON_SQLITE_ONLY(DamagedFileTest);

}  // namespace
}  // namespace Nimbo
