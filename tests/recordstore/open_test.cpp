// Opening files that are not (usable) record stores, for the writer and the
// reading database alike: a clear error naming the file, nothing created or
// changed, no crash. About SQLite files; a database of a PostgreSQL server
// that is no store has tests of its own with the PostgreSQL engine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using RecordStore::Database;
using RecordStore::Writer;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

void RunSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// A valid store with one stream and one record, then `sql` run on it.
void MakeStoreThen(const std::string& path, const char* sql) {
  std::string error;
  auto writer =
      test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->AddStream({test::MakeStreamId(1), "s", {}}, &error));
  ASSERT_TRUE(writer->AppendBatch(
      {test::MakeRecord(test::MakeStreamId(1), 0, true)}, &error));
  writer.reset();
  if (sql != nullptr) RunSql(path, sql);
}

struct BadFile {
  const char* name;
  std::function<void(const std::string& path)> make;  // null: no file
  const char* expected;                               // part of the error text
};

std::vector<BadFile> BadFiles() {
  return {
      {"missing file", nullptr, "cannot open"},
      {"text file",
       [](const std::string& p) {
         WriteFile(p, std::string(5000, 'x') + "not a database\n");
       },
       "not a record store"},
      {"empty file", [](const std::string& p) { WriteFile(p, ""); },
       "not a record store"},
      {"another program's SQLite file",
       [](const std::string& p) {
         RunSql(p, "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
       },
       "not a record store (application id 0x00000000)"},
      {"store of a later schema version",
       [](const std::string& p) { MakeStoreThen(p, "PRAGMA user_version=2"); },
       "schema version 2"},
      {"store without its read index",
       [](const std::string& p) {
         MakeStoreThen(p, "DROP INDEX records_by_time");
       },
       "records_by_time"},
  };
}

TEST(OpenTest, DatabaseRefusesWhatIsNoStore) {
  for (const BadFile& bad : BadFiles()) {
    const std::string path = test::FreshStorePath(bad.name);
    if (bad.make) bad.make(path);
    const std::string before = ReadFile(path);
    std::string error;
    EXPECT_FALSE(Database::Open(path, &error)) << bad.name;
    EXPECT_NE(error.find(path), std::string::npos) << bad.name << ": " << error;
    EXPECT_NE(error.find(bad.expected), std::string::npos)
        << bad.name << ": " << error;
    EXPECT_EQ(Exists(path), bad.make != nullptr) << bad.name;
    EXPECT_EQ(ReadFile(path), before) << bad.name;
  }
}

TEST(OpenTest, WriterRefusesWhatIsNoStore) {
  for (const BadFile& bad : BadFiles()) {
    // The writer needs no read index.
    if (std::string(bad.name) == "store without its read index") continue;
    for (auto mode : {Writer::OpenMode::kOpenExisting,
                      Writer::OpenMode::kCreateIfMissing}) {
      const bool creates =
          mode == Writer::OpenMode::kCreateIfMissing &&
          (bad.make == nullptr || std::string(bad.name) == "empty file");
      if (creates) continue;  // covered below
      const std::string path = test::FreshStorePath(bad.name);
      if (bad.make) bad.make(path);
      const std::string before = ReadFile(path);
      std::string error;
      EXPECT_FALSE(test::OpenWriter(path, mode, &error)) << bad.name;
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_NE(error.find(bad.expected), std::string::npos)
          << bad.name << ": " << error;
      EXPECT_EQ(ReadFile(path), before) << bad.name;
    }
  }
}

TEST(OpenTest, CreateMakesAStoreOfAMissingOrEmptyFile) {
  for (bool empty : {false, true}) {
    const std::string path = test::FreshStorePath();
    if (empty) WriteFile(path, "");
    std::string error;
    ASSERT_TRUE(
        test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error))
        << error;
    ASSERT_TRUE(Database::Open(path, &error)) << error;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                 "wal");
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
}

// Zeroing freed pages would write every page a prune frees through the WAL
// once more; the store's connections turn it off whatever SQLite's default.
TEST(OpenTest, ConnectionsDoNotZeroFreedPages) {
  const std::string path = test::FreshStorePath();
  for (RecordStore::OpenFor purpose :
       {RecordStore::OpenFor::kCreating, RecordStore::OpenFor::kWriting,
        RecordStore::OpenFor::kReading}) {
    std::string error;
    RecordStore::Connection db = RecordStore::OpenStore(path, purpose, &error);
    ASSERT_TRUE(db) << error;
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db.get(), "PRAGMA secure_delete", -1, &s, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 0)
        << "purpose " << static_cast<int>(purpose);
    sqlite3_finalize(s);
  }
}

TEST(OpenTest, MissingDirectoryIsReportedWithThePath) {
  const std::string path = test::FreshStorePath() + ".d/none/store.db";
  std::string error;
  EXPECT_FALSE(
      test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error));
  EXPECT_NE(error.find(path + ": cannot open"), std::string::npos) << error;
}

}  // namespace
}  // namespace Nimbo
