// Database::DescribeStreams: each stream's bytes, frame interval and gaps, on
// stores that the Writer wrote, checked against SQLite's own sums; extreme
// and odd times; damaged stores refused with one line that names the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::Database;
using RecordStore::StreamDetailOptions;
using RecordStore::StreamDetails;
using RecordStore::StreamGap;
using RecordStore::Writer;

// Base of the times in the cases; expected gaps are written as offsets from it, so they can be
// compared with the runs term by term.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Only `size` changes the length of the stored body: there is one video entry with an empty first
// field and a constant fill, and each record is a key frame.
RecordStore::Record RecordOf(const StreamId& id, std::int64_t time,
                             std::size_t size) {
  RecordStore::Record r;
  r.streamId = id;
  r.baseTime = time;
  r.keyFrame = true;
  r.video.push_back({{}, std::vector<std::uint8_t>(size, 0x5A)});
  return r;
}

// Times from `from`, `step` apart.
std::vector<std::int64_t> Times(std::int64_t from, int count,
                                std::int64_t step = 40) {
  std::vector<std::int64_t> times;
  // The last time is from + (count - 1) * step, so Times(kStart, 50) ends at kStart + 49 * 40,
  // which is where the expected gaps begin. The product is 64 bits wide because `step` is.
  for (int i = 0; i < count; ++i) times.push_back(from + i * step);
  return times;
}

