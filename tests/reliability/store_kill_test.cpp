// The record store's writer killed with SIGKILL at random moments, again and
// again on the same store: in the middle of a batch, while it commits, while
// SQLite checkpoints its log, before its first commit. After every kill the
// store must open, hold every batch whose commit returned and at most the
// one batch that was being committed, whole, with every record byte for
// byte; then the next writer goes on from there. NIMBO_STORE_KILLS in the
// environment sets the number of kills (100).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::Writer;

const StreamId kStreams[2] = {test::MakeStreamId(0x31),
                              test::MakeStreamId(0x32)};

int KillCount() {
  const char* text = std::getenv("NIMBO_STORE_KILLS");
  return text != nullptr && *text != '\0' ? std::atoi(text) : 100;
}

// Record `time` of the recording: the streams take turns, every fourth
// record is a key frame, and one run of 256 records in 4096 carries 64 KiB
// each, so that a batch there spills into the log before it commits.
std::size_t PayloadSize(std::int64_t time) {
  if ((time / 256) % 16 == 15) return 64 * 1024;
  return static_cast<std::size_t>((time * 2654435761u) % 2000);
}

RecordStore::Record RecordAt(std::int64_t time) {
  RecordStore::Record r;
  r.streamId = kStreams[time % 2];
  r.baseTime = time;
  r.keyFrame = time % 4 < 2;
  RecordStore::VideoPart v;
  v.descriptor[0] = static_cast<std::uint8_t>(time);
  v.data.resize(PayloadSize(time));
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    v.data[i] = static_cast<std::uint8_t>(time * 31 + i * 7);
  }
  r.video.push_back(std::move(v));
  return r;
}

// What the writer tells the test through its pipe, 9 bytes each: 'B' and
// the end of the batch it is about to commit, or 'C' and the end of the
// batch whose commit returned (records below the end are in the batches).
struct Report {
  char kind;
  std::int64_t end;
};

void Send(int fd, char kind, std::int64_t end) {
  char bytes[9];
  bytes[0] = kind;
  std::memcpy(bytes + 1, &end, sizeof end);
  if (write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
    _exit(5);
  }
}

// The child: appends batches of 1 to 300 records from record `next` on
// until it is killed.
[[noreturn]] void WriteUntilKilled(const std::string& path, int fd,
                                   std::int64_t next, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string error;
  auto writer = Writer::Open(path, Writer::OpenMode::kOpenExisting, &error);
  if (!writer) _exit(2);
  for (;;) {
    const std::int64_t end = next + 1 + random() % 300;
    if (!writer->BeginBatch(&error)) _exit(3);
    for (; next < end; ++next) {
      if (!writer->Append(RecordAt(next), &error)) _exit(4);
    }
    Send(fd, 'B', end);
    if (!writer->CommitBatch(&error)) _exit(6);
    Send(fd, 'C', end);
  }
}

// Reads the records of both streams from `from` on, with the store's own
// reading database, and checks each against the recording. Returns how
// many came, or -1 after a failed check.
std::int64_t ReadFrom(const std::string& path, std::int64_t from) {
  test::ReadCollector collector;
  test::OpenedQuery q = test::OpenQuery(path, &collector);
  EXPECT_NE(q.query, nullptr) << "the store does not open";
  if (q.query == nullptr) return -1;
  const ReadCondition c =
      test::MakeCondition({kStreams[0], kStreams[1]}, {}, from, INT64_MAX);
  EXPECT_EQ(q.query->Query(&c), 0);
  EXPECT_TRUE(collector.WaitForReads(1, std::chrono::seconds(60)));
  const std::vector<test::SeenRead> reads = collector.Reads();
  if (reads.size() != 1) return -1;
  EXPECT_EQ(reads[0].endCode, DbNoMoreRecords);
  std::int64_t expected = from;
  for (const test::SeenRecord& r : reads[0].records) {
    if (r.baseTime < from) continue;  // the key frame a read starts from
    const RecordStore::Record want = RecordAt(expected);
    if (r.baseTime != expected || r.streamId != want.streamId ||
        r.videoPayload != want.video[0].data) {
      ADD_FAILURE() << "record " << r.baseTime << " where " << expected
                    << " was due, or its bytes differ";
      return -1;
    }
    ++expected;
  }
  return expected - from;
}

TEST(StoreKillTest, RepeatedKillsLoseNoCommittedBatchAndCutNone) {
  const std::string path = test::FreshStorePath("kills");
  {
    std::string error;
    auto writer =
        Writer::Open(path, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    for (const StreamId& id : kStreams) {
      ASSERT_TRUE(writer->AddStream({id, "s", {}}, &error)) << error;
    }
  }
  const int kills = KillCount();
  std::mt19937 random(4242);
  std::int64_t onDisk = 0;
  int killedInCommit = 0;
  int landedUnreported = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      WriteUntilKilled(path, fds[1], onDisk, random());
    }
    close(fds[1]);
    std::int64_t committed = onDisk;  // the last batch whose commit returned
    std::int64_t committing = -1;     // the batch it was committing, if any
    auto take = [&]() {
      char bytes[9];
      if (read(fds[0], bytes, sizeof bytes) !=
          static_cast<ssize_t>(sizeof bytes)) {
        return false;
      }
      std::int64_t end = 0;
      std::memcpy(&end, bytes + 1, sizeof end);
      if (bytes[0] == 'B') {
        committing = end;
      } else {
        committed = end;
        committing = -1;
      }
      return true;
    };
    // From before the first commit to ten commits in, whatever the
    // build's speed, then a few milliseconds more.
    const std::uint32_t reports = random() % 12;
    for (std::uint32_t i = 0; i < reports && take(); ++i) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own with " << status;
    while (take()) {
    }
    close(fds[0]);

    const std::int64_t added = ReadFrom(path, onDisk);
    ASSERT_GE(added, 0);
    const std::int64_t now = onDisk + added;
    ASSERT_TRUE(now == committed || now == committing)
        << "the store holds records up to " << now << "; committed up to "
        << committed << ", committing up to " << committing;
    if (committing != -1) ++killedInCommit;
    if (now == committing) ++landedUnreported;

    std::string error;
    ASSERT_TRUE(RecordStore::Database::Open(path, &error)) << error;
    onDisk = now;
  }

  // The whole recording once more from the start, and the store still takes
  // batches.
  ASSERT_EQ(ReadFrom(path, 0), onDisk);
  std::string error;
  auto writer = Writer::Open(path, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(writer) << error;
  EXPECT_TRUE(writer->AppendBatch({RecordAt(onDisk)}, &error)) << error;
  writer.reset();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf(
      "store kills: %d kills survived in %.1f s, %lld records committed, "
      "%d kills during a commit (%d of those commits landed)\n",
      kills, seconds, static_cast<long long>(onDisk), killedInCommit,
      landedUnreported);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::remove((path + suffix).c_str());
  }
}

}  // namespace
}  // namespace Nimbo
