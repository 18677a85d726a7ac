// The store folder's own behaviour (SegmentStore.h): reads across segment
// boundaries, prune that unlinks whole segments under running reads, what
// a writer's open repairs after kill -9 at any step, and damaged or foreign
// files, each a clear error or a read that ends with DbRecordFailure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Retention.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

namespace fs = std::filesystem;
using RecordStore::Writer;
using test::MakeStreamId;

const StreamId kA = MakeStreamId(0x21);
constexpr int kPerBatch = 5;

// A writer of a fresh store folder whose segments span `spanMs`.
std::unique_ptr<Writer> OpenFolderWriter(const std::string& path,
                                         std::int64_t spanMs,
                                         std::string* error) {
  Writer::Options options;
  options.segmentSpanMs = spanMs;
  options.form = Writer::Form::kSegments;
  return Writer::Open(path, Writer::OpenMode::kCreateIfMissing, options, error);
}

// Batch `b`: records at b*10 + i, the first a key frame.
std::vector<RecordStore::Record> Batch(int b) {
  std::vector<RecordStore::Record> records;
  for (int i = 0; i < kPerBatch; ++i) {
    records.push_back(test::MakeRecord(kA, b * 10 + i, i == 0));
  }
  return records;
}

test::SeenRead ReadAll(const std::string& path,
                       const std::function<void(std::size_t)>& hook = {}) {
  test::ReadCollector collector;
  if (hook) collector.SetRecordHook(hook);
  test::OpenedQuery q = test::OpenQuery(path, &collector);
  EXPECT_NE(q.query, nullptr);
  if (q.query == nullptr) return {};
  const ReadCondition cond = test::MakeCondition({kA}, {}, 0, 1 << 30);
  EXPECT_EQ(q.query->Query(&cond), 0);
  EXPECT_TRUE(collector.WaitForReads(1, std::chrono::seconds(30)));
  return collector.Reads().at(0);
}

// The segment files of the store, by path.
std::set<std::string> SegmentFiles(const std::string& path) {
  std::set<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(
           RecordStore::SegmentMediaPath(path), ec)) {
    if (e.path().extension() == ".seg") files.insert(e.path().string());
  }
  return files;
}

std::string Sql(const std::string& path, const std::string& sql) {
  std::string value;
  std::string error;
  EXPECT_TRUE(test::RunSql(path, sql, {}, &value, &error)) << error;
  return value;
}

// Every record's body lies inside its file; every file has its row.
void ExpectIndexAndFilesAgree(const std::string& path) {
  const std::string sid = RecordStore::StreamFolderName(kA);
  const int segments = std::stoi(Sql(path, "SELECT count(*) FROM segments"));
  for (int i = 0; i < segments; ++i) {
    const std::string id =
        Sql(path, "SELECT id FROM segments ORDER BY id LIMIT 1 OFFSET " +
                      std::to_string(i));
    const std::string end =
        Sql(path,
            "SELECT coalesce(max(offset + length), 0) FROM records"
            " WHERE segment = " +
                id);
    const std::string file =
        RecordStore::SegmentMediaPath(path) + "/" + sid + "/" + id + ".seg";
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    ASSERT_FALSE(ec) << file;
    EXPECT_LE(std::stoull(end), size) << file;
    EXPECT_EQ(
        std::stoull(Sql(path, "SELECT bytes FROM segments WHERE id = " + id)),
        size)
        << file;
  }
  EXPECT_EQ(SegmentFiles(path).size(), static_cast<std::size_t>(segments));
}

void ExpectPayloads(const test::SeenRead& read) {
  for (const test::SeenRecord& r : read.records) {
    EXPECT_EQ(r.videoPayload, test::PayloadFor(kA, r.baseTime))
        << "time " << r.baseTime;
  }
}

