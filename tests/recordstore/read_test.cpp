// What a read delivers: which records, in which order, and how it ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::kModeKeyFramesOnly;
using RecordStore::Writer;
using test::MakeCondition;
using test::MakeRecord;
using test::MakeStreamId;

// (stream's first guid byte, time) of a delivered record.
using Seen = std::pair<int, std::int64_t>;

const StreamId kA = MakeStreamId(0x10);
const StreamId kB = MakeStreamId(0x20);
const StreamId kNoKeys = MakeStreamId(0x30);
const StreamId kTwo = MakeStreamId(0x40);

class ReadTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = FreshStore();
    ASSERT_FALSE(store_.empty());
    std::string error;
    auto writer =
        test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    for (const StreamId& id : {kA, kB, kNoKeys, kTwo}) {
      ASSERT_TRUE(writer->AddStream({id, "s", {}}, &error));
    }
    std::vector<RecordStore::Record> records;
    // A: every 10 ms from 0 to 90, key frames at 0, 40 and 80.
    for (std::int64_t t = 0; t <= 90; t += 10) {
      records.push_back(MakeRecord(kA, t, t == 0 || t == 40 || t == 80));
    }
    // B: key frames only, at 5, 40, 45 and 85.
    for (std::int64_t t : {5, 40, 45, 85}) {
      records.push_back(MakeRecord(kB, t, true));
    }
    // No key frame at all, at 5 to 35.
    for (std::int64_t t : {5, 15, 25, 35}) {
      records.push_back(MakeRecord(kNoKeys, t, false));
    }
    // Two recordings, 100 to 130 and 200 to 230, every 10 ms, each with a
    // key frame at its start.
    for (std::int64_t start : {100, 200}) {
      for (std::int64_t t = start; t <= start + 30; t += 10) {
        records.push_back(MakeRecord(kTwo, t, t == start));
      }
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
    query_ = test::OpenQuery(store_, &collector_);
    ASSERT_NE(query_.query, nullptr);
  }

  // Runs one read and returns what it delivered; its end code goes to
  // `endCode`.
  std::vector<Seen> Read(const ReadCondition& c, int* endCode = nullptr) {
    const std::size_t before = collector_.Reads().size();
    EXPECT_EQ(query_.query->Query(&c), 0);
    EXPECT_TRUE(collector_.WaitForReads(before + 1));
    const std::vector<test::SeenRead> reads = collector_.Reads();
    if (reads.size() <= before) return {};
    const test::SeenRead& read = reads[before];
    if (endCode != nullptr) *endCode = read.endCode;
    std::vector<Seen> seen;
    for (const test::SeenRecord& r : read.records) {
      seen.emplace_back(r.streamId.guid.bytes[0], r.baseTime);
      EXPECT_EQ(r.videoPayload, test::PayloadFor(r.streamId, r.baseTime));
    }
    return seen;
  }

  std::string store_;
  test::ReadCollector collector_;
  test::OpenedQuery query_;
};

std::vector<Seen> On(int stream, std::vector<std::int64_t> times) {
  std::vector<Seen> seen;
  for (std::int64_t t : times) seen.emplace_back(stream, t);
  return seen;
}

TEST_P(ReadTest, ForwardStartsAtThePrecedingKeyFrame) {
  struct Case {
    std::int64_t begin, end;
    std::vector<std::int64_t> times;
  } cases[] = {
      {55, 85, {40, 50, 60, 70, 80}},  // key 40 precedes 55; 85 cuts
      {40, 60, {40, 50, 60}},          // begin on a key frame
      {30, 39, {0, 10, 20, 30}},       // key 0 precedes 30
      {-100, 15, {0, 10}},             // no key before: first at begin
      {85, 200, {80, 90}},             // straddles the last record
      {95, 200, {}},                   // after the last record
      {60, 50, {}},                    // inverted range
  };
  for (const Case& c : cases) {
    int end = 0;
    EXPECT_EQ(Read(MakeCondition({kA}, {}, c.begin, c.end), &end),
              On(0x10, c.times))
        << c.begin << ".." << c.end;
    EXPECT_EQ(end, DbNoMoreRecords);
  }
  // A stream without key frames starts at the first record at or after
  // beginTime.
  EXPECT_EQ(Read(MakeCondition({kNoKeys}, {}, 20, 30)), On(0x30, {25}));
}

