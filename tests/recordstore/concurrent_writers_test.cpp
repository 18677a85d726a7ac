// Several writers on one store: writers that start together on a missing
// store all open the one store that the first made (and none removes a file
// it did not make), each keeps every batch it committed, and a writer that
// finds the write lock held waits for it up to its lock timeout and then
// fails with a text that names the store and the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::StreamInfo;
using RecordStore::StreamSummary;
using RecordStore::Writer;
using test::MakeRecord;
using test::MakeStreamId;

constexpr int kWriters = 8;
constexpr int kBatches = 3;
constexpr int kPerBatch = 5;

// Writer `n`: opens (creating) the store, adds its stream and commits
// kBatches batches. Empty on success, else what failed.
std::string WriteOne(const std::string& path, int n,
                     const std::atomic<bool>* go) {
  while (!go->load()) std::this_thread::yield();
  std::string error;
  auto writer =
      test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
  if (!writer) return "open: " + error;
  const StreamId id = MakeStreamId(static_cast<std::uint8_t>(0x20 + n));
  StreamInfo info;
  info.id = id;
  info.name = "writer " + std::to_string(n);
  if (!writer->AddStream(info, &error)) return "add: " + error;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<RecordStore::Record> batch;
    for (int i = 0; i < kPerBatch; ++i) {
      const int t = b * kPerBatch + i;
      batch.push_back(MakeRecord(id, 1000 + 40 * t, i == 0));
    }
    if (!writer->AppendBatch(batch, &error)) return "batch: " + error;
  }
  return std::string();
}

class ConcurrentWriters : public test::EngineTest {};

TEST_P(ConcurrentWriters,
       WritersStartingTogetherOnAMissingStoreKeepEveryBatch) {
  for (int round = 0; round < 20; ++round) {
    const std::string path = FreshStore("together");
    ASSERT_FALSE(path.empty());
    std::atomic<bool> go{false};
    std::vector<std::string> results(kWriters);
    std::vector<std::thread> threads;
    for (int n = 0; n < kWriters; ++n) {
      threads.emplace_back([&, n] {
        results[static_cast<std::size_t>(n)] = WriteOne(path, n, &go);
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    for (int n = 0; n < kWriters; ++n) {
      EXPECT_EQ(results[static_cast<std::size_t>(n)], "")
          << "round " << round << ", writer " << n;
    }

    std::string error;
    auto db = RecordStore::Database::Open(path, &error);
    ASSERT_TRUE(db) << error;
    std::vector<StreamSummary> streams;
    ASSERT_TRUE(db->ListStreams(&streams, &error)) << error;
    ASSERT_EQ(streams.size(), static_cast<std::size_t>(kWriters))
        << "round " << round;
    for (const StreamSummary& s : streams) {
      EXPECT_EQ(s.recordCount,
                static_cast<std::uint64_t>(kBatches * kPerBatch));
    }
    // Only the store and SQLite's files are left: no temporary store.
    if (!OnSqlite()) continue;
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    const std::string stem = std::filesystem::path(path).filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(stem, 0) != 0) continue;
      EXPECT_TRUE(name == stem || name == stem + "-wal" ||
                  name == stem + "-shm")
          << name;
    }
  }
}

// A 64 KiB payload that encodes its stream and time in every byte.
std::vector<std::uint8_t> BigPayload(int writer, std::int64_t time) {
  std::vector<std::uint8_t> p(64 * 1024);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(time) +
                                     static_cast<std::size_t>(writer) * 13);
  }
  return p;
}