TEST(SegmentStoreTest, ReadsAcrossSegmentBoundariesBothWays) {
  const std::string path = test::FreshStorePath("bounds", true);
  std::string error;
  {
    // A span of 15 ms: a new segment every two batches.
    auto w = OpenFolderWriter(path, 15, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->AddStream({kA, "a", {}}, &error)) << error;
    for (int b = 0; b < 10; ++b) ASSERT_TRUE(w->AppendBatch(Batch(b), &error));
  }
  EXPECT_GE(SegmentFiles(path).size(), 4u);
  ExpectIndexAndFilesAgree(path);
  const test::SeenRead read = ReadAll(path);
  EXPECT_EQ(read.endCode, DbNoMoreRecords);
  ASSERT_EQ(read.records.size(), 50u);
  ExpectPayloads(read);
  // Backward, by groups, through every boundary.
  test::ReadCollector collector;
  test::OpenedQuery q = test::OpenQuery(path, &collector);
  ASSERT_NE(q.query, nullptr);
  const ReadCondition back = test::MakeCondition({kA}, {}, 1000, 0, false);
  ASSERT_EQ(q.query->Query(&back), 0);
  ASSERT_TRUE(collector.WaitForReads(1));
  const test::SeenRead backward = collector.Reads().at(0);
  ASSERT_EQ(backward.records.size(), 50u);
  EXPECT_EQ(backward.records.front().baseTime, 90);
  ExpectPayloads(backward);
}

TEST(SegmentStoreTest, PruneUnlinksWholeSegmentsAndKeepsTheStraddlingOne) {
  const std::string path = test::FreshStorePath("prune", true);
  std::string error;
  auto w = OpenFolderWriter(path, 15, &error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(w->AddStream({kA, "a", {}}, &error)) << error;
  for (int b = 0; b < 10; ++b) ASSERT_TRUE(w->AppendBatch(Batch(b), &error));
  const std::size_t before = SegmentFiles(path).size();
  RecordStore::PruneResult result;
  {
    // Stopped before the mark: nothing goes.
    RecordStore::PruneOptions stop;
    stop.stopRequested = [] { return true; };
    EXPECT_FALSE(RecordStore::Prune(path, 45, stop, &result, &error));
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.removed, 0u);
    EXPECT_EQ(SegmentFiles(path).size(), before);
    // A dry run counts what the run then removes.
    RecordStore::PruneOptions dry;
    dry.dryRun = true;
    ASSERT_TRUE(RecordStore::Prune(path, 45, dry, &result, &error)) << error;
    EXPECT_EQ(SegmentFiles(path).size(), before);
  }
  const std::uint64_t wouldGo = result.removed;
  // Time 45 lies inside a segment: that one stays whole.
  ASSERT_TRUE(RecordStore::Prune(path, 45, {}, &result, &error)) << error;
  EXPECT_LT(SegmentFiles(path).size(), before);
  EXPECT_GT(result.removed, 0u);
  EXPECT_EQ(result.removed, wouldGo);
  ASSERT_EQ(result.streams.size(), 1u);
  EXPECT_LE(result.streams[0].firstTime, 40);
  EXPECT_EQ(result.removed + result.streams[0].kept, 50u);
  ExpectIndexAndFilesAgree(path);
  const test::SeenRead read = ReadAll(path);
  EXPECT_EQ(read.endCode, DbNoMoreRecords);
  ASSERT_FALSE(read.records.empty());
  EXPECT_EQ(read.records.front().baseTime, result.streams[0].firstTime);
  EXPECT_TRUE(read.records.front().keyFrame);
  EXPECT_EQ(read.records.size(), result.streams[0].kept);
  ExpectPayloads(read);
  // The writer goes on into a segment of its own.
  ASSERT_TRUE(w->AppendBatch(Batch(10), &error)) << error;
  ASSERT_TRUE(RecordStore::Prune(path, 1000, {}, &result, &error)) << error;
  ASSERT_TRUE(w->AppendBatch(Batch(200), &error)) << error;
  const test::SeenRead after = ReadAll(path);
  EXPECT_EQ(after.endCode, DbNoMoreRecords);
  EXPECT_EQ(after.records.size(), static_cast<std::size_t>(kPerBatch));
  ExpectIndexAndFilesAgree(path);
}

