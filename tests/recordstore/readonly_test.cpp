// Stores the user may only read: a read-only file, a read-only directory (as
// an archive or another user's store is), with and without the -wal and -shm
// files a writer leaves. Reading them needs no write access; a writer is
// refused with a text that says why, and nothing is changed.
//
// Permissions do not bind root: run as root, each case runs in a child
// process that has given up root for the "nobody" user. File permissions
// are SQLite's only; a PostgreSQL store's read-only case is the hot standby
// (tests/reliability).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

namespace fs = std::filesystem;
using RecordStore::Database;
using RecordStore::Writer;
using test::MakeCondition;
using test::MakeRecord;
using test::MakeStreamId;

const StreamId kA = MakeStreamId(0x10);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::RunUnprivileged;

class ReadOnlyStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // A directory of its own, whose name holds characters that mean
    // something in a URI.
    root_ = test::FreshStorePath("dir") + " ro ?#%dir";
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0755);
    path_ = root_ + "/store.db";
    std::string error;
    auto writer =
        test::OpenWriter(path_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->AddStream({kA, "a", {}}, &error));
    ASSERT_TRUE(AppendRecords(writer.get(), 0, 10, &error)) << error;
  }

  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  static bool AppendRecords(Writer* writer, std::int64_t from, std::int64_t to,
                            std::string* error) {
    std::vector<RecordStore::Record> records;
    for (std::int64_t t = from; t < to; ++t) {
      records.push_back(MakeRecord(kA, t, t % 5 == 0));
    }
    return writer->AppendBatch(records, error);
  }

  // Leaves commits of 10 more records in the store's -wal file (and its
  // -shm), as a writer that was killed leaves them: a second connection
  // stays open while the writer closes, so nothing is folded into the file;
  // the files are copied as they are meanwhile.
  void LeaveCommitsInTheWal(bool keepShm) {
    const std::string live = root_ + "/live.db";
    fs::rename(path_, live);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(live.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM records", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    {
      std::string error;
      auto writer =
          test::OpenWriter(live, Writer::OpenMode::kOpenExisting, &error);
      ASSERT_TRUE(writer) << error;
      ASSERT_TRUE(AppendRecords(writer.get(), 10, 20, &error)) << error;
    }
    ASSERT_GT(fs::file_size(live + "-wal"), 0u);
    fs::copy_file(live, path_);
    fs::copy_file(live + "-wal", path_ + "-wal");
    if (keepShm) fs::copy_file(live + "-shm", path_ + "-shm");
    sqlite3_close(holder);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(live + suffix);
    }
  }

  void MakeReadOnly(bool directoryToo) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ::chmod((path_ + suffix).c_str(), 0444);
    }
    ::chmod(root_.c_str(), directoryToo ? 0555 : 0777);
  }

  // The records a full read of the store delivers, or -1.
  int CountRecords() {
    std::string error;
    auto database = Database::Open(path_, &error);
    EXPECT_TRUE(database) << error;
    if (!database) return -1;
    std::vector<RecordStore::StreamSummary> streams;
    EXPECT_TRUE(database->ListStreams(&streams, &error)) << error;
    test::ReadCollector collector;
    Ferrow::Unknown* unknown = nullptr;
    EXPECT_EQ(database->QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown),
              0);
    Ferrow::ReadQuery* query = Ferrow::ReadQuery::FromUnknown(unknown);
    if (query == nullptr) return -1;
    query->SetResultObserver(&collector);
    const ReadCondition all = MakeCondition({kA}, {}, 0, 1000);
    EXPECT_EQ(query->Query(&all), 0);
    EXPECT_TRUE(collector.WaitForReads(1));
    const test::SeenRead read = collector.Reads().at(0);
    EXPECT_EQ(read.endCode, DbNoMoreRecords);
    EXPECT_EQ(streams.size(), 1u);
    if (!streams.empty()) {
      EXPECT_EQ(streams[0].recordCount, read.records.size());
    }
    return static_cast<int>(read.records.size());
  }

  void Unprivileged(const std::function<void()>& body) {
    std::string why;
    if (!RunUnprivileged(body, &why)) GTEST_SKIP() << why;
  }

  std::string root_;
  std::string path_;
};

TEST_F(ReadOnlyStoreTest, ReadOnlyFileReads) {
  MakeReadOnly(false);
  Unprivileged([&] { EXPECT_EQ(CountRecords(), 10); });
}

TEST_F(ReadOnlyStoreTest, ReadOnlyDirectoryWithoutWalReads) {
  MakeReadOnly(true);
  const std::string before = ReadFile(path_);
  Unprivileged([&] { EXPECT_EQ(CountRecords(), 10); });
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_FALSE(fs::exists(path_ + "-shm"));
}

TEST_F(ReadOnlyStoreTest, ReadOnlyDirectoryWithWalAndShmReadsTheWalToo) {
  ASSERT_NO_FATAL_FAILURE(LeaveCommitsInTheWal(true));
  MakeReadOnly(true);
  Unprivileged([&] { EXPECT_EQ(CountRecords(), 20); });
}

TEST_F(ReadOnlyStoreTest, WalThatCannotBeReadIsRefusedWithWhy) {
  // Its commits need a -shm file that cannot be made there: reading the file
  // alone would show the store without them, as if complete.
  ASSERT_NO_FATAL_FAILURE(LeaveCommitsInTheWal(false));
  MakeReadOnly(true);
  const std::string before = ReadFile(path_);
  const std::string wal = ReadFile(path_ + "-wal");
  Unprivileged([&] {
    std::string error;
    EXPECT_FALSE(Database::Open(path_, &error));
    EXPECT_EQ(error.rfind(path_ + ": cannot read the record store here", 0), 0u)
        << error;
    EXPECT_NE(error.find("-wal file holds commits"), std::string::npos)
        << error;
  });
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(ReadFile(path_ + "-wal"), wal);
}

TEST_F(ReadOnlyStoreTest, WriterIsRefusedWithWhy) {
  struct Case {
    const char* name;
    bool directoryToo;
    const char* expected;
  } cases[] = {
      {"read-only file", false, "the record store is read-only here"},
      {"read-only directory", true, "the record store is read-only here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeReadOnly(c.directoryToo);
    const std::string before = ReadFile(path_);
    Unprivileged([&] {
      for (auto mode : {Writer::OpenMode::kOpenExisting,
                        Writer::OpenMode::kCreateIfMissing}) {
        std::string error;
        EXPECT_FALSE(test::OpenWriter(path_, mode, &error));
        EXPECT_EQ(error.rfind(path_ + ": " + c.expected, 0), 0u) << error;
      }
    });
    EXPECT_EQ(ReadFile(path_), before);
  }
}

TEST_F(ReadOnlyStoreTest, WriterInAReadOnlyDirectoryIsRefusedWithWhy) {
  // The file may be written, but its -wal and -shm files cannot be made.
  ::chmod(path_.c_str(), 0666);
  ::chmod(root_.c_str(), 0555);
  const std::string before = ReadFile(path_);
  Unprivileged([&] {
    std::string error;
    EXPECT_FALSE(
        test::OpenWriter(path_, Writer::OpenMode::kOpenExisting, &error));
    EXPECT_EQ(
        error.rfind(path_ + ": the record store cannot be written here", 0), 0u)
        << error;
    // Reading needs none of that.
    EXPECT_EQ(CountRecords(), 10);
  });
  EXPECT_EQ(ReadFile(path_), before);
}

}  // namespace
}  // namespace Nimbo