TEST_P(ReadTest, ForwardMergesStreamsInTimeOrder) {
  // B in the second set; A in both sets is read once. Equal times (40) come
  // in StreamId order.
  const std::vector<Seen> expected = {
      {0x10, 0},  {0x20, 5},  {0x10, 10}, {0x10, 20}, {0x10, 30},
      {0x10, 40}, {0x20, 40}, {0x20, 45}, {0x10, 50}, {0x10, 60}};
  EXPECT_EQ(Read(MakeCondition({kA}, {kA, kB}, 0, 60)), expected);
  // Streams the store does not hold are passed over.
  EXPECT_EQ(
      Read(MakeCondition({MakeStreamId(1), kB}, {MakeStreamId(0xF0)}, 40, 50)),
      On(0x20, {40, 45}));
}

TEST_P(ReadTest, BackwardDeliversKeyFrameGroupsInDescendingOrder) {
  struct Case {
    std::int64_t begin, end;
    std::vector<std::int64_t> times;
  } cases[] = {
      // Groups [80 90], [40 .. 70], [0 .. 30], each ascending.
      {95, 0, {80, 90, 40, 50, 60, 70, 0, 10, 20, 30}},
      {75, 45, {40, 50, 60, 70}},  // cut at 75; 40 holds 45: last group
      {95, 85, {80, 90}},
      {85, 80, {80}},
      {95, 40, {80, 90, 40, 50, 60, 70}},  // 40 is the last group's start
      {95, 41, {80, 90, 40, 50, 60, 70}},
      {30, 60, {}},  // inverted range
  };
  for (const Case& c : cases) {
    int end = 0;
    EXPECT_EQ(Read(MakeCondition({kA}, {}, c.begin, c.end, false), &end),
              On(0x10, c.times))
        << c.begin << ".." << c.end;
    EXPECT_EQ(end, DbNoMoreRecords);
  }
  // Without key frames every record is a group: plain descending order,
  // nothing below endTime.
  EXPECT_EQ(Read(MakeCondition({kNoKeys}, {}, 30, 15, false)),
            On(0x30, {25, 15}));
}

// A stream takes part only with a record inside the range, in either
// direction; one that does keeps its key-frame lead-in (forward) or its
// last group's records past the end (backward).
TEST_P(ReadTest, StreamWithoutARecordInTheRangeTakesNoPart) {
  struct Case {
    const char* name;
    std::int64_t low, high;  // the range; a backward read runs high to low
    std::vector<std::int64_t> forward, backward;
  } cases[] = {
      {"before the first record", 0, 99, {}, {}},
      {"inside", 112, 125, {100, 110, 120}, {100, 110, 120}},
      {"straddling the start", 50, 110, {100, 110}, {100, 110}},
      {"straddling the end",
       125,
       160,
       {100, 110, 120, 130},
       {100, 110, 120, 130}},
      {"on the last record",
       230,
       230,
       {200, 210, 220, 230},
       {200, 210, 220, 230}},
      {"after the last record", 231, 400, {}, {}},
      {"in the gap between the recordings", 131, 199, {}, {}},
      {"from the gap into the second",
       150,
       200,
       {100, 110, 120, 130, 200},
       {200, 100, 110, 120, 130}},
  };
  for (const Case& c : cases) {
    int end = 0;
    EXPECT_EQ(Read(MakeCondition({kTwo}, {}, c.low, c.high), &end),
              On(0x40, c.forward))
        << "forward, " << c.name;
    EXPECT_EQ(end, DbNoMoreRecords);
    EXPECT_EQ(Read(MakeCondition({kTwo}, {}, c.high, c.low, false), &end),
              On(0x40, c.backward))
        << "backward, " << c.name;
    EXPECT_EQ(end, DbNoMoreRecords);
  }
  // Judged per stream: B (last record 85) ends before the range, A's record
  // at 90 lies in it.
  EXPECT_EQ(Read(MakeCondition({kA, kB}, {}, 86, 95)), On(0x10, {80, 90}));
  EXPECT_EQ(Read(MakeCondition({kA, kB}, {}, 95, 86, false)),
            On(0x10, {80, 90}));
  EXPECT_EQ(Read(MakeCondition({kA}, {}, 91, 99, true, kModeKeyFramesOnly)),
            On(0x10, {}));
}