// A read paused after its second record while a prune removes every
// segment: one that has its (only) file open reads on to its end; one that
// must open a file the prune unlinked ends with DbRecordFailure.
TEST(SegmentStoreTest, ReadsWhilePruneUnlinks) {
  struct Case {
    const char* name;
    std::int64_t spanMs;
    int endCode;
  };
  for (const Case& c : {Case{"one segment", 60000, DbNoMoreRecords},
                        Case{"a segment per batch", 1, DbRecordFailure}}) {
    SCOPED_TRACE(c.name);
    const std::string path = test::FreshStorePath("unlink", true);
    std::string error;
    {
      auto w = OpenFolderWriter(path, c.spanMs, &error);
      ASSERT_TRUE(w) << error;
      ASSERT_TRUE(w->AddStream({kA, "a", {}}, &error)) << error;
      for (int b = 0; b < 4; ++b) {
        ASSERT_TRUE(w->AppendBatch(Batch(b), &error));
      }
    }
    test::Gate gate;
    std::thread pruner([&] {
      if (!gate.WaitArrived()) return;
      RecordStore::PruneResult result;
      std::string pruneError;
      EXPECT_TRUE(RecordStore::Prune(path, 1000, {}, &result, &pruneError))
          << pruneError;
      EXPECT_TRUE(SegmentFiles(path).empty());
      gate.Open();
    });
    const test::SeenRead read = ReadAll(path, [&](std::size_t index) {
      if (index == 1) gate.Arrive();
    });
    pruner.join();
    EXPECT_EQ(read.endCode, c.endCode);
    ExpectPayloads(read);
    if (c.endCode == DbNoMoreRecords) {
      EXPECT_EQ(read.records.size(), 20u);
    }
    EXPECT_TRUE(ReadAll(path).records.empty());
  }
}

