// A store folder's writer on a small tmpfs that the test mounts (as root)
// and that the writer fills: the batch that finds no room, whether in its
// segment's write or in the index's commit, fails with Writer::DiskFull,
// changes nothing that was committed and leaves no byte past a segment's
// committed end; once space is freed the same batch goes in. Skipped with
// one line where the machine refuses the mount.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

namespace fs = std::filesystem;
using RecordStore::Writer;

const StreamId kA = test::MakeStreamId(0x31);

// A tmpfs of `size` on a fresh folder, unmounted when the guard goes.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& size) {
    char pattern[] = "/tmp/nimbo-diskfull-writer-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    const std::string options = "size=" + size;
    mounted_ =
        ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::string("mount -t tmpfs: ") + strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

std::string Sql(const std::string& path, const std::string& sql) {
  std::string value;
  std::string error;
  EXPECT_TRUE(test::RunSql(path, sql, {}, &value, &error)) << error;
  return value;
}

// Every row's bytes lie within its file, and each file is as long as its
// segment's committed bytes: nothing of a failed batch stays.
void ExpectIndexAndFilesAgree(const std::string& path) {
  const std::string folder = RecordStore::SegmentMediaPath(path) + "/" +
                             RecordStore::StreamFolderName(kA) + "/";
  const int segments = std::stoi(Sql(path, "SELECT count(*) FROM segments"));
  for (int i = 0; i < segments; ++i) {
    const std::string id =
        Sql(path, "SELECT id FROM segments ORDER BY id LIMIT 1 OFFSET " +
                      std::to_string(i));
    const std::string end = Sql(path,
                                "SELECT coalesce(max(offset + length), 0)"
                                " FROM records WHERE segment = " +
                                    id);
    std::error_code ec;
    const auto size = fs::file_size(folder + id + ".seg", ec);
    ASSERT_FALSE(ec) << id;
    EXPECT_LE(std::stoull(end), size) << id;
    EXPECT_EQ(
        std::stoull(Sql(path, "SELECT bytes FROM segments WHERE id = " + id)),
        size)
        << id;
  }
}

// Batch `b` of `count` records, each padded by `pad` bytes of data.
std::vector<RecordStore::Record> Batch(int b, int count, std::size_t pad) {
  std::vector<RecordStore::Record> records;
  for (int i = 0; i < count; ++i) {
    RecordStore::Record r = test::MakeRecord(kA, b * 100000 + i, i == 0);
    RecordStore::ExtraPart e;
    e.data.assign(pad, static_cast<std::uint8_t>(b));
    r.extra.push_back(std::move(e));
    records.push_back(std::move(r));
  }
  return records;
}

