// The PostgreSQL engine's names, schema and partitions, and its reads and
// listings, compared with the SQLite engine's on the same records. Tests
// that need a server take a fresh database of the program's throwaway
// cluster (PgCluster); without the server's programs they skip.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Base/SysLog.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Impl/PgSchema.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"
#include "PgCluster.h"
#include "store_test_util.h"

namespace Nimbo {
namespace RecordStore {
namespace {

struct NameCase {
  const char* name;
  bool server;
  const char* display;
};

TEST(StoreNameTest, KindAndDisplayWithoutPassword) {
  const NameCase cases[] = {
      {"/var/lib/nimbo/store.db", false, "/var/lib/nimbo/store.db"},
      {"store.db", false, "store.db"},
      {"", false, ""},
      {"=x", false, "=x"},
      {"1host=x", false, "1host=x"},
      {"dir/a=b", false, "dir/a=b"},
      {"postgresql://db/video", true, "postgresql://db/video"},
      {"postgres://u@db:5433/video", true, "postgres://u@db:5433/video"},
      {"postgresql://u:secret@db/video", true, "postgresql://u@db/video"},
      {"postgresql://u:se@cret@db/video", true, "postgresql://u@db/video"},
      {"postgresql://:secret@db", true, "postgresql://@db"},
      // libpq's userinfo runs to an '@' before the first '/', '?' and '#'
      // included.
      {"postgresql://u:se?cret@db/video", true, "postgresql://u@db/video"},
      {"postgresql://u:se#cret@db/video", true, "postgresql://u@db/video"},
      {"postgresql://u:se?cret@db", true, "postgresql://u@db"},
      {"postgresql://db?user=u&password=se@cret", true, "postgresql://@cret"},
      {"postgresql://db/v?password=secret&sslmode=require", true,
       "postgresql://db/v?sslmode=require"},
      {"postgresql://db/v?sslmode=require&pass%77ord=secret", true,
       "postgresql://db/v?sslmode=require"},
      {"postgresql://db/v?password=secret", true, "postgresql://db/v"},
      {"host=db dbname=video", true, "host=db dbname=video"},
      {"  host = db", true, "host=db"},
      {"host=db password=secret dbname=v", true, "host=db dbname=v"},
      {"host=db password='se cret\\' x' dbname=v", true, "host=db dbname=v"},
      {"host=db password = secret", true, "host=db"},
      {"dbname='postgresql://u:secret@db/v' host=x", true,
       "dbname='postgresql://u@db/v' host=x"},
      {"dbname='host=db password=secret'", true, "dbname='host=db'"},
      {"host=db password='unterminated secret", true, "host=db"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsServerStoreName(c.name), c.server);
    EXPECT_EQ(StoreDisplayName(c.name), c.display);
    EXPECT_EQ(StoreDisplayName(c.name).find("secret"), std::string::npos);
  }
}

TEST(PartitionTest, NamesAndBoundsByUtcDay) {
  constexpr std::int64_t kDay = 86400000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t time;
    const char* name;
    std::int64_t from;
    std::int64_t to;
  };
  const Case cases[] = {
      {0, "records_d19700101", 0, kDay},
      {kDay - 1, "records_d19700101", 0, kDay},
      {kDay, "records_d19700102", kDay, 2 * kDay},
      {-1, "records_d19691231", -kDay, 0},
      {-kDay, "records_d19691231", -kDay, 0},
      {-kDay - 1, "records_d19691230", -2 * kDay, -kDay},
      {1709164800000, "records_d20240229", 1709164800000, 1709164800000 + kDay},
      {951782400000 + kDay - 1, "records_d20000229", 951782400000,
       951782400000 + kDay},
      {-62167219200000, "records_d00000101", -62167219200000,
       -62167219200000 + kDay},
      {-62167219200001, "records_dn00011231", -62167219200000 - kDay,
       -62167219200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(PartitionName(c.time), c.name);
    const PartitionBounds b = PartitionBoundsOf(c.time);
    EXPECT_FALSE(b.fromMin);
    EXPECT_FALSE(b.toMax);
    EXPECT_EQ(b.from, c.from);
    EXPECT_EQ(b.to, c.to);
  }
  // The ends of the range: their days reach past int64.
  const PartitionBounds low = PartitionBoundsOf(kMin);
  EXPECT_TRUE(low.fromMin);
  EXPECT_FALSE(low.toMax);
  EXPECT_GT(low.to, kMin);
  EXPECT_EQ(PartitionBoundsOf(kMin + 1).to, low.to);
  const PartitionBounds high = PartitionBoundsOf(kMax);
  EXPECT_TRUE(high.toMax);
  EXPECT_FALSE(high.fromMin);
  EXPECT_LE(high.from, kMax);
  EXPECT_NE(PartitionName(kMin), PartitionName(kMax));
}

// A fresh database of the shared cluster, and a connection to it for what
// the test does behind the store's back.
class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PgCluster::Missing().empty()) {
      GTEST_SKIP() << test::PgCluster::Missing();
    }
    cluster_ = test::PgCluster::Shared();
    ASSERT_NE(cluster_, nullptr);
    name_ = cluster_->FreshDatabase();
    ASSERT_FALSE(name_.empty());
    std::string error;
    admin_ = PgConnect(name_, &error);
    ASSERT_TRUE(admin_) << error;
  }

  void Admin(const std::string& sql) {
    PgResult r(PQexec(admin_.get(), sql.c_str()));
    ASSERT_TRUE(PgOk(r.get())) << sql << ": " << PQresultErrorMessage(r.get());
  }

  // The store with everything of it dropped.
  void Empty() {
    Admin(
        "DROP TABLE IF EXISTS nimbo_store, streams, records CASCADE;"
        " DROP SEQUENCE IF EXISTS records_id_seq");
  }

  PgConnection Connect() {
    std::string error;
    PgConnection c = PgConnect(name_, &error);
    EXPECT_TRUE(c) << error;
    return c;
  }

  test::PgCluster* cluster_ = nullptr;
  std::string name_;
  PgConnection admin_;
};