// Keeps the runs in the order given and does not sort, so a case can append later times before
// earlier ones.
std::vector<std::int64_t> Join(std::vector<std::vector<std::int64_t>> runs) {
  std::vector<std::int64_t> all;
  for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// What the database itself sums for the stream's bodies.
std::uint64_t SqlBytes(const std::string& store, const StreamId& id) {
  std::vector<std::uint8_t> sid(17);
  RecordStore::EncodeStreamId(id, sid.data());
  std::string value;
  std::string error;
  EXPECT_TRUE(test::RunSql(store,
                           RecordStore::IsServerStoreName(store)
                               ? "SELECT coalesce(sum(length(body)), 0) FROM"
                                 " records WHERE stream ="
                                 " (SELECT id FROM streams WHERE sid = $1)"
                           : std::filesystem::is_directory(store)
                               ? "SELECT coalesce(sum(length), 0) FROM"
                                 " records WHERE stream ="
                                 " (SELECT id FROM streams WHERE sid = ?1)"
                               : "SELECT coalesce(sum(length(body)), 0) FROM"
                                 " records WHERE stream ="
                                 " (SELECT id FROM streams WHERE sid = ?1)",
                           {sid}, &value, &error))
      << error;
  return std::strtoull(value.c_str(), nullptr, 10);
}

// One stream to write and what the listing must say of it. `gapCount` counts the unlisted gaps
// too, so it can exceed gaps.size().
struct Case {
  const char* name;
  std::vector<std::int64_t> times;  // appended in this order
  std::int64_t interval;            // expected frame interval
  std::vector<StreamGap> gaps;      // expected listed gaps
  std::uint64_t gapCount;
};

// The position in this list decides the stream's id: case i is written as stream i + 1. New cases
// can go anywhere as long as the number still fits the id's one byte.
std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"no records", {}, 0, {}, 0});
  c.push_back({"one recording", Times(kStart, 100), 40, {}, 0});
  // The first run ends at 49 * 40 = 1960 after kStart and the next starts at 10000, a hole of 8040
  // ms.
  c.push_back({"two recordings",
               Join({Times(kStart, 50), Times(kStart + 10'000, 50)}),
               40,
               {{kStart + 49 * 40, kStart + 10'000}},
               1});
  // The same times as above with the later run written first: the result must follow the times,
  // not the order of insertion.
  c.push_back({"appended out of order",
               Join({Times(kStart + 10'000, 50), Times(kStart, 50)}),
               40,
               {{kStart + 49 * 40, kStart + 10'000}},
               1});
  // Five intervals of 40 ms make 200 ms the longest span that is no gap.
  c.push_back({"at the threshold",
               Join({Times(kStart, 20), Times(kStart + 19 * 40 + 200, 20),
                     Times(kStart + 38 * 40 + 401, 20)}),
               40,
               {{kStart + 38 * 40 + 200, kStart + 38 * 40 + 401}},
               1});
  // The ten intervals, sorted, are 38, 38, 39, 39, 39, 40, 41, 42, 42, 42. The middle pair is 39
  // and 40, and the lower one is expected, not their mean.
  c.push_back({"jitter",
               {kStart, kStart + 38, kStart + 80, kStart + 121, kStart + 160,
                kStart + 199, kStart + 241, kStart + 280, kStart + 320,
                kStart + 362, kStart + 400},
               39,  // the lower median
               {},
               0});
  // Five records give four intervals, one of them 99920 ms. That is too little to judge by, so
  // both the interval and the gaps stay empty in spite of the jump.
  c.push_back(
      {"too few records for gaps",
       {kStart, kStart + 40, kStart + 80, kStart + 100'000, kStart + 100'040},
       0,
       {},
       0});
  // Records of equal times are no intervals: the median stays 40.
  std::vector<std::int64_t> doubled;
  // Writing each time twice makes 79 steps between neighbours, 40 of them zero. If zeros counted,
  // the median would be 0 and the expected 40 would fail.
  for (std::int64_t t : Join({Times(kStart, 20), Times(kStart + 5'000, 20)})) {
    doubled.push_back(t);
    doubled.push_back(t);
  }
  c.push_back(
      {"equal times", doubled, 40, {{kStart + 19 * 40, kStart + 5'000}}, 1});
  // More gaps than are listed: the first ones, and the count of all.
  std::vector<std::vector<std::int64_t>> runs;
  std::vector<StreamGap> first;
  for (int i = 0; i < 30; ++i) {
    const std::int64_t from = kStart + i * 60'000;
    runs.push_back(Times(from, 10));
    // Run 0 has no run before it, so 30 runs make 29 gaps. The limit of 3 must equal the maxGaps
    // that BytesIntervalsAndGapsPerStream sets.
    if (i > 0 && first.size() < 3)
      first.push_back({from - 60'000 + 9 * 40, from});
  }
  c.push_back({"more gaps than listed", Join(runs), 40, first, 29});
  // Intervals above 65535 ms are known to their power of two.
  c.push_back({"sparse records",
               Join({Times(kStart, 20, 100'000),
                     Times(kStart + 19 * 100'000 + 3'600'000, 20, 100'000)}),
               65536,
               {{kStart + 19 * 100'000, kStart + 19 * 100'000 + 3'600'000}},
               1});
  // The runs touch both ends of the 64-bit range, and the hole between them is wider than a signed
  // 64-bit difference can hold. The last time of the second run is exactly `hi`, so building the
  // case does not overflow.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  c.push_back({"extreme times",
               Join({Times(lo, 10), Times(hi - 9 * 40, 10)}),
               40,
               {{lo + 9 * 40, hi - 9 * 40}},
               1});
  return c;
}

class StreamDetailsTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = FreshStore();
    ASSERT_FALSE(store_.empty());
    std::string error;
    writer_ =
        test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer_) << error;
  }

  // Appends `times` to `id` in batches of up to 16 records, sizes varying.
  void Write(const StreamId& id, const std::vector<std::int64_t>& times,
             std::size_t size = 0) {
    std::string error;
    // Adds the stream itself, so it can be called once per id and store. With empty `times` the
    // loop does not run and the stream stays without records.
    ASSERT_TRUE(writer_->AddStream({id, "camera", {}}, &error)) << error;
    std::vector<RecordStore::Record> batch;
    for (std::size_t i = 0; i < times.size(); ++i) {
      // A `size` of 0 asks for payloads of 10 to 46 bytes in a cycle of 37, which does not line up
      // with the batches of 16.
      batch.push_back(RecordOf(id, times[i], size != 0 ? size : 10 + i % 37));
      // The second condition writes out the remainder: 100 times make six batches of 16 and one of
      // 4.
      if (batch.size() == 16 || i + 1 == times.size()) {
        ASSERT_TRUE(writer_->AppendBatch(batch, &error)) << error;
        batch.clear();
      }
    }
  }

  // Opens a Database of its own on each call, so it sees what the writer has committed. A failure
  // is recorded and leaves the list empty or partial, without ending the test.
  std::vector<StreamDetails> Describe(const StreamDetailOptions& options) {
    std::string error;
    std::unique_ptr<Database> db = Database::Open(store_, &error);
    EXPECT_TRUE(db) << error;
    std::vector<StreamDetails> streams;
    if (db) {
      EXPECT_TRUE(db->DescribeStreams(&streams, &error, options)) << error;
    }
    return streams;
  }

  std::string store_;
  std::unique_ptr<Writer> writer_;
};

TEST_P(StreamDetailsTest, BytesIntervalsAndGapsPerStream) {
  const std::vector<Case> cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Write(test::MakeStreamId(static_cast<std::uint8_t>(i + 1)), cases[i].times);
  }
  StreamDetailOptions options;
  // Matches the number of gaps that the "more gaps than listed" case expects.
  options.maxGaps = 3;
  const std::vector<StreamDetails> streams = Describe(options);
  ASSERT_EQ(streams.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const StreamDetails& d = streams[i];
    SCOPED_TRACE(c.name);
    // The listing comes in StreamId order, which is the order of the cases. A mismatch stops here,
    // since all later comparisons would be of the wrong stream.
    ASSERT_EQ(d.summary.info.id,
              test::MakeStreamId(static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(d.summary.recordCount, c.times.size());
    EXPECT_EQ(d.bytes, SqlBytes(store_, d.summary.info.id));
    // The largest case has 300 records, and the default byteSample must leave a stream of that
    // size summed exactly.
    EXPECT_FALSE(d.bytesEstimated);
    EXPECT_EQ(d.frameInterval, c.interval);
    ASSERT_EQ(d.gaps.size(), c.gaps.size());
    for (std::size_t g = 0; g < c.gaps.size(); ++g) {
      EXPECT_EQ(d.gaps[g].from, c.gaps[g].from) << "gap " << g;
      EXPECT_EQ(d.gaps[g].to, c.gaps[g].to) << "gap " << g;
    }
    EXPECT_EQ(d.gapCount, c.gapCount);
  }
}

// The holes are 760 to 9000 and 9760 to 20000, so the count is 2 even with no room to list them.
TEST_P(StreamDetailsTest, GapsWithNoneListedAreStillCounted) {
  Write(test::MakeStreamId(1),
        Join({Times(kStart, 20), Times(kStart + 9'000, 20),
              Times(kStart + 20'000, 5)}));
  StreamDetailOptions options;
  options.maxGaps = 0;
  const std::vector<StreamDetails> streams = Describe(options);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].gaps.empty());
  EXPECT_EQ(streams[0].gapCount, 2u);
}

TEST_P(StreamDetailsTest, LargeStreamsHaveTheirBytesEstimatedFromASample) {
  const StreamId even = test::MakeStreamId(1), mixed = test::MakeStreamId(2);
  Write(even, Times(kStart, 500), 100);
  // One large record in ten, as key frames among the others.
  std::string error;
  ASSERT_TRUE(writer_->AddStream({mixed, "mixed", {}}, &error)) << error;
  std::vector<RecordStore::Record> records;
  // The payloads average 380 bytes. Sampling every fifth record would meet a large one half the
  // time or not at all, giving 1100 or 200, so a plain stride fails the 15 percent tolerance
  // below.
  for (int i = 0; i < 2000; ++i) {
    records.push_back(
        RecordOf(mixed, kStart + i * 40, i % 10 == 0 ? 2000 : 200));
  }
  ASSERT_TRUE(writer_->AppendBatch(records, &error)) << error;

  StreamDetailOptions options;
  // Below the 500 and 2000 records of the two streams, so both have to be estimated.
  options.byteSample = 400;
  const std::vector<StreamDetails> streams = Describe(options);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].bytesEstimated);
  EXPECT_EQ(streams[0].bytes, SqlBytes(store_, even));  // every body alike
  EXPECT_TRUE(streams[1].bytesEstimated);
  const double exact = static_cast<double>(SqlBytes(store_, mixed));
  EXPECT_NEAR(static_cast<double>(streams[1].bytes), exact, exact * 0.15);
  // The sample is the same from one listing to the next.
  EXPECT_EQ(Describe(options)[1].bytes, streams[1].bytes);
}

// The store's size on disk holds the media and what the engine adds around
// it: at least the bodies' bytes, and on SQLite just the file and its WAL,
// on a server no more than the whole database.
TEST_P(StreamDetailsTest, DiskBytesHoldTheMediaAndWhatTheEngineAdds) {
  std::string error;
  std::unique_ptr<Database> db = Database::Open(store_, &error);
  ASSERT_TRUE(db) << error;
  std::uint64_t empty = 0;
  ASSERT_TRUE(db->DiskBytes(&empty, &error)) << error;

  // Bodies that do not compress, so that TOAST cannot shrink them.
  const StreamId id = test::MakeStreamId(1);
  ASSERT_TRUE(writer_->AddStream({id, "camera", {}}, &error)) << error;
  std::mt19937 random(7);
  std::vector<RecordStore::Record> records;
  for (int i = 0; i < 200; ++i) {
    RecordStore::Record r = RecordOf(id, kStart + i * 40, 0);
    r.video[0].data.resize(5000);
    for (std::uint8_t& b : r.video[0].data) {
      b = static_cast<std::uint8_t>(random());
    }
    records.push_back(std::move(r));
  }
  ASSERT_TRUE(writer_->AppendBatch(records, &error)) << error;

  std::uint64_t disk = 0;
  ASSERT_TRUE(db->DiskBytes(&disk, &error)) << error;
  const std::uint64_t media = SqlBytes(store_, id);
  EXPECT_GE(media, 200u * 5000u);
  EXPECT_GT(disk, empty);
  EXPECT_GE(disk, media);
  if (OnSingleFile()) {
    std::error_code ec;
    const std::uint64_t wal = std::filesystem::file_size(store_ + "-wal", ec);
    EXPECT_EQ(disk, std::filesystem::file_size(store_) + (ec ? 0 : wal));
  } else if (OnSqlite()) {
    // The index's files and the segments, nothing else of the folder.
    std::uint64_t files = 0;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(store_)) {
      if (e.is_regular_file()) files += e.file_size();
    }
    EXPECT_EQ(disk, files);
    std::FILE* f = std::fopen((store_ + "/notes.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("a file of the user's", f);
    std::fclose(f);
    std::uint64_t again = 0;
    ASSERT_TRUE(db->DiskBytes(&again, &error)) << error;
    EXPECT_EQ(again, disk);
  } else {
    std::string whole;
    ASSERT_TRUE(test::RunSql(store_,
                             "SELECT pg_database_size(current_database())", {},
                             &whole, &error))
        << error;
    EXPECT_LE(disk, std::strtoull(whole.c_str(), nullptr, 10));
  }
}

// A forward read's size: from the record before the key frame at or before
// its start (a read starts at the key frame, an export may take the record
// before it) to its end, inclusive, over the streams asked for.
TEST_P(StreamDetailsTest, ARangeMeasuresTheRecordsAReadOfItTakes) {
  const StreamId a = test::MakeStreamId(1), b = test::MakeStreamId(2);
  std::string error;
  ASSERT_TRUE(writer_->AddStream({a, "a", {}}, &error)) << error;
  ASSERT_TRUE(writer_->AddStream({b, "b", {}}, &error)) << error;
  // a: 100 records 40 ms apart, a key frame every tenth, record i of
  // 100 + i bytes; b: 20 records without a key frame.
  std::vector<RecordStore::Record> records;
  for (int i = 0; i < 100; ++i) {
    RecordStore::Record r = RecordOf(a, kStart + i * 40, 100 + i);
    r.keyFrame = i % 10 == 0;
    records.push_back(std::move(r));
  }
  for (int i = 0; i < 20; ++i) {
    RecordStore::Record r = RecordOf(b, kStart + i * 40, 1000);
    r.keyFrame = false;
    records.push_back(std::move(r));
  }
  ASSERT_TRUE(writer_->AppendBatch(records, &error)) << error;
  // The body of a record with one video entry of `n` bytes.
  const auto body = [](std::uint64_t n) { return 12 + 52 + n; };
  const auto aBytes = [&](int first, int last) {
    std::uint64_t sum = 0;
    for (int i = first; i <= last; ++i) sum += body(100 + i);
    return sum;
  };
  struct Case {
    const char* name;
    std::vector<StreamId> streams;
    std::int64_t from, to;
    std::uint64_t records, bytes;
  } cases[] = {
      // Key frame 20, the record before it 19, up to 35.
      {"from between key frames",
       {a},
       kStart + 25 * 40,
       kStart + 35 * 40,
       17,
       aBytes(19, 35)},
      {"from on a key frame",
       {a},
       kStart + 30 * 40,
       kStart + 30 * 40 + 1,
       2,
       aBytes(29, 30)},
      {"the first key frame", {a}, kStart, kStart + 5 * 40, 6, aBytes(0, 5)},
      {"past the end",
       {a},
       kStart + 95 * 40,
       kStart + 500 * 40,
       11,
       aBytes(89, 99)},
      // No key frame: from the record before `from`.
      {"no key frame",
       {b},
       kStart + 10 * 40,
       kStart + 12 * 40,
       4,
       4 * body(1000)},
      {"both",
       {a, b},
       kStart + 10 * 40,
       kStart + 12 * 40,
       4 + 4,
       aBytes(9, 12) + 4 * body(1000)},
      {"before every record", {a, b}, kStart - 1000, kStart - 1, 0, 0},
      {"an absent stream",
       {test::MakeStreamId(9)},
       kStart,
       kStart + 4000,
       0,
       0},
  };
  std::unique_ptr<Database> db = Database::Open(store_, &error);
  ASSERT_TRUE(db) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordStore::RangeSize size;
    ASSERT_TRUE(db->MeasureRange(c.streams, c.from, c.to, &size, &error))
        << error;
    EXPECT_EQ(size.records, c.records);
    EXPECT_EQ(size.bytes, c.bytes);
  }
}

// A TEST_P suite runs only for the parameters given here. Suites derived from this fixture need
// their own line and do not repeat its tests.
NIMBO_ON_BOTH_ENGINES(StreamDetailsTest);

// Rows of odd types, a damaged file and a removed one: SQLite's columns take
// any type and its store is one file, so these are about SQLite only.
class SqliteStreamDetailsTest : public StreamDetailsTest {};

// Rows that no writer of ours makes: the listing still answers.
TEST_P(SqliteStreamDetailsTest, OddRowsAreListed) {
  Write(test::MakeStreamId(1), Times(kStart, 20));
  // Closes the writer before another connection changes the file.
  writer_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
  // The times are a text and a fraction, and the bodies an empty blob and a text, for which
  // SQLite's length() gives 0 and 4.
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO records(stream, time, key, body)"
                         " VALUES (1, 'noon', 1, x''), (1, 2.5, 0, 'text')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::vector<StreamDetails> streams = Describe({});
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].bytes, SqlBytes(store_, test::MakeStreamId(1)));
}

void Overwrite(const std::string& path, std::size_t from, std::size_t size) {
  // Opening for both input and output keeps the existing content; output alone would truncate the
  // file.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(from));
  const std::string garbage(size, '\xA7');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A store damaged under the listing: either Open or DescribeStreams refuses
// it, with one line that names the file.
TEST_P(SqliteStreamDetailsTest, DamagedStoresAreRefusedWithOneLine) {
  for (const StreamId& id : {test::MakeStreamId(1), test::MakeStreamId(2)}) {
    Write(id, Join({Times(kStart, 3000), Times(kStart + 900'000, 3000)}), 300);
  }
  // The size and the copies below concern the main file alone, so the writer has to be closed and
  // its data in that file first.
  writer_.reset();
  std::ifstream in(store_, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  in.close();
  const std::string good = store_ + ".good";
  std::remove(good.c_str());
  ASSERT_EQ(std::rename(store_.c_str(), good.c_str()), 0);

  int refused = 0;
  // Leaves the first 16 KiB, with SQLite's file header, intact and damages one place per round,
  // spread over the file.
  for (std::size_t at = 16384; at < size; at += size / 9) {
    SCOPED_TRACE(at);
    {
      // Each round starts from the good copy, so damage does not add up. The inner scope closes
      // both streams, which flushes the copy before Overwrite opens it.
      std::ifstream src(good, std::ios::binary);
      std::ofstream dst(store_, std::ios::binary | std::ios::trunc);
      dst << src.rdbuf();
    }
    Overwrite(store_, at, 16384);
    std::string error;
    std::unique_ptr<Database> db = Database::Open(store_, &error);
    std::vector<StreamDetails> streams;
    // Damage in a place the listing does not notice is no failure; the round is passed over, and
    // the final check demands at least one refusal.
    if (db && db->DescribeStreams(&streams, &error)) continue;
    ++refused;
    EXPECT_NE(error.find(store_), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  std::remove(good.c_str());
  EXPECT_GT(refused, 0);
}

// A store that is gone since it was opened has no size to tell.
TEST_P(SqliteStreamDetailsTest, DiskBytesOfAStoreGoneAreRefusedWithItsName) {
  std::string error;
  std::unique_ptr<Database> db = Database::Open(store_, &error);
  ASSERT_TRUE(db) << error;
  writer_.reset();
  std::filesystem::remove(store_);
  std::uint64_t disk = 0;
  EXPECT_FALSE(db->DiskBytes(&disk, &error));
  EXPECT_NE(error.find(store_), std::string::npos) << error;
}

NIMBO_ON_SQLITE_ONLY(SqliteStreamDetailsTest);

}  // namespace
}  // namespace Nimbo
