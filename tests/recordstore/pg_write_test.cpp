// The Writer on a PostgreSQL server (a throwaway cluster of Debian's server
// programs): opening and its refusals, batches checked on the client and
// sent whole or not at all, a connection that drops, many writers at once,
// and records on both sides of midnight. What the writer left is read back
// with plain SQL and decoded as a reader decodes it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Base/SerialBuffer.h"
#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Impl/RecordCodec.h"
#include "Nimbo/RecordStore/Writer.h"
#include "PgCluster.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::Record;
using RecordStore::StreamSummary;
using RecordStore::Writer;
using test::MakeRecord;
using test::MakeStreamId;
using test::PgCluster;

#define REQUIRE_SERVER()                    \
  do {                                      \
    if (!PgCluster::Missing().empty()) {    \
      GTEST_SKIP() << PgCluster::Missing(); \
    }                                       \
  } while (0)

// A record as the table holds it.
struct Row {
  std::int64_t stream = 0;
  std::int64_t time = 0;
  std::int64_t id = 0;
  bool key = false;
  std::string partition;
  std::vector<std::uint8_t> payload;  // of the first video entry, decoded
  bool decodes = false;
};

struct Sql {
  explicit Sql(const std::string& name) : conn(PQconnectdb(name.c_str())) {}
  ~Sql() { PQfinish(conn); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Runs `sql`; the result's first value (text), or "" with a test failure.
  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    std::string v;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      v = PQgetvalue(r, 0, 0);
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    }
    PQclear(r);
    return v;
  }

  // Every record in (stream, time, id) order, its body decoded.
  std::vector<Row> Records() {
    PGresult* r = PQexec(conn,
                         "SELECT r.stream, r.time, r.id, r.key, "
                         "r.tableoid::regclass::text, r.body, s.sid "
                         "FROM records r JOIN streams s ON s.id = r.stream "
                         "ORDER BY r.stream, r.time, r.id");
    std::vector<Row> rows;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << PQresultErrorMessage(r);
      PQclear(r);
      return rows;
    }
    for (int i = 0; i < PQntuples(r); ++i) {
      Row row;
      row.stream = std::stoll(PQgetvalue(r, i, 0));
      row.time = std::stoll(PQgetvalue(r, i, 1));
      row.id = std::stoll(PQgetvalue(r, i, 2));
      row.key = PQgetvalue(r, i, 3)[0] == 't';
      row.partition = PQgetvalue(r, i, 4);
      std::size_t size = 0;
      unsigned char* body = PQunescapeBytea(
          reinterpret_cast<const unsigned char*>(PQgetvalue(r, i, 5)), &size);
      SerialBuffer buffer;
      const StreamId none;
      row.decodes = RecordStore::DecodeRecordBody(body, size, none, row.time,
                                                  row.key, buffer) ==
                    RecordStore::DecodeResult::kOk;
      if (row.decodes) {
        const auto* rec =
            reinterpret_cast<const Ferrow::StreamRecord*>(buffer.GetBuffer());
        if (rec->videoCount != 0) {
          const Ferrow::VideoEntry& v = rec->videoEntries[0];
          row.payload.assign(v.data, v.data + v.length);
        }
      }
      PQfreemem(body);
      rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
  }

  PGconn* conn;
};

class PgWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    cluster_ = PgCluster::Shared();
    ASSERT_NE(cluster_, nullptr);
    store_ = cluster_->FreshDatabase();
    ASSERT_FALSE(store_.empty());
  }

  std::unique_ptr<Writer> Open(
      Writer::OpenMode mode = Writer::OpenMode::kCreateIfMissing,
      int lockTimeoutMs = Writer::kDefaultLockTimeoutMs) {
    std::string error;
    auto w = test::OpenWriter(store_, mode, &error, lockTimeoutMs);
    EXPECT_TRUE(w) << error;
    return w;
  }

  std::map<StreamId, StreamSummary> Summaries(Writer* w) {
    std::vector<StreamSummary> list;
    std::string error;
    EXPECT_TRUE(w->ListStreams(&list, &error)) << error;
    std::map<StreamId, StreamSummary> out;
    for (const StreamSummary& s : list) out[s.info.id] = s;
    return out;
  }

  // A thread that ends the one session that waits for a lock and matches
  // `where` (SQL on pg_stat_activity) as soon as there is one.
  std::thread EndSessionOnceWaiting(const std::string& where) {
    return std::thread([this, where] {
      Sql killer(store_);
      const std::string waiting =
          " FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND " + where;
      EXPECT_TRUE(test::WaitUntil(
          [&] { return killer.Value("SELECT count(*)" + waiting) == "1"; },
          std::chrono::seconds(20)));
      killer.Value("SELECT pg_terminate_backend(pid)" + waiting);
    });
  }

  // What a store holds once the batch after a failed one went in: the
  // records at 1000 (before) and 3000 (after), with their counters.
  void ExpectRecordsAt1000And3000(Writer* w, const StreamId& a, Sql* sql) {
    std::vector<std::int64_t> times;
    for (const Row& r : sql->Records()) times.push_back(r.time);
    EXPECT_EQ(times, (std::vector<std::int64_t>{1000, 3000}));
    EXPECT_EQ(Summaries(w).at(a).recordCount, 2u);
  }

  PgCluster* cluster_ = nullptr;
  std::string store_;
};