TEST_F(PgServerTest, ReaderRefusesAnEmptyDatabaseAndWriterMakesTheStore) {
  PgConnection c = Connect();
  ASSERT_TRUE(c);
  std::string error;
  EXPECT_FALSE(CheckSchema(c.get(), name_, &error));
  EXPECT_NE(error.find("not a record store (an empty database)"),
            std::string::npos)
      << error;
  EXPECT_FALSE(EnsureSchema(c.get(), name_, /*create=*/false, &error));
  EXPECT_NE(error.find("an empty database"), std::string::npos) << error;
  // Still empty: nothing was made.
  EXPECT_FALSE(CheckSchema(c.get(), name_, &error));

  // Made after a first look that found the database empty: what that look
  // said is no error of a call that succeeded (callers may print it).
  error = "stale";
  ASSERT_TRUE(EnsureSchema(c.get(), name_, /*create=*/true, &error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(CheckSchema(c.get(), name_, &error)) << error;
  // A second writer finds it.
  EXPECT_TRUE(EnsureSchema(c.get(), name_, /*create=*/true, &error)) << error;
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
}

TEST_F(PgServerTest, RefusesDatabasesOfAnotherShapeOrVersion) {
  struct Case {
    const char* sql;  // run on a fresh store, or on the empty schema
    bool onStore;
    const char* expected;
  };
  const Case cases[] = {
      {"UPDATE nimbo_store SET application_id = 7", true,
       "not a record store (application id 0x00000007)"},
      {"UPDATE nimbo_store SET schema_version = 9", true,
       "record store of schema version 9, this build reads version 1"},
      {"INSERT INTO nimbo_store VALUES (1, 1)", true, "one row"},
      {"DELETE FROM nimbo_store", true, "one row"},
      {"ALTER TABLE streams DROP COLUMN codec", true,
       "no column streams.codec of type bytea"},
      {"ALTER TABLE records ALTER COLUMN body TYPE text", true,
       "no column records.body of type bytea"},
      {"DROP INDEX key_records_by_time", true, "is missing"},
      {"CREATE TABLE records(x integer)", false, "no nimbo_store"},
      {"CREATE TABLE nimbo_store(a text)", false, "not a record store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Empty();
    PgConnection conn = Connect();
    ASSERT_TRUE(conn);
    std::string error;
    if (c.onStore) {
      ASSERT_TRUE(EnsureSchema(conn.get(), name_, true, &error)) << error;
    }
    PgResult r(PQexec(conn.get(), c.sql));
    ASSERT_TRUE(PgOk(r.get())) << PQresultErrorMessage(r.get());
    EXPECT_FALSE(CheckSchema(conn.get(), name_, &error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // A writer neither repairs nor overwrites it.
    EXPECT_FALSE(EnsureSchema(conn.get(), name_, true, &error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST_F(PgServerTest, PartitionsInsideAndOutsideATransaction) {
  PgConnection c = Connect();
  ASSERT_TRUE(c);
  std::string error;
  ASSERT_TRUE(EnsureSchema(c.get(), name_, true, &error)) << error;
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, kMin, kMax,
                         std::int64_t{1709164800000}}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(EnsurePartition(c.get(), name_, t, &error)) << error;
    ASSERT_TRUE(EnsurePartition(c.get(), name_, t, &error)) << error;
    EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
  }
  // Inside a writer's transaction it belongs to it and keeps its
  // lock_timeout.
  PgResult begin(PQexec(c.get(), "BEGIN; SET LOCAL lock_timeout = '1234ms'"));
  ASSERT_TRUE(PgOk(begin.get()));
  ASSERT_TRUE(EnsurePartition(c.get(), name_, 86400000 * 3, &error)) << error;
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INTRANS);
  PgResult timeout(PQexec(c.get(), "SHOW lock_timeout"));
  ASSERT_TRUE(PgOk(timeout.get()));
  EXPECT_STREQ(PQgetvalue(timeout.get(), 0, 0), "1234ms");
  PgResult rows(PQexec(c.get(),
                       "INSERT INTO records(stream, time, key, body)"
                       " VALUES (1, 259200000, true, ''), (1, -1, true, ''),"
                       " (1, 9223372036854775807, false, '')"));
  EXPECT_TRUE(PgOk(rows.get())) << PQresultErrorMessage(rows.get());
  PgResult rollback(PQexec(c.get(), "ROLLBACK"));
  // Rolled back with the transaction.
  PgResult gone(PQexec(c.get(), "SELECT to_regclass('records_d19700104')"));
  ASSERT_TRUE(PgOk(gone.get()));
  EXPECT_TRUE(PQgetisnull(gone.get(), 0, 0));
}

// A writer's batch that makes a new day (its transaction still open) holds
// up neither a read nor another writer's batch into a day that exists.
TEST_F(PgServerTest, ADayBeingMadeHoldsUpNoReaderAndNoOtherWriter) {
  std::string error;
  const StreamId id = test::MakeStreamId(1);
  {
    auto w =
        test::OpenWriter(name_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->AddStream({id, "s", {1}}, &error)) << error;
    ASSERT_TRUE(w->AppendBatch({test::MakeRecord(id, 1000, true)}, &error))
        << error;
  }
  PgConnection maker = Connect();
  ASSERT_TRUE(maker);
  PgResult begin(PQexec(maker.get(), "BEGIN"));
  ASSERT_TRUE(PgOk(begin.get()));
  ASSERT_TRUE(EnsurePartition(maker.get(), name_, 86400000 * 5, &error))
      << error;

  auto other = test::OpenWriter(name_, Writer::OpenMode::kOpenExisting, &error,
                                /*lockTimeoutMs=*/2000);
  ASSERT_TRUE(other) << error;
  EXPECT_TRUE(other->AppendBatch({test::MakeRecord(id, 2000, true)}, &error))
      << error;
  PgConnection reader = Connect();
  ASSERT_TRUE(reader);
  PgResult read(PQexec(reader.get(),
                       "SET lock_timeout = '2s';"
                       " SELECT count(*) FROM records WHERE stream > 0"));
  EXPECT_TRUE(PgOk(read.get())) << PQresultErrorMessage(read.get());
  PgResult rollback(PQexec(maker.get(), "ROLLBACK"));
  EXPECT_TRUE(PgOk(rollback.get()));
}

TEST_F(PgServerTest, ConnectFailuresNameTheStoreWithoutPassword) {
  struct Case {
    std::string name;
    const char* expected;
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=1 password=secret connect_timeout=2",
       "host=127.0.0.1 port=1 connect_timeout=2: cannot connect: "},
      {"postgresql://u:secret@127.0.0.1:1/x?connect_timeout=2",
       "postgresql://u@127.0.0.1:1/x?connect_timeout=2: cannot connect"},
      {"host=x nosuchkeyword=1 password=secret", "not a valid server store"},
      {"postgresql://u:sec%zzret@127.0.0.1:1/x", "not a valid server store"},
      {cluster_->StoreName("no_such_database_here") + "?password=secret",
       "cannot connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(PgConnect(c.name, &error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_EQ(error.find("sec%zz"), std::string::npos) << error;
  }
}

TEST_F(PgServerTest, APrimaryWritesAndAReadOnlySessionDoesNot) {
  PgConnection c = Connect();
  ASSERT_TRUE(c);
  std::string error;
  bool readOnly = true;
  ASSERT_TRUE(IsReadOnlyServer(c.get(), name_, &readOnly, &error)) << error;
  EXPECT_FALSE(readOnly);
  PgConnection ro = PgConnect(
      name_ + "?options=-c%20default_transaction_read_only%3Don", &error);
  ASSERT_TRUE(ro) << error;
  ASSERT_TRUE(IsReadOnlyServer(ro.get(), name_, &readOnly, &error)) << error;
  EXPECT_TRUE(readOnly);
  EXPECT_FALSE(EnsureSchema(ro.get(), name_, true, &error));
  EXPECT_NE(error.find("is a read-only server (a hot standby): record on the "
                       "primary"),
            std::string::npos)
      << error;
}

// Writes `records` (in this order) to the store `name` (of either engine)
// with the store's writer.
void WriteRecords(const std::string& name,
                  const std::vector<StreamInfo>& streams,
                  const std::vector<Record>& records) {
  std::string error;
  auto writer =
      test::OpenWriter(name, Writer::OpenMode::kCreateIfMissing, &error);
  ASSERT_TRUE(writer) << error;
  for (const StreamInfo& s : streams) {
    ASSERT_TRUE(writer->AddStream(s, &error)) << error;
  }
  ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
}

// What one read delivered, as (stream, time, key, payload) lines.
struct Delivered {
  std::vector<std::string> lines;
  int endCode = 0;
};

Delivered ReadAll(Ferrow::ReadQuery* query, test::ReadCollector* collector,
                  const ReadCondition& c) {
  const std::size_t before = collector->Reads().size();
  EXPECT_EQ(query->Query(&c), 0);
  EXPECT_TRUE(collector->WaitForReads(before + 1, std::chrono::seconds(60)));
  Delivered d;
  const std::vector<test::SeenRead> reads = collector->Reads();
  if (reads.size() <= before) return d;
  d.endCode = reads[before].endCode;
  for (const test::SeenRecord& r : reads[before].records) {
    d.lines.push_back(
        std::to_string(r.streamId.guid.bytes[0]) + "/" +
        std::to_string(r.streamId.index) + " " + std::to_string(r.baseTime) +
        (r.keyFrame ? " K" : "") +
        (r.videoPayload == test::PayloadFor(r.streamId, r.baseTime)
             ? ""
             : " bad payload"));
  }
  return d;
}

// The same records in an SQLite store and on the server: every read must
// deliver the same, record for record.
TEST_F(PgServerTest, ReadsDeliverWhatTheSqliteEngineDelivers) {
  constexpr std::int64_t kDay = 86400000;
  const StreamId a = test::MakeStreamId(0x10);
  const StreamId b = test::MakeStreamId(0x20);
  const StreamId b1 = test::MakeStreamId(0x20, 1);
  const StreamId noKeys = test::MakeStreamId(0x30);
  const StreamId absent = test::MakeStreamId(0x40);
  const std::vector<StreamInfo> streams = {
      {a, "a", {1, 2}}, {b, "b", {}}, {b1, "b1", {}}, {noKeys, "n", {}}};
  std::vector<Record> records;
  // a: 5000 records every 40 ms across a midnight (several pages
  // and two partitions), a key frame every 25, two records at equal times
  // every 500, a gap of 10 s at 3000.
  std::int64_t t = kDay - 100 * 40;
  for (int i = 0; i < 5000; ++i) {
    records.push_back(test::MakeRecord(a, t, i % 25 == 0));
    if (i % 500 == 7) records.push_back(test::MakeRecord(a, t, false));
    t += i == 3000 ? 10000 : 40;
  }
  // b: key frames only, every 100 ms over the same span; b1 beside it at
  // the same times, interleaved with a's appends.
  for (std::int64_t u = kDay - 4000; u < t; u += 100) {
    records.push_back(test::MakeRecord(b, u, true));
    records.push_back(test::MakeRecord(b1, u, u % 1000 == 0));
  }
  // noKeys: no key frame at all.
  for (std::int64_t u = kDay; u < kDay + 2000; u += 20) {
    records.push_back(test::MakeRecord(noKeys, u, false));
  }

  const std::string path = test::FreshStorePath();
  std::string error;
  {
    auto writer =
        test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    for (const StreamInfo& s : streams) {
      ASSERT_TRUE(writer->AddStream(s, &error)) << error;
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  }
  WriteRecords(name_, streams, records);

  test::ReadCollector sqliteSeen;
  test::ReadCollector pgSeen;
  test::OpenedQuery sqlite = test::OpenQuery(path, &sqliteSeen);
  test::OpenedQuery pg = test::OpenQuery(name_, &pgSeen);
  ASSERT_NE(sqlite.query, nullptr);
  ASSERT_NE(pg.query, nullptr);

  const std::int64_t start = kDay - 4000;
  const std::int64_t mid = kDay;
  struct Case {
    std::vector<StreamId> set1, set2;
    std::int64_t begin, end;
    bool forward;
    std::int32_t mode;
  };
  const Case cases[] = {
      {{a}, {}, start, t, true, -1},
      {{a}, {}, mid + 13, mid + 30000, true, -1},
      {{a}, {}, mid + 30000, mid + 13, false, -1},
      {{a}, {}, t, start, false, -1},
      {{a, b}, {b1, noKeys}, mid - 1000, mid + 5000, true, -1},
      {{a, b}, {b1, noKeys}, mid + 5000, mid - 1000, false, -1},
      {{a, b, b1}, {}, start, t, true, kModeKeyFramesOnly},
      {{a, b1}, {}, mid + 90000, start, false, kModeKeyFramesOnly},
      {{noKeys}, {}, mid + 100, mid + 500, true, -1},
      {{noKeys}, {}, mid + 500, mid + 100, false, -1},
      {{noKeys}, {}, mid + 500, mid + 100, false, kModeKeyFramesOnly},
      {{a}, {}, mid + 120000, mid + 121000, true, -1},  // the gap at 3000
      {{a}, {}, mid + 121000, mid + 120000, false, -1},
      {{a, absent}, {absent}, start - 10000, start - 1, true, -1},
      {{absent}, {}, start, t, true, -1},
      {{}, {}, start, t, true, -1},
      {{a}, {}, mid + 10, mid, true, -1},  // inverted
      {{a}, {}, mid, mid + 10, false, -1},
  };
  std::size_t total = 0;
  for (const Case& c : cases) {
    const ReadCondition condition =
        test::MakeCondition(c.set1, c.set2, c.begin, c.end, c.forward, c.mode);
    SCOPED_TRACE(std::to_string(c.begin) + " to " + std::to_string(c.end) +
                 (c.forward ? " forward" : " backward") + " mode " +
                 std::to_string(c.mode));
    const Delivered want = ReadAll(sqlite.query, &sqliteSeen, condition);
    const Delivered got = ReadAll(pg.query, &pgSeen, condition);
    EXPECT_EQ(got.endCode, DbNoMoreRecords);
    EXPECT_EQ(got.endCode, want.endCode);
    ASSERT_EQ(got.lines.size(), want.lines.size());
    total += got.lines.size();
    for (std::size_t i = 0; i < want.lines.size(); ++i) {
      ASSERT_EQ(got.lines[i], want.lines[i]) << "record " << i;
    }
  }
  EXPECT_GT(total, 10000u);  // pages of every size were read

  // The listings agree too: counters, bytes (exact and sampled alike: the
  // streams' keys seed the sample on both), frame intervals and gaps.
  std::vector<StreamSummary> sqliteList;
  std::vector<StreamSummary> pgList;
  ASSERT_TRUE(sqlite.database->ListStreams(&sqliteList, &error)) << error;
  ASSERT_TRUE(pg.database->ListStreams(&pgList, &error)) << error;
  ASSERT_EQ(pgList.size(), streams.size());
  ASSERT_EQ(pgList.size(), sqliteList.size());
  for (std::size_t i = 0; i < pgList.size(); ++i) {
    EXPECT_EQ(pgList[i].info.id, sqliteList[i].info.id);
    EXPECT_EQ(pgList[i].info.name, sqliteList[i].info.name);
    EXPECT_EQ(pgList[i].info.codec, sqliteList[i].info.codec);
    EXPECT_EQ(pgList[i].recordCount, sqliteList[i].recordCount);
    EXPECT_EQ(pgList[i].firstTime, sqliteList[i].firstTime);
    EXPECT_EQ(pgList[i].lastTime, sqliteList[i].lastTime);
  }
  for (const StreamDetailOptions& options :
       {StreamDetailOptions{}, StreamDetailOptions{1, 100},
        StreamDetailOptions{0, 0}}) {
    SCOPED_TRACE(options.byteSample);
    std::vector<StreamDetails> want;
    std::vector<StreamDetails> got;
    ASSERT_TRUE(sqlite.database->DescribeStreams(&want, &error, options))
        << error;
    ASSERT_TRUE(pg.database->DescribeStreams(&got, &error, options)) << error;
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].summary.recordCount, want[i].summary.recordCount);
      EXPECT_EQ(got[i].bytes, want[i].bytes);
      EXPECT_EQ(got[i].bytesEstimated, want[i].bytesEstimated);
      EXPECT_EQ(got[i].frameInterval, want[i].frameInterval);
      EXPECT_EQ(got[i].gapCount, want[i].gapCount);
      ASSERT_EQ(got[i].gaps.size(), want[i].gaps.size());
      for (std::size_t g = 0; g < got[i].gaps.size(); ++g) {
        EXPECT_EQ(got[i].gaps[g].from, want[i].gaps[g].from);
        EXPECT_EQ(got[i].gaps[g].to, want[i].gaps[g].to);
      }
    }
    EXPECT_GT(got[0].bytes, 0u);
  }
}

// Recordings a few days apart and weeks apart, with days of other streams
// between (partitions without a record of the stream) and days of none:
// reads at random places and in random directions deliver what the SQLite
// engine delivers, wherever the key frame or record a seek looks for lies,
// or when there is none.
TEST_F(PgServerTest, ReadsAcrossDaysDeliverWhatTheSqliteEngineDelivers) {
  constexpr std::int64_t kDay = 86400000;
  constexpr std::int64_t kFirstDay = 20000 * kDay;
  const StreamId a = test::MakeStreamId(0x10);
  const StreamId sparse = test::MakeStreamId(0x20);
  const StreamId noKeys = test::MakeStreamId(0x30);
  const StreamId other = test::MakeStreamId(0x40);
  const std::vector<StreamInfo> streams = {{a, "a", {}},
                                           {sparse, "sparse", {}},
                                           {noKeys, "n", {}},
                                           {other, "o", {}}};
  std::mt19937 random(20270102);
  std::vector<Record> records;
  // A recording of `count` records 250 ms apart from `start`, a key frame
  // every `keyEvery` (none when 0), the first one a key frame or not.
  auto record = [&](const StreamId& s, std::int64_t start, int count,
                    int keyEvery) {
    const int offset = static_cast<int>(random() % 3);
    for (int i = 0; i < count; ++i) {
      const bool key = keyEvery > 0 && (i + offset) % keyEvery == 0;
      records.push_back(test::MakeRecord(s, start + i * 250, key));
    }
  };
  for (int day = 0; day < 40; ++day) {
    const std::int64_t d = kFirstDay + day * kDay;
    // a: most days, around midnight, often on both sides of it; none on
    // days 12 to 29.
    if ((day < 12 || day >= 30) && random() % 4 != 0) {
      record(a, d - 3000 + static_cast<std::int64_t>(random() % 6000), 20, 8);
    }
    if (day == 5 || day == 6 || day == 31) record(sparse, d + 43200000, 12, 5);
    if (day % 7 == 3) record(noKeys, d + 1000, 6, 0);
    if (day % 5 == 1 || day == 20) record(other, d + 7200000, 3, 1);
  }
  const std::string path = test::FreshStorePath();
  WriteRecords(path, streams, records);
  WriteRecords(name_, streams, records);
  test::ReadCollector sqliteSeen;
  test::ReadCollector pgSeen;
  test::OpenedQuery sqlite = test::OpenQuery(path, &sqliteSeen);
  test::OpenedQuery pg = test::OpenQuery(name_, &pgSeen);
  ASSERT_NE(sqlite.query, nullptr);
  ASSERT_NE(pg.query, nullptr);

  const std::vector<std::vector<StreamId>> sets = {
      {a}, {sparse}, {noKeys}, {a, sparse, noKeys}, {sparse, other}};
  const std::int64_t low = kFirstDay - 2 * kDay;
  const std::int64_t span = 44 * kDay;
  std::size_t total = 0;
  for (int i = 0; i < 120; ++i) {
    const std::vector<StreamId>& set = sets[random() % sets.size()];
    const bool forward = random() % 2 == 0;
    const std::int32_t mode = random() % 4 == 0 ? kModeKeyFramesOnly : -1;
    const std::int64_t begin =
        low + static_cast<std::int64_t>(random() % static_cast<unsigned>(span));
    // Mostly short reads, a few over weeks.
    const std::int64_t length = static_cast<std::int64_t>(
        random() % (random() % 8 == 0 ? 30 * kDay : 4 * kDay));
    const ReadCondition condition = test::MakeCondition(
        set, {}, begin, forward ? begin + length : begin - length, forward,
        mode);
    SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(begin) +
                 (forward ? " forward " : " backward ") +
                 std::to_string(length) + " mode " + std::to_string(mode));
    const Delivered want = ReadAll(sqlite.query, &sqliteSeen, condition);
    const Delivered got = ReadAll(pg.query, &pgSeen, condition);
    EXPECT_EQ(got.endCode, DbNoMoreRecords);
    EXPECT_EQ(got.endCode, want.endCode);
    ASSERT_EQ(got.lines, want.lines);
    total += got.lines.size();
  }
  EXPECT_GT(total, 300u);  // most reads delivered records
}

// The statements a seek back runs, as generic plans (what the server runs
// once a prepared statement has run a few times): their bound on time
// removes every partition but the window's when the statement starts.
TEST_F(PgServerTest, SeeksBackStartOnlyTheWindowsPartitions) {
  constexpr std::int64_t kDay = 86400000;
  const StreamId a = test::MakeStreamId(0x10);
  std::vector<Record> records;
  for (int day = 0; day < 6; ++day) {
    records.push_back(test::MakeRecord(a, day * kDay + 1000, true));
  }
  WriteRecords(name_, {{a, "a", {}}}, records);
  Admin("SET plan_cache_mode = force_generic_plan");
  const char* const statements[] = {kPgPrecedingKeyFromSql,
                                    kPgPrecedingRecordFromSql};
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    Admin("DEALLOCATE ALL");
    Admin(std::string("PREPARE seek(bigint, bigint, bigint, bigint) AS ") +
          sql);
    // Day 4's window, for stream 1 (the first stream's key).
    const std::string explain =
        "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) EXECUTE "
        "seek(1, " +
        std::to_string(4 * kDay + 5000) + ", 9223372036854775807, " +
        std::to_string(4 * kDay) + ")";
    PgResult r(PQexec(admin_.get(), explain.c_str()));
    ASSERT_TRUE(PgOk(r.get())) << PQresultErrorMessage(r.get());
    std::string plan;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      plan += std::string(PQgetvalue(r.get(), row, 0)) + "\n";
    }
    EXPECT_NE(plan.find("Subplans Removed: 5"), std::string::npos) << plan;
    EXPECT_NE(plan.find("records_d19700105"), std::string::npos) << plan;
  }
}

// The statements the reader runs for a window or a scan within one day, on
// that day's partition: their plans read that table alone (no append over
// partitions), and the seek forward's statement on `records` starts only
// its window's partitions.
TEST_F(PgServerTest, ReadsWithinADayReadOnlyItsPartition) {
  constexpr std::int64_t kDay = 86400000;
  const StreamId a = test::MakeStreamId(0x10);
  std::vector<Record> records;
  for (int day = 0; day < 6; ++day) {
    records.push_back(test::MakeRecord(a, day * kDay + 1000, true));
  }
  WriteRecords(name_, {{a, "a", {}}}, records);
  Admin("SET plan_cache_mode = force_generic_plan");
  const std::string at = std::to_string(4 * kDay + 5000);
  const std::string dayStart = std::to_string(4 * kDay);
  const std::string dayEnd = std::to_string(5 * kDay - 1);
  const std::string seekBack = "(1, " + at + ", 0, " + dayStart + ")";
  const std::string seekForward = "(1, " + dayStart + ", 0, " + dayEnd + ")";
  const std::string scan = "(1, " + dayStart + ", 0, " + at + ", 0, 100)";
  struct Case {
    const char* sql;
    bool onDay;  // on the day's partition, else on records
    std::string params;
  };
  const Case cases[] = {
      {kPgPrecedingKeyFromSql, true, seekBack},
      {kPgPrecedingRecordFromSql, true, seekBack},
      {kPgFollowingRecordToSql, true, seekForward},
      {kPgScanSql, true, scan},
      {kPgScanKeysSql, true, scan},
      {kPgFollowingRecordToSql, false, seekForward},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.onDay ? "on the day: " : "") + c.sql);
    const std::string sql = c.onDay ? PgDayReadSql(c.sql, 4 * kDay) : c.sql;
    ASSERT_FALSE(sql.empty());
    const int params = c.params == scan ? 6 : 4;
    std::string types = "bigint";
    for (int i = 1; i < params; ++i) types += ", bigint";
    Admin("DEALLOCATE ALL");
    Admin("PREPARE read(" + types + ") AS " + sql);
    const std::string explain =
        "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) EXECUTE read" +
        c.params;
    PgResult r(PQexec(admin_.get(), explain.c_str()));
    ASSERT_TRUE(PgOk(r.get())) << PQresultErrorMessage(r.get());
    std::string plan;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      plan += std::string(PQgetvalue(r.get(), row, 0)) + "\n";
    }
    EXPECT_NE(plan.find("records_d19700105"), std::string::npos) << plan;
    for (const char* other :
         {"records_d19700101", "records_d19700104", "records_d19700106"}) {
      EXPECT_EQ(plan.find(other), std::string::npos) << other << "\n" << plan;
    }
    if (c.onDay) {
      EXPECT_EQ(plan.find("Append"), std::string::npos) << plan;
    } else {
      EXPECT_NE(plan.find("Subplans Removed: 5"), std::string::npos) << plan;
    }
  }
  // A day's statement reads nothing of a table detached from `records`, as
  // a statement on `records` would not.
  Admin("DEALLOCATE ALL");
  Admin("PREPARE read(bigint, bigint, bigint, bigint, bigint, bigint) AS " +
        PgDayReadSql(kPgScanSql, 4 * kDay));
  const std::string run = "EXECUTE read" + scan;
  PgResult before(PQexec(admin_.get(), run.c_str()));
  ASSERT_TRUE(PgOk(before.get())) << PQresultErrorMessage(before.get());
  EXPECT_EQ(PQntuples(before.get()), 1);
  Admin("ALTER TABLE records DETACH PARTITION records_d19700105");
  PgResult after(PQexec(admin_.get(), run.c_str()));
  ASSERT_TRUE(PgOk(after.get())) << PQresultErrorMessage(after.get());
  EXPECT_EQ(PQntuples(after.get()), 0);
}