// The index's open snapshot: while it is held the WAL cannot start over,
// so every commit grows it and needs room of its own.
class PinnedIndex {
 public:
  explicit PinnedIndex(const std::string& store) {
    const std::string index = store + "/index.sqlite";
    if (sqlite3_open_v2(index.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      pinned_ = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM records;",
                             nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~PinnedIndex() {
    if (pinned_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  PinnedIndex(const PinnedIndex&) = delete;
  PinnedIndex& operator=(const PinnedIndex&) = delete;
  bool pinned() const { return pinned_; }

 private:
  sqlite3* db_ = nullptr;
  bool pinned_ = false;
};

// Makes `path` `size` bytes shorter (its space is free again).
bool Shorten(const std::string& path, std::uintmax_t by) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size < by) return false;
  fs::resize_file(path, size - by, ec);
  return !ec;
}

TEST(DiskFullWriterTest, FullDiskFailsTheBatchAloneAndItGoesInLater) {
  TmpfsMount mount("4m");
  if (!mount.mounted()) GTEST_SKIP() << mount.why();
  const std::string path = mount.path() + "/store";
  // Room that the test gives back, in parts, once the disk is full.
  const std::string spare = mount.path() + "/spare";
  {
    std::ofstream out(spare, std::ios::binary);
    out << std::string(1 << 20, 's');
    ASSERT_TRUE(out.good());
  }
  std::string error;
  Writer::Options options;
  options.form = Writer::Form::kSegments;
  auto w =
      Writer::Open(path, Writer::OpenMode::kCreateIfMissing, options, &error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(w->AddStream({kA, "a", {}}, &error)) << error;
  PinnedIndex pin(path);
  ASSERT_TRUE(pin.pinned());
  const int kRecords = 400;
  int committed = 0;
  const auto stored = [&] {
    return Sql(path,
               "SELECT count(*) FROM records WHERE id <= "
               "(SELECT max(id) FROM records)");
  };
  const auto expectNothingChanged = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(w->DiskFull()) << error;
    EXPECT_FALSE(w->LockTimedOut());
    EXPECT_FALSE(w->InBatch());
    ExpectIndexAndFilesAgree(path);
    EXPECT_EQ(stored(), std::to_string(committed * kRecords));
  };

  // Filled by batches: one of them fails, wherever the room ran out.
  std::uintmax_t batchBytes = 0;
  for (; committed < 200; ++committed) {
    const std::string before =
        Sql(path, "SELECT coalesce(sum(bytes), 0) FROM segments");
    if (!w->AppendBatch(Batch(committed, kRecords, 0), &error)) break;
    batchBytes =
        std::stoull(Sql(path, "SELECT coalesce(sum(bytes), 0) FROM segments")) -
        std::stoull(before);
  }
  ASSERT_GT(committed, 0);
  ASSERT_LT(committed, 200) << "the disk never filled";
  expectNothingChanged("the first full batch");
  EXPECT_FALSE(w->AppendBatch(Batch(committed, kRecords, 0), &error));
  expectNothingChanged("the same batch on a disk still full");

  // Room for the batch's segment bytes but not for its index rows: the
  // bytes are written and synced, then the commit fails and cuts them.
  // What the failed batches gave back is taken first: no room at all.
  {
    std::ofstream out(mount.path() + "/rest", std::ios::binary);
    const std::string chunk(4096, 'r');
    while (out.write(chunk.data(), chunk.size())) {
    }
  }
  ASSERT_TRUE(Shorten(spare, batchBytes + 4096));
  EXPECT_FALSE(w->AppendBatch(Batch(committed, kRecords, 0), &error));
  expectNothingChanged("room for the segment only");
  EXPECT_EQ(error.find(".seg"), std::string::npos) << error;

  // Space back: the batch that failed goes in, on the same writer.
  ASSERT_EQ(::unlink(spare.c_str()), 0);
  ASSERT_TRUE(w->AppendBatch(Batch(committed, kRecords, 0), &error)) << error;
  EXPECT_FALSE(w->DiskFull());
  ++committed;
  w.reset();
  ExpectIndexAndFilesAgree(path);
  EXPECT_EQ(stored(), std::to_string(committed * kRecords));
  // Every record reads back whole.
  test::ReadCollector collector;
  test::OpenedQuery q = test::OpenQuery(path, &collector);
  ASSERT_NE(q.query, nullptr);
  const ReadCondition cond = test::MakeCondition({kA}, {}, 0, 1 << 30);
  ASSERT_EQ(q.query->Query(&cond), 0);
  ASSERT_TRUE(collector.WaitForReads(1, std::chrono::seconds(30)));
  const test::SeenRead read = collector.Reads().at(0);
  EXPECT_EQ(read.endCode, DbNoMoreRecords);
  ASSERT_EQ(read.records.size(),
            static_cast<std::size_t>(committed * kRecords));
  for (const test::SeenRecord& r : read.records) {
    ASSERT_EQ(r.videoPayload, test::PayloadFor(kA, r.baseTime)) << r.baseTime;
  }
}

}  // namespace
}  // namespace Nimbo
