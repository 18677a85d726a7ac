// Prune between and inside its transactions, on both engines: killed with
// SIGKILL at random moments after its first chunk, and watched by a reader
// while it runs. Every stream must start on a key frame at every moment
// (its first record, as its counters give it, a key frame; a read from
// there delivers it), with counters that match what is left; a second
// prune then finishes the job.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Retention.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::PruneOptions;
using RecordStore::PruneResult;
using RecordStore::StreamSummary;
using RecordStore::Writer;
using test::MakeRecord;
using test::MakeStreamId;

// Groups of 30 records, and a stream whose first group (250 records) is
// larger than a chunk; chunks of 100 records end inside groups unless they
// are cut at group boundaries.
struct Shape {
  StreamId id;
  std::int64_t firstGroup;
  std::int64_t group;
};
const Shape kShapes[] = {{MakeStreamId(0x41), 30, 30},
                         {MakeStreamId(0x42), 250, 30}};
constexpr std::int64_t kRecords = 2400;  // per stream, 10 ms apart
constexpr int kChunk = 100;
constexpr std::int64_t kBefore = 10 * (kRecords - 100);  // all but the last

bool IsKey(const Shape& s, std::int64_t i) {
  return i == 0 || (i >= s.firstGroup && (i - s.firstGroup) % s.group == 0);
}

class PruneKillTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    if (IsSkipped()) return;
    NewStore();
  }

  void NewStore() {
    store_ = FreshStore("prunekill");
    ASSERT_FALSE(store_.empty());
    std::string error;
    auto w =
        test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
    std::vector<RecordStore::Record> batch;
    for (const Shape& s : kShapes) {
      ASSERT_TRUE(w->AddStream({s.id, "s", {}}, &error)) << error;
      for (std::int64_t i = 0; i < kRecords; ++i) {
        batch.push_back(MakeRecord(s.id, 10 * i, IsKey(s, i)));
      }
    }
    ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
  }

  std::vector<StreamSummary> Summaries() {
    std::string error;
    auto db = RecordStore::Database::Open(store_, &error);
    EXPECT_TRUE(db) << error;
    std::vector<StreamSummary> list;
    if (db) {
      EXPECT_TRUE(db->ListStreams(&list, &error)) << error;
    }
    return list;
  }

  // Every stream starts on a key frame at its first time, and holds as
  // many records as its counter says.
  void ExpectEveryStreamOnAKeyFrame(const std::string& when) {
    test::ReadCollector collector;
    test::OpenedQuery q = test::OpenQuery(store_, &collector);
    ASSERT_NE(q.query, nullptr);
    std::size_t reads = 0;
    for (const StreamSummary& s : Summaries()) {
      if (s.recordCount == 0) continue;
      const ReadCondition first =
          test::MakeCondition({s.info.id}, {}, s.firstTime, s.firstTime);
      const ReadCondition all =
          test::MakeCondition({s.info.id}, {}, INT64_MIN, INT64_MAX);
      for (const ReadCondition* c : {&first, &all}) {
        ASSERT_EQ(q.query->Query(c), 0);
        ASSERT_TRUE(collector.WaitForReads(++reads, std::chrono::seconds(60)));
      }
      const std::vector<test::SeenRead> seen = collector.Reads();
      const std::vector<test::SeenRecord>& head = seen[reads - 2].records;
      ASSERT_FALSE(head.empty())
          << when << ": stream " << int{s.info.id.guid.bytes[0]}
          << " does not start on a key frame at " << s.firstTime;
      EXPECT_EQ(head.front().baseTime, s.firstTime) << when;
      EXPECT_TRUE(head.front().keyFrame) << when;
      EXPECT_EQ(seen[reads - 1].records.size(), s.recordCount) << when;
    }
  }

  std::string store_;
};

