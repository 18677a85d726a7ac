// The record store on a PostgreSQL server that fails or fails over: a hot
// standby serves the frames the primary serves, byte for byte, and refuses
// writers; a promoted synchronous standby holds every group a writer saw
// committed on the killed primary; a server killed during recording keeps
// every committed group; a server restarted in the middle of a read ends
// that read with a failure and serves the next one. Each test runs its own
// clusters (they are killed and restarted), on Debian's server programs.
#include <gtest/gtest.h>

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
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"
#include "PgCluster.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "RecordingObserver.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using namespace std::chrono_literals;
using RecordStore::Writer;
using test::Gate;
using test::MakeStreamId;
using test::PgCluster;
using test::PgClusterOptions;

// Two cameras across a UTC midnight (1700006400000 is one), so that the
// records fall into two day partitions.
constexpr std::int64_t kT0 = 1700006400000 - 2000;
constexpr std::int64_t kStep = 40;
const StreamId kFront = MakeStreamId(0x61);
const StreamId kBack = MakeStreamId(0x62);
constexpr int kGroup = 25;  // records of a key-frame group, one batch each

// Record `n` of group `n / kGroup`: mostly the front camera's, every fifth
// the back camera's; the first of a group is a key frame with a codec
// configuration; sizes vary.
RecordStore::Record GroupRecord(int n) {
  const bool video = n % 5 != 4;
  const std::int64_t time = kT0 + n * kStep;
  RecordStore::Record r =
      test::MakeRecord(video ? kFront : kBack, time, n % kGroup == 0);
  if (r.keyFrame) {
    const std::vector<std::uint8_t> config(12, static_cast<std::uint8_t>(n));
    r.extra.push_back({Ferrow::kExtraCodecConfig,
                       RecordStore::MakeConfigBlock(config.data(), 12)});
  }
  r.video[0].data.resize(r.video[0].data.size() + (n % 13) * 97,
                         static_cast<std::uint8_t>(n));
  return r;
}

// A writer of `store`, which it makes a store of both cameras unless
// `existing`.
std::unique_ptr<Writer> OpenWriter(const std::string& store,
                                   bool existing = false) {
  std::string error;
  auto writer = Writer::Open(store, Writer::OpenMode::kCreateIfMissing, &error);
  EXPECT_TRUE(writer) << error;
  if (!writer || existing) return writer;
  EXPECT_TRUE(writer->AddStream({kFront, "front door", {1}}, &error)) << error;
  EXPECT_TRUE(writer->AddStream({kBack, "back door", {2}}, &error)) << error;
  return writer;
}

// Commits group after group on its own thread until told to stop or a
// commit fails; counts the groups whose commit returned true.
class GroupWriter {
 public:
  explicit GroupWriter(std::unique_ptr<Writer> writer)
      : writer_(std::move(writer)), thread_([this] { Run(); }) {}
  ~GroupWriter() { Join(); }

  void Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Committed() const { return committed_.load(); }
  bool WaitCommitted(int n) {
    return test::WaitUntil([&] { return committed_.load() >= n; }, 60s);
  }

 private:
  void Run() {
    std::string error;
    for (int g = 0; !stop_; ++g) {
      if (!writer_->BeginBatch(&error)) return;
      for (int i = 0; i < kGroup; ++i) {
        if (!writer_->Append(GroupRecord(g * kGroup + i), &error)) return;
      }
      if (!writer_->CommitBatch(&error)) return;
      committed_ = g + 1;
    }
  }

  std::unique_ptr<Writer> writer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> committed_{0};
  std::thread thread_;  // Last: starts once the rest exists.
};

