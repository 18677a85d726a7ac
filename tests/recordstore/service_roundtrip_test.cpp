// The record store behind the real SearchMediaService: what a host's
// observer receives from streams written with the store's writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "RecordingObserver.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using namespace std::chrono_literals;
using RecordStore::Record;
using RecordStore::Writer;
using test::MakeStreamId;
using test::ReceivedFrame;

constexpr std::int64_t kT0 = 1700000000000;  // milliseconds since 1970
const StreamId kVideo = MakeStreamId(0x10);
const StreamId kAudio = MakeStreamId(0x20);
// OpenService gives this and kFlow to the service before Create, and ExpectFrames looks for both
// in each frame ahead of the end-of-stream frame.
constexpr std::uint64_t kClientSession = 0x1122334455667788;
constexpr std::uint8_t kFlow = 7;

// Byte i is the low eight bits of tag + time * 7 + i, where callers pass the offset from kT0 as
// the time. Bytes(1, 10, n) starts 71, 72, 73 and wraps to 0 after 255, so a payload from the
// wrong record or of the wrong kind shows up in a comparison.
std::vector<std::uint8_t> Bytes(std::uint8_t tag, std::int64_t time,
                                std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(tag + time * 7 + i);
  }
  return b;
}

// Video at kT0 + 0, 10, .. 50, key frames at 0 and 30 (with a codec
// configuration and a data entry); audio at kT0 + 5, 25, 45, two packets
// each (offsets 0 and 3), all key frames.
std::vector<Record> Recording() {
  // The order of the pushes matters: all video first, then all audio, not sorted by time.
  // RecordThatDoesNotDecodeAbortsTheRead counts on the video at 10 being the second record.
  std::vector<Record> records;
  for (std::int64_t t = 0; t <= 50; t += 10) {
    Record r;
    r.streamId = kVideo;
    r.baseTime = kT0 + t;
    r.keyFrame = t == 0 || t == 30;
    RecordStore::VideoPart v;
    for (std::size_t i = 0; i < v.descriptor.size(); ++i) {
      v.descriptor[i] = static_cast<std::uint8_t>(i + t);
    }
    // The length grows with the time, from 300 bytes at 0 to 350 at 50, so no two video payloads
    // have the same size.
    v.data = Bytes(1, t, 300 + static_cast<std::size_t>(t));
    r.video.push_back(v);
    if (r.keyFrame) {
      const std::vector<std::uint8_t> config = Bytes(9, t, 20);
      r.extra.push_back({Ferrow::kExtraCodecConfig,
                         RecordStore::MakeConfigBlock(config.data(), 20)});
      r.extra.push_back({Ferrow::kExtraData, Bytes(5, t, 11)});
    }
    records.push_back(r);
  }
  for (std::int64_t t : {5, 25, 45}) {
    Record r;
    r.streamId = kAudio;
    r.baseTime = kT0 + t;
    r.keyFrame = true;
    for (std::int32_t offset : {0, 3}) {
      RecordStore::AudioPart a;
      // The offset is added to the record's base time: the record at 5 gives packets stamped 5 and
      // 8.
      a.timeOffset = offset;
      a.descriptor.fill(static_cast<std::uint8_t>(0x40 + offset));
      a.data = Bytes(2, t + offset, 64);
      r.audio.push_back(a);
    }
    records.push_back(r);
  }
  return records;
}

// The frames a record becomes, in the frame builder's order: audio, video,
// data; as (mediaType, timestamp, payload, descriptor bytes, config).
struct ExpectedFrame {
  std::uint8_t mediaType;
  StreamId streamId;
  std::int64_t timestamp;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> descriptor;  // 48 bytes
  std::vector<std::uint8_t> config;
};

// A plain video record gives one frame, a key video record two (video, then data) and an audio
// record two, one for each packet.
std::vector<ExpectedFrame> FramesOf(const Record& r) {
  std::vector<ExpectedFrame> frames;
  for (const auto& a : r.audio) {
    // An audio descriptor has only 16 bytes; the rest of the 48 that ExpectFrames compares must be
    // zero.
    std::vector<std::uint8_t> d(48, 0);
    std::memcpy(d.data(), a.descriptor.data(), 16);
    frames.push_back({2, r.streamId, r.baseTime + a.timeOffset, a.data, d, {}});
  }
  // Found before the video loop because each video part of the record carries it. It stays empty
  // for a record without a codec configuration, and ExpectFrames then wants hasConfig to be false.
  std::vector<std::uint8_t> config;
  for (const auto& e : r.extra) {
    if (e.kind == Ferrow::kExtraCodecConfig) {
      // The first 14 bytes of the stored block are not part of what the frame delivers. The block
      // must be at least that long for this range to be valid.
      config.assign(e.data.begin() + 14, e.data.end());
      break;
    }
  }
  for (const auto& v : r.video) {
    frames.push_back(
        {1, r.streamId, r.baseTime, v.data,
         std::vector<std::uint8_t>(v.descriptor.begin(), v.descriptor.end()),
         config});
  }
  for (const auto& e : r.extra) {
    if (e.kind == Ferrow::kExtraData) {
      frames.push_back({3,
                        r.streamId,
                        r.baseTime,
                        e.data,
                        std::vector<std::uint8_t>(48, 0),
                        {}});
    }
  }
  return frames;
}

class ServiceRoundTripTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    store_ = FreshStore();
    ASSERT_FALSE(store_.empty());
    std::string error;
    auto writer =
        test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->AddStream({kVideo, "camera", {1}}, &error));
    ASSERT_TRUE(writer->AddStream({kAudio, "mic", {2}}, &error));
    records_ = Recording();
    ASSERT_TRUE(writer->AppendBatch(records_, &error)) << error;
    // The writer is gone before OpenService opens the same store for reading.
    writer.reset();
    OpenService();
  }

  // The service was built on *database_, so it goes first. The null check lets this run after a
  // test has already reset the members, or a second time after a test has called it itself.
  void TearDown() override {
    if (service_) service_->Destroy();
    service_.reset();
    database_.reset();
  }

  void OpenService() {
    std::string error;
    database_ = RecordStore::Database::Open(store_, &error);
    ASSERT_TRUE(database_) << error;
    service_ = std::make_unique<SearchMediaService>(*database_);
    // The observer and both ids are in place before Create and Start, so the first frame of a read
    // already has them.
    service_->SetObserver(&observer_);
    // The two id setters report success with 1, while Create, Start and StartStream report it with
    // 0.
    ASSERT_EQ(service_->SetClientSessionId(kClientSession), 1);
    ASSERT_EQ(service_->SetStreamFlowId(kFlow), 1);
    ASSERT_EQ(service_->Create(), 0);
    ASSERT_EQ(service_->Start(), 0);
  }

  // Times are absolute. Direction 1 reads forward; 0 reads backward, and then begin is the later
  // time. The result is returned instead of asserted, so a frame hook can call this as well as a
  // test body.
  int Stream(std::int64_t begin, std::int64_t end, std::int32_t direction,
             std::int32_t mode = -1) {
    MediaService::Command c;
    c.streamSet1 = {kVideo};
    c.streamSet2 = {kAudio};
    c.beginTime = begin;
    c.endTime = end;
    c.direction = direction;
    c.mode = mode;
    return service_->StartStream(&c);
  }

  // Here t is an offset from kT0. A miss fails the test without stopping it and returns the first
  // record, only so that the reference is valid; records_ must not be empty.
  const Record& At(const StreamId& id, std::int64_t t) const {
    for (const Record& r : records_) {
      if (r.streamId == id && r.baseTime == kT0 + t) return r;
    }
    ADD_FAILURE() << "no record at " << t;
    return records_.front();
  }

  // Checks `frames` against the frames of `order`'s records, in order, and
  // that one end-of-stream frame with `result` closes them.
  void ExpectFrames(const std::vector<ReceivedFrame>& frames,
                    const std::vector<std::pair<StreamId, std::int64_t>>& order,
                    std::int64_t begin, std::int64_t end, bool forward,
                    int result) {
    std::vector<ExpectedFrame> expected;
    for (const auto& [id, t] : order) {
      for (ExpectedFrame& f : FramesOf(At(id, t))) expected.push_back(f);
    }
    // The extra one is the end-of-stream frame. A mismatch leaves the helper here, before the loop
    // could index past the shorter list.
    ASSERT_EQ(frames.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ExpectedFrame& e = expected[i];
      ASSERT_EQ(frames[i].status, FrameStatus::kOk);
      const FrameView v = frames[i].View();
      SCOPED_TRACE(testing::Message()
                   << "frame " << i << " at " << v.timestamp - kT0);
      EXPECT_FALSE(v.endOfStream);
      EXPECT_EQ(v.mediaType, e.mediaType);
      EXPECT_EQ(v.streamId, e.streamId);
      EXPECT_EQ(v.timestamp, e.timestamp);
      EXPECT_EQ(frames[i].Payload(), e.payload);
      EXPECT_EQ(0, std::memcmp(v.descriptor, e.descriptor.data(), 48));
      EXPECT_EQ(v.hasConfig, !e.config.empty());
      if (v.hasConfig) {
        EXPECT_EQ(
            std::vector<std::uint8_t>(v.config, v.config + v.configLength),
            e.config);
      }
      EXPECT_EQ(v.clientSessionId, kClientSession);
      EXPECT_EQ(v.streamFlowId, kFlow);
      // A frame marks backward with 2, where the command that started the read used 0.
      EXPECT_EQ(v.direction, forward ? 1 : 2);
      // Forward, 1 is before the range, 2 inside it with both ends included, 3 after it: for 15 to
      // 46, the video at 0 gets 1 and the audio packet at 48 gets 3. Backward, end is the lower
      // bound, and a frame earlier than it is the one that gets 3.
      const int position = forward ? (e.timestamp < begin ? 1
                                      : e.timestamp > end ? 3
                                                          : 2)
                                   : (e.timestamp < end ? 3 : 2);
      EXPECT_EQ(v.position, position);
    }
    const ReceivedFrame& last = frames.back();
    EXPECT_TRUE(last.IsEndOfStream());
    EXPECT_EQ(last.EndOfStreamResult(), result);
    // The end frame is stamped one millisecond past the end in the direction of reading, so a
    // forward read to 50 closes at 51 and a backward read to 0 at -1.
    EXPECT_EQ(last.View().timestamp, forward ? end + 1 : end - 1);
  }

  std::string store_;
  std::vector<Record> records_;
  // Declared ahead of the database and the service, so it is destroyed after them; the service
  // holds a pointer to it.
  test::RecordingObserver observer_;
  std::unique_ptr<RecordStore::Database> database_;
  std::unique_ptr<SearchMediaService> service_;
};