// A day without its partition holds no records: one that was never made,
// one dropped after the reader's statements on it were prepared, one
// dropped while a backward read walks towards it. Every read then delivers
// what the SQLite engine delivers of the records without that day.
TEST_F(PgServerTest, ADayWithoutItsPartitionHoldsNoRecords) {
  constexpr std::int64_t kDay = 86400000;
  constexpr int kGone = 3;  // the day whose partition goes
  const StreamId a = test::MakeStreamId(0x10);
  const StreamId b = test::MakeStreamId(0x20);
  const std::vector<StreamInfo> streams = {{a, "a", {}}, {b, "b", {}}};
  std::vector<Record> records;
  std::vector<Record> kept;  // without day kGone
  for (int day = 0; day < 6; ++day) {
    for (int i = 0; i < 30; ++i) {
      const std::int64_t t = day * kDay + 40000 + i * 100;
      for (const StreamId& s : {a, b}) {
        if (s == b && day % 2 == 1) continue;
        records.push_back(
            test::MakeRecord(s, t + (s == b ? 50 : 0), i % 10 == 0));
        if (day != kGone) kept.push_back(records.back());
      }
    }
  }
  const std::string path = test::FreshStorePath();
  WriteRecords(path, streams, kept);
  test::ReadCollector sqliteSeen;
  test::OpenedQuery sqlite = test::OpenQuery(path, &sqliteSeen);
  ASSERT_NE(sqlite.query, nullptr);

  const std::int64_t inGone = kGone * kDay + 41500;
  const ReadCondition backward =
      test::MakeCondition({a, b}, {}, 6 * kDay, 0, /*forward=*/false);
  const std::vector<ReadCondition> conditions = {
      backward,
      test::MakeCondition({a, b}, {}, 0, 6 * kDay),
      test::MakeCondition({a}, {}, inGone, 5 * kDay),
      test::MakeCondition({a}, {}, inGone, 0, /*forward=*/false),
      test::MakeCondition({a}, {}, inGone, inGone + 1000),  // [4]
      test::MakeCondition({a, b}, {}, kGone * kDay - 1000, 6 * kDay, true,
                          kModeKeyFramesOnly),
      test::MakeCondition({b}, {}, 5 * kDay, kDay, false, kModeKeyFramesOnly),
  };
  const std::string gone = "DROP TABLE " + PartitionName(kGone * kDay);
  struct Case {
    const char* name;
    bool read;    // the reader read every day before the day went
    bool during;  // it goes during the backward read of days 6 to 0
  };
  std::size_t delivered = 0;
  const Case cases[] = {
      {"never made", false, false},
      {"dropped after reads prepared its statements", true, false},
      {"dropped during a backward read", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Empty();
    Admin("SET lock_timeout = '30s'");  // a read holding a lock fails here
    WriteRecords(name_, streams, c.during || c.read ? records : kept);
    test::ReadCollector seen;
    test::OpenedQuery pg = test::OpenQuery(name_, &seen);
    ASSERT_NE(pg.query, nullptr);
    if (c.read) {
      for (const ReadCondition& condition : conditions) {
        ReadAll(pg.query, &seen, condition);
      }
      // The last read within day kGone: the reader keeps its statements.
      ReadAll(pg.query, &seen, conditions[4]);
    }
    if (c.during) {
      // The first record is of day 5: the read has not reached day kGone.
      seen.SetRecordHook([&](std::size_t index) {
        if (index == 0) Admin(gone);
      });
      const Delivered got = ReadAll(pg.query, &seen, backward);
      seen.SetRecordHook(nullptr);
      const Delivered want = ReadAll(sqlite.query, &sqliteSeen, backward);
      EXPECT_EQ(got.endCode, DbNoMoreRecords);
      EXPECT_EQ(got.lines, want.lines);
    } else if (c.read) {
      Admin(gone);
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      SCOPED_TRACE(i);
      const Delivered want = ReadAll(sqlite.query, &sqliteSeen, conditions[i]);
      const Delivered got = ReadAll(pg.query, &seen, conditions[i]);
      EXPECT_EQ(got.endCode, DbNoMoreRecords);
      EXPECT_EQ(got.lines, want.lines);
      delivered += got.lines.size();
    }
  }
  EXPECT_GT(delivered, 500u);  // the reads around the day delivered records
}

// A scan of one day in pages, whose partition is dropped in the middle:
// what was read stays read, the read ends without a failure, and the next
// read of that day finds nothing while the next day is still read.
TEST_F(PgServerTest, APartitionDroppedUnderAScanEndsItThere) {
  constexpr std::int64_t kDay = 86400000;
  const StreamId a = test::MakeStreamId(0x10);
  std::vector<Record> records;
  for (int day : {1, 2}) {
    for (int i = 0; i < 3000; ++i) {
      records.push_back(test::MakeRecord(a, day * kDay + i * 10, i % 250 == 0));
    }
  }
  WriteRecords(name_, {{a, "a", {}}}, records);
  Admin("SET lock_timeout = '30s'");
  test::ReadCollector seen;
  test::OpenedQuery q = test::OpenQuery(name_, &seen);
  ASSERT_NE(q.query, nullptr);
  const ReadCondition day1 = test::MakeCondition({a}, {}, kDay, kDay + 30000);
  const Delivered whole = ReadAll(q.query, &seen, day1);
  ASSERT_EQ(whole.lines.size(), 3000u);
  seen.SetRecordHook([&](std::size_t index) {
    if (index == 100) Admin("DROP TABLE " + PartitionName(kDay));
  });
  const Delivered cut = ReadAll(q.query, &seen, day1);
  seen.SetRecordHook(nullptr);
  EXPECT_EQ(cut.endCode, DbNoMoreRecords);
  EXPECT_GT(cut.lines.size(), 100u);
  EXPECT_LT(cut.lines.size(), whole.lines.size());
  EXPECT_TRUE(
      std::equal(cut.lines.begin(), cut.lines.end(), whole.lines.begin()));
  EXPECT_TRUE(ReadAll(q.query, &seen, day1).lines.empty());
  const Delivered both =
      ReadAll(q.query, &seen, test::MakeCondition({a}, {}, kDay, 3 * kDay));
  EXPECT_EQ(both.endCode, DbNoMoreRecords);
  EXPECT_EQ(both.lines.size(), 3000u);
}

// A stream's row removed behind the store's back in the middle of a
// backward read: what tells a seek where the stream's records end is gone,
// and the groups that are left are still found, days back.
TEST_F(PgServerTest, ABackwardReadWhoseStreamRowGoesFindsTheGroupsLeft) {
  constexpr std::int64_t kDay = 86400000;
  const StreamId a = test::MakeStreamId(0x10);
  std::vector<Record> records;
  for (int day : {0, 1, 4, 9}) {
    for (int i = 0; i < 4; ++i) {
      records.push_back(test::MakeRecord(a, day * kDay + i * 100, i == 0));
    }
  }
  WriteRecords(name_, {{a, "a", {}}}, records);
  test::ReadCollector seen;
  test::OpenedQuery q = test::OpenQuery(name_, &seen);
  ASSERT_NE(q.query, nullptr);
  const ReadCondition all =
      test::MakeCondition({a}, {}, 10 * kDay, 0, /*forward=*/false);
  const Delivered whole = ReadAll(q.query, &seen, all);
  ASSERT_EQ(whole.lines.size(), records.size());
  seen.SetRecordHook([&](std::size_t index) {
    if (index == 0) Admin("DELETE FROM streams");
  });
  const Delivered cut = ReadAll(q.query, &seen, all);
  seen.SetRecordHook(nullptr);
  EXPECT_EQ(cut.endCode, DbNoMoreRecords);
  EXPECT_EQ(cut.lines, whole.lines);
}

TEST_F(PgServerTest, ListingsRefuseRowsThatDoNotDecode) {
  const StreamId a = test::MakeStreamId(0x10);
  WriteRecords(name_, {{a, "a", {}}},
               {test::MakeRecord(a, 0, true), test::MakeRecord(a, 10, true)});
  std::string error;
  auto db = Database::Open(name_, &error);
  ASSERT_TRUE(db) << error;
  std::vector<StreamDetails> details;
  ASSERT_TRUE(db->DescribeStreams(&details, &error)) << error;
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].bytesEstimated, false);
  EXPECT_GT(details[0].bytes, 0u);
  Admin("UPDATE streams SET sid = '\\x0102'");
  std::vector<StreamSummary> list;
  EXPECT_FALSE(db->ListStreams(&list, &error));
  EXPECT_NE(error.find(StoreDisplayName(name_) +
                       ": a stream row with a malformed stream id"),
            std::string::npos)
      << error;
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(db->DescribeStreams(&details, &error));
  EXPECT_NE(error.find("malformed stream id"), std::string::npos) << error;
  // A store gone from the database: the next listing says so.
  Admin("DROP TABLE nimbo_store");
  EXPECT_FALSE(db->ListStreams(&list, &error));
  EXPECT_NE(error.find("not a record store"), std::string::npos) << error;
  EXPECT_FALSE(Database::Open(name_, &error));
  EXPECT_NE(error.find("not a record store"), std::string::npos) << error;
}