// Several writers of large batches at once lose nothing. On SQLite each
// writer folds the WAL into the file on a thread of its own once it holds 16
// MiB: writers whose checkpoints overlap (one runs, the others find it busy)
// while all of them commit lose nothing, the file takes the records while
// the writers are still open, and the last one to close leaves the store as
// one file.
TEST_P(ConcurrentWriters, LargeBatchesOfSeveralWritersKeepEveryRecord) {
  constexpr int kBigWriters = 4;
  constexpr int kBigBatches = 24;
  constexpr int kRecordsPerBatch = 8;  // 512 KiB a batch, 12 MiB a writer
  const std::string path = FreshStore("checkpoints");
  ASSERT_FALSE(path.empty());
  std::string error;
  std::vector<std::unique_ptr<Writer>> writers;
  for (int n = 0; n < kBigWriters; ++n) {
    writers.push_back(
        test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error));
    ASSERT_TRUE(writers.back()) << error;
    StreamInfo info;
    info.id = MakeStreamId(static_cast<std::uint8_t>(0x50 + n));
    info.name = "big " + std::to_string(n);
    ASSERT_TRUE(writers.back()->AddStream(info, &error)) << error;
  }
  std::vector<std::string> results(kBigWriters);
  std::vector<std::thread> threads;
  for (int n = 0; n < kBigWriters; ++n) {
    threads.emplace_back([&, n] {
      Writer& w = *writers[static_cast<std::size_t>(n)];
      const StreamId id = MakeStreamId(static_cast<std::uint8_t>(0x50 + n));
      std::string e;
      for (int b = 0; b < kBigBatches; ++b) {
        std::vector<RecordStore::Record> batch;
        for (int i = 0; i < kRecordsPerBatch; ++i) {
          const std::int64_t t = 40 * (b * kRecordsPerBatch + i);
          RecordStore::Record r = MakeRecord(id, t, i == 0);
          r.video[0].data = BigPayload(n, t);
          batch.push_back(std::move(r));
        }
        if (!w.AppendBatch(batch, &e)) {
          results[static_cast<std::size_t>(n)] = e;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < kBigWriters; ++n) {
    ASSERT_EQ(results[static_cast<std::size_t>(n)], "") << "writer " << n;
  }
  // 48 MiB went through the WAL: checkpoints have put records into the
  // file while every writer is open.
  EXPECT_TRUE(!OnSqlite() || test::WaitUntil(
                                 [&] {
                                   std::error_code ec;
                                   return std::filesystem::file_size(
                                              path, ec) >= (16u << 20);
                                 },
                                 std::chrono::seconds(10)));
  writers.clear();
  EXPECT_TRUE(!OnSqlite() || !std::filesystem::exists(path + "-wal"));

  test::ReadCollector collector;
  test::OpenedQuery q = test::OpenQuery(path, &collector);
  ASSERT_NE(q.query, nullptr);
  std::vector<StreamId> ids;
  for (int n = 0; n < kBigWriters; ++n) {
    ids.push_back(MakeStreamId(static_cast<std::uint8_t>(0x50 + n)));
  }
  const ReadCondition c = test::MakeCondition(ids, {}, INT64_MIN, INT64_MAX);
  ASSERT_EQ(q.query->Query(&c), 0);
  ASSERT_TRUE(collector.WaitForReads(1));
  std::vector<int> counts(kBigWriters);
  const std::vector<test::SeenRead> reads = collector.Reads();
  for (const test::SeenRecord& r : reads.at(0).records) {
    const int n = r.streamId.guid.bytes[0] - 0x50;
    ASSERT_TRUE(n >= 0 && n < kBigWriters);
    ++counts[static_cast<std::size_t>(n)];
    EXPECT_TRUE(r.videoPayload == BigPayload(n, r.baseTime))
        << "writer " << n << ", record at " << r.baseTime;
  }
  for (int n = 0; n < kBigWriters; ++n) {
    EXPECT_EQ(counts[static_cast<std::size_t>(n)],
              kBigBatches * kRecordsPerBatch)
        << "writer " << n;
  }
}

NIMBO_ON_BOTH_ENGINES(ConcurrentWriters);

// The SQLite file has one write lock that a batch holds; PostgreSQL's
// writers append side by side, so this is about SQLite only.
class SqliteWriteLock : public test::EngineTest {};

TEST_P(SqliteWriteLock, AHeldLockIsWaitedForUpToTheTimeoutThenNamed) {
  const std::string path = FreshStore("locked");
  std::string error;
  auto holder =
      test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
  ASSERT_TRUE(holder) << error;
  StreamInfo info;
  info.id = MakeStreamId(0x30);
  info.name = "holder";
  ASSERT_TRUE(holder->AddStream(info, &error)) << error;

  auto waiter = test::OpenWriter(path, Writer::OpenMode::kOpenExisting, &error,
                                 /*lockTimeoutMs=*/200);
  ASSERT_TRUE(waiter) << error;
  ASSERT_TRUE(holder->BeginBatch(&error)) << error;
  ASSERT_TRUE(holder->Append(MakeRecord(info.id, 0, true), &error)) << error;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter->BeginBatch(&error));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("lock timeout (0.2 s)"), std::string::npos) << error;
  EXPECT_FALSE(waiter->InBatch());

  // A lock released within the wait is taken.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string e;
    EXPECT_TRUE(holder->CommitBatch(&e)) << e;
  });
  auto patient = test::OpenWriter(path, Writer::OpenMode::kOpenExisting, &error,
                                  /*lockTimeoutMs=*/5000);
  ASSERT_TRUE(patient) << error;
  EXPECT_TRUE(patient->BeginBatch(&error)) << error;
  release.join();
  // The stream that the other writer added is found and extended.
  bool found = false;
  StreamSummary held;
  ASSERT_TRUE(patient->FindStream(info.id, &found, &held, &error)) << error;
  ASSERT_TRUE(found);
  EXPECT_EQ(held.recordCount, 1u);
  EXPECT_TRUE(patient->Append(MakeRecord(info.id, 40, false), &error)) << error;
  EXPECT_TRUE(patient->CommitBatch(&error)) << error;
}

NIMBO_ON_SQLITE_ONLY(SqliteWriteLock);

TEST_P(ConcurrentWriters, RecordsWithinFindsTheEdgesOfARange) {
  const std::string path = FreshStore("within");
  ASSERT_FALSE(path.empty());
  std::string error;
  auto writer =
      test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
  ASSERT_TRUE(writer) << error;
  StreamInfo info;
  info.id = MakeStreamId(0x40);
  ASSERT_TRUE(writer->AddStream(info, &error)) << error;
  std::vector<RecordStore::Record> records;
  for (std::int64_t t : {100, 200, 300, 1000}) {
    records.push_back(MakeRecord(info.id, t, true));
  }
  ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  struct Case {
    std::int64_t from, to;
    bool any;
    std::int64_t first, last;
  };
  const Case cases[] = {
      {0, 50, false, 0, 0},
      {0, 100, true, 100, 100},
      {150, 999, true, 200, 300},
      {301, 999, false, 0, 0},
      {1000, INT64_MAX, true, 1000, 1000},
      {1001, INT64_MAX, false, 0, 0},
      {500, 400, false, 0, 0},
  };
  for (const Case& c : cases) {
    bool any = true;
    std::int64_t first = 0, last = 0;
    ASSERT_TRUE(writer->RecordsWithin(info.id, c.from, c.to, &any, &first,
                                      &last, &error))
        << error;
    EXPECT_EQ(any, c.any) << c.from << ".." << c.to;
    if (c.any && any) {
      EXPECT_EQ(first, c.first) << c.from << ".." << c.to;
      EXPECT_EQ(last, c.last) << c.from << ".." << c.to;
    }
  }
}

}  // namespace
}  // namespace Nimbo
