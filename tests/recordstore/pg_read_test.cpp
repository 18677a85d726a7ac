// The PostgreSQL engine's names, schema and partitions, and (with a server)
// its reads. Tests that need a server connect to NIMBO_TEST_PG (a libpq
// keyword string, e.g. "host=127.0.0.1 port=5432 user=postgres
// dbname=postgres") and work in a schema of their own; without it they skip.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Impl/PgSchema.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"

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

// A schema of its own on the server of NIMBO_TEST_PG, dropped at the end.
class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("NIMBO_TEST_PG");
    if (base == nullptr || *base == '\0') {
      GTEST_SKIP() << "NIMBO_TEST_PG (a server store name) is not set";
    }
    base_ = base;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    schema_ = std::string("t_") + info->test_suite_name() + "_" + info->name();
    for (char& c : schema_) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c == '/') c = '_';
    }
    std::string error;
    admin_ = PgConnect(base_, &error);
    ASSERT_TRUE(admin_) << error;
    Admin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    Admin("CREATE SCHEMA " + schema_);
    name_ = base_ + " options='-c search_path=" + schema_ + "'";
  }

  void TearDown() override {
    if (admin_) Admin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  void Admin(const std::string& sql) {
    PgResult r(PQexec(admin_.get(), sql.c_str()));
    ASSERT_TRUE(PgOk(r.get())) << sql << ": " << PQresultErrorMessage(r.get());
  }

  PgConnection Connect() {
    std::string error;
    PgConnection c = PgConnect(name_, &error);
    EXPECT_TRUE(c) << error;
    return c;
  }

  std::string base_;
  std::string schema_;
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

  ASSERT_TRUE(EnsureSchema(c.get(), name_, /*create=*/true, &error)) << error;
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
    Admin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    Admin("CREATE SCHEMA " + schema_);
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
      {base_ + " dbname=no_such_database_here password=secret",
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
  PgConnection ro = PgConnect(name_.substr(0, name_.size() - 1) +
                                  " -c default_transaction_read_only=on'",
                              &error);
  ASSERT_TRUE(ro) << error;
  ASSERT_TRUE(IsReadOnlyServer(ro.get(), name_, &readOnly, &error)) << error;
  EXPECT_TRUE(readOnly);
  EXPECT_FALSE(EnsureSchema(ro.get(), name_, true, &error));
  EXPECT_NE(error.find("is a read-only server (a hot standby): record on the "
                       "primary"),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace RecordStore
}  // namespace Nimbo