// The child: prunes in chunks and reports each point between two of its
// transactions with a byte on `fd`, until it is killed (or ends).
[[noreturn]] void PruneUntilKilled(const std::string& store, int fd) {
  PruneOptions options;
  options.chunkRecords = kChunk;
  options.stopRequested = [fd] {
    if (write(fd, "t", 1) != 1) _exit(5);
    return false;
  };
  PruneResult result;
  std::string error;
  _exit(RecordStore::Prune(store, kBefore, options, &result, &error) ? 0 : 1);
}

TEST_P(PruneKillTest, KillAtRandomPointsLeavesEveryStreamOnAKeyFrame) {
  if (GetParam() == test::Engine::kSegments) {
    GTEST_SKIP() << "a store folder's prune removes whole segments in one "
                    "transaction, not chunks of groups (segment_store_test)";
  }
  std::mt19937 random(4242);
  int cut = 0;  // kills that landed before the prune's end
  for (int round = 0; round < 8; ++round) {
    if (round != 0) NewStore();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      PruneUntilKilled(store_, fds[1]);
    }
    close(fds[1]);
    // Into the second chunk or a later one, then anywhere inside it.
    const int points = 2 + static_cast<int>(random() % 40);
    char c = 0;
    for (int i = 0; i < points && read(fds[0], &c, 1) == 1; ++i) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(fds[0]);
    if (WIFSIGNALED(status)) ++cut;
    ExpectEveryStreamOnAKeyFrame("after kill " + std::to_string(round));
    // A prune after the kill finishes what the killed one began.
    PruneResult result;
    std::string error;
    PruneOptions options;
    options.chunkRecords = kChunk;
    ASSERT_TRUE(RecordStore::Prune(store_, kBefore, options, &result, &error))
        << error;
    ExpectEveryStreamOnAKeyFrame("after the next prune");
    for (const StreamSummary& s : Summaries()) {
      EXPECT_LE(s.firstTime, kBefore);
      EXPECT_LT(kBefore - s.firstTime, 10 * 30);  // within one group
    }
  }
  EXPECT_GE(cut, 6) << "too few kills landed inside the prune";
}

// A reader that reads while prune runs never gets a stream that starts
// with a record other than a key frame, and what is stored at each point
// between two transactions starts on one, with counters that match (a
// read alone would not tell: it starts at the first key frame, whatever
// lies before it). Prune waits between its transactions until the reader
// has read, so that every state that a read can see is read once.
TEST_P(PruneKillTest, ReaderDuringAPruneSeesKeyFrameStarts) {
  if (GetParam() == test::Engine::kSegments) {
    GTEST_SKIP() << "a store folder's prune removes whole segments in one "
                    "transaction, not chunks of groups (segment_store_test)";
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool betweenTransactions = false;  // Guarded by mutex.
  bool done = false;                 // Guarded by mutex.
  std::string pruneError;
  std::thread pruner([&] {
    PruneOptions options;
    options.chunkRecords = kChunk;
    options.stopRequested = [&] {
      std::unique_lock<std::mutex> lock(mutex);
      betweenTransactions = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !betweenTransactions; });
      return false;
    };
    PruneResult result;
    RecordStore::Prune(store_, kBefore, options, &result, &pruneError);
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  test::ReadCollector collector;
  test::OpenedQuery q = test::OpenQuery(store_, &collector);
  ASSERT_NE(q.query, nullptr);
  std::size_t reads = 0;
  for (bool last = false; !last;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return betweenTransactions || done; });
      last = done;
    }
    ExpectEveryStreamOnAKeyFrame("read " + std::to_string(reads));
    for (const Shape& s : kShapes) {
      const ReadCondition c =
          test::MakeCondition({s.id}, {}, INT64_MIN, INT64_MAX);
      ASSERT_EQ(q.query->Query(&c), 0);
      ASSERT_TRUE(collector.WaitForReads(++reads, std::chrono::seconds(60)));
      const std::vector<test::SeenRecord> got =
          collector.Reads()[reads - 1].records;
      if (!got.empty()) {
        EXPECT_TRUE(got.front().keyFrame)
            << "read " << reads << " starts at " << got.front().baseTime;
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    betweenTransactions = false;
    changed.notify_all();
  }
  pruner.join();
  EXPECT_EQ(pruneError, "");
  EXPECT_GE(reads, 2u * 40);  // one pair of reads per transaction
}

