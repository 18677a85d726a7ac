// Prune on a store with streams of every shape: key-frame groups, all-key
// streams, a stream without key frames and one without records, on SQLite
// and on a PostgreSQL server (a throwaway cluster). Each case checks what
// went, the counters against the records left, and that what is left starts
// at a key frame. On the server, day partitions before every cut are
// dropped whole.
#include "Nimbo/RecordStore/Retention.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/Writer.h"
#include "PgCluster.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::PrunedStream;
using RecordStore::PruneOptions;
using RecordStore::PruneResult;
using RecordStore::StreamSummary;
using RecordStore::Writer;
using test::Engine;
using test::MakeRecord;
using test::MakeStreamId;

const StreamId kVideo = MakeStreamId(1);   // key frame every 4th record
const StreamId kAudio = MakeStreamId(2);   // every record a key frame
const StreamId kNoKeys = MakeStreamId(3);  // no key frame at all
const StreamId kEmpty = MakeStreamId(4);   // no records
const StreamId kTies = MakeStreamId(5);    // records of equal time

// video: 1000, 1100, ... 2100, keys at 1000, 1400, 1800.
// audio: 1000, 1050, ... 1450. no keys: 1000, 1100, 1200.
// ties: 1000 key, 1100, 1100 key, 1200 (in that append order).
void Fill(Writer* w) {
  std::string error;
  for (const StreamId& id : {kVideo, kAudio, kNoKeys, kEmpty, kTies}) {
    ASSERT_TRUE(w->AddStream(
        {id, "s" + std::to_string(id.guid.bytes[0]), {7, 8}}, &error))
        << error;
  }
  std::vector<RecordStore::Record> batch;
  for (int i = 0; i < 12; ++i) {
    batch.push_back(MakeRecord(kVideo, 1000 + 100 * i, i % 4 == 0));
  }
  for (int i = 0; i < 10; ++i)
    batch.push_back(MakeRecord(kAudio, 1000 + 50 * i, true));
  for (int i = 0; i < 3; ++i)
    batch.push_back(MakeRecord(kNoKeys, 1000 + 100 * i, false));
  batch.push_back(MakeRecord(kTies, 1000, true));
  batch.push_back(MakeRecord(kTies, 1100, false));
  batch.push_back(MakeRecord(kTies, 1100, true));
  batch.push_back(MakeRecord(kTies, 1200, false));
  ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
}

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kDay0 = 1767225600000;  // 2026-01-01

// Video and audio go on over three days from kDay0, a key frame every six
// hours, each followed by a record a second later.
void FillDays(Writer* w) {
  std::vector<RecordStore::Record> batch;
  for (int d = 0; d < 3; ++d) {
    for (int h = 0; h < 24; h += 6) {
      for (const StreamId& id : {kVideo, kAudio}) {
        const std::int64_t t = kDay0 + d * kDay + h * 3600000;
        batch.push_back(MakeRecord(id, t, true));
        batch.push_back(MakeRecord(id, t + 1000, false));
      }
    }
  }
  std::string error;
  ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
}

// Every record of a stream on a server, in (time, id) order: time and key.
std::vector<test::SeenRecord> ServerRecords(const std::string& store,
                                            const StreamId& id) {
  std::vector<test::SeenRecord> out;
  PGconn* conn = PQconnectdb(store.c_str());
  std::uint8_t sid[17];
  RecordStore::EncodeStreamId(id, sid);
  const char* values[] = {reinterpret_cast<const char*>(sid)};
  const int lengths[] = {17};
  const int formats[] = {1};
  PGresult* r = PQexecParams(
      conn,
      "SELECT r.time, r.key FROM records r JOIN streams s ON s.id = r.stream"
      " WHERE s.sid = $1 ORDER BY r.time, r.id",
      1, nullptr, values, lengths, formats, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      test::SeenRecord seen;
      seen.streamId = id;
      seen.baseTime = std::stoll(PQgetvalue(r, i, 0));
      seen.keyFrame = PQgetvalue(r, i, 1)[0] == 't';
      out.push_back(seen);
    }
  }
  PQclear(r);
  PQfinish(conn);
  return out;
}

class PruneTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kPostgresql) {
      if (!test::PgCluster::Missing().empty()) {
        GTEST_SKIP() << test::PgCluster::Missing();
      }
      test::PgCluster* cluster = test::PgCluster::Shared();
      ASSERT_NE(cluster, nullptr);
      path_ = cluster->FreshDatabase();
    } else {
      path_ = test::FreshStorePath("prune");
    }
    ASSERT_FALSE(path_.empty());
    std::string error;
    auto w =
        test::OpenWriter(path_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
    Fill(w.get());
  }

  std::map<StreamId, StreamSummary> Summaries() {
    std::string error;
    auto w = test::OpenWriter(path_, Writer::OpenMode::kOpenExisting, &error);
    EXPECT_TRUE(w) << error;
    std::vector<StreamSummary> list;
    std::map<StreamId, StreamSummary> out;
    if (!w || !w->ListStreams(&list, &error)) return out;
    for (const StreamSummary& s : list) out[s.info.id] = s;
    return out;
  }

  // Every record of `id` as a forward read over all time delivers it (a
  // read starts at a key frame), checked against the table's own order on
  // a server.
  std::vector<test::SeenRecord> Read(const StreamId& id) {
    std::vector<test::SeenRecord> read = ReadForward(id);
    if (GetParam() == Engine::kPostgresql) {
      const std::vector<test::SeenRecord> rows = ServerRecords(path_, id);
      EXPECT_EQ(read.size(), rows.size());
      for (std::size_t i = 0; i < read.size() && i < rows.size(); ++i) {
        EXPECT_EQ(read[i].baseTime, rows[i].baseTime);
        EXPECT_EQ(read[i].keyFrame, rows[i].keyFrame);
      }
    }
    return read;
  }

  std::vector<test::SeenRecord> ReadForward(const StreamId& id) {
    test::ReadCollector collector;
    test::OpenedQuery q = test::OpenQuery(path_, &collector);
    if (q.query == nullptr) return {};
    const ReadCondition c = test::MakeCondition({id}, {}, INT64_MIN, INT64_MAX);
    EXPECT_EQ(q.query->Query(&c), 0);
    EXPECT_TRUE(collector.WaitForReads(1));
    return collector.Reads().at(0).records;
  }

  std::string path_;
};

struct Expect {
  StreamId id;
  std::uint64_t removed;
  std::int64_t firstLeft;  // 0: none left
  bool firstIsKey;
};

struct Case {
  const char* name;
  std::int64_t before;
  std::vector<Expect> expect;
};

// Counts of the fill: video 12, audio 10, no keys 3, ties 4.
const std::vector<Case> kCases = {
    {"before every record",
     500,
     {{kVideo, 0, 1000, true},
      {kAudio, 0, 1000, true},
      {kNoKeys, 0, 1000, false},
      {kTies, 0, 1000, true}}},
    {"at a group's key frame",
     1400,
     {{kVideo, 4, 1400, true},
      {kAudio, 8, 1400, true},
      {kNoKeys, 3, 0, false},
      {kTies, 4, 0, false}}},
    {"inside groups, which stay whole",
     1250,
     {{kVideo, 0, 1000, true},
      {kAudio, 5, 1250, true},
      {kNoKeys, 3, 0, false},
      {kTies, 4, 0, false}}},
    {"equal times keep their group",
     1100,
     {{kVideo, 0, 1000, true},
      {kAudio, 2, 1100, true},
      {kNoKeys, 1, 1100, false},
      {kTies, 0, 1000, true}}},
    {"after every record",
     5000,
     {{kVideo, 12, 0, false},
      {kAudio, 10, 0, false},
      {kNoKeys, 3, 0, false},
      {kTies, 4, 0, false}}},
};

