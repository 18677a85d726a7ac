// The service when allocations fail. This executable replaces the global
// allocation functions (allocation_failures.cpp) so that a test can make
// chosen allocations fail; it holds no other tests.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Base/SerialBuffer.h"
#include "allocation_failures.h"
#include "service_fixture.h"

namespace Nimbo {
namespace test {
namespace {

// Takes and releases every frame without allocating; keeps the last end of
// stream's result code.
class CountingObserver : public SearchMediaServiceObserver {
 public:
  // The frame's size is taken from its own header, as the callback passes no length. The failures
  // are paused here so that the observer's work does not take the failure meant for the service.
  int OnStreamData(SearchMediaService*, std::uint8_t* frame) override {
    PausedAllocationFailures paused;
    FrameView view;
    if (ParseFrame(frame, FrameSizeFromHeader(frame), &view) ==
        FrameStatus::kOk) {
      if (view.endOfStream) {
        ++endOfStreams;
        lastResult = view.resultCode;
      } else {
        ++frames;
      }
    }
    // Released whether or not the frame parsed, and after the last use of `view`.
    ReleaseFrame(frame);
    return 0;
  }
  int CheckStreamBuffer(SearchMediaService*) override { return 0; }
  int frames = 0;
  int endOfStreams = 0;
  // -1 means that no end of stream has arrived, which keeps it apart from the success code 0.
  int lastResult = -1;
};

// Two records of an audio, a video with a codec configuration and a data
// entry each, read on the caller's thread.
class TwoRecords : public Ferrow::ReadQueryResult {
 public:
  // The entries point into this object's own arrays, so it must stay where it is: a copy would
  // still point at the first object's data.
  TwoRecords() {
    audio.timeOffset = 5;
    audio.length = sizeof(payload);
    audio.data = payload;
    video.length = sizeof(payload);
    video.data = payload;
    config[Ferrow::ConfigBlock::kConfigLengthOffset] = 4;
    extras[0].kind = Ferrow::kExtraCodecConfig;
    extras[0].length = sizeof(config);
    extras[0].data = config;
    extras[1].kind = Ferrow::kExtraData;
    extras[1].length = sizeof(payload);
    extras[1].data = payload;
  }
  // Copies just the record structure into the buffer. Its entry pointers still lead into this
  // object, which must live until the delivery is over.
  int ReadRecord(SerialBuffer& buffer) override {
    PausedAllocationFailures paused;
    Ferrow::StreamRecord record;
    record.baseTime = 100 + index;
    record.audioEntries = &audio;
    record.audioCount = 1;
    record.videoEntries = &video;
    record.videoCount = 1;
    record.extraEntries = extras;
    record.extraCount = 2;
    if (!buffer.Resize(sizeof(record))) return DbRecordFailure;
    std::memcpy(buffer.GetBuffer(), &record, sizeof(record));
    return 0;
  }
  // `index` goes from 0 to 1 and answers 0, then from 1 to 2 and answers DbNoMoreRecords, which
  // makes two records with base times 100 and 101.
  int MoveNext() override { return ++index < 2 ? 0 : DbNoMoreRecords; }