// A prune asked to stop stops between two transactions (on a server also
// between two partition drops): it says so, reports what went, and leaves
// every stream on a key frame; the next prune goes on from there.
TEST_P(PruneKillTest, StopsBetweenTransactions) {
  if (GetParam() == test::Engine::kSegments) {
    GTEST_SKIP() << "a store folder's prune removes whole segments in one "
                    "transaction, not chunks of groups (segment_store_test)";
  }
  constexpr std::int64_t kHour = 3600000;
  constexpr std::int64_t kDay0 = 1767225600000;  // 2026-01-01
  const StreamId days = MakeStreamId(0x43);
  const std::int64_t before = kDay0 + 3 * 24 * kHour + 7 * kHour;
  for (int stopAt : {1, 2, 3, 5, 7}) {
    NewStore();
    {
      std::string error;
      auto w =
          test::OpenWriter(store_, Writer::OpenMode::kOpenExisting, &error);
      ASSERT_TRUE(w) << error;
      ASSERT_TRUE(w->AddStream({days, "days", {}}, &error)) << error;
      // Four days, a record each hour, a key frame each six.
      std::vector<RecordStore::Record> batch;
      for (std::int64_t h = 0; h < 4 * 24; ++h) {
        batch.push_back(MakeRecord(days, kDay0 + h * kHour, h % 6 == 0));
      }
      ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
    }
    std::uint64_t total = 0;
    for (const StreamSummary& s : Summaries()) total += s.recordCount;
    PruneOptions options;
    options.chunkRecords = 10;
    int calls = 0;
    options.stopRequested = [&] { return ++calls == stopAt; };
    PruneResult result;
    std::string error;
    EXPECT_FALSE(RecordStore::Prune(store_, before, options, &result, &error));
    EXPECT_TRUE(result.stopped) << error;
    EXPECT_NE(error.find("stopped"), std::string::npos) << error;
    EXPECT_EQ(calls, stopAt);
    std::uint64_t left = 0;
    const std::vector<StreamSummary> after = Summaries();
    for (const StreamSummary& s : after) left += s.recordCount;
    EXPECT_EQ(result.removed, total - left) << "stop at " << stopAt;
    // Every stream is reported, those not reached yet as they are.
    ASSERT_EQ(result.streams.size(), after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(result.streams[i].id, after[i].info.id);
      EXPECT_EQ(result.streams[i].kept, after[i].recordCount);
      if (after[i].recordCount != 0) {
        EXPECT_EQ(result.streams[i].firstTime, after[i].firstTime);
      }
    }
    ExpectEveryStreamOnAKeyFrame("stopped at " + std::to_string(stopAt));
    options.stopRequested = nullptr;
    ASSERT_TRUE(RecordStore::Prune(store_, before, options, &result, &error))
        << error;
    for (const StreamSummary& s : Summaries()) {
      if (s.info.id == days) {
        EXPECT_EQ(s.firstTime, kDay0 + 3 * 24 * kHour + 6 * kHour);
      }
    }
    ExpectEveryStreamOnAKeyFrame("after the next prune");
  }
}

NIMBO_ON_BOTH_ENGINES(PruneKillTest);

constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kDay0 = 1767225600000;  // 2026-01-01