// Stream `a` of the store `name`: a record every 10 ms from 0 up to `end`
// (excluded), the first a key frame.
void WriteEvery10Ms(const std::string& name, const StreamId& a,
                    std::int64_t end) {
  std::vector<Record> records;
  for (std::int64_t t = 0; t < end; t += 10) {
    records.push_back(test::MakeRecord(a, t, t == 0));
  }
  WriteRecords(name, {{a, "a", {}}}, records);
}

TEST_F(PgServerTest, ABodyThatDoesNotDecodeFailsTheRead) {
  const StreamId a = test::MakeStreamId(0x10);
  WriteEvery10Ms(name_, a, 200);
  struct Case {
    const char* body;  // hex
    const char* what;
  };
  const Case cases[] = {
      {"", "empty"},
      {"01000000", "short head"},
      {"010000000000000000000000", "a video entry missing"},
      {"00000000000000000000000000", "a byte left over"},
  };
  test::ReadCollector seen;
  test::OpenedQuery q = test::OpenQuery(name_, &seen);
  ASSERT_NE(q.query, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Admin(std::string("UPDATE records SET body = '\\x") + c.body +
          "' WHERE time = 100");
    const Delivered d =
        ReadAll(q.query, &seen, test::MakeCondition({a}, {}, 0, 190));
    EXPECT_EQ(d.endCode, DbRecordFailure);
    EXPECT_EQ(d.lines.size(), 10u);  // every record before it
  }
  // An empty body is a record without entries.
  Admin(
      "UPDATE records SET body = '\\x000000000000000000000000' WHERE time = "
      "100");
  const Delivered d =
      ReadAll(q.query, &seen, test::MakeCondition({a}, {}, 0, 190));
  EXPECT_EQ(d.endCode, DbNoMoreRecords);
  EXPECT_EQ(d.lines.size(), 20u);
}