TEST_F(PgWriterTest, OpensOnlyWhatIsOrMayBecomeAStore) {
  std::string error;
  // An empty database is a store only for a writer that may make one.
  EXPECT_FALSE(
      test::OpenWriter(store_, Writer::OpenMode::kOpenExisting, &error));
  EXPECT_NE(error.find("not a record store (an empty database)"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find(store_), std::string::npos) << error;
  auto w = Open();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Connected());
  w.reset();
  EXPECT_TRUE(Open(Writer::OpenMode::kOpenExisting));

  // Another shape of database, a server that is not there, a name that is
  // not one: refused with the store named and no password shown.
  Sql sql(store_);
  sql.Value("UPDATE nimbo_store SET schema_version = 99");
  EXPECT_FALSE(
      test::OpenWriter(store_, Writer::OpenMode::kOpenExisting, &error));
  EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
  const std::string down =
      "postgresql://nimbo:hunter2@127.0.0.1:1/none?connect_timeout=2";
  EXPECT_FALSE(
      test::OpenWriter(down, Writer::OpenMode::kCreateIfMissing, &error));
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  EXPECT_FALSE(test::OpenWriter("host=127.0.0.1 port='1",
                                Writer::OpenMode::kOpenExisting, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(PgWriterTest, BatchesAreCheckedOnTheClientAndSentWhole) {
  auto w = Open();
  ASSERT_TRUE(w);
  const StreamId a = MakeStreamId(1), b = MakeStreamId(2),
                 stranger = MakeStreamId(9);
  std::string error;
  ASSERT_TRUE(w->AddStream({a, "front", {1, 2}}, &error)) << error;
  EXPECT_FALSE(w->AddStream({a, "again", {}}, &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;

  ASSERT_TRUE(w->BeginBatch(&error)) << error;
  // A stream added in the batch is seen by the batch, and only by it.
  ASSERT_TRUE(w->AddStream({b, "back", {}}, &error)) << error;
  bool found = false;
  StreamSummary held;
  ASSERT_TRUE(w->FindStream(b, &found, &held, &error)) << error;
  EXPECT_TRUE(found);
  ASSERT_TRUE(w->Append(MakeRecord(a, 1000, true), &error)) << error;
  ASSERT_TRUE(w->Append(MakeRecord(b, 1000, true), &error)) << error;
  ASSERT_TRUE(w->Append(MakeRecord(a, 1000, false), &error)) << error;  // a tie
  // A record of an unknown stream changes nothing; the batch goes on.
  EXPECT_FALSE(w->Append(MakeRecord(stranger, 1100, true), &error));
  EXPECT_NE(error.find("unknown stream"), std::string::npos) << error;
  ASSERT_TRUE(w->Append(MakeRecord(a, 1040, false), &error)) << error;
  EXPECT_TRUE(w->InBatch());
  {
    Sql other(store_);
    EXPECT_EQ(other.Value("SELECT count(*) FROM records"), "0");
    EXPECT_EQ(other.Value("SELECT count(*) FROM streams"), "1");
  }
  std::map<StreamId, StreamSummary> seen = Summaries(w.get());
  EXPECT_EQ(seen.at(a).recordCount, 3u);
  EXPECT_EQ(seen.at(a).lastTime, 1040);
  ASSERT_TRUE(w->CommitBatch(&error)) << error;
  EXPECT_FALSE(w->InBatch());

  Sql sql(store_);
  const std::vector<Row> rows = sql.Records();
  ASSERT_EQ(rows.size(), 4u);
  for (const Row& r : rows) EXPECT_TRUE(r.decodes);
  // Stream a: 1000 key, 1000 (appended after it), 1040.
  EXPECT_EQ(rows[0].time, 1000);
  EXPECT_TRUE(rows[0].key);
  EXPECT_EQ(rows[1].time, 1000);
  EXPECT_FALSE(rows[1].key);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[2].time, 1040);
  EXPECT_EQ(rows[0].payload, test::PayloadFor(a, 1000));
  seen = Summaries(w.get());
  EXPECT_EQ(seen.at(a).recordCount, 3u);
  EXPECT_EQ(seen.at(a).firstTime, 1000);
  EXPECT_EQ(seen.at(b).recordCount, 1u);
  EXPECT_EQ(seen.at(b).info.name, "back");

  bool any = false;
  std::int64_t first = 0, last = 0;
  ASSERT_TRUE(w->RecordsWithin(a, 1001, 5000, &any, &first, &last, &error));
  EXPECT_TRUE(any);
  EXPECT_EQ(first, 1040);
  EXPECT_EQ(last, 1040);
  ASSERT_TRUE(w->RecordsWithin(a, 2000, 5000, &any, &first, &last, &error));
  EXPECT_FALSE(any);

  // Calls out of order.
  EXPECT_FALSE(w->Append(MakeRecord(a, 2000, true), &error));
  EXPECT_FALSE(w->CommitBatch(&error));
  ASSERT_TRUE(w->BeginBatch(&error));
  EXPECT_FALSE(w->BeginBatch(&error));
  ASSERT_TRUE(w->Append(MakeRecord(a, 2000, true), &error));
  w->RollbackBatch();
  EXPECT_EQ(sql.Value("SELECT count(*) FROM records"), "4");
  EXPECT_EQ(Summaries(w.get()).at(a).recordCount, 3u);
}

// A commit that fails leaves nothing of its batch, says so, and the writer
// commits the next batch once the cause is gone.
TEST_F(PgWriterTest, FailedCommitLeavesNothing) {
  auto w = Open(Writer::OpenMode::kCreateIfMissing, 300);
  ASSERT_TRUE(w);
  const StreamId a = MakeStreamId(1), b = MakeStreamId(2);
  std::string error;
  ASSERT_TRUE(w->AddStream({a, "a", {}}, &error)) << error;
  ASSERT_TRUE(w->AppendBatch({MakeRecord(a, 1000, true)}, &error)) << error;

  struct Cause {
    const char* name;
    // Makes the next commit fail; returns what undoes it.
    std::function<std::function<void()>()> make;
  };
  Sql other(store_);
  auto second = Open(Writer::OpenMode::kOpenExisting);
  ASSERT_TRUE(second);
  const std::vector<Cause> causes = {
      {"a lock held past the lock timeout",
       [&] {
         other.Value("BEGIN");
         other.Value("LOCK TABLE records IN ACCESS EXCLUSIVE MODE");
         return std::function<void()>([&] { other.Value("ROLLBACK"); });
       }},
      {"a stream of the batch added meanwhile by another writer",
       [&] {
         std::string e;
         EXPECT_TRUE(second->AddStream({b, "theirs", {}}, &e)) << e;
         return std::function<void()>([] {});
       }},
  };
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w->BeginBatch(&error)) << error;
    bool found = true;
    StreamSummary held;
    ASSERT_TRUE(w->FindStream(b, &found, &held, &error)) << error;
    if (!found) {
      ASSERT_TRUE(w->AddStream({b, "ours", {}}, &error)) << error;
    }
    ASSERT_TRUE(w->Append(MakeRecord(a, 2000, true), &error));
    ASSERT_TRUE(w->Append(MakeRecord(b, 2000, true), &error));
    const std::function<void()> undo = c.make();
    EXPECT_FALSE(w->CommitBatch(&error));
    EXPECT_NE(error.find("rolled back"), std::string::npos) << error;
    undo();
    EXPECT_FALSE(w->InBatch());
    EXPECT_EQ(other.Value("SELECT count(*) FROM records"), "1");
    EXPECT_EQ(other.Value("SELECT record_count FROM streams WHERE name = 'a'"),
              "1");
    EXPECT_EQ(other.Value("SELECT count(*) FROM streams WHERE name = 'ours'"),
              "0");
  }
  // The stream the other writer added, found, takes records.
  bool found = false;
  StreamSummary held;
  ASSERT_TRUE(w->FindStream(b, &found, &held, &error)) << error;
  ASSERT_TRUE(found);
  ASSERT_TRUE(w->AppendBatch(
      {MakeRecord(a, 3000, true), MakeRecord(b, 3000, true)}, &error))
      << error;
  EXPECT_EQ(other.Value("SELECT count(*) FROM records"), "3");
  EXPECT_EQ(
      other.Value("SELECT record_count FROM streams WHERE name = 'theirs'"),
      "1");
}

// Two writers commit at once batches that add a stream of one name as the
// only one of it. The first commit is held after its stream's row went in
// (a trigger waits for a lock the test holds); the second waits for the
// first to commit, then finds its stream and fails, and the store holds one
// stream of the name, which the second writer can then extend. The day's
// partition exists already, so that the commits meet only at the name.
TEST_F(PgWriterTest, BatchesThatAddOneNameTogetherAddOneStream) {
  auto first = Open();
  auto second = Open(Writer::OpenMode::kOpenExisting);
  ASSERT_TRUE(first && second);
  std::string error;
  const StreamId yard = MakeStreamId(9);
  ASSERT_TRUE(first->AddStream({yard, "yard", {}}, &error)) << error;
  ASSERT_TRUE(first->AppendBatch({MakeRecord(yard, 500, true)}, &error))
      << error;
  Sql other(store_);
  other.Value(
      "CREATE FUNCTION nimbo_wait() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN PERFORM pg_advisory_xact_lock_shared(4242); RETURN NEW; END"
      " $$");
  other.Value(
      "CREATE TRIGGER nimbo_wait AFTER INSERT ON streams FOR EACH ROW"
      " EXECUTE FUNCTION nimbo_wait()");
  other.Value("SELECT pg_advisory_lock(4242)");
  const auto waiting = [&](const char* n) {
    return test::WaitUntil(
        [&] {
          return other.Value(
                     "SELECT count(*) FROM pg_stat_activity"
                     " WHERE wait_event_type = 'Lock'"
                     " AND datname = current_database()") == n;
        },
        std::chrono::seconds(20));
  };
  struct Outcome {
    bool committed = false;
    std::string error;
  };
  const auto commit = [](Writer* w, const StreamId& id, Outcome* out) {
    return std::thread([w, id, out] {
      out->committed = w->BeginBatch(&out->error) &&
                       w->AddStream({id, "gate", {}}, Writer::StreamName::kOwn,
                                    &out->error) &&
                       w->Append(MakeRecord(id, 1000, true), &out->error) &&
                       w->CommitBatch(&out->error);
    });
  };
  const StreamId ours = MakeStreamId(1), theirs = MakeStreamId(2);
  Outcome a, b;
  std::thread ta = commit(first.get(), ours, &a);
  EXPECT_TRUE(waiting("1"));
  std::thread tb = commit(second.get(), theirs, &b);
  EXPECT_TRUE(waiting("2"));
  other.Value("SELECT pg_advisory_unlock(4242)");
  ta.join();
  tb.join();
  EXPECT_TRUE(a.committed) << a.error;
  EXPECT_FALSE(b.committed);
  EXPECT_TRUE(second->NameTaken());
  EXPECT_NE(b.error.find("stream " + ours.guid.ToString() +
                         ":0 is named 'gate' already"),
            std::string::npos)
      << b.error;
  EXPECT_EQ(other.Value("SELECT count(*) FROM streams WHERE name = 'gate'"),
            "1");
  EXPECT_EQ(other.Value("SELECT count(*) FROM records"), "2");

  other.Value("DROP TRIGGER nimbo_wait ON streams");
  bool found = false;
  StreamSummary held;
  ASSERT_TRUE(second->FindStream(ours, &found, &held, &error)) << error;
  ASSERT_TRUE(found);
  ASSERT_TRUE(second->AppendBatch({MakeRecord(ours, 2000, true)}, &error))
      << error;
  EXPECT_EQ(Summaries(second.get()).at(ours).recordCount, 2u);
}

// The server ends the writer's session: an idle connection is made again
// before a batch is sent, so nothing is lost; one cut while a batch commits
// loses that batch only, and the next goes in.
TEST_F(PgWriterTest, DroppedConnectionIsMadeAgain) {
  auto w = Open();
  ASSERT_TRUE(w);
  const StreamId a = MakeStreamId(1);
  std::string error;
  ASSERT_TRUE(w->AddStream({a, "a", {}}, &error)) << error;
  Sql other(store_);
  const std::string kill =
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
      " WHERE datname = current_database() AND pid <> pg_backend_pid()";
  EXPECT_EQ(other.Value(kill), "1");
  ASSERT_TRUE(w->AppendBatch({MakeRecord(a, 1000, true)}, &error)) << error;
  EXPECT_TRUE(w->Connected());

  // Cut in the middle: a lock makes the commit wait, the session ends.
  other.Value("BEGIN");
  other.Value("LOCK TABLE streams IN ACCESS EXCLUSIVE MODE");
  std::thread cutter = EndSessionOnceWaiting("TRUE");
  ASSERT_TRUE(w->BeginBatch(&error));
  ASSERT_TRUE(w->Append(MakeRecord(a, 2000, true), &error));
  EXPECT_FALSE(w->CommitBatch(&error));
  cutter.join();
  other.Value("ROLLBACK");
  EXPECT_NE(error.find("rolled back"), std::string::npos) << error;
  EXPECT_FALSE(w->Connected());
  ASSERT_TRUE(w->AppendBatch({MakeRecord(a, 3000, true)}, &error)) << error;
  EXPECT_TRUE(w->Connected());
  ExpectRecordsAt1000And3000(w.get(), a, &other);
}

// The server ends the writer's session while a batch larger than the
// socket buffers is being copied (each row waits for a lock the test holds,
// so the copy is stopped half-way with the writer still sending): the
// commit fails within a bound with a clear text, nothing of the batch is
// in the store, and the next batch, on a new connection, goes in.
TEST_F(PgWriterTest, SessionEndedDuringACopyFailsOnlyThatBatch) {
  auto w = Open();
  ASSERT_TRUE(w);
  const StreamId a = MakeStreamId(1);
  std::string error;
  ASSERT_TRUE(w->AddStream({a, "a", {}}, &error)) << error;
  ASSERT_TRUE(w->AppendBatch({MakeRecord(a, 1000, true)}, &error)) << error;
  Sql other(store_);
  other.Value(
      "CREATE FUNCTION nimbo_wait() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN PERFORM pg_advisory_xact_lock_shared(4242); RETURN NEW; END"
      " $$");
  other.Value(
      "CREATE TRIGGER nimbo_wait BEFORE INSERT ON records FOR EACH ROW"
      " EXECUTE FUNCTION nimbo_wait()");
  other.Value("SELECT pg_advisory_lock(4242)");

  // 64 MiB of records: far more than the socket buffers hold.
  std::vector<Record> batch;
  for (int i = 0; i < 256; ++i) {
    Record r = MakeRecord(a, 2000 + i, i == 0);
    r.extra.emplace_back();
    r.extra.back().data.assign(std::size_t{1} << 18, 7);
    batch.push_back(std::move(r));
  }
  // Once the copy has started and its first row waits.
  std::thread cutter = EndSessionOnceWaiting("query LIKE 'COPY records%'");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->AppendBatch(batch, &error));
  const auto took = std::chrono::steady_clock::now() - start;
  cutter.join();
  other.Value("SELECT pg_advisory_unlock(4242)");
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_NE(error.find("cannot append records"), std::string::npos) << error;
  EXPECT_NE(error.find("rolled back"), std::string::npos) << error;
  EXPECT_FALSE(w->InBatch());
  EXPECT_EQ(other.Value("SELECT count(*) FROM records"), "1");
  EXPECT_EQ(other.Value("SELECT record_count FROM streams"), "1");

  other.Value("DROP TRIGGER nimbo_wait ON records");
  ASSERT_TRUE(w->AppendBatch({MakeRecord(a, 3000, true)}, &error)) << error;
  ExpectRecordsAt1000And3000(w.get(), a, &other);
}

// A copy that cannot go on, on a connection that is still up (what a failed
// send leaves): abandoning it ends the copy without waiting for ever, the
// rollback then runs on the same connection, and nothing was written.
TEST_F(PgWriterTest, AnAbandonedCopyLeavesTheConnectionUsable) {
  {
    auto w = Open();
    ASSERT_TRUE(w);
    std::string error;
    const StreamId a = MakeStreamId(1);
    ASSERT_TRUE(w->AddStream({a, "a", {}}, &error)) << error;
    ASSERT_TRUE(w->AppendBatch({MakeRecord(a, 1000, true)}, &error)) << error;
  }
  Sql sql(store_);
  PGconn* c = sql.conn;
  sql.Value("BEGIN");
  PGresult* copy = PQexec(
      c, "COPY records (stream, time, key, body) FROM STDIN (FORMAT binary)");
  ASSERT_EQ(PQresultStatus(copy), PGRES_COPY_IN) << PQresultErrorMessage(copy);
  PQclear(copy);
  // Half a header.
  ASSERT_EQ(PQputCopyData(c, "PGCOPY\n", 7), 1);
  // What a drain that only collects results would be answered, for ever.
  for (int i = 0; i < 3; ++i) {
    RecordStore::PgResult r(PQgetResult(c));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COPY_IN);
  }
  EXPECT_TRUE(RecordStore::PgAbandonCopy(c, "abandoned"));
  EXPECT_EQ(PQtransactionStatus(c), PQTRANS_INERROR);
  sql.Value("ROLLBACK");
  EXPECT_EQ(PQtransactionStatus(c), PQTRANS_IDLE);
  EXPECT_EQ(sql.Value("SELECT count(*) FROM records"), "1");
  // Outside a copy it changes nothing.
  EXPECT_TRUE(RecordStore::PgAbandonCopy(c, "abandoned"));
  EXPECT_EQ(sql.Value("SELECT 1"), "1");
}

