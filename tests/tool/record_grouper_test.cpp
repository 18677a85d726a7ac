#include "Nimbo/HostMedia/RecordGrouper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <utility>
#include <vector>

namespace Nimbo {
namespace HostMedia {
namespace {

using Nimbo::RecordStore::AudioPart;
using Nimbo::RecordStore::Record;
using Nimbo::RecordStore::VideoPart;

// Feeds packets and keeps what comes out. Each packet's payload is one byte
// that names it, so the test can follow every packet to its record.
class GrouperTest : public ::testing::Test {
 protected:
  void Make(bool video, bool audio,
            std::int64_t maxLagMs = RecordGrouper::kMaxLagMs) {
    grouper_ = std::make_unique<RecordGrouper>(
        Nimbo::StreamId(), video, audio,
        [this](const Record& r) {
          records_.push_back(r);
          return !failSink_;
        },
        maxLagMs);
  }
  bool Video(std::int64_t t, bool key, std::uint8_t name,
             std::vector<std::uint8_t> config = {}) {
    VideoPart p;
    p.data = {name};
    return grouper_->AddVideo(t, key, std::move(p), std::move(config));
  }
  bool Audio(std::int64_t t, std::uint8_t name) {
    AudioPart p;
    p.data = {name};
    return grouper_->AddAudio(t, std::move(p));
  }
  bool Data(std::int64_t t, std::uint8_t name) {
    return grouper_->AddData(t, {name});
  }
  // The record that holds the audio packet `name`, and the packet's offset.
  const Record* RecordOfAudio(std::uint8_t name, std::int32_t* offset) {
    for (const Record& r : records_) {
      for (const AudioPart& a : r.audio) {
        if (a.data == std::vector<std::uint8_t>{name}) {
          *offset = a.timeOffset;
          return &r;
        }
      }
    }
    return nullptr;
  }