TEST_P(ServiceRoundTripTest, ForwardDeliversEveryFrameThenTheEnd) {
  // From 15: video starts at its key frame at 0, marked before the range.
  ASSERT_EQ(Stream(kT0 + 15, kT0 + 46, 1), 0);
  ASSERT_TRUE(observer_.WaitForEndOfStream(10s));
  // Each stream leads in from its last key frame at or before 15, which for audio is the record at
  // 5. The video at 50 is out of range, but the audio record at 45 comes whole, including its
  // packet at 48.
  ExpectFrames(observer_.Frames(),
               {{kVideo, 0},
                {kAudio, 5},
                {kVideo, 10},
                {kVideo, 20},
                {kAudio, 25},
                {kVideo, 30},
                {kVideo, 40},
                {kAudio, 45}},
               kT0 + 15, kT0 + 46, true, 0);
}

TEST_P(ServiceRoundTripTest, BackwardDeliversKeyFrameGroupsThenTheEnd) {
  ASSERT_EQ(Stream(kT0 + 50, kT0 + 0, 0), 0);
  ASSERT_TRUE(observer_.WaitForEndOfStream(10s));
  // Groups come latest key frame first, while the records inside a group stay in forward order:
  // the video group of 30 runs 30, 40, 50 and falls between the audio at 45 and at 25.
  ExpectFrames(observer_.Frames(),
               {{kAudio, 45},
                {kVideo, 30},
                {kVideo, 40},
                {kVideo, 50},
                {kAudio, 25},
                {kAudio, 5},
                {kVideo, 0},
                {kVideo, 10},
                {kVideo, 20}},
               kT0 + 50, kT0 + 0, false, 0);
}

TEST_P(ServiceRoundTripTest, RangeAfterTheRecordingHasOnlyTheEnd) {
  // Nothing recorded after 50: no lead-in from the key frame at 30, in
  // either direction; each read has only its end-of-stream frame.
  ASSERT_EQ(Stream(kT0 + 60, kT0 + 100, 1), 0);
  ASSERT_TRUE(
      test::WaitUntil([&] { return observer_.EndOfStreamCount() == 1; }, 10s));
  ASSERT_EQ(Stream(kT0 + 100, kT0 + 60, 0), 0);
  ASSERT_TRUE(
      test::WaitUntil([&] { return observer_.EndOfStreamCount() == 2; }, 10s));
  const std::vector<ReceivedFrame> frames = observer_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // With no records expected, this checks just the end frame: stamped 101 for the forward read and
  // 59 for the backward one.
  ExpectFrames({frames[0]}, {}, kT0 + 60, kT0 + 100, true, 0);
  ExpectFrames({frames[1]}, {}, kT0 + 100, kT0 + 60, false, 0);
}

TEST_P(ServiceRoundTripTest, KeyFrameModeScrubs) {
  // The video at 10, 20, 40 and 50 drops out; all the audio stays, since each audio record is a
  // key frame.
  ASSERT_EQ(Stream(kT0, kT0 + 50, 1, RecordStore::kModeKeyFramesOnly), 0);
  ASSERT_TRUE(observer_.WaitForEndOfStream(10s));
  ExpectFrames(
      observer_.Frames(),
      {{kVideo, 0}, {kAudio, 5}, {kAudio, 25}, {kVideo, 30}, {kAudio, 45}}, kT0,
      kT0 + 50, true, 0);
}