// Writers on a new store all at once (the first makes it), each with
// streams of its own, their
// batches spread over three days (each new day's partition made by
// whichever writer needs it first): every record arrives, in order, with
// its counters.
TEST_F(PgWriterTest, ManyWritersAtOnce) {
  constexpr int kWriters = 8, kBatches = 12, kPerBatch = 10;
  constexpr std::int64_t kDay = 86400000;
  constexpr std::int64_t kStart = 1767225600000 - 2 * kDay;  // 2025-12-30
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // What a call says is kept only when it fails.
      std::string error;
      auto fail = [&] {
        errors[i] = error;
        ++failures;
      };
      auto w =
          test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
      if (!w) {
        fail();
        return;
      }
      const StreamId s = MakeStreamId(static_cast<std::uint8_t>(10 + i));
      if (!w->AddStream({s, "cam " + std::to_string(i), {}}, &error)) {
        fail();
        return;
      }
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Record> batch;
        for (int r = 0; r < kPerBatch; ++r) {
          // Batch b of every writer lies on day b / 4.
          const std::int64_t t =
              kStart + (b / 4) * kDay + (b % 4) * 1000 + r * 100 + i;
          batch.push_back(MakeRecord(s, t, r == 0));
        }
        if (!w->AppendBatch(batch, &error)) {
          ++failures;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  ASSERT_EQ(failures.load(), 0);

  Sql sql(store_);
  const std::vector<Row> rows = sql.Records();
  ASSERT_EQ(rows.size(), std::size_t{kWriters * kBatches * kPerBatch});
  std::map<std::int64_t, std::vector<std::int64_t>> byStream;
  std::map<std::string, int> byPartition;
  for (const Row& r : rows) {
    EXPECT_TRUE(r.decodes);
    byStream[r.stream].push_back(r.time);
    ++byPartition[r.partition];
  }
  EXPECT_EQ(byStream.size(), std::size_t{kWriters});
  for (const auto& [stream, times] : byStream) {
    EXPECT_EQ(times.size(), std::size_t{kBatches * kPerBatch});
  }
  EXPECT_EQ(byPartition,
            (std::map<std::string, int>{{"records_d20251230", 320},
                                        {"records_d20251231", 320},
                                        {"records_d20260101", 320}}));
  EXPECT_EQ(sql.Value("SELECT sum(record_count) FROM streams"),
            std::to_string(kWriters * kBatches * kPerBatch));
  EXPECT_EQ(sql.Value("SELECT count(*) FROM streams s WHERE record_count <>"
                      " (SELECT count(*) FROM records r WHERE r.stream = s.id)"
                      " OR first_time <> (SELECT min(time) FROM records r"
                      "   WHERE r.stream = s.id)"
                      " OR last_time <> (SELECT max(time) FROM records r"
                      "   WHERE r.stream = s.id)"),
            "0");
}

// A clip that starts at midnight has decode times from 80 ms before it:
// one batch lands in the partitions of both days and reads back whole.
TEST_F(PgWriterTest, BatchAcrossMidnightLandsInTwoPartitions) {
  auto w = Open();
  ASSERT_TRUE(w);
  constexpr std::int64_t kMidnight = 1767225600000;  // 2026-01-01T00:00:00Z
  const StreamId a = MakeStreamId(1);
  std::string error;
  ASSERT_TRUE(w->AddStream({a, "a", {}}, &error)) << error;
  std::vector<Record> batch;
  for (int i = 0; i < 6; ++i) {
    batch.push_back(MakeRecord(a, kMidnight - 80 + 40 * i, i == 0));
  }
  ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
  Sql sql(store_);
  const std::vector<Row> rows = sql.Records();
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].time, kMidnight - 80 + 40 * static_cast<int>(i));
    EXPECT_EQ(rows[i].partition, rows[i].time < kMidnight
                                     ? "records_d20251231"
                                     : "records_d20260101");
    EXPECT_TRUE(rows[i].decodes);
  }
  const StreamSummary s = Summaries(w.get()).at(a);
  EXPECT_EQ(s.firstTime, kMidnight - 80);
  EXPECT_EQ(s.lastTime, kMidnight + 120);
}

TEST(PgWriterStandby, RefusedWithAClearText) {
  REQUIRE_SERVER();
  std::string error;
  auto primary = PgCluster::Create({}, &error);
  ASSERT_TRUE(primary) << error;
  ASSERT_TRUE(primary->CreateDatabase("video", &error)) << error;
  {
    auto w = test::OpenWriter(primary->StoreName("video"),
                              Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
  }
  auto standby = primary->CreateStandby(false, &error);
  ASSERT_TRUE(standby) << error;
  ASSERT_TRUE(primary->WaitReplayed(*standby, &error)) << error;
  for (const auto mode :
       {Writer::OpenMode::kOpenExisting, Writer::OpenMode::kCreateIfMissing}) {
    EXPECT_FALSE(test::OpenWriter(standby->StoreName("video"), mode, &error));
    EXPECT_NE(error.find("is a read-only server (a hot standby): record on "
                         "the primary"),
              std::string::npos)
        << error;
  }
}

}  // namespace
}  // namespace Nimbo