// Prune while others use the store: stops asked at the points between its
// transactions or while it waits for a lock, and recorders that commit
// between two of its chunks. What is stored afterwards is checked, not
// only what a read delivers (a read skips records before a key frame).
class PruneRaceTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = FreshStore("prunerace");
    ASSERT_FALSE(store_.empty());
  }

  std::unique_ptr<Writer> Open() {
    std::string error;
    auto w =
        test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
    EXPECT_TRUE(w) << error;
    return w;
  }

  // Three days of `id`, a record an hour, a key frame every six.
  void WriteThreeDays(const StreamId& id) {
    auto w = Open();
    ASSERT_TRUE(w);
    std::string error;
    ASSERT_TRUE(w->AddStream({id, "days", {}}, &error)) << error;
    std::vector<RecordStore::Record> batch;
    for (std::int64_t h = 0; h < 72; ++h) {
      batch.push_back(MakeRecord(id, kDay0 + h * kHour, h % 6 == 0));
    }
    ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
  }

  StreamSummary Summary(const StreamId& id) {
    std::string error;
    auto db = RecordStore::Database::Open(store_, &error);
    EXPECT_TRUE(db) << error;
    std::vector<StreamSummary> list;
    if (db) {
      EXPECT_TRUE(db->ListStreams(&list, &error)) << error;
    }
    for (const StreamSummary& s : list) {
      if (s.info.id == id) return s;
    }
    ADD_FAILURE() << "no stream " << int{id.guid.bytes[0]};
    return {};
  }

  std::vector<test::SeenRecord> ReadAll(const StreamId& id) {
    test::ReadCollector collector;
    test::OpenedQuery q = test::OpenQuery(store_, &collector);
    if (q.query == nullptr) return {};
    const ReadCondition c = test::MakeCondition({id}, {}, INT64_MIN, INT64_MAX);
    EXPECT_EQ(q.query->Query(&c), 0);
    EXPECT_TRUE(collector.WaitForReads(1, std::chrono::seconds(30)));
    return collector.Reads().at(0).records;
  }

  // The stream's counters match its records, and the first of them is a
  // key frame: a read of all time, which starts at the first key frame,
  // delivers every record the counters count, from their first time on.
  std::vector<test::SeenRecord> ExpectStoredFromAKeyFrame(const StreamId& id) {
    const StreamSummary s = Summary(id);
    const std::vector<test::SeenRecord> read = ReadAll(id);
    EXPECT_EQ(read.size(), s.recordCount) << "records before a key frame";
    if (!read.empty()) {
      EXPECT_TRUE(read.front().keyFrame);
      EXPECT_EQ(read.front().baseTime, s.firstTime);
      EXPECT_EQ(read.back().baseTime, s.lastTime);
    }
    return read;
  }

  std::string store_;
};

// Days written out of their order (a day backfilled after later ones, so
// that the server's catalog lists it after them), then a prune stopped
// after its first partition drop, or after its first chunk: only the
// oldest records went, the stream has no gap, and it starts on a key frame
// also where a group ran past the end of a day that went.
TEST_P(PruneRaceTest, StoppedEarlyLeavesNoGap) {
  if (GetParam() == test::Engine::kSegments) {
    GTEST_SKIP() << "a store folder's prune removes whole segments in one "
                    "transaction, not chunks of groups (segment_store_test)";
  }
  const StreamId id = MakeStreamId(0x51);
  for (const int groupHours : {6, 5}) {
    SCOPED_TRACE("a key frame every " + std::to_string(groupHours) + " h");
    SetUp();
    {
      auto w = Open();
      ASSERT_TRUE(w);
      std::string error;
      ASSERT_TRUE(w->AddStream({id, "days", {}}, &error)) << error;
      for (const int d : {2, 0, 1, 3, 4}) {
        std::vector<RecordStore::Record> batch;
        for (std::int64_t h = d * 24; h < (d + 1) * 24; ++h) {
          batch.push_back(
              MakeRecord(id, kDay0 + h * kHour, h % groupHours == 0));
        }
        ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
      }
    }
    PruneOptions options;
    options.chunkRecords = 24;
    int calls = 0;
    options.stopRequested = [&] { return ++calls == 2; };
    PruneResult result;
    std::string error;
    EXPECT_FALSE(RecordStore::Prune(store_, kDay0 + 3 * 24 * kHour + 5 * kHour,
                                    options, &result, &error));
    EXPECT_TRUE(result.stopped) << error;
    EXPECT_GT(result.removed, 0u);
    const std::vector<test::SeenRecord> left = ExpectStoredFromAKeyFrame(id);
    ASSERT_EQ(left.size(), 5u * 24 - result.removed);
    EXPECT_EQ(left.back().baseTime, kDay0 + (5 * 24 - 1) * kHour);
    for (std::size_t i = 1; i < left.size(); ++i) {
      ASSERT_EQ(left[i].baseTime - left[i - 1].baseTime, kHour)
          << "a gap after " << (left[i - 1].baseTime - kDay0) / kHour << " h";
    }
  }
}

