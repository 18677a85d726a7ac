// The test clusters do what the store's tests rely on: a password that only
// the password file holds, a restart after a kill that keeps what was
// committed, a standby that replays the primary and refuses writes until it
// is promoted.
#include "PgCluster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace Nimbo {
namespace test {
namespace {

// Checks both halves of the arrangement: the connection string carries no password, and connecting
// fails once the password file can't be found.
TEST(PgClusterTest, PasswordOnlyInTheProgramsPasswordFile) {
  NIMBO_REQUIRE_PG_SERVER();
  PgCluster* cluster = PgCluster::Shared();
  ASSERT_NE(cluster, nullptr);
  const std::string store = cluster->FreshDatabase();
  ASSERT_FALSE(store.empty());
  EXPECT_EQ(store.find(':', std::string("postgresql://").size()),
            store.find(":" + std::to_string(cluster->port())))
      << "no password in " << store;

  const char* passFile = std::getenv("PGPASSFILE");
  ASSERT_NE(passFile, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(passFile, &info), 0);
  // The mask drops the file type bits. The mode matters because libpq ignores a password file that
  // group or others can access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string db = store.substr(store.rfind('/') + 1);
  std::string value;
  std::string error;
  ASSERT_TRUE(cluster->Query(db, "SELECT current_database()", &value, &error))
      << error;
  EXPECT_EQ(value, db);

  // Without the password file the server refuses the connection.
  const std::string saved = passFile;
  ::setenv("PGPASSFILE", "/nonexistent", 1);
  // EXPECT rather than ASSERT, since an early return would skip restoring PGPASSFILE and upset
  // later tests in this process.
  EXPECT_FALSE(cluster->Query(db, "SELECT 1", nullptr, &error));
  ::setenv("PGPASSFILE", saved.c_str(), 1);
  EXPECT_NE(error.find("password"), std::string::npos) << error;
  // Succeeding again shows that the refusal came from the missing file and not from a stopped
  // server.
  EXPECT_TRUE(cluster->Query(db, "SELECT 1", nullptr, &error)) << error;
}

// Creates a cluster of its own, because killing the shared one would disturb other tests.
TEST(PgClusterTest, KilledServerRestartsWithWhatWasCommitted) {
  NIMBO_REQUIRE_PG_SERVER();
  std::string error;
  auto cluster = PgCluster::Create(PgClusterOptions{true}, &error);
  ASSERT_TRUE(cluster) << error;
  ASSERT_TRUE(
      cluster->Query("postgres", "CREATE TABLE t (v int)", nullptr, &error))
      << error;
  ASSERT_TRUE(
      cluster->Query("postgres", "INSERT INTO t VALUES (7)", nullptr, &error))
      << error;
  const int port = cluster->port();
  ASSERT_TRUE(cluster->Kill(&error)) << error;
  // Shows that the server is really down; otherwise a Kill without effect would let the rest pass.
  EXPECT_FALSE(cluster->Query("postgres", "SELECT 1", nullptr, &error));
  ASSERT_TRUE(cluster->Start(&error)) << error;
  // Connection strings handed out before the kill name this port, so a restart has to keep it.
  EXPECT_EQ(cluster->port(), port);
  std::string value;
  ASSERT_TRUE(
      cluster->Query("postgres", "SELECT sum(v) FROM t", &value, &error))
      << error;
  EXPECT_EQ(value, "7");

  // Start must work after an orderly stop as well as after the kill above.
  ASSERT_TRUE(cluster->Stop(&error)) << error;
  ASSERT_TRUE(cluster->Start(&error)) << error;
  EXPECT_TRUE(cluster->Query("postgres", "SELECT 1", nullptr, &error)) << error;
}

TEST(PgClusterTest, StandbyReplaysRefusesWritesUntilPromoted) {
  NIMBO_REQUIRE_PG_SERVER();
  std::string error;
  auto primary = PgCluster::Create(PgClusterOptions{}, &error);
  ASSERT_TRUE(primary) << error;
  auto standby = primary->CreateStandby(/*synchronous=*/true, &error);
  ASSERT_TRUE(standby) << error;
  ASSERT_TRUE(
      primary->Query("postgres", "CREATE TABLE t (v int)", nullptr, &error))
      << error;
  ASSERT_TRUE(primary->Query("postgres", "INSERT INTO t VALUES (1), (2)",
                             nullptr, &error))
      << error;
  // Even with synchronous replication a commit can be acknowledged before the standby has applied
  // it, so reading without this wait could miss the rows.
  ASSERT_TRUE(primary->WaitReplayed(*standby, &error)) << error;

  std::string value;
  ASSERT_TRUE(
      standby->Query("postgres", "SELECT sum(v) FROM t", &value, &error))
      << error;
  EXPECT_EQ(value, "3");
  ASSERT_TRUE(
      standby->Query("postgres", "SELECT pg_is_in_recovery()", &value, &error))
      << error;
  // PostgreSQL's text form of true: the standby is still replaying.
  EXPECT_EQ(value, "t");
  EXPECT_FALSE(
      standby->Query("postgres", "INSERT INTO t VALUES (3)", nullptr, &error));
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;

  // The primary goes first, so the promotion has to work without it, as in a real failover.
  ASSERT_TRUE(primary->Kill(&error)) << error;
  ASSERT_TRUE(standby->Promote(&error)) << error;
  EXPECT_TRUE(
      standby->Query("postgres", "INSERT INTO t VALUES (3)", nullptr, &error))
      << error;
  ASSERT_TRUE(
      standby->Query("postgres", "SELECT sum(v) FROM t", &value, &error))
      << error;
  // 1 + 2 + 3: the replayed rows survived the promotion and the refused insert left nothing
  // behind, which would have made it 9.
  EXPECT_EQ(value, "6");
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