TEST_P(ServiceRoundTripTest, MovedReadEndsWithTheOldEndThenDeliversTheNew) {
  // On the first frame, the host moves the read (from the database's
  // thread, under the service's lock: Query must not wait).
  observer_.SetFrameHook(
      [&](SearchMediaService*, const ReceivedFrame&, std::size_t index) {
        // Only the first frame moves the read. The second read's frames pass through this same
        // hook and must not start another.
        if (index == 0) {
          EXPECT_EQ(Stream(kT0 + 40, kT0 + 50, 1), 0);
        }
      });
  ASSERT_EQ(Stream(kT0, kT0 + 50, 1), 0);
  ASSERT_TRUE(observer_.WaitForFrames(1, 10s));
  // The first end belongs to the replaced read, so the test waits for the second.
  ASSERT_TRUE(
      test::WaitUntil([&] { return observer_.EndOfStreamCount() == 2; }, 10s));
  const std::vector<ReceivedFrame> frames = observer_.Frames();
  // The first read's record at 0 (video and data frame), its end-of-stream
  // frame, then the second read from each stream's key frame before 40.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].View().timestamp, kT0);
  EXPECT_EQ(frames[1].View().mediaType, 3);
  ASSERT_TRUE(frames[2].IsEndOfStream());
  // The old read stopped after its first record, yet its end frame is stamped from its full range,
  // 50 + 1.
  EXPECT_EQ(frames[2].View().timestamp, kT0 + 51);
  // Skips the video frame, the data frame and the old end.
  ExpectFrames(
      std::vector<ReceivedFrame>(frames.begin() + 3, frames.end()),
      {{kAudio, 25}, {kVideo, 30}, {kVideo, 40}, {kAudio, 45}, {kVideo, 50}},
      kT0 + 40, kT0 + 50, true, 0);
}

TEST_P(ServiceRoundTripTest, DestroyDuringAReadStopsIt) {
  observer_.SetFrameHook(
      [&](SearchMediaService*, const ReceivedFrame&, std::size_t index) {
        // Holds the read inside its first callback, so that Destroy arrives while the read is
        // still under way.
        if (index == 0) std::this_thread::sleep_for(100ms);
      });
  ASSERT_EQ(Stream(kT0, kT0 + 50, 1), 0);
  ASSERT_TRUE(observer_.WaitForFrames(1, 10s));
  service_->Destroy();  // finishes the read query: joins its thread
  const std::size_t count = observer_.FrameCount();
  // Gives a late frame time to arrive before the count is compared again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(observer_.FrameCount(), count);  // nothing after Destroy
  EXPECT_LT(count, 20u);
}

TEST_P(ServiceRoundTripTest, DestroyFromInsideTheObserver) {
  observer_.SetFrameHook([&](SearchMediaService* service, const ReceivedFrame&,
                             std::size_t index) {
    // Index 1 is the data frame of the record at 0, the second frame of the read.
    if (index == 1) service->Destroy();  // Finish on the store's thread
  });
  ASSERT_EQ(Stream(kT0, kT0 + 50, 1), 0);
  ASSERT_TRUE(observer_.WaitForEndOfStream(10s));
  // Destroying the database joins the store's thread: after it, the
  // callback has returned and the service can go.
  database_.reset();
  service_.reset();
  const std::vector<ReceivedFrame> frames = observer_.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames.back().IsEndOfStream());
  // A complete read would give 15 frames: 8 from video records, 6 from audio and the end. Fewer
  // than 8 shows that it was cut short.
  EXPECT_LT(frames.size(), 8u);
}

TEST_P(ServiceRoundTripTest, RecordThatDoesNotDecodeAbortsTheRead) {
  // Closes the service and the database before the row is changed underneath them. The store and
  // records_ are kept, so the expected frames can still be built.
  TearDown();
  std::string error;
  // In a store folder the row keeps 4 bytes of its body, which declare
  // entries that are not there.
  ASSERT_TRUE(
      test::RunSql(store_,
                   GetParam() == test::Engine::kSegments
                       ? "UPDATE records SET length = length(?1) WHERE id = 2"
                   : OnSqlite() ? "UPDATE records SET body = ?1 WHERE id = 2"
                                : "UPDATE records SET body = $1 WHERE id = 2",
                   {{1, 0, 0, 0}}, nullptr, &error))
      << error;
  OpenService();
  // Starting still succeeds; the damage is met only when the read gets to that record, and is
  // reported in the end frame's result.
  ASSERT_EQ(Stream(kT0, kT0 + 50, 1), 0);
  ASSERT_TRUE(observer_.WaitForEndOfStream(10s));
  // Record 2 is the video at 10: the frames before it, then the end with
  // ResultReadAborted.
  ExpectFrames(observer_.Frames(), {{kVideo, 0}, {kAudio, 5}}, kT0, kT0 + 50,
               true, ResultReadAborted);
}

NIMBO_ON_BOTH_ENGINES(ServiceRoundTripTest);

}  // namespace
}  // namespace Nimbo