// Between two chunks of a prune, a recorder commits records below the cut:
// a group that straddles `before` (its key frame before, P-frames after),
// and a key frame a day before everything. The straddling group stays
// whole; the record below is read back, with counters that count it.
TEST_P(PruneRaceTest, RecordsCommittedBetweenChunksStay) {
  if (GetParam() == test::Engine::kSegments) {
    GTEST_SKIP() << "a store folder's prune removes whole segments in one "
                    "transaction, not chunks of groups (segment_store_test)";
  }
  const StreamId id = MakeStreamId(0x52);
  const std::int64_t t0 = kDay0 + 10 * kHour;
  struct Case {
    const char* name;
    std::int64_t before;
    std::vector<RecordStore::Record> added;
    std::vector<std::int64_t> left;  // the times left
    // SQLite's chunks start at the stream's first record: what is added
    // below the cut goes with them.
    bool belowGoesOnSqlite;
  };
  const Case cases[] = {
      {"a group across the cut, after every record",
       t0 + 2000,
       {MakeRecord(id, t0 + 1900, true), MakeRecord(id, t0 + 1950, false),
        MakeRecord(id, t0 + 2050, false), MakeRecord(id, t0 + 2100, false)},
       {t0 + 1900, t0 + 1950, t0 + 2050, t0 + 2100},
       false},
      {"a key frame below what went",
       t0 + 900,
       {MakeRecord(id, t0 - 24 * kHour, true)},
       {t0 - 24 * kHour, t0 + 900, t0 + 910, t0 + 920, t0 + 930, t0 + 940,
        t0 + 950, t0 + 960, t0 + 970, t0 + 980, t0 + 990},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto w = Open();
    ASSERT_TRUE(w);
    std::string error;
    ASSERT_TRUE(w->AddStream({id, "live", {}}, &error)) << error;
    std::vector<RecordStore::Record> batch;
    for (int i = 0; i < 100; ++i) {
      batch.push_back(MakeRecord(id, t0 + 10 * i, i % 10 == 0));
    }
    ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
    PruneOptions options;
    options.chunkRecords = 30;
    int calls = 0;
    options.stopRequested = [&] {
      if (++calls == 2) {  // after the first chunk
        std::string e;
        EXPECT_TRUE(w->AppendBatch(c.added, &e)) << e;
      }
      return false;
    };
    PruneResult result;
    ASSERT_TRUE(RecordStore::Prune(store_, c.before, options, &result, &error))
        << error;
    EXPECT_GE(calls, 3);
    std::vector<std::int64_t> times;
    for (const test::SeenRecord& r : ExpectStoredFromAKeyFrame(id)) {
      times.push_back(r.baseTime);
    }
    std::vector<std::int64_t> left = c.left;
    if (OnSqlite() && c.belowGoesOnSqlite) left.erase(left.begin());
    EXPECT_EQ(times, left);
  }
}

// A stop asked while a partition's drop waits for a reader that holds the
// records ends the prune at once, not at the lock timeout; a lock timeout
// of 0 tries once.
TEST_P(PruneRaceTest, StopDoesNotWaitForALock) {
  if (OnSqlite()) GTEST_SKIP() << "partition drops are the server's";
  const StreamId id = MakeStreamId(0x53);
  struct Case {
    const char* name;
    int lockTimeoutMs;
    int stopAfterMs;  // -1: never
    bool stopped;
  };
  const Case cases[] = {
      {"stopped while it waits", 8000, 200, true},
      {"a lock timeout of 0", 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(WriteThreeDays(id));
    // A paused read: its transaction holds `records` in ACCESS SHARE mode,
    // until the test lets it go (late, so that a prune that waits for it
    // ends all the same).
    PGconn* reader = PQconnectdb(store_.c_str());
    ASSERT_EQ(PQstatus(reader), CONNECTION_OK) << PQerrorMessage(reader);
    PQclear(PQexec(reader, "BEGIN"));
    PGresult* held = PQexec(reader, "SELECT count(*) FROM records");
    ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK);
    PQclear(held);
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool pruned = false;  // Guarded by mutex.
    std::thread other([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (c.stopAfterMs >= 0) {
        changed.wait_for(lock, std::chrono::milliseconds(c.stopAfterMs),
                         [&] { return pruned; });
        stop = true;
      }
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return pruned; });
      PQclear(PQexec(reader, "ROLLBACK"));
    });
    PruneOptions options;
    options.lockTimeoutMs = c.lockTimeoutMs;
    options.stopRequested = [&] { return stop.load(); };
    PruneResult result;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RecordStore::Prune(store_, kDay0 + 2 * 24 * kHour + kHour,
                                    options, &result, &error));
    const auto took = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard<std::mutex> lock(mutex);
      pruned = true;
      changed.notify_all();
    }
    other.join();
    PQfinish(reader);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(result.stopped, c.stopped) << error;
    EXPECT_EQ(result.droppedPartitions, 0u);
    EXPECT_EQ(Summary(id).recordCount, 72u);
  }
}