// A row without a position (an id made NULL behind the store's back, which
// the table then allows) is a damaged record, wherever it falls in a page:
// the read fails and says so, rather than ending as if the data did.
TEST_F(PgServerTest, ARowWhosePositionDoesNotDecodeFailsTheRead) {
  const StreamId a = test::MakeStreamId(0x10);
  WriteEvery10Ms(name_, a, 2000);
  Admin("ALTER TABLE records ALTER COLUMN id DROP NOT NULL");
  struct Case {
    std::int64_t time;  // of the bad row
    bool forward;
    std::size_t before;  // the records delivered before it
    const char* what;
  };
  const Case cases[] = {
      {630, true, 63, "last row of the first page"},
      {630, false, 63, "last row of a backward group's first page"},
      {100, true, 10, "inside a page"},
      {1990, true, 199, "last row of the scan"},
  };
  std::vector<SysLog::Line> lines;
  std::mutex linesMutex;
  SysLog::SetSink([&](const SysLog::Line& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line);
  });
  test::ReadCollector seen;
  test::OpenedQuery q = test::OpenQuery(name_, &seen);
  ASSERT_NE(q.query, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Admin("UPDATE records SET id = NULL WHERE time = " +
          std::to_string(c.time));
    const Delivered d = ReadAll(
        q.query, &seen,
        c.forward ? test::MakeCondition({a}, {}, 0, 2000)
                  : test::MakeCondition({a}, {}, 2000, 0, /*forward=*/false));
    EXPECT_EQ(d.endCode, DbRecordFailure);
    EXPECT_EQ(d.lines.size(), c.before);
    {
      std::lock_guard<std::mutex> lock(linesMutex);
      ASSERT_FALSE(lines.empty());
      const std::string shown = StoreDisplayName(name_) + ": cannot read";
      EXPECT_EQ(lines.back().level, SysLog::kError);
      EXPECT_EQ(
          lines.back().text.rfind(std::wstring(shown.begin(), shown.end()), 0),
          0u);
      lines.clear();
    }
    Admin("UPDATE records SET id = nextval('records_id_seq') WHERE id IS NULL");
  }
  SysLog::SetSink(nullptr);
  // Repaired: the whole range again.
  const Delivered d =
      ReadAll(q.query, &seen, test::MakeCondition({a}, {}, 0, 1990));
  EXPECT_EQ(d.endCode, DbNoMoreRecords);
  EXPECT_EQ(d.lines.size(), 200u);
}