TEST_P(ReadTest, BackwardMergesGroupsByTheirStart) {
  // A's groups start at 80, 40, 0; B's (all key frames) at 85, 45, 40, 5.
  // On the equal start 40, A (the smaller StreamId) comes first, whole.
  const std::vector<Seen> expected = {
      {0x20, 85}, {0x10, 80}, {0x10, 90}, {0x20, 45}, {0x10, 40},
      {0x10, 50}, {0x10, 60}, {0x10, 70}, {0x20, 40}, {0x20, 5},
      {0x10, 0},  {0x10, 10}, {0x10, 20}, {0x10, 30}};
  EXPECT_EQ(Read(MakeCondition({kB}, {kA}, 95, 0, false)), expected);
}

TEST_P(ReadTest, KeyFrameModeReadsKeyFramesOnly) {
  EXPECT_EQ(Read(MakeCondition({kA}, {}, 15, 85, true, kModeKeyFramesOnly)),
            On(0x10, {0, 40, 80}));
  EXPECT_EQ(Read(MakeCondition({kA}, {}, 95, 45, false, kModeKeyFramesOnly)),
            On(0x10, {80, 40}));
  EXPECT_EQ(
      Read(MakeCondition({kNoKeys}, {}, 0, 100, true, kModeKeyFramesOnly)),
      On(0x30, {}));
  // Any other mode reads everything.
  EXPECT_EQ(Read(MakeCondition({kA}, {}, 40, 60, true, 7)),
            On(0x10, {40, 50, 60}));
}

TEST_P(ReadTest, ReadThatSelectsNothingStillGetsItsCallback) {
  const ReadCondition conditions[] = {
      MakeCondition({}, {}, 0, 100),
      MakeCondition({MakeStreamId(0x77)}, {}, 0, 100),
      MakeCondition({kA}, {}, -1000, -10),         // before the first record
      MakeCondition({kA}, {}, -1000, -10, false),  // inverted
  };
  for (const ReadCondition& c : conditions) {
    int end = 0;
    EXPECT_TRUE(Read(c, &end).empty());
    EXPECT_EQ(end, DbNoMoreRecords);
  }
}

TEST_P(ReadTest, RecordsCarryTheirStreamTimeAndKeyFlag) {
  ReadCondition c = MakeCondition({kA}, {}, 40, 50);
  ASSERT_EQ(query_.query->Query(&c), 0);
  ASSERT_TRUE(collector_.WaitForReads(1));
  const test::SeenRead read = collector_.Reads().at(0);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].streamId, kA);
  EXPECT_TRUE(read.records[0].keyFrame);
  EXPECT_FALSE(read.records[1].keyFrame);
}

TEST_P(ReadTest, RecordsBeforeTheEpochReadBack) {
  // Times before 1970, across a day boundary (a partition of its own on a
  // server), each payload telling its time.
  const StreamId old = MakeStreamId(0x50);
  const std::vector<std::int64_t> times = {-86400001, -86400000, -13, -8, -1};
  std::string error;
  auto writer =
      test::OpenWriter(store_, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->AddStream({old, "old", {}}, &error)) << error;
  std::vector<RecordStore::Record> records;
  for (std::int64_t t : times) {
    records.push_back(MakeRecord(old, t, t == times.front()));
  }
  ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  int end = 0;
  EXPECT_EQ(Read(MakeCondition({old}, {}, -100000000, 0), &end),
            On(0x50, times));
  EXPECT_EQ(end, DbNoMoreRecords);
}

