// Work that the SQLite store does in the background or in loops of its own
// ends, whatever the caller's options or another connection's reads.
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "Nimbo/RecordStore/Retention.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::Writer;

const StreamId kA = test::MakeStreamId(0xA1);

// Commits `groups` batches of about 1 MiB each (one key frame and nine
// more records).
void Record(Writer* writer, int groups) {
  std::string error;
  for (int g = 0; g < groups; ++g) {
    std::vector<RecordStore::Record> batch;
    for (int i = 0; i < 10; ++i) {
      RecordStore::Record r = test::MakeRecord(kA, g * 10 + i, i == 0);
      r.video.at(0).data.resize(100 * 1024, static_cast<std::uint8_t>(i));
      batch.push_back(std::move(r));
    }
    ASSERT_TRUE(writer->AppendBatch(batch, &error)) << error;
  }
}

double CpuSeconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// A read transaction of another connection keeps what was committed after it
// from being folded into the file. The writer's checkpointer must then wait
// for commits or for the read to end, not try again at once for as long as
// the read lasts (which took a core while the recorder had nothing to do).
TEST(CheckpointerTest, IdlesWhileAReaderHoldsTheWal) {
  const std::string path = test::FreshStorePath("pinned");
  std::string error;
  auto writer =
      test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->AddStream({kA, "a", {}}, &error)) << error;
  Record(writer.get(), 1);

  sqlite3* reader = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM records", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Far more than one checkpoint's worth of WAL past the reader's snapshot.
  Record(writer.get(), 40);

  // The process does nothing else meanwhile: a checkpointer that retries at
  // once spends most of this second; one that waits spends almost none.
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double spent = CpuSeconds() - before;
  EXPECT_LT(spent, 0.1) << "CPU seconds spent by an idle writer";

  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  // Recording goes on, and everything reads back.
  Record(writer.get(), 1);
  std::vector<RecordStore::StreamSummary> streams;
  ASSERT_TRUE(writer->ListStreams(&streams, &error)) << error;
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].recordCount, 420u);
}

// Chunks of no records (a caller's option) are taken as chunks of one, and
// the prune ends.
TEST(PruneChunkTest, ChunksOfNoneOrFewerEnd) {
  for (const int chunk : {0, -1, 1}) {
    SCOPED_TRACE(chunk);
    const std::string path = test::FreshStorePath("chunks");
    std::string error;
    {
      auto writer =
          test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
      ASSERT_TRUE(writer) << error;
      ASSERT_TRUE(writer->AddStream({kA, "a", {}}, &error)) << error;
      std::vector<RecordStore::Record> batch;
      for (int t = 0; t < 20; ++t) {
        batch.push_back(test::MakeRecord(kA, t, t % 5 == 0));
      }
      ASSERT_TRUE(writer->AppendBatch(batch, &error)) << error;
    }
    RecordStore::PruneOptions options;
    options.chunkRecords = chunk;
    RecordStore::PruneResult result;
    ASSERT_TRUE(RecordStore::Prune(path, 12, options, &result, &error))
        << error;
    EXPECT_EQ(result.removed, 10u);
  }
}

}  // namespace
}  // namespace Nimbo