  int index = 0;
  std::uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t config[18] = {};
  Ferrow::AudioEntry audio;
  Ferrow::VideoEntry video;
  Ferrow::ExtraEntry extras[2];
};

class NoMemoryTest : public ServiceFixture {
 protected:
  // The database delivers nothing by itself, so a test can call Deliver on its own thread, where
  // the chosen allocation is to fail.
  void SetUp() override {
    db.SetDeliver(false);
    CreateAndStart();
  }
  // A failed ASSERT leaves the test early; this keeps armed failures from reaching whatever runs
  // next.
  void TearDown() override { StopFailingAllocations(); }
};

TEST_F(NoMemoryTest, StartStreamAnswersNoMemoryAndNeverHalfMerges) {
  MediaService::Command first = Cmd({Stream(1), Stream(2)}, 10, 20);
  ASSERT_EQ(service->StartStream(&first), 0);
  // Each round fails a later allocation than the one before. The first round in which none failed
  // has passed them all; it checks the success case and ends the loop.
  for (long failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    MediaService::Command add = Cmd({Stream(3)}, 10, 20);
    add.streamSet2 = {Stream(4)};
    FailAllocationOnThisThread(failAt);
    const int status = service->StartStream(&add);
    // Read before the failures are switched off and before any expectation, since the expectations
    // may allocate themselves.
    const bool failed = AllocationFailedOnThisThread();
    StopFailingAllocations();
    if (!failed) {
      ASSERT_EQ(status, 0);
      EXPECT_EQ(db.LastQueriedCondition().streamSet1,
                (StreamSet{Stream(1), Stream(2), Stream(3)}));
      EXPECT_EQ(add.streamSet1, (StreamSet{Stream(1), Stream(2), Stream(3)}));
      break;
    }
    EXPECT_EQ(status, ResultNoMemory);
    // Written back whole (the query then failed) or not at all.
    const bool merged =
        add.streamSet1 == StreamSet{Stream(1), Stream(2), Stream(3)};
    // Streams 1 and 2 are current and 3 is added, so the set is either {1, 2, 3} or still {3}. A
    // part such as {1, 3} fails here.
    if (!merged) {
      EXPECT_EQ(add.streamSet1, (StreamSet{Stream(3)}));
    }
    EXPECT_EQ(add.streamSet2, (StreamSet{Stream(4)}));
  }
}

TEST_F(NoMemoryTest, StopStreamAnswersNoMemory) {
  for (long failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    // Repeated so that each round begins started, whatever state the failed stop before it left.
    ASSERT_EQ(service->Start(), 0);
    // Same range as the current read, so this merges {1, 2} into {1, 2} and every round stops
    // stream 1 from the same set.
    MediaService::Command first = Cmd({Stream(1), Stream(2)}, 10, 20);
    ASSERT_EQ(service->StartStream(&first), 0);
    MediaService::Command stop = Cmd({Stream(1)}, 10, 20);
    FailAllocationOnThisThread(failAt);
    const int status = service->StopStream(&stop);
    const bool failed = AllocationFailedOnThisThread();
    StopFailingAllocations();
    if (!failed) {
      ASSERT_EQ(status, 0);
      EXPECT_EQ(db.LastQueriedCondition().streamSet1, (StreamSet{Stream(2)}));
      break;
    }
    EXPECT_EQ(status, ResultNoMemory);
  }
}

// Every allocation of the loop in turn fails. Frames may be missing then,
// but never silently: the read then ends with ResultNoMemory or without an
// end-of-stream frame (when that frame could not be had either).
TEST_F(NoMemoryTest, DeliveryLoopNeverLosesFramesSilently) {
  MediaService::Command c = Cmd({Stream(1)}, 0, 1000);
  ASSERT_EQ(service->StartStream(&c), 0);
  CountingObserver full;
  {
    service->SetObserver(&full);
    TwoRecords result;
    ASSERT_EQ(service->Deliver(&result), 0);
    // Two records with an audio, a video and a data frame each give 6; the codec configuration
    // adds no frame of its own.
    ASSERT_EQ(full.frames, 6);
    ASSERT_EQ(full.endOfStreams, 1);
  }
  for (long failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    CountingObserver observer;
    service->SetObserver(&observer);
    TwoRecords result;
    FailAllocationOnThisThread(failAt);
    // Runs the delivery loop on this thread, which is the one whose allocations fail.
    const int status = service->Deliver(&result);
    const bool failed = AllocationFailedOnThisThread();
    StopFailingAllocations();
    // Deliver answers 0 even after a failure; the observer learns of it through the end-of-stream
    // frame.
    EXPECT_EQ(status, 0);
    EXPECT_LE(observer.endOfStreams, 1);
    if (!failed) {
      EXPECT_EQ(observer.frames, 6);
      EXPECT_EQ(observer.lastResult, 0);
      break;
    }
    // With frames missing, an end of stream must carry ResultNoMemory. If there is no end of
    // stream either, its absence is the sign and nothing more is checked.
    if (observer.frames < full.frames && observer.endOfStreams == 1) {
      EXPECT_EQ(observer.lastResult, ResultNoMemory);
    }
  }
  // The last round's observer ended with its round, so the service must not keep pointing at it.
  service->SetObserver(nullptr);
}

TEST_F(NoMemoryTest, FramesBuiltBeforeTheFailureThenNoMemoryEndOfStream) {
  LogCapture log;
  db.SetDeliver(true);
  RecordingObserver recorder;
  service->SetObserver(&recorder);
  // The failure below is chosen by size alone, so this size has to differ from those of the other
  // allocations.
  constexpr std::size_t kBigPayload = 333333;
  TestRecord record = TestRecord::Data(10, {1, 1});
  record.extras.push_back(
      TestExtra{Ferrow::kExtraData, std::vector<std::uint8_t>(kBigPayload)});
  record.extras.push_back(TestExtra{Ferrow::kExtraData, {3, 3}});
  ResultScript script;
  script.records = {record, TestRecord::Data(20)};
  db.SetResultScript(script);
  // The sum includes the big payload, so the first small frame is built and the big one fails. The
  // {3, 3} entry and the second record are then never delivered, which leaves one data frame and
  // the end of stream.
  FailAllocationsOfSize(109 + kBigPayload + 26);

  MediaService::Command c = Cmd({Stream(1)}, 0, 1000);
  ASSERT_EQ(service->StartStream(&c), 0);
  ASSERT_TRUE(db.WaitForCallbacks(1, kLong));
  // Delivery runs on the database's thread; the frames are complete only once it is idle.
  ASSERT_TRUE(db.WaitIdle(kLong));
  const std::vector<ReceivedFrame> frames = recorder.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Payload(), (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(frames[1].EndOfStreamResult(), ResultNoMemory);
  EXPECT_EQ(db.ReadRecordCount(), 1);
  EXPECT_TRUE(log.Has(SysLog::kError, ResultString(ResultNoMemory)));
  service->SetObserver(nullptr);
}

TEST_F(NoMemoryTest, NoEndOfStreamFrameWhenItCannotBeAllocated) {
  db.SetDeliver(true);
  RecordingObserver recorder;
  service->SetObserver(&recorder);
  ResultScript script;
  script.records = {TestRecord::Data(10)};
  // The first read fails, so no data frame is due and the end of stream is the only frame left to
  // send. With its allocation failing too, the observer gets nothing.
  script.records[0].readResult = DbRecordFailure;
  db.SetResultScript(script);
  FailAllocationsOfSize(1163);
  MediaService::Command c = Cmd({Stream(1)}, 0, 1000);
  ASSERT_EQ(service->StartStream(&c), 0);
  ASSERT_TRUE(db.WaitForCallbacks(1, kLong));
  ASSERT_TRUE(db.WaitIdle(kLong));
  EXPECT_EQ(recorder.FrameCount(), 0u);
  service->SetObserver(nullptr);
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
