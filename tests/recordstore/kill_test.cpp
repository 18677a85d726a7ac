// A writer killed with SIGKILL in the middle of a batch leaves a store that
// opens and reads every record committed before, and nothing of the batch:
// on SQLite the file's journal, on PostgreSQL the server's rollback of the
// dropped connection's transaction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::Writer;
using test::MakeStreamId;

const StreamId kA = MakeStreamId(0x10);
constexpr int kBatch = 200;
// Large enough that an open batch spills pages into the WAL before it
// commits (SQLite's page cache holds about 8 MB).
constexpr std::size_t kPayload = 64 * 1024;

RecordStore::Record BigRecord(std::int64_t time) {
  RecordStore::Record r = test::MakeRecord(kA, time, time % 25 == 0);
  r.video[0].data.resize(kPayload, static_cast<std::uint8_t>(time));
  return r;
}

// Child: writes batches of kBatch records and reports each commit with a
// byte 'c' on `fd`; after `commits` commits it writes half a batch, reports
// 'm' and waits to be killed. With `commits` < 0 it writes forever.
[[noreturn]] void WriteUntilKilled(const std::string& path, int fd,
                                   int commits) {
  std::string error;
  auto writer = test::OpenWriter(path, Writer::OpenMode::kOpenExisting, &error);
  if (!writer) _exit(2);
  std::int64_t time = 0;
  for (int batch = 0;; ++batch) {
    if (!writer->BeginBatch(&error)) _exit(3);
    const bool last = batch == commits;
    for (int i = 0; i < (last ? kBatch / 2 : kBatch); ++i) {
      if (!writer->Append(BigRecord(time++), &error)) _exit(4);
    }
    if (last) {
      if (write(fd, "m", 1) != 1) _exit(5);
      for (;;) pause();
    }
    if (!writer->CommitBatch(&error)) _exit(6);
    if (write(fd, "c", 1) != 1) _exit(5);
  }
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // read end of its report pipe
};

Child Spawn(const std::string& path, int commits) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    close(fds[0]);
    WriteUntilKilled(path, fds[1], commits);
  }
  close(fds[1]);
  child.fd = fds[0];
  return child;
}

void Kill(Child& child) {
  ASSERT_EQ(kill(child.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer ended on its own: " << status;
  close(child.fd);
}

// Every record of the store, forward, checked byte for byte.
std::vector<std::int64_t> ReadAll(const std::string& path, int* endCode) {
  test::ReadCollector collector;
  test::OpenedQuery q = test::OpenQuery(path, &collector);
  if (q.query == nullptr) return {};
  const ReadCondition c = test::MakeCondition({kA}, {}, INT64_MIN, INT64_MAX);
  EXPECT_EQ(q.query->Query(&c), 0);
  EXPECT_TRUE(collector.WaitForReads(1, std::chrono::seconds(60)));
  std::vector<std::int64_t> times;
  const std::vector<test::SeenRead> reads = collector.Reads();
  if (reads.empty()) return {};
  *endCode = reads[0].endCode;
  for (const test::SeenRecord& r : reads[0].records) {
    EXPECT_EQ(r.videoPayload, BigRecord(r.baseTime).video[0].data);
    times.push_back(r.baseTime);
  }
  return times;
}

class KillTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    if (IsSkipped()) return;
    NewStore();
  }

  // A new store with stream kA and no records.
  void NewStore() {
    path_ = FreshStore();
    ASSERT_FALSE(path_.empty());
    std::string error;
    auto writer =
        test::OpenWriter(path_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->AddStream({kA, "a", {}}, &error));
  }

  void ExpectCommitted(std::int64_t records) {
    int end = 0;
    const std::vector<std::int64_t> times = ReadAll(path_, &end);
    EXPECT_EQ(end, DbNoMoreRecords);
    ASSERT_EQ(static_cast<std::int64_t>(times.size()), records);
    for (std::int64_t i = 0; i < records; ++i) ASSERT_EQ(times[i], i);
    // The store takes new batches, and its counters match what it holds.
    std::string error;
    auto writer =
        test::OpenWriter(path_, Writer::OpenMode::kOpenExisting, &error);
    ASSERT_TRUE(writer) << error;
    std::vector<RecordStore::StreamSummary> streams;
    ASSERT_TRUE(writer->ListStreams(&streams, &error)) << error;
    EXPECT_EQ(streams.at(0).recordCount, static_cast<std::uint64_t>(records));
    EXPECT_TRUE(writer->AppendBatch({BigRecord(records)}, &error)) << error;
  }

  std::string path_;
};

TEST_P(KillTest, KillInTheMiddleOfABatchKeepsTheCommittedOnes) {
  Child child = Spawn(path_, 3);
  std::string reports;
  char c = 0;
  while (read(child.fd, &c, 1) == 1) {
    reports += c;
    if (c == 'm') break;
  }
  ASSERT_EQ(reports, "cccm");
  Kill(child);
  ExpectCommitted(3 * kBatch);
}

TEST_P(KillTest, KillAtRandomMomentsLosesAtMostTheOpenBatch) {
  std::mt19937 random(12345);
  int commits = 0;
  for (int round = 0; round < 3; ++round) {
    if (round != 0) NewStore();  // the child numbers its records from 0
    Child child = Spawn(path_, -1);
    char c = 0;
    ASSERT_EQ(read(child.fd, &c, 1), 1);  // at least one commit
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
    Kill(child);
    // Commits reported before the kill are durable; one more may have
    // landed between the last report and the kill.
    int end = 0;
    const std::vector<std::int64_t> times = ReadAll(path_, &end);
    EXPECT_EQ(end, DbNoMoreRecords);
    EXPECT_EQ(times.size() % kBatch, 0u) << "a batch was cut";
    EXPECT_GE(times.size(), static_cast<std::size_t>(kBatch));
    commits += static_cast<int>(times.size() / kBatch);
  }
  EXPECT_GE(commits, 3);
}

NIMBO_ON_BOTH_ENGINES(KillTest);

}  // namespace
}  // namespace Nimbo
