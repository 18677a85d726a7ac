// SearchSession on a real record store: a writer slower than the read is
// not taken for a stalled read, although the service sends nothing while it
// waits for the writer to drain the full queue.
#include "Nimbo/HostMedia/SearchSession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/RecordStore/Writer.h"

namespace {

using namespace Nimbo::HostMedia;

constexpr std::int64_t kStart = 1704067200000;
constexpr int kRecords = 40;

class SearchSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "/search-session-" +
            std::to_string(getpid()) + ".nimbo";
    std::string error;
    auto writer = Nimbo::RecordStore::Writer::Open(
        path_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(
        ParseStreamId("{11111111-2222-4333-8444-555555555555}:0", &stream_));
    Nimbo::RecordStore::StreamInfo info;
    info.id = stream_;
    info.name = "data";
    ASSERT_TRUE(writer->AddStream(info, &error)) << error;
    // A data entry per record: one frame each.
    std::vector<Nimbo::RecordStore::Record> records(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      records[i].streamId = stream_;
      records[i].baseTime = kStart + 20 * i;
      records[i].extra.push_back(
          {Nimbo::Ferrow::kExtraData, {static_cast<std::uint8_t>(i), 1, 2, 3}});
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  }
  void TearDown() override {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::remove((path_ + suffix).c_str());
    }
  }

  std::string path_;
  Nimbo::StreamId stream_;
};

// The queue holds 4 frames and the writer takes one every 60 ms: each full
// queue keeps the service from sending for about 250 ms, longer than the
// 100 ms stall window, while the writer takes a frame every 60 ms.
TEST_F(SearchSessionTest, SlowWriterIsNotAStall) {
  std::string error;
  std::unique_ptr<SearchSession> session = SearchSession::Open(path_, &error);
  ASSERT_TRUE(session) << error;
  ASSERT_TRUE(session->Begin(&error)) << error;
  ReadOptions options;
  options.queueFrames = 4;
  options.writerDelayMs = 60;
  options.stallTimeout = std::chrono::milliseconds(100);
  Nimbo::MediaService::Command command;
  command.streamSet1.insert(stream_);
  command.beginTime = kStart;
  command.endTime = kStart + 20 * kRecords;
  command.direction = 1;
  SearchSummary summary;
  EXPECT_TRUE(session->Run(&command, options, &summary, &error)) << error;
  EXPECT_GT(summary.busyAnswers, 0u);  // the service did hold back
  EXPECT_EQ(summary.data, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(summary.endOfStream, 1u);
  EXPECT_EQ(summary.endOfStreamResult, 0);
}

}  // namespace