  std::unique_ptr<RecordGrouper> grouper_;
  std::vector<Record> records_;
  bool failSink_ = false;
};

TEST_F(GrouperTest, AudioBetweenTwoFramesJoinsTheEarlierOne) {
  Make(true, true);
  // Interleaved as demuxers do: audio may come before or after the frame
  // that it follows in time.
  ASSERT_TRUE(Audio(1000, 1));  // before any frame: a record of its own
  ASSERT_TRUE(Video(1010, true, 10, {9, 9}));
  ASSERT_TRUE(Audio(1021, 2));
  ASSERT_TRUE(Audio(1042, 3));
  ASSERT_TRUE(Video(1050, false, 11));
  ASSERT_TRUE(Audio(1064, 4));
  ASSERT_TRUE(Audio(1090, 5));  // arrives before the frame at 1090
  ASSERT_TRUE(Video(1090, false, 12));
  ASSERT_TRUE(Audio(1106, 6));
  ASSERT_TRUE(grouper_->Finish());

  struct Expect {
    std::uint8_t audio;
    std::int64_t baseTime;
    std::int32_t offset;
  };
  const Expect expected[] = {{1, 1000, 0},  {2, 1010, 11}, {3, 1010, 32},
                             {4, 1050, 14}, {5, 1090, 0},  {6, 1090, 16}};
  for (const Expect& e : expected) {
    std::int32_t offset = -1;
    const Record* r = RecordOfAudio(e.audio, &offset);
    ASSERT_NE(r, nullptr) << int(e.audio);
    EXPECT_EQ(r->baseTime, e.baseTime) << int(e.audio);
    EXPECT_EQ(offset, e.offset) << int(e.audio);
  }
  // One record per frame plus the early audio's own, in time order here.
  ASSERT_EQ(records_.size(), 4u);
  EXPECT_TRUE(records_[0].video.empty());
  EXPECT_FALSE(records_[0].keyFrame);  // no place for a decoder to start
  EXPECT_TRUE(records_[1].keyFrame);
  ASSERT_EQ(records_[1].extra.size(), 1u);  // the configuration
  EXPECT_EQ(records_[1].extra[0].kind, Nimbo::Ferrow::kExtraCodecConfig);
  EXPECT_FALSE(records_[2].keyFrame);
  EXPECT_TRUE(records_[2].extra.empty());
  EXPECT_EQ(grouper_->stats().records, 4u);
  EXPECT_EQ(grouper_->stats().audioEntries, 6u);
  EXPECT_EQ(grouper_->stats().videoEntries, 3u);
  EXPECT_EQ(grouper_->stats().keyFrameRecords, 1u);
  EXPECT_EQ(grouper_->stats().firstTime, 1000);
  EXPECT_EQ(grouper_->stats().lastTime, 1090);
}

TEST_F(GrouperTest, ARecordWaitsForTheAudioUpToTheNextFrame) {
  Make(true, true);
  ASSERT_TRUE(Video(0, true, 10));
  ASSERT_TRUE(Video(40, false, 11));
  ASSERT_TRUE(Video(80, false, 12));
  EXPECT_TRUE(records_.empty());  // the audio of 0..40 has not come yet
  ASSERT_TRUE(Audio(5, 1));
  ASSERT_TRUE(Audio(45, 2));
  ASSERT_EQ(records_.size(), 1u);  // audio past 40: the first is complete
  EXPECT_EQ(records_[0].baseTime, 0);
  ASSERT_EQ(records_[0].audio.size(), 1u);
  ASSERT_TRUE(grouper_->Finish());
  EXPECT_EQ(records_.size(), 3u);
}

TEST_F(GrouperTest, AudioFarBehindTheVideoBecomesRecordsOfItsOwn) {
  Make(true, true);
  const std::int64_t lag = RecordGrouper::kMaxLagMs;
  ASSERT_TRUE(Video(0, true, 10));
  ASSERT_TRUE(Video(40, false, 11));
  ASSERT_TRUE(Video(lag + 100, false, 12));  // the video runs far ahead
  ASSERT_EQ(records_.size(), 1u);            // handed on without the audio
  ASSERT_TRUE(Audio(10, 1));                 // too late for its record
  ASSERT_TRUE(grouper_->Finish());
  std::int32_t offset = -1;
  const Record* r = RecordOfAudio(1, &offset);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->baseTime, 10);
  EXPECT_TRUE(r->video.empty());
  EXPECT_EQ(grouper_->stats().recordsOfTheirOwn, 1u);
  EXPECT_EQ(grouper_->stats().audioEntries, 1u);
}

TEST_F(GrouperTest, AudioFarAheadOfTheVideoDoesNotWaitForIt) {
  Make(true, true);
  ASSERT_TRUE(Video(0, true, 10));
  ASSERT_TRUE(Audio(RecordGrouper::kMaxLagMs + 500, 1));
  ASSERT_EQ(records_.size(), 1u);  // the audio went on alone
  EXPECT_TRUE(records_[0].video.empty());
  ASSERT_TRUE(grouper_->Finish());
  EXPECT_EQ(records_.size(), 2u);
}

// A live source's track that stops (silent audio, frozen video) holds the
// other's records back about a group, not the file's ten seconds.
TEST_F(GrouperTest, ALiveSourcesLaggingTrackHoldsRecordsBackAboutAGroup) {
  const std::int64_t lag = RecordGrouper::kLiveMaxLagMs;
  ASSERT_LE(lag, 1000);
  {
    SCOPED_TRACE("audio gone silent");
    records_.clear();
    Make(true, true, lag);
    ASSERT_TRUE(Audio(5, 1));
    for (std::int64_t t = 0; t <= 3000; t += 40) {
      ASSERT_TRUE(Video(t, t % 1000 == 0, 10));
    }
    // Every frame but the last second's is handed on.
    ASSERT_FALSE(records_.empty());
    EXPECT_GE(records_.back().baseTime, 3000 - lag - 2 * 40);
  }
  {
    SCOPED_TRACE("video frozen");
    records_.clear();
    Make(true, true, lag);
    ASSERT_TRUE(Video(0, true, 10));
    for (std::int64_t t = 0; t <= 3000; t += 20) ASSERT_TRUE(Audio(t, 1));
    // The audio of the last second waits; what came before went on.
    std::int64_t latest = -1;
    for (const Record& r : records_) {
      for (const auto& a : r.audio)
        latest = std::max(latest, r.baseTime + a.timeOffset);
    }
    EXPECT_GE(latest, 3000 - lag - 20);
  }
}

TEST_F(GrouperTest, WithoutVideoEveryPacketIsAStartingPoint) {
  Make(false, true);
  ASSERT_TRUE(Audio(0, 1));
  ASSERT_TRUE(Audio(21, 2));
  ASSERT_TRUE(Data(30, 3));
  ASSERT_EQ(records_.size(), 3u);
  for (const Record& r : records_) EXPECT_TRUE(r.keyFrame);
  EXPECT_EQ(records_[1].baseTime, 21);
  EXPECT_EQ(records_[1].audio[0].timeOffset, 0);
  ASSERT_EQ(records_[2].extra.size(), 1u);
  EXPECT_EQ(records_[2].extra[0].kind, Nimbo::Ferrow::kExtraData);
  ASSERT_TRUE(grouper_->Finish());
  EXPECT_EQ(grouper_->stats().dataEntries, 1u);
}

TEST_F(GrouperTest, DataJoinsTheFrameBeforeItWithoutHoldingRecordsBack) {
  Make(true, false);
  ASSERT_TRUE(Video(0, true, 10));
  ASSERT_TRUE(Data(15, 1));
  // No audio to wait for: each record goes once the next frame is there.
  ASSERT_TRUE(Video(40, false, 11));
  ASSERT_EQ(records_.size(), 1u);
  ASSERT_TRUE(Video(80, false, 12));
  ASSERT_EQ(records_.size(), 2u);
  ASSERT_EQ(records_[0].extra.size(), 1u);
  EXPECT_EQ(records_[0].extra[0].data, std::vector<std::uint8_t>{1});
  ASSERT_TRUE(grouper_->Finish());
  EXPECT_EQ(records_.size(), 3u);
}

TEST_F(GrouperTest, NegativeTimesAndAudioAfterTheLastFrame) {
  Make(true, true);
  ASSERT_TRUE(Video(-80, true, 10));
  ASSERT_TRUE(Audio(-61, 1));
  ASSERT_TRUE(Video(-40, false, 11));
  ASSERT_TRUE(Audio(500, 2));  // the video has ended: joins the last frame
  ASSERT_TRUE(grouper_->Finish());
  std::int32_t offset = 0;
  ASSERT_EQ(RecordOfAudio(1, &offset)->baseTime, -80);
  EXPECT_EQ(offset, 19);
  ASSERT_EQ(RecordOfAudio(2, &offset)->baseTime, -40);
  EXPECT_EQ(offset, 540);
}

TEST_F(GrouperTest, AFailingSinkStopsTheGrouping) {
  Make(true, false);
  failSink_ = true;
  ASSERT_TRUE(Video(0, true, 10));
  EXPECT_FALSE(Video(40, false, 11));  // the first record failed
  EXPECT_FALSE(Video(80, false, 12));
  EXPECT_FALSE(grouper_->Finish());
  EXPECT_EQ(records_.size(), 1u);
}

}  // namespace
}  // namespace HostMedia
}  // namespace Nimbo