TEST_P(PruneTest, RemovesWholeGroupsAndMakesCountersRight) {
  const std::map<StreamId, StreamSummary> before = Summaries();
  for (const Case& c : kCases) {
    // Chunks are SQLite's; the server does each case in one transaction.
    const std::vector<int> chunks = GetParam() == Engine::kSqlite
                                        ? std::vector<int>{1, 3, 2000}
                                        : std::vector<int>{2000};
    for (const int chunk : chunks) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " +
                   std::to_string(chunk));
      SetUp();  // a fresh store per case
      PruneOptions options;
      options.chunkRecords = chunk;
      PruneResult result;
      std::string error;
      ASSERT_TRUE(RecordStore::Prune(path_, c.before, options, &result, &error))
          << error;
      ASSERT_EQ(result.streams.size(), 5u);
      std::map<StreamId, PrunedStream> pruned;
      for (const PrunedStream& p : result.streams) pruned[p.id] = p;
      EXPECT_EQ(pruned[kEmpty].removed, 0u);
      const std::map<StreamId, StreamSummary> after = Summaries();
      ASSERT_EQ(after.size(), 5u);
      EXPECT_EQ(after.at(kEmpty).recordCount, 0u);
      std::uint64_t total = 0;
      for (const Expect& e : c.expect) {
        SCOPED_TRACE(static_cast<int>(e.id.guid.bytes[0]));
        const PrunedStream& p = pruned[e.id];
        EXPECT_EQ(p.removed, e.removed);
        total += p.removed;
        const std::uint64_t left = before.at(e.id).recordCount - e.removed;
        const StreamSummary& s = after.at(e.id);
        // The row stays, whatever went.
        EXPECT_EQ(s.info.name, before.at(e.id).info.name);
        EXPECT_EQ(s.info.codec, before.at(e.id).info.codec);
        EXPECT_EQ(s.recordCount, left);
        EXPECT_EQ(p.kept, left);
        const std::vector<test::SeenRecord> read = Read(e.id);
        ASSERT_EQ(read.size(), left);
        if (left == 0) {
          EXPECT_EQ(s.firstTime, 0);
          EXPECT_EQ(s.lastTime, 0);
          continue;
        }
        EXPECT_EQ(read.front().baseTime, e.firstLeft);
        EXPECT_EQ(read.front().keyFrame, e.firstIsKey);
        EXPECT_EQ(s.firstTime, e.firstLeft);
        EXPECT_EQ(s.lastTime, before.at(e.id).lastTime);
        EXPECT_EQ(p.firstTime, s.firstTime);
        EXPECT_EQ(p.lastTime, s.lastTime);
      }
      EXPECT_EQ(result.removed, total);
    }
  }
}

TEST_P(PruneTest, DryRunCountsAndChangesNothing) {
  const std::map<StreamId, StreamSummary> before = Summaries();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PruneOptions options;
    options.dryRun = true;
    PruneResult dry;
    std::string error;
    ASSERT_TRUE(RecordStore::Prune(path_, c.before, options, &dry, &error))
        << error;
    std::map<StreamId, PrunedStream> pruned;
    for (const PrunedStream& p : dry.streams) pruned[p.id] = p;
    for (const Expect& e : c.expect) {
      EXPECT_EQ(pruned[e.id].removed, e.removed);
      EXPECT_EQ(pruned[e.id].firstTime, e.firstLeft);
    }
    const std::map<StreamId, StreamSummary> after = Summaries();
    for (const auto& [id, s] : before) {
      EXPECT_EQ(after.at(id).recordCount, s.recordCount);
      EXPECT_EQ(after.at(id).firstTime, s.firstTime);
      EXPECT_EQ(Read(id).size(), s.recordCount);
    }
  }
}

// What a dry run reports is what the run then removes, stream by stream,
// with the partitions it drops whole and those it trims (a day that
// straddles a cut included).
TEST_P(PruneTest, DryRunReportsWhatTheRunThenRemoves) {
  const std::int64_t cuts[] = {
      500,                                   // before every record
      1250,                                  // inside the fill's day
      5000,                                  // after the fill's day
      kDay0 + 2 * kDay + 6 * 3600000 + 500,  // inside the last day
      kDay0 + kDay,                          // at a midnight, on a key frame
      kDay0 + kDay + 1000,                   // just past that key frame
      kDay0 + 10 * kDay,                     // after every record
  };
  for (const std::int64_t before : cuts) {
    SCOPED_TRACE(before);
    SetUp();  // a fresh store per case
    {
      std::string error;
      auto w = test::OpenWriter(path_, Writer::OpenMode::kOpenExisting, &error);
      ASSERT_TRUE(w) << error;
      FillDays(w.get());
    }
    PruneOptions dry;
    dry.dryRun = true;
    PruneResult planned;
    PruneResult done;
    std::string error;
    ASSERT_TRUE(RecordStore::Prune(path_, before, dry, &planned, &error))
        << error;
    ASSERT_TRUE(RecordStore::Prune(path_, before, {}, &done, &error)) << error;
    EXPECT_EQ(planned.removed, done.removed);
    EXPECT_EQ(planned.droppedPartitions, done.droppedPartitions);
    EXPECT_EQ(planned.trimmedPartitions, done.trimmedPartitions);
    ASSERT_EQ(planned.streams.size(), done.streams.size());
    for (std::size_t i = 0; i < done.streams.size(); ++i) {
      const PrunedStream& p = planned.streams[i];
      const PrunedStream& d = done.streams[i];
      SCOPED_TRACE(d.name);
      EXPECT_EQ(p.id, d.id);
      EXPECT_EQ(p.removed, d.removed);
      EXPECT_EQ(p.kept, d.kept);
      EXPECT_EQ(p.firstTime, d.firstTime);
      EXPECT_EQ(p.lastTime, d.lastTime);
    }
  }
}