// A writer that opens while another is inside a batch does not wait for
// the repair's lock past a second: it opens and leaves the repair.
TEST(SegmentStoreTest, WriterOpensWhileAnotherHoldsTheLock) {
  const std::string path = test::FreshStorePath("held", true);
  std::string error;
  auto holder = OpenFolderWriter(path, 60000, &error);
  ASSERT_TRUE(holder) << error;
  ASSERT_TRUE(holder->AddStream({kA, "a", {}}, &error)) << error;
  ASSERT_TRUE(holder->BeginBatch(&error)) << error;
  for (const RecordStore::Record& r : Batch(0)) {
    ASSERT_TRUE(holder->Append(r, &error)) << error;
  }
  auto other = OpenFolderWriter(path, 60000, &error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(holder->CommitBatch(&error)) << error;
  ASSERT_TRUE(other->AppendBatch(Batch(1), &error)) << error;
  EXPECT_EQ(ReadAll(path).records.size(), 2u * kPerBatch);
  ExpectIndexAndFilesAgree(path);
}

// Child: appends batches forever into a store folder with 10 ms segments,
// prunes every 7th batch, and reports each batch committed with 'c'.
[[noreturn]] void AppendUntilKilled(const std::string& path, int fd) {
  std::string error;
  auto w = OpenFolderWriter(path, 10, &error);
  if (!w) _exit(2);
  bool found = false;
  RecordStore::StreamSummary summary;
  if (!w->FindStream(kA, &found, &summary, &error)) _exit(3);
  int b = found ? static_cast<int>(summary.lastTime / 10) + 1 : 0;
  if (!found && !w->AddStream({kA, "a", {}}, &error)) _exit(4);
  for (;; ++b) {
    if (!w->AppendBatch(Batch(b), &error)) _exit(5);
    if (write(fd, "c", 1) != 1) _exit(6);
    if (b % 7 == 6) {
      RecordStore::PruneResult result;
      if (!RecordStore::Prune(path, (b - 20) * 10, {}, &result, &error)) {
        _exit(7);
      }
    }
  }
}

TEST(SegmentStoreTest, KillNineAtAnyStepLeavesARepairableStore) {
  const std::string path = test::FreshStorePath("kill", true);
  std::mt19937 random(2121);
  int committed = 0;  // batches the children reported, over all rounds
  for (int round = 0; round < 100; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      AppendUntilKilled(path, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int>(2000, 30000)(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << status;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) committed += n;
    close(fds[0]);

    // The next writer's open repairs; then the index and the files agree.
    std::string error;
    {
      auto w = OpenFolderWriter(path, 10, &error);
      ASSERT_TRUE(w) << "round " << round << ": " << error;
    }
    if (!fs::exists(path + "/index.sqlite")) continue;
    ASSERT_NO_FATAL_FAILURE(ExpectIndexAndFilesAgree(path))
        << "round " << round;
    const test::SeenRead read = ReadAll(path);
    EXPECT_EQ(read.endCode, DbNoMoreRecords) << "round " << round;
    ExpectPayloads(read);
    // Every batch reported committed is there (they are numbered on from
    // the last one in the store), and no gap from the first kept on.
    ASSERT_TRUE(committed == 0 || !read.records.empty()) << "round " << round;
    if (!read.records.empty()) {
      EXPECT_GE(read.records.back().baseTime / 10 + 1, committed)
          << "round " << round;
    }
    for (std::size_t i = 1; i < read.records.size(); ++i) {
      const std::int64_t a = read.records[i - 1].baseTime;
      const std::int64_t b = read.records[i].baseTime;
      EXPECT_TRUE(b == a + 1 || (a % 10 == kPerBatch - 1 && b == a + 6))
          << "round " << round << ": " << a << " then " << b;
    }
  }
  EXPECT_GT(committed, 100);
}

// The process's peak resident size so far.
long PeakRssKiB() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  return usage.ru_maxrss;
}

TEST(SegmentStoreTest, DamagedFilesAndRowsEndTheReadWithARecordFailure) {
  struct Case {
    const char* name;
    std::function<void(const std::string& store, const std::string& file)>
        damage;
    int endCode;
  };
  const std::vector<Case> cases = {
      {"a segment cut short",
       [](const std::string&, const std::string& file) {
         fs::resize_file(file, fs::file_size(file) / 2);
       },
       DbRecordFailure},
      {"a segment of garbage",
       [](const std::string&, const std::string& file) {
         std::FILE* f = std::fopen(file.c_str(), "r+b");
         std::vector<unsigned char> junk(fs::file_size(file), 0xFF);
         std::fwrite(junk.data(), 1, junk.size(), f);
         std::fclose(f);
       },
       DbRecordFailure},
      {"a missing segment",
       [](const std::string&, const std::string& file) { fs::remove(file); },
       DbRecordFailure},
      {"a row past its file's end",
       [](const std::string& store, const std::string&) {
         Sql(store, "UPDATE records SET offset = 1099511627776 WHERE id = 3");
       },
       DbRecordFailure},
      {"a row of a negative length",
       [](const std::string& store, const std::string&) {
         Sql(store, "UPDATE records SET length = -7 WHERE id = 3");
       },
       DbRecordFailure},
      {"a row of a huge length",
       [](const std::string& store, const std::string&) {
         Sql(store,
             "UPDATE records SET length = 9223372036854775000 WHERE id = 3");
       },
       DbRecordFailure},
      // Checked against the file's size before a buffer is sized for it.
      {"a row of a length just under 2 GiB",
       [](const std::string& store, const std::string&) {
         Sql(store, "UPDATE records SET length = 2147483000 WHERE id = 3");
       },
       DbRecordFailure},
      {"foreign files in the media folder",
       [](const std::string& store, const std::string& file) {
         for (const std::string& name :
              {RecordStore::SegmentMediaPath(store) + "/README",
               RecordStore::SegmentMediaPath(store) + "/not-a-stream",
               file + ".bak", fs::path(file).parent_path().string() + "/x.seg",
               fs::path(file).parent_path().string() + "/77.seg~",
               fs::path(file).parent_path().string() + "/007.seg"}) {
           std::FILE* f = std::fopen(name.c_str(), "wb");
           std::fputs("not the store's", f);
           std::fclose(f);
         }
       },
       DbNoMoreRecords},
  };
  const long peakBefore = PeakRssKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::FreshStorePath("bad", true);
    std::string error;
    {
      auto w = OpenFolderWriter(path, 60000, &error);
      ASSERT_TRUE(w) << error;
      ASSERT_TRUE(w->AddStream({kA, "a", {}}, &error)) << error;
      ASSERT_TRUE(w->AppendBatch(Batch(0), &error)) << error;
    }
    ASSERT_EQ(SegmentFiles(path).size(), 1u);
    c.damage(path, *SegmentFiles(path).begin());
    const test::SeenRead read = ReadAll(path);
    EXPECT_EQ(read.endCode, c.endCode);
    ExpectPayloads(read);
    // A writer still opens, and leaves what is not the store's alone.
    const auto entries = [&] {
      std::set<std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(path)) {
        if (e.path().extension() != ".seg" &&
            e.path().filename().string().find("index.sqlite") ==
                std::string::npos) {
          all.insert(e.path().string());
        }
      }
      return all;
    };
    const std::set<std::string> foreign = entries();
    {
      auto w = OpenFolderWriter(path, 60000, &error);
      ASSERT_TRUE(w) << error;
    }
    EXPECT_EQ(entries(), foreign);
    if (c.endCode == DbNoMoreRecords) {
      // Named like a segment, but not as the store names them.
      EXPECT_TRUE(
          fs::exists(RecordStore::StreamFolderPath(path, kA) + "/007.seg"));
      EXPECT_TRUE(
          fs::exists(RecordStore::StreamFolderPath(path, kA) + "/x.seg"));
    }
  }
  // No damaged row made the reader allocate what the row claims (the 2 GiB
  // row would raise the peak by that much).
  EXPECT_LT(PeakRssKiB(), peakBefore + 1024L * 1024L);
}