// Reads both streams of `store` forward over all time and checks that it
// holds exactly the first whole groups, every record byte for byte; the
// number of groups, or -1 when a check failed.
int GroupsHeld(const std::string& store) {
  test::ReadCollector collector;
  test::OpenedQuery q = test::OpenQuery(store, &collector);
  if (q.query == nullptr) return -1;
  const ReadCondition c =
      test::MakeCondition({kFront}, {kBack}, INT64_MIN, INT64_MAX);
  EXPECT_EQ(q.query->Query(&c), 0);
  if (!collector.WaitForReads(1, 60s)) return -1;
  const test::SeenRead read = collector.Reads().at(0);
  EXPECT_EQ(read.endCode, DbNoMoreRecords);
  for (std::size_t n = 0; n < read.records.size(); ++n) {
    const RecordStore::Record expected = GroupRecord(static_cast<int>(n));
    const test::SeenRecord& seen = read.records[n];
    if (seen.baseTime != expected.baseTime ||
        seen.streamId != expected.streamId ||
        seen.keyFrame != expected.keyFrame ||
        seen.videoPayload != expected.video[0].data) {
      ADD_FAILURE() << "record " << n << " differs (time "
                    << seen.baseTime - kT0 << ")";
      return -1;
    }
  }
  EXPECT_EQ(read.records.size() % kGroup, 0u) << "a group was cut";
  return static_cast<int>(read.records.size() / kGroup);
}

// A search service on a store: each Search runs one read to its
// end-of-stream frame and returns the frames it delivered.
class Searcher {
 public:
  explicit Searcher(const std::string& store) {
    std::string error;
    database_ = RecordStore::Database::Open(store, &error);
    EXPECT_TRUE(database_) << error;
    if (!database_) return;
    service_ = std::make_unique<SearchMediaService>(*database_);
    service_->SetObserver(&observer_);
    EXPECT_EQ(service_->Create(), 0);
    EXPECT_EQ(service_->Start(), 0);
  }
  ~Searcher() {
    if (service_) service_->Destroy();
  }

  test::RecordingObserver& observer() { return observer_; }

  // Starts a read of both streams; false when the service refused it.
  bool Start(std::int64_t begin, std::int64_t end, bool forward) {
    if (!service_) return false;
    MediaService::Command c;
    c.streamSet1 = {kFront};
    c.streamSet2 = {kBack};
    c.beginTime = begin;
    c.endTime = end;
    c.direction = forward ? 1 : 0;
    return service_->StartStream(&c) == 0;
  }

  // The frames of the next read, its end-of-stream frame last.
  std::vector<test::ReceivedFrame> Search(std::int64_t begin, std::int64_t end,
                                          bool forward) {
    const std::size_t before = observer_.Frames().size();
    const std::size_t ends = observer_.EndOfStreamCount();
    if (!Start(begin, end, forward)) return {};
    EXPECT_TRUE(test::WaitUntil(
        [&] { return observer_.EndOfStreamCount() > ends; }, 60s));
    std::vector<test::ReceivedFrame> frames = observer_.Frames();
    frames.erase(frames.begin(),
                 frames.begin() + static_cast<std::ptrdiff_t>(before));
    return frames;
  }

 private:
  std::unique_ptr<RecordStore::Database> database_;
  test::RecordingObserver observer_;
  std::unique_ptr<SearchMediaService> service_;
};

// A primary and its streaming hot standby; the standby null (with a test
// failure) when either cannot start.
struct Replicated {
  std::unique_ptr<PgCluster> primary;
  std::unique_ptr<PgCluster> standby;
};

Replicated StartReplicated(bool synchronous) {
  Replicated pair;
  std::string error;
  pair.primary = PgCluster::Create(PgClusterOptions{}, &error);
  if (pair.primary)
    pair.standby = pair.primary->CreateStandby(synchronous, &error);
  if (!pair.standby) ADD_FAILURE() << error;
  return pair;
}