// A writer of a day that a prune drops holds `records` while it waits for
// the day, which the drop holds while it waits for `records`: the drop
// lets the day go between its tries, so that the writer goes in within its
// own lock timeout, and the day is dropped after it.
TEST_P(PruneRaceTest, AWriterOfADayBeingDroppedIsNotHeldUp) {
  if (OnSqlite()) GTEST_SKIP() << "partition drops are the server's";
  const StreamId id = MakeStreamId(0x54);
  ASSERT_NO_FATAL_FAILURE(WriteThreeDays(id));
  // The writer's transaction holds `records` as a writer's COPY does, from
  // before the prune starts.
  PGconn* writer = PQconnectdb(store_.c_str());
  ASSERT_EQ(PQstatus(writer), CONNECTION_OK) << PQerrorMessage(writer);
  PQclear(PQexec(writer, "BEGIN"));
  PGresult* held =
      PQexec(writer, "LOCK TABLE ONLY records IN ROW EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(held), PGRES_COMMAND_OK);
  PQclear(held);
  PruneOptions options;
  options.lockTimeoutMs = 6000;
  PruneResult result;
  std::string error;
  bool pruned = false;
  std::thread prune([&] {
    pruned = RecordStore::Prune(store_, kDay0 + 2 * 24 * kHour + kHour, options,
                                &result, &error);
  });
  // The prune holds the first day by now, and waits for `records`.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PQclear(PQexec(writer, "SET LOCAL lock_timeout = '2s'"));
  const std::string insert =
      "INSERT INTO records (stream, time, key, body) SELECT id, " +
      std::to_string(kDay0 + kHour / 2) +
      ", false, '\\x00'::bytea FROM streams LIMIT 1";
  PGresult* inserted = PQexec(writer, insert.c_str());
  const ExecStatusType status = PQresultStatus(inserted);
  const std::string why = PQresultErrorMessage(inserted);
  PQclear(inserted);
  PQclear(PQexec(writer, "ROLLBACK"));
  PQfinish(writer);
  prune.join();
  EXPECT_EQ(status, PGRES_COMMAND_OK) << why;
  EXPECT_TRUE(pruned) << error;
  EXPECT_EQ(error, "") << "a try turned away by the lock is not an error";
  EXPECT_EQ(result.droppedPartitions, 2u);
  ExpectStoredFromAKeyFrame(id);
}

NIMBO_ON_BOTH_ENGINES(PruneRaceTest);

}  // namespace
}  // namespace Nimbo
