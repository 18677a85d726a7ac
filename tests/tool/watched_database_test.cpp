// WatchedDatabase on a real record store: every read query's wrapper goes
// when the service finishes the query, whether Destroy runs on the host's
// thread or from inside a frame callback on the store's thread, so a host
// that searches for as long as it runs keeps no wrapper per search.
#include "Nimbo/HostMedia/WatchedDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/MediaDesc.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "Platform/MediaService/SearchMediaServiceObserver.h"

namespace {

using Nimbo::HostMedia::WatchedDatabase;

constexpr std::int64_t kStart = 1704067200000;

// Counts frames; on the end-of-stream frame it may destroy the service from
// inside the callback, as a host that closes a view on its last frame does.
class Observer : public Nimbo::SearchMediaServiceObserver {
 public:
  explicit Observer(bool destroyOnEnd) : destroyOnEnd_(destroyOnEnd) {}
  int OnStreamData(Nimbo::SearchMediaService* service,
                   std::uint8_t* frame) override {
    Nimbo::FrameView view;
    const bool end = Nimbo::ParseFrame(frame, Nimbo::FrameSizeFromHeader(frame),
                                       &view) == Nimbo::FrameStatus::kOk &&
                     view.endOfStream;
    Nimbo::ReleaseFrame(frame);
    frames.fetch_add(1);
    if (end && destroyOnEnd_) service->Destroy();
    return 0;
  }
  int CheckStreamBuffer(Nimbo::SearchMediaService*) override { return 0; }

  std::atomic<int> frames{0};

 private:
  const bool destroyOnEnd_;
};

class WatchedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "/watched-" + std::to_string(getpid()) +
            ".nimbo";
    std::string error;
    auto writer = Nimbo::RecordStore::Writer::Open(
        path_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(Nimbo::HostMedia::ParseStreamId(
        "{11111111-2222-4333-8444-555555555555}:0", &stream_));
    Nimbo::RecordStore::StreamInfo info;
    info.id = stream_;
    info.name = "tone";
    ASSERT_TRUE(writer->AddStream(info, &error)) << error;
    std::vector<Nimbo::RecordStore::Record> records;
    for (int i = 0; i < 10; ++i) {
      Nimbo::RecordStore::Record r;
      r.streamId = stream_;
      r.baseTime = kStart + 20 * i;
      r.keyFrame = true;
      Nimbo::RecordStore::AudioPart part;
      Nimbo::AudioEncDesc desc;
      desc.codec = Nimbo::kAudioCodecAac;
      desc.sampleRate = 48000;
      desc.channels = 1;
      std::uint8_t encoded[Nimbo::AudioEncDesc::kEncodedSize];
      Nimbo::EncodeTo(desc, encoded);
      std::copy(encoded, encoded + sizeof encoded, part.descriptor.begin());
      part.data.assign(32, static_cast<std::uint8_t>(i));
      r.audio.push_back(part);
      records.push_back(r);
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
    db_ = Nimbo::RecordStore::Database::Open(path_, &error);
    ASSERT_TRUE(db_) << error;
  }
  void TearDown() override {
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::remove((path_ + suffix).c_str());
    }
  }

  // One search through `watched`: a service made, read once to its end and
  // destroyed.
  void SearchOnce(WatchedDatabase& watched, bool destroyOnEnd) {
    Observer observer(destroyOnEnd);
    auto service = std::make_unique<Nimbo::SearchMediaService>(watched);
    service->SetObserver(&observer);
    ASSERT_EQ(service->Create(), 0);
    ASSERT_EQ(service->Start(), 0);
    EXPECT_EQ(watched.LiveQueries(), 1u);
    const std::uint64_t before = watched.CompletedReads();
    Nimbo::MediaService::Command command;
    command.streamSet1.insert(stream_);
    command.beginTime = kStart;
    command.endTime = kStart + 1000;
    ASSERT_EQ(service->StartStream(&command), 0);
    ASSERT_TRUE(watched.WaitForReadAfter(before, std::chrono::seconds(30)));
    EXPECT_EQ(observer.frames.load(), 11);  // ten records and the end
    if (!destroyOnEnd) service->Destroy();
    // Gone with the query's Finish, or, from inside the callback, before the
    // callback's return was counted.
    EXPECT_EQ(watched.LiveQueries(), 0u);
    service.reset();
  }

  std::string path_;
  Nimbo::StreamId stream_;
  std::unique_ptr<Nimbo::RecordStore::Database> db_;
};

TEST_F(WatchedDatabaseTest, ManySearchesKeepNoWrapperOfAFinishedQuery) {
  WatchedDatabase watched(*db_);
  for (int i = 0; i < 200; ++i) {
    SearchOnce(watched, i % 2 == 1);
    if (HasFatalFailure() || HasFailure()) return;
  }
  EXPECT_EQ(watched.LiveQueries(), 0u);
  EXPECT_EQ(watched.CompletedReads(), 200u);
}

}  // namespace