TEST(PgReplicaTest, StandbyServesTheFramesOfThePrimaryAndRefusesWriters) {
  NIMBO_REQUIRE_PG_SERVER();
  std::string error;
  Replicated pair = StartReplicated(/*synchronous=*/false);
  ASSERT_TRUE(pair.standby);
  PgCluster* primary = pair.primary.get();
  PgCluster* standby = pair.standby.get();
  ASSERT_TRUE(primary->CreateDatabase("camera_store", &error)) << error;
  const std::string onPrimary = primary->StoreName("camera_store");
  const std::string onStandby = standby->StoreName("camera_store");
  {
    auto writer = OpenWriter(onPrimary);
    ASSERT_TRUE(writer);
    for (int g = 0; g < 8; ++g) {
      std::vector<RecordStore::Record> group;
      for (int i = 0; i < kGroup; ++i) {
        group.push_back(GroupRecord(g * kGroup + i));
      }
      ASSERT_TRUE(writer->AppendBatch(group, &error)) << error;
    }
  }
  ASSERT_TRUE(primary->WaitReplayed(*standby, &error)) << error;

  Searcher fromPrimary(onPrimary);
  Searcher fromStandby(onStandby);
  const std::int64_t last = kT0 + (8 * kGroup - 1) * kStep;
  struct Read {
    std::int64_t begin, end;
    bool forward;
  } reads[] = {
      {kT0, last, true},
      {kT0 + 1000, kT0 + 3000, true},  // across midnight
      {last, kT0, false},
      {kT0 + 3000, kT0 + 1000, false},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(testing::Message() << r.begin - kT0 << ".." << r.end - kT0
                                    << (r.forward ? " forward" : " backward"));
    const auto expected = fromPrimary.Search(r.begin, r.end, r.forward);
    const auto got = fromStandby.Search(r.begin, r.end, r.forward);
    ASSERT_GT(expected.size(), 10u);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].bytes, expected[i].bytes) << "frame " << i;
    }
    EXPECT_EQ(got.back().EndOfStreamResult(), 0);
  }

  // A writer on the standby is refused, whether the store exists there or
  // not, with a text that names the store and says where to record.
  ASSERT_TRUE(primary->CreateDatabase("empty_store", &error)) << error;
  ASSERT_TRUE(primary->WaitReplayed(*standby, &error)) << error;
  for (const std::string& store :
       {onStandby, standby->StoreName("empty_store")}) {
    for (Writer::OpenMode mode : {Writer::OpenMode::kOpenExisting,
                                  Writer::OpenMode::kCreateIfMissing}) {
      error.clear();
      EXPECT_FALSE(Writer::Open(store, mode, &error)) << store;
      EXPECT_NE(error.find(RecordStore::StoreDisplayName(store)),
                std::string::npos)
          << error;
      EXPECT_NE(error.find("is a read-only server (a hot standby): record on "
                           "the primary"),
                std::string::npos)
          << error;
    }
  }
  // Nothing was made there: the empty database is still no store.
  std::string value;
  ASSERT_TRUE(standby->Query("empty_store",
                             "SELECT count(*) FROM pg_tables WHERE schemaname "
                             "= 'public'",
                             &value, &error))
      << error;
  EXPECT_EQ(value, "0");
}

TEST(PgReplicaTest, PromotedSynchronousStandbyHoldsEveryCommittedGroup) {
  NIMBO_REQUIRE_PG_SERVER();
  std::string error;
  Replicated pair = StartReplicated(/*synchronous=*/true);
  ASSERT_TRUE(pair.standby);
  PgCluster* primary = pair.primary.get();
  PgCluster* standby = pair.standby.get();
  ASSERT_TRUE(primary->CreateDatabase("store", &error)) << error;
  auto writer =
      std::make_unique<GroupWriter>(OpenWriter(primary->StoreName("store")));
  ASSERT_TRUE(writer->WaitCommitted(6));
  ASSERT_TRUE(primary->Kill(&error)) << error;
  writer->Join();
  const int committed = writer->Committed();
  writer.reset();

  ASSERT_TRUE(standby->Promote(&error)) << error;
  const int held = GroupsHeld(standby->StoreName("store"));
  // Every group whose commit returned, and at most the one whose commit
  // reached the standby but whose answer the kill cut off.
  EXPECT_GE(held, committed);
  EXPECT_LE(held, committed + 1);
  // The promoted standby takes the recording on.
  auto next = OpenWriter(standby->StoreName("store"), /*existing=*/true);
  ASSERT_TRUE(next);
  std::vector<RecordStore::Record> group;
  for (int i = 0; i < kGroup; ++i)
    group.push_back(GroupRecord(held * kGroup + i));
  EXPECT_TRUE(next->AppendBatch(group, &error)) << error;
  next.reset();
  EXPECT_EQ(GroupsHeld(standby->StoreName("store")), held + 1);
}