// Segment ids are never handed out again: a writer of another stream makes
// a segment after a prune removed the newest one, and the writer whose
// segment went goes on into a new segment of its own, every record readable.
TEST(SegmentStoreTest, APrunedSegmentsIdIsNeverReused) {
  const StreamId kB = MakeStreamId(0x22);
  const std::string path = test::FreshStorePath("reuse", true);
  std::string error;
  auto a = OpenFolderWriter(path, 60000, &error);
  ASSERT_TRUE(a) << error;
  auto b = OpenFolderWriter(path, 1, &error);
  ASSERT_TRUE(b) << error;
  ASSERT_TRUE(a->AddStream({kA, "a", {}}, &error)) << error;
  ASSERT_TRUE(b->AddStream({kB, "b", {}}, &error)) << error;
  const auto batchOfB = [&](int n) {
    return std::vector<RecordStore::Record>{
        test::MakeRecord(kB, 5000 + n * 10, true)};
  };
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(b->AppendBatch(batchOfB(n), &error));
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(a->AppendBatch(Batch(n), &error));
  const std::string aSegment = Sql(path, "SELECT max(id) FROM segments");
  RecordStore::PruneResult result;
  ASSERT_TRUE(RecordStore::Prune(path, 1000, {}, &result, &error)) << error;
  EXPECT_EQ(result.removed, 20u);
  ASSERT_TRUE(b->AppendBatch(batchOfB(3), &error)) << error;
  EXPECT_GT(std::stoll(Sql(path, "SELECT max(id) FROM segments")),
            std::stoll(aSegment));
  for (int n = 4; n < 6; ++n) ASSERT_TRUE(a->AppendBatch(Batch(n), &error));
  const test::SeenRead read = ReadAll(path);
  EXPECT_EQ(read.endCode, DbNoMoreRecords);
  EXPECT_EQ(read.records.size(), 10u);
  ExpectPayloads(read);
  // Every row lies inside the file of its own stream's segment.
  EXPECT_EQ(Sql(path,
                "SELECT count(*) FROM records r JOIN segments s"
                " ON s.id = r.segment WHERE s.stream != r.stream"
                " OR r.offset + r.length > s.bytes"),
            "0");
}