// Seeks whose answer lies days back, across days without a record of the
// stream (on a server, some of those days are partitions that hold another
// stream's records, others are not there at all), or nowhere.
TEST_P(ReadTest, SeeksFindWhatLiesDaysBack) {
  constexpr std::int64_t D = 86400000;
  const StreamId days = MakeStreamId(0x60);
  const StreamId other = MakeStreamId(0x61);
  const StreamId noKeys = MakeStreamId(0x62);
  std::string error;
  auto writer =
      test::OpenWriter(store_, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(writer) << error;
  for (const StreamId& id : {days, other, noKeys}) {
    ASSERT_TRUE(writer->AddStream({id, "s", {}}, &error)) << error;
  }
  // `days`: key frames at 10D+1000 and 12D-500 (the day before day 12), no
  // record on days 13 to 16; `other`: a record on day 14 only; `noKeys`:
  // days 20 and 25.
  std::vector<RecordStore::Record> records;
  for (std::int64_t t :
       {10 * D + 1000, 10 * D + 2000, 10 * D + 3000, 12 * D - 500, 12 * D - 400,
        12 * D + 100, 12 * D + 200, 17 * D + 100, 17 * D + 200}) {
    records.push_back(
        MakeRecord(days, t, t == 10 * D + 1000 || t == 12 * D - 500));
  }
  records.push_back(MakeRecord(other, 14 * D, true));
  for (std::int64_t t : {20 * D + 100, 20 * D + 200, 25 * D + 100}) {
    records.push_back(MakeRecord(noKeys, t, false));
  }
  ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;

  struct Case {
    const char* name;
    const StreamId& stream;
    std::int64_t begin, end;
    bool forward;
    std::int32_t mode;
    std::vector<std::int64_t> times;
  } cases[] = {
      {"key frame one day back",
       days,
       12 * D + 150,
       12 * D + 300,
       true,
       -1,
       {12 * D - 500, 12 * D - 400, 12 * D + 100, 12 * D + 200}},
      {"key frame five days back, across empty days",
       days,
       17 * D + 150,
       17 * D + 300,
       true,
       -1,
       {12 * D - 500, 12 * D - 400, 12 * D + 100, 12 * D + 200, 17 * D + 100,
        17 * D + 200}},
      {"no key frame before: from the first record",
       days,
       10 * D + 500,
       10 * D + 1500,
       true,
       -1,
       {10 * D + 1000}},
      {"only empty days: takes no part", days, 13 * D, 16 * D, true, -1, {}},
      {"backward, a group five days long",
       days,
       17 * D + 150,
       17 * D + 50,
       false,
       -1,
       {12 * D - 500, 12 * D - 400, 12 * D + 100, 12 * D + 200, 17 * D + 100}},
      {"backward, the next group two days back",
       days,
       12 * D + 150,
       10 * D + 2500,
       false,
       -1,
       {12 * D - 500, 12 * D - 400, 12 * D + 100, 10 * D + 1000, 10 * D + 2000,
        10 * D + 3000}},
      {"backward, no group before the first",
       days,
       10 * D + 1500,
       0,
       false,
       -1,
       {10 * D + 1000}},
      {"key frames backward",
       days,
       17 * D + 300,
       0,
       false,
       kModeKeyFramesOnly,
       {12 * D - 500, 10 * D + 1000}},
      {"key frames forward",
       days,
       11 * D,
       18 * D,
       true,
       kModeKeyFramesOnly,
       {10 * D + 1000, 12 * D - 500}},
      {"no key frames, backward record by record days back",
       noKeys,
       25 * D + 150,
       20 * D + 150,
       false,
       -1,
       {25 * D + 100, 20 * D + 200}},
      {"no key frames, forward",
       noKeys,
       22 * D,
       26 * D,
       true,
       -1,
       {25 * D + 100}},
  };
  for (const Case& c : cases) {
    int end = 0;
    EXPECT_EQ(
        Read(MakeCondition({c.stream}, {}, c.begin, c.end, c.forward, c.mode),
             &end),
        On(c.stream.guid.bytes[0], c.times))
        << c.name;
    EXPECT_EQ(end, DbNoMoreRecords) << c.name;
  }
}

// A stream whose first records come before its first key frame (its start
// cut inside a group) reads from that key frame in every direction and mode:
// nothing before it decodes.
TEST_P(ReadTest, RecordsBeforeTheFirstKeyFrameAreNotDelivered) {
  const StreamId cut = MakeStreamId(0x60);
  std::string error;
  auto writer =
      test::OpenWriter(store_, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->AddStream({cut, "cut", {}}, &error)) << error;
  std::vector<RecordStore::Record> records;
  for (std::int64_t t : {300, 310, 320, 330, 340, 350}) {
    records.push_back(MakeRecord(cut, t, t == 320 || t == 340));
  }
  ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  struct Case {
    std::int64_t begin, end;
    bool forward;
    std::int32_t mode;
    std::vector<std::int64_t> times;
  } cases[] = {
      {290, 400, true, -1, {320, 330, 340, 350}},
      {300, 400, true, -1, {320, 330, 340, 350}},
      {305, 335, true, -1, {320, 330}},
      {300, 315, true, -1, {}},  // only records that cannot be decoded
      {290, 400, true, kModeKeyFramesOnly, {320, 340}},
      {400, 290, false, -1, {340, 350, 320, 330}},
      {335, 300, false, -1, {320, 330}},
      {315, 290, false, -1, {}},
      {400, 290, false, kModeKeyFramesOnly, {340, 320}},
  };
  for (const Case& c : cases) {
    int end = 0;
    EXPECT_EQ(
        Read(MakeCondition({cut}, {}, c.begin, c.end, c.forward, c.mode), &end),
        On(0x60, c.times))
        << c.begin << ".." << c.end << (c.forward ? " forward" : " backward")
        << " mode " << c.mode;
    EXPECT_EQ(end, DbNoMoreRecords);
  }
}

TEST_P(ReadTest, QueryCopiesTheCondition) {
  auto* c = new ReadCondition(MakeCondition({kA}, {}, 40, 50));
  collector_.SetRecordHook([](std::size_t) {});
  ASSERT_EQ(query_.query->Query(c), 0);
  delete c;  // as the service does once the next one is accepted
  ASSERT_TRUE(collector_.WaitForReads(1));
  EXPECT_EQ(collector_.Reads().at(0).records.size(), 2u);
}

TEST_P(ReadTest, RefusedCalls) {
  EXPECT_EQ(query_.query->Query(nullptr), RecordStore::StoreBadCondition);
  Ferrow::Unknown* unknown = nullptr;
  Guid other;
  other.bytes[0] = 1;
  EXPECT_EQ(query_.database->QueryInterface(other, &unknown),
            RecordStore::StoreNoInterface);
  EXPECT_EQ(
      query_.database->QueryInterface(Ferrow::kReadQueryInterfaceId, nullptr),
      ResultInvalidArgument);
}

NIMBO_ON_BOTH_ENGINES(ReadTest);

// The statements that every read runs seek by their index: the cost of
// finding where a read starts does not grow with the store. SQLite's plans
// of SQLite's statements: this engine only.
class SqliteReadPlanTest : public ReadTest {};

TEST_P(SqliteReadPlanTest, ReadStatementsSeekByIndex) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
  struct Plan {
    const char* sql;
    const char* expected;
  } plans[] = {
      {RecordStore::kStreamKeySql, "SEARCH streams USING COVERING INDEX"},
      {RecordStore::kPrecedingKeySql,
       "INDEX key_records_by_time (stream=? AND time<?)"},
      {RecordStore::kPrecedingRecordSql,
       "INDEX records_by_time (stream=? AND time<?)"},
      {RecordStore::kScanSql,
       "SEARCH records USING INDEX records_by_time (stream=? AND time>? AND "
       "time<?)"},
      {RecordStore::kScanKeysSql,
       "SEARCH records USING INDEX key_records_by_time (stream=? AND time>? "
       "AND time<?)"},
  };
  for (const Plan& p : plans) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, (std::string("EXPLAIN QUERY PLAN ") + p.sql).c_str(), -1,
                  &s, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::string plan;
    while (sqlite3_step(s) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
      plan += "\n";
    }
    sqlite3_finalize(s);
    EXPECT_NE(plan.find(p.expected), std::string::npos) << p.sql << "\n"
                                                        << plan;
    EXPECT_EQ(plan.rfind("SEARCH", 0), 0u) << plan;  // a seek, not a SCAN
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
  sqlite3_close(db);
}

NIMBO_ON_SQLITE_ONLY(SqliteReadPlanTest);

}  // namespace
}  // namespace Nimbo