TEST(PgServerFaultTest, ServerKilledDuringRecordingKeepsEveryCommittedGroup) {
  NIMBO_REQUIRE_PG_SERVER();
  std::string error;
  PgClusterOptions durable;
  durable.durable = true;
  auto cluster = PgCluster::Create(durable, &error);
  ASSERT_TRUE(cluster) << error;
  std::mt19937 random(2024);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::string db = "store_" + std::to_string(round);
    ASSERT_TRUE(cluster->CreateDatabase(db, &error)) << error;
    GroupWriter writer(OpenWriter(cluster->StoreName(db)));
    ASSERT_TRUE(writer.WaitCommitted(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
    ASSERT_TRUE(cluster->Kill(&error)) << error;
    writer.Join();
    const int committed = writer.Committed();
    ASSERT_TRUE(cluster->Start(&error)) << error;
    const int held = GroupsHeld(cluster->StoreName(db));
    EXPECT_GE(held, committed);
    EXPECT_LE(held, committed + 1);
  }
}

TEST(PgServerFaultTest, RestartInTheMiddleOfAReadFailsItAndTheNextQueryReads) {
  NIMBO_REQUIRE_PG_SERVER();
  std::string error;
  auto cluster = PgCluster::Create(PgClusterOptions{}, &error);
  ASSERT_TRUE(cluster) << error;
  ASSERT_TRUE(cluster->CreateDatabase("store", &error)) << error;
  const std::string store = cluster->StoreName("store");
  // Far more records than a read fetches ahead.
  constexpr int kGroups = 400;
  {
    auto writer = OpenWriter(store);
    ASSERT_TRUE(writer);
    std::vector<RecordStore::Record> records;
    for (int n = 0; n < kGroups * kGroup; ++n) {
      records.push_back(GroupRecord(n));
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  }
  Searcher searcher(store);
  Gate gate;
  searcher.observer().SetFrameHook(
      [&](SearchMediaService*, const test::ReceivedFrame&, std::size_t index) {
        if (index == 0) gate.Arrive();
      });
  const std::int64_t last = kT0 + (kGroups * kGroup - 1) * kStep;
  ASSERT_TRUE(searcher.Start(kT0, last, true));
  ASSERT_TRUE(gate.WaitArrived(30s));
  ASSERT_TRUE(cluster->Stop(&error)) << error;
  ASSERT_TRUE(cluster->Start(&error)) << error;
  gate.Open();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return searcher.observer().EndOfStreamCount() == 1; }, 60s));
  const std::vector<test::ReceivedFrame> cut = searcher.observer().Frames();
  EXPECT_EQ(cut.back().EndOfStreamResult(), ResultReadAborted);
  EXPECT_LT(cut.size(), static_cast<std::size_t>(kGroups * kGroup));

  // The next read reconnects and delivers everything: a frame per video
  // entry, one per data entry, then the end.
  const std::vector<test::ReceivedFrame> again =
      searcher.Search(kT0, last, true);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().EndOfStreamResult(), 0);
  EXPECT_EQ(again.size(), static_cast<std::size_t>(kGroups * kGroup * 2 + 1));
}

}  // namespace
}  // namespace Nimbo