// A writer whose open segment's file was removed under it (by hand: the
// row stays live) begins a new segment rather than write into the
// unlinked file.
TEST(SegmentStoreTest, AWriterLeavesASegmentWhoseFileWasRemoved) {
  const std::string path = test::FreshStorePath("unlinked", true);
  std::string error;
  auto w = OpenFolderWriter(path, 60000, &error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(w->AddStream({kA, "a", {}}, &error)) << error;
  ASSERT_TRUE(w->AppendBatch(Batch(0), &error)) << error;
  ASSERT_EQ(SegmentFiles(path).size(), 1u);
  fs::remove(*SegmentFiles(path).begin());
  ASSERT_TRUE(w->AppendBatch(Batch(1), &error)) << error;
  EXPECT_EQ(Sql(path, "SELECT count(DISTINCT segment) FROM records"), "2");
  ASSERT_EQ(SegmentFiles(path).size(), 1u);
  EXPECT_EQ(fs::file_size(*SegmentFiles(path).begin()),
            std::stoull(
                Sql(path, "SELECT sum(length) FROM records WHERE time >= 10")));
}

// Two writers of one stream cut their segments at other times; a prune
// that removes one writer's older segment leaves the other's records
// before the new floor unreadable, and the counters say only what reads
// deliver.
TEST(SegmentStoreTest, PruneCountsWhatReadsDeliverWithTwoWritersOfAStream) {
  const std::string path = test::FreshStorePath("twowriters", true);
  std::string error;
  auto w1 = OpenFolderWriter(path, 50, &error);
  ASSERT_TRUE(w1) << error;
  ASSERT_TRUE(w1->AddStream({kA, "a", {}}, &error)) << error;
  auto w2 = OpenFolderWriter(path, 50, &error);
  ASSERT_TRUE(w2) << error;
  for (int b = 0; b < 16; ++b) {
    ASSERT_TRUE(w1->AppendBatch(Batch(b), &error)) << error;
    if (b < 3) continue;
    std::vector<RecordStore::Record> second;
    for (int i = 5; i < 10; ++i) {
      second.push_back(test::MakeRecord(kA, b * 10 + i, i == 5));
    }
    ASSERT_TRUE(w2->AppendBatch(second, &error)) << error;
  }
  RecordStore::PruneResult result;
  ASSERT_TRUE(RecordStore::Prune(path, 75, {}, &result, &error)) << error;
  ASSERT_GT(result.removed, 0u);
  ASSERT_EQ(result.streams.size(), 1u);
  const test::SeenRead read = ReadAll(path);
  EXPECT_EQ(read.endCode, DbNoMoreRecords);
  ExpectPayloads(read);
  EXPECT_EQ(result.streams[0].kept, read.records.size());
  EXPECT_EQ(result.removed + result.streams[0].kept, 145u);
  EXPECT_EQ(Sql(path, "SELECT record_count FROM streams"),
            std::to_string(read.records.size()));
  ASSERT_FALSE(read.records.empty());
  EXPECT_EQ(result.streams[0].firstTime, read.records.front().baseTime);
}

// Run as root, the reads run in a child that became "nobody", since
// permissions do not bind root.
TEST(SegmentStoreTest, ReadOnlyFolderStillSearches) {
  const std::string path = test::FreshStorePath("ro", true);
  std::string error;
  {
    auto w = OpenFolderWriter(path, 15, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->AddStream({kA, "a", {}}, &error)) << error;
    for (int b = 0; b < 4; ++b) ASSERT_TRUE(w->AppendBatch(Batch(b), &error));
  }
  const auto setWritable = [&](bool writable) {
    const auto how =
        writable ? fs::perm_options::add : fs::perm_options::remove;
    const auto all = fs::perms::owner_write | fs::perms::group_write |
                     fs::perms::others_write;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      fs::permissions(e.path(), all, how);
    }
    fs::permissions(path, all, how);
  };
  setWritable(false);
  const auto body = [&] {
    const test::SeenRead read = ReadAll(path);
    EXPECT_EQ(read.endCode, DbNoMoreRecords);
    EXPECT_EQ(read.records.size(), 20u);
    ExpectPayloads(read);
    std::string why;
    EXPECT_FALSE(test::OpenWriter(path, Writer::OpenMode::kOpenExisting, &why));
    EXPECT_NE(why.find("read-only"), std::string::npos) << why;
  };
  std::string why;
  const bool ran = test::RunUnprivileged(body, &why);
  setWritable(true);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace Nimbo