TEST_F(PgServerTest, ADroppedConnectionFailsTheReadAndTheNextReadConnects) {
  const StreamId a = test::MakeStreamId(0x10);
  std::vector<Record> records;
  for (std::int64_t t = 0; t < 3000 * 10; t += 10) {
    records.push_back(test::MakeRecord(a, t, t % 250 == 0));
  }
  WriteRecords(name_, {{a, "a", {}}}, records);
  const std::string tag = "nimbo_dropped_reader";
  const std::string reader = name_ + "?application_name=" + tag;
  test::ReadCollector seen;
  test::OpenedQuery q = test::OpenQuery(reader, &seen);
  ASSERT_NE(q.query, nullptr);
  const ReadCondition all = test::MakeCondition({a}, {}, 0, 30000);
  EXPECT_EQ(ReadAll(q.query, &seen, all).lines.size(), 3000u);

  // The server ends the reader's session in the middle of a read.
  seen.SetRecordHook([&](std::size_t index) {
    if (index != 10) return;
    PgResult r(PQexec(admin_.get(),
                      ("SELECT pg_terminate_backend(pid)"
                       " FROM pg_stat_activity WHERE application_name = '" +
                       tag + "'")
                          .c_str()));
    EXPECT_TRUE(PgOk(r.get())) << PQresultErrorMessage(r.get());
  });
  const Delivered cut = ReadAll(q.query, &seen, all);
  EXPECT_EQ(cut.endCode, DbRecordFailure);
  EXPECT_LT(cut.lines.size(), 3000u);
  seen.SetRecordHook(nullptr);
  const Delivered again = ReadAll(q.query, &seen, all);
  EXPECT_EQ(again.endCode, DbNoMoreRecords);
  EXPECT_EQ(again.lines.size(), 3000u);
}

}  // namespace
}  // namespace RecordStore
}  // namespace Nimbo