// A recorder may go on while old records go: its next batch lands, and
// pruning again removes nothing more.
TEST_P(PruneTest, RecorderGoesOnAfterPrune) {
  PruneResult result;
  std::string error;
  ASSERT_TRUE(RecordStore::Prune(path_, 1900, {}, &result, &error)) << error;
  auto w = test::OpenWriter(path_, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(w->AppendBatch(
      {MakeRecord(kVideo, 2200, true), MakeRecord(kVideo, 2300, false)},
      &error))
      << error;
  ASSERT_TRUE(RecordStore::Prune(path_, 1900, {}, &result, &error)) << error;
  EXPECT_EQ(result.removed, 0u);
  const StreamSummary s = Summaries().at(kVideo);
  EXPECT_EQ(s.recordCount, 6u);  // 1800..2100, then 2200, 2300
  EXPECT_EQ(s.firstTime, 1800);
  EXPECT_EQ(s.lastTime, 2300);
}

// Recorders go on while prunes run again and again (on a server dropping
// whole days under them): no writer fails, and each stream's counters
// agree with the records left.
TEST_P(PruneTest, PrunesWhileRecordersWrite) {
  constexpr std::int64_t kDay = 86400000;
  constexpr std::int64_t kDay0 = 1767225600000;  // 2026-01-01
  constexpr int kWriters = 3, kBatches = 24;
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::string error;
      auto w = test::OpenWriter(path_, Writer::OpenMode::kOpenExisting, &error);
      const StreamId id = MakeStreamId(static_cast<std::uint8_t>(20 + i));
      if (!w || !w->AddStream({id, "live", {}}, &error)) {
        errors[i] = error;
        return;
      }
      // Six hours of media a batch: a new day every fourth batch.
      for (int b = 0; b < kBatches; ++b) {
        std::vector<RecordStore::Record> batch;
        for (int r = 0; r < 5; ++r) {
          batch.push_back(
              MakeRecord(id, kDay0 + b * (kDay / 4) + r * 1000, r == 0));
        }
        if (!w->AppendBatch(batch, &error)) {
          errors[i] = error;
          return;
        }
      }
    });
  }
  std::string pruneError;
  for (int k = 1; k <= 5 && pruneError.empty(); ++k) {
    PruneResult result;
    if (!RecordStore::Prune(path_, kDay0 + k * kDay, {}, &result,
                            &pruneError)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(pruneError, "");
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  for (const auto& [id, s] : Summaries()) {
    if (id.guid.bytes[0] < 20) continue;
    const std::vector<test::SeenRecord> left = Read(id);
    ASSERT_EQ(s.recordCount, left.size());
    if (left.empty()) continue;
    EXPECT_EQ(s.firstTime, left.front().baseTime);
    EXPECT_EQ(s.lastTime, left.back().baseTime);
    EXPECT_TRUE(left.front().keyFrame);
  }
}

// Another writer holds the lock that prune needs past the timeout (on
// SQLite a recorder's open batch, on a server a session that holds the
// records table): prune fails with a text that names the store and removes
// nothing.
TEST_P(PruneTest, LockHeldElsewhereFailsCleanly) {
  std::string error;
  auto w = test::OpenWriter(path_, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(w) << error;
  PGconn* holder = nullptr;
  if (GetParam() != Engine::kPostgresql) {
    ASSERT_TRUE(w->BeginBatch(&error)) << error;
  } else {
    holder = PQconnectdb(path_.c_str());
    PQclear(PQexec(holder, "BEGIN"));
    PGresult* r = PQexec(holder, "LOCK TABLE records IN SHARE MODE");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
  }
  PruneOptions options;
  options.lockTimeoutMs = 50;
  PruneResult result;
  EXPECT_FALSE(RecordStore::Prune(path_, 5000, options, &result, &error));
  EXPECT_NE(error.find(path_), std::string::npos) << error;
  EXPECT_EQ(result.removed, 0u);
  w->RollbackBatch();
  if (holder != nullptr) PQfinish(holder);
  EXPECT_EQ(Summaries().at(kVideo).recordCount, 12u);
  EXPECT_EQ(Read(kVideo).size(), 12u);
}

// On a server, days before every stream's cut go as whole partitions; the
// day that holds a cut is trimmed; what is left reads back.
TEST_P(PruneTest, WholeDaysAreDroppedOnAServer) {
  if (GetParam() != Engine::kPostgresql)
    GTEST_SKIP() << "partitions are the server's";
  std::string error;
  auto w = test::OpenWriter(path_, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(w) << error;
  // The fill lies on 1970-01-01; the video and audio streams go on over
  // three days.
  FillDays(w.get());
  // Inside the group at day 2, 06:00: days 1970-01-01, 2026-01-01 and
  // 2026-01-02 go whole; 2026-01-03 is trimmed up to its 06:00 key frame.
  const std::int64_t before = kDay0 + 2 * kDay + 6 * 3600000 + 500;
  PruneOptions dry;
  dry.dryRun = true;
  PruneResult planned;
  ASSERT_TRUE(RecordStore::Prune(path_, before, dry, &planned, &error))
      << error;
  EXPECT_EQ(planned.droppedPartitions, 3u);
  PruneResult result;
  ASSERT_TRUE(RecordStore::Prune(path_, before, {}, &result, &error)) << error;
  EXPECT_EQ(result.droppedPartitions, 3u);
  EXPECT_EQ(result.trimmedPartitions, 1u);
  EXPECT_EQ(result.removed, planned.removed);
  const std::map<StreamId, StreamSummary> after = Summaries();
  for (const StreamId& id : {kVideo, kAudio}) {
    const std::vector<test::SeenRecord> left = Read(id);
    ASSERT_EQ(left.size(), 6u);  // 06:00, 12:00 and 18:00 of the last day
    EXPECT_TRUE(left.front().keyFrame);
    EXPECT_EQ(left.front().baseTime, kDay0 + 2 * kDay + 6 * 3600000);
    EXPECT_EQ(after.at(id).recordCount, 6u);
    EXPECT_EQ(after.at(id).firstTime, left.front().baseTime);
    EXPECT_EQ(after.at(id).lastTime, left.back().baseTime);
  }
  for (const StreamId& id : {kNoKeys, kTies, kEmpty}) {
    EXPECT_EQ(after.at(id).recordCount, 0u);
  }
  std::string parts;
  PGconn* conn = PQconnectdb(path_.c_str());
  PGresult* r = PQexec(conn,
                       "SELECT string_agg(c.relname::text, ',' ORDER BY"
                       " c.relname) FROM pg_inherits i JOIN pg_class c"
                       " ON c.oid = i.inhrelid"
                       " WHERE i.inhparent = 'records'::regclass");
  if (PQresultStatus(r) == PGRES_TUPLES_OK) parts = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(conn);
  EXPECT_EQ(parts, "records_d20260103");
  // A recorder goes on in a new day, and in one that it wrote before and
  // that was dropped since (its partition is made again).
  ASSERT_TRUE(
      w->AppendBatch({MakeRecord(kVideo, kDay0 + 3 * kDay, true)}, &error))
      << error;
  ASSERT_TRUE(w->AppendBatch({MakeRecord(kAudio, kDay0 + 5000, true)}, &error))
      << error;
  EXPECT_EQ(Read(kVideo).size(), 7u);
  EXPECT_EQ(Read(kAudio).size(), 7u);
  EXPECT_EQ(Summaries().at(kAudio).firstTime, kDay0 + 5000);
}

// On a server, a prune that drops a day and trims a large day that holds
// the cut takes no lock that a writer waits on for long: a recorder of the
// trimmed stream, with a lock timeout far shorter than the prune, commits
// its batches all through it. Then the same prune, killed with SIGKILL at
// random moments, leaves the stream starting on a key frame.
TEST_P(PruneTest, WritersCommitThroughAServerPrune) {
  if (GetParam() != Engine::kPostgresql)
    GTEST_SKIP() << "partitions and their locks are the server's";
  constexpr int kRecords = 300000;  // of the day that holds the cut
  // The old single transaction held the writer off for about 300 ms here.
  constexpr int kWriterLockMs = 100;
  const std::int64_t day1 = kDay0 + kDay;
  auto fill = [&](const std::string& store) {
    std::string error;
    auto w = test::OpenWriter(store, Writer::OpenMode::kOpenExisting, &error);
    ASSERT_TRUE(w) << error;
    std::vector<RecordStore::Record> batch;
    for (int i = 0; i < 100; ++i) {
      batch.push_back(MakeRecord(kVideo, kDay0 + 1000 * i, i % 25 == 0));
    }
    for (int i = 0; i < kRecords; ++i) {
      batch.push_back(MakeRecord(kVideo, day1 + 10 * i, i % 25 == 0));
      if (batch.size() == 20000) {
        ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
        batch.clear();
      }
    }
    ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
  };
  fill(path_);
  const std::int64_t before = day1 + 10 * (kRecords - 50);
  const std::int64_t liveFrom = day1 + 10 * kRecords;

  std::atomic<bool> pruning{true};
  std::string writerError;
  int batches = 0;
  std::thread recorder([&] {
    auto w = test::OpenWriter(path_, Writer::OpenMode::kOpenExisting,
                              &writerError, kWriterLockMs);
    if (!w) return;
    for (std::int64_t t = liveFrom; pruning; t += 100) {
      if (!w->AppendBatch({MakeRecord(kVideo, t, (t / 100) % 25 == 0)},
                          &writerError)) {
        return;
      }
      ++batches;
    }
  });
  PruneResult result;
  std::string error;
  EXPECT_TRUE(RecordStore::Prune(path_, before, {}, &result, &error)) << error;
  pruning = false;
  recorder.join();
  EXPECT_EQ(writerError, "");
  EXPECT_GT(batches, 0);
  EXPECT_GE(result.droppedPartitions, 1u);
  EXPECT_EQ(result.trimmedPartitions, 1u);
  const StreamSummary video = Summaries().at(kVideo);
  EXPECT_LE(video.firstTime, before);
  const std::vector<test::SeenRecord> left = Read(kVideo);
  ASSERT_FALSE(left.empty());
  EXPECT_TRUE(left.front().keyFrame);
  EXPECT_EQ(left.size(), video.recordCount);

  // Killed mid-way, on a fresh copy of the same store.
  test::PgCluster* cluster = test::PgCluster::Shared();
  std::mt19937 random(99);
  for (int round = 0; round < 2; ++round) {
    path_ = cluster->FreshDatabase();
    {
      auto w =
          test::OpenWriter(path_, Writer::OpenMode::kCreateIfMissing, &error);
      ASSERT_TRUE(w) << error;
      Fill(w.get());
    }
    fill(path_);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PruneResult r;
      std::string e;
      _exit(RecordStore::Prune(path_, before, {}, &r, &e) ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 300));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    for (const auto& [id, s] : Summaries()) {
      if (id == kNoKeys) continue;  // never starts on a key frame
      const std::vector<test::SeenRecord> rows = ServerRecords(path_, id);
      ASSERT_EQ(rows.size(), s.recordCount) << "round " << round;
      if (rows.empty()) continue;
      EXPECT_TRUE(rows.front().keyFrame) << "round " << round;
      EXPECT_EQ(rows.front().baseTime, s.firstTime) << "round " << round;
    }
  }
}

NIMBO_ON_BOTH_ENGINES(PruneTest);

TEST(PruneBadStore, RefusedWithATextAndLeftAsItWas) {
  const std::string missing = test::FreshStorePath("missing");
  const std::string garbage = test::FreshStorePath("garbage");
  {
    std::ofstream f(garbage, std::ios::binary);
    f << "this is not a database, just some bytes that are long enough to be "
         "read as a header by anything that tries to";
  }
  const std::string empty = test::FreshStorePath("empty");
  { std::ofstream f(empty, std::ios::binary); }
  struct Bad {
    std::string path;
    const char* says;
  };
  for (const Bad& b : {Bad{missing, ""}, Bad{garbage, "not a record store"},
                       Bad{empty, "not a record store"}}) {
    SCOPED_TRACE(b.path);
    for (const bool dry : {false, true}) {
      PruneOptions options;
      options.dryRun = dry;
      PruneResult result;
      std::string error;
      EXPECT_FALSE(RecordStore::Prune(b.path, 1000, options, &result, &error));
      EXPECT_NE(error.find(b.path), std::string::npos) << error;
      EXPECT_NE(error.find(b.says), std::string::npos) << error;
      EXPECT_TRUE(result.streams.empty());
    }
  }
  std::ifstream m(missing);
  EXPECT_FALSE(m.good()) << "prune made a store that was not there";
  std::ifstream e(empty, std::ios::ate);
  EXPECT_EQ(e.tellg(), 0) << "prune wrote into an empty file";
}

}  // namespace
}  // namespace Nimbo
