// Retention kept by the recorders (RetentionPolicy.h): keep-days and
// keep-size per stream, the floor of free space on a small file system that
// the test mounts, the store's retention lock, and the values refused.
#include "Nimbo/RecordStore/RetentionPolicy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/Writer.h"
#include "store_test_util.h"

namespace Nimbo {
namespace test {
namespace {

using RecordStore::ApplyRetention;
using RecordStore::RetentionKeeper;
using RecordStore::RetentionPass;
using RecordStore::RetentionPolicy;
using RecordStore::Writer;

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kT0 = 1700000000000;

std::vector<std::uint8_t> Sid(const StreamId& id) {
  std::vector<std::uint8_t> sid(17);
  RecordStore::EncodeStreamId(id, sid.data());
  return sid;
}

// The first column of the first row of `sql` about the stream `id` (?1).
std::int64_t Ask(const std::string& store, const std::string& sql,
                 const StreamId& id) {
  std::string value, error;
  EXPECT_TRUE(RunSql(store, sql, {Sid(id)}, &value, &error)) << error;
  return value.empty() ? -1 : std::stoll(value);
}

std::int64_t FirstTime(const std::string& store, const StreamId& id) {
  return Ask(store,
             "SELECT min(r.time) FROM records r JOIN streams s ON s.id ="
             " r.stream WHERE s.sid = ?1",
             id);
}
std::int64_t LastTime(const std::string& store, const StreamId& id) {
  return Ask(store,
             "SELECT max(r.time) FROM records r JOIN streams s ON s.id ="
             " r.stream WHERE s.sid = ?1",
             id);
}
// Whether the stream's first record is a key frame: what remains decodes.
bool StartsOnKey(const std::string& store, const StreamId& id) {
  return Ask(store,
             "SELECT r.key FROM records r JOIN streams s ON s.id = r.stream"
             " WHERE s.sid = ?1 ORDER BY r.time, r.id LIMIT 1",
             id) == 1;
}
std::int64_t StreamBytes(const std::string& store, const StreamId& id) {
  return Ask(store,
             "SELECT coalesce(sum(g.bytes), 0) FROM segments g JOIN streams s"
             " ON s.id = g.stream WHERE s.sid = ?1 AND g.state = 0",
             id);
}

// Groups of `perGroup` records `stepMs` apart, one group a batch, each
// record's video `bytes` long.
struct Fill {
  std::int64_t start = kT0;
  int groups = 1;
  int perGroup = 5;
  std::int64_t stepMs = 200;
  std::size_t bytes = 1024;
};

bool WriteGroups(Writer* w, const StreamId& id, const Fill& f,
                 std::string* error) {
  std::int64_t t = f.start;
  for (int g = 0; g < f.groups; ++g) {
    std::vector<RecordStore::Record> batch;
    for (int i = 0; i < f.perGroup; ++i, t += f.stepMs) {
      RecordStore::Record r = MakeRecord(id, t, i == 0);
      r.video[0].data.resize(f.bytes, 0x5A);
      batch.push_back(std::move(r));
    }
    if (!w->AppendBatch(batch, error)) return false;
  }
  return true;
}

std::unique_ptr<Writer> OpenFolder(const std::string& store,
                                   std::int64_t spanMs,
                                   const std::vector<StreamId>& ids) {
  Writer::Options options;
  options.segmentSpanMs = spanMs;
  std::string error;
  auto w =
      Writer::Open(store, Writer::OpenMode::kCreateIfMissing, options, &error);
  EXPECT_TRUE(w) << error;
  for (const StreamId& id : ids) {
    RecordStore::StreamInfo info;
    info.id = id;
    info.name = "camera " + std::to_string(id.guid.bytes[0]);
    if (w) {
      EXPECT_TRUE(w->AddStream(info, &error)) << error;
    }
  }
  return w;
}

// keep-days cuts each chosen stream N days back from now, whole segments
// only (the one that straddles the cut stays); a stream left out keeps all.
TEST(RetentionPolicyTest, KeepDaysCutsChosenStreamsAtWholeSegments) {
  const std::string store = FreshStorePath("keepdays", true);
  const StreamId a = MakeStreamId(1), b = MakeStreamId(2);
  const std::int64_t hour = 3600000;
  {
    auto w = OpenFolder(store, hour, {a, b});
    ASSERT_TRUE(w);
    // Five days, a group of 5 records every 10 minutes.
    Fill f;
    f.groups = 5 * 24 * 6;
    f.stepMs = 120000;
    std::string error;
    ASSERT_TRUE(WriteGroups(w.get(), a, f, &error)) << error;
    ASSERT_TRUE(WriteGroups(w.get(), b, f, &error)) << error;
  }
  const std::int64_t now = kT0 + 5 * kDay;
  const std::int64_t bFirst = FirstTime(store, b);
  RetentionPolicy policy;
  policy.keepDays = 2;
  RetentionPass pass;
  std::string error;
  ASSERT_TRUE(ApplyRetention(store, {a}, policy, now, 0, &pass, &error))
      << error;
  EXPECT_TRUE(pass.ran);
  EXPECT_GT(pass.removed, 0u);
  const std::int64_t first = FirstTime(store, a);
  EXPECT_LE(first, now - 2 * kDay);
  // Segments span about an hour (plus a stagger): at most two of them.
  EXPECT_GT(first, now - 2 * kDay - 2 * hour);
  EXPECT_TRUE(StartsOnKey(store, a));
  EXPECT_EQ(FirstTime(store, b), bFirst);
  EXPECT_EQ(LastTime(store, a), kT0 + 5 * kDay - 120000);
}

// keep-size keeps each stream's newest whole segments within the size,
// each stream on its own.
TEST(RetentionPolicyTest, KeepSizeKeepsEachStreamWithinItsSize) {
  const std::string store = FreshStorePath("keepsize", true);
  const StreamId a = MakeStreamId(1), b = MakeStreamId(2), c = MakeStreamId(3);
  {
    auto w = OpenFolder(store, 1000, {a, b, c});
    ASSERT_TRUE(w);
    std::string error;
    Fill f;  // 5 KiB a second, a segment about a second
    f.groups = 60;
    ASSERT_TRUE(WriteGroups(w.get(), a, f, &error)) << error;
    f.bytes = 4096;  // four times as much
    ASSERT_TRUE(WriteGroups(w.get(), b, f, &error)) << error;
    f.groups = 2;  // already within the size
    ASSERT_TRUE(WriteGroups(w.get(), c, f, &error)) << error;
  }
  const std::int64_t keep = 64 << 10;
  const std::int64_t cBytes = StreamBytes(store, c);
  RetentionPolicy policy;
  policy.keepBytes = keep;
  RetentionPass pass;
  std::string error;
  ASSERT_TRUE(ApplyRetention(store, {}, policy, kT0, 0, &pass, &error))
      << error;
  for (const StreamId& id : {a, b}) {
    const std::int64_t bytes = StreamBytes(store, id);
    EXPECT_LE(bytes, keep);
    // No more than one more segment (two groups of b) went than had to.
    EXPECT_GT(bytes, keep - 2 * 5 * 4096 - 4096);
    EXPECT_TRUE(StartsOnKey(store, id));
    EXPECT_EQ(LastTime(store, id), kT0 + 60 * 1000 - 200);
  }
  EXPECT_EQ(StreamBytes(store, c), cBytes);
}

// Where the bodies are rows (a single file, PostgreSQL), keep-size counts
// their bytes and goes through the same prune: whole groups, oldest first.
class RowKeepSizeTest : public EngineTest {};

TEST_P(RowKeepSizeTest, KeepsTheNewestGroupsWithinTheSize) {
  const std::string store = FreshStore("rowsize");
  ASSERT_FALSE(store.empty());
  const StreamId a = MakeStreamId(1), b = MakeStreamId(2);
  std::string error;
  {
    auto w = OpenWriter(store, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
    for (const StreamId& id : {a, b}) {
      RecordStore::StreamInfo info;
      info.id = id;
      info.name = "camera";
      ASSERT_TRUE(w->AddStream(info, &error)) << error;
    }
    Fill f;
    f.groups = 30;
    ASSERT_TRUE(WriteGroups(w.get(), a, f, &error)) << error;
    ASSERT_TRUE(WriteGroups(w.get(), b, f, &error)) << error;
  }
  const std::string bytesSql =
      OnSqlite() ? "SELECT sum(length(r.body)) FROM records r JOIN streams s"
                   " ON s.id = r.stream WHERE s.sid = ?1"
                 : "SELECT sum(octet_length(r.body)) FROM records r JOIN"
                   " streams s ON s.id = r.stream WHERE s.sid = $1";
  const std::string keySql =
      OnSqlite() ? "SELECT r.key FROM records r JOIN streams s ON s.id ="
                   " r.stream WHERE s.sid = ?1 ORDER BY r.time, r.id LIMIT 1"
                 : "SELECT r.key::int FROM records r JOIN streams s ON s.id ="
                   " r.stream WHERE s.sid = $1 ORDER BY r.time, r.id LIMIT 1";
  const std::int64_t before = Ask(store, bytesSql, a);
  const std::int64_t bBytes = Ask(store, bytesSql, b);
  RetentionPolicy policy;
  policy.keepBytes = static_cast<std::uint64_t>(before / 3);
  RetentionPass pass;
  ASSERT_TRUE(ApplyRetention(store, {a}, policy, kT0, 0, &pass, &error))
      << error;
  const std::int64_t after = Ask(store, bytesSql, a);
  EXPECT_LE(after, before / 3);
  EXPECT_GT(after, before / 3 - before / 30 - 1);  // one group at most
  EXPECT_EQ(Ask(store, keySql, a), 1);
  EXPECT_EQ(Ask(store, bytesSql, b), bBytes);  // not chosen
}

INSTANTIATE_TEST_SUITE_P(Engine, RowKeepSizeTest,
                         testing::Values(Engine::kSqlite, Engine::kPostgresql),
                         EngineName);

// Two recorders of one store: while one holds the retention lock the
// other's pass skips its turn, removing nothing; then it runs.
TEST(RetentionPolicyTest, OnePrunesAtATime) {
  const std::string store = FreshStorePath("lock", true);
  const StreamId a = MakeStreamId(1);
  {
    auto w = OpenFolder(store, 1000, {a});
    ASSERT_TRUE(w);
    std::string error;
    Fill f;
    f.groups = 20;
    ASSERT_TRUE(WriteGroups(w.get(), a, f, &error)) << error;
  }
  RetentionPolicy policy;
  policy.keepBytes = 10 << 10;
  const std::string lockPath = store + "/retention.lock";
  const int held = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  RetentionPass pass;
  std::string error;
  EXPECT_TRUE(ApplyRetention(store, {}, policy, kT0, 0, &pass, &error))
      << error;
  EXPECT_FALSE(pass.ran);
  EXPECT_EQ(pass.removed, 0u);
  close(held);
  EXPECT_TRUE(ApplyRetention(store, {}, policy, kT0, 0, &pass, &error))
      << error;
  EXPECT_TRUE(pass.ran);
  EXPECT_GT(pass.removed, 0u);

  // Keepers of two recorders on the store, side by side: each pass of one
  // either ran alone or skipped, and between them they keep the size.
  auto writer = OpenFolder(store, 200, {});
  ASSERT_TRUE(writer);
  RetentionKeeper::Options options;
  options.store = store;
  options.policy = policy;
  options.intervalMs = 20;
  RetentionKeeper one(options), two(options);
  Fill f;
  f.start = kT0 + 20 * 1000;
  f.groups = 40;
  f.stepMs = 20;
  ASSERT_TRUE(WriteGroups(writer.get(), a, f, &error)) << error;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return StreamBytes(store, a) <= (10 << 10) + 5 * 1024 &&
               one.passes() + two.passes() > 2;
      },
      std::chrono::seconds(20)));
  one.Stop();
  two.Stop();
  EXPECT_TRUE(StartsOnKey(store, a));
}

// What is refused, with a text that says why.
TEST(RetentionPolicyTest, BadValuesAreRefused) {
  struct Case {
    const char* flag;
    const char* text;
  };
  const Case bad[] = {
      {"days", ""},    {"days", "0"},     {"days", "-3"},
      {"days", "1.5"}, {"days", "36501"}, {"days", "7x"},
      {"size", ""},    {"size", "0"},     {"size", "-1G"},
      {"size", "12Q"}, {"size", "G"},     {"size", "1e30"},
      {"size", "nan"}, {"size", "5 GBB"}, {"free", "0%"},
      {"free", "51%"}, {"free", "%"},     {"free", "automatic"},
      {"free", "-2G"},
  };
  for (const Case& c : bad) {
    std::string error;
    std::int64_t days = 0;
    std::uint64_t bytes = 0;
    RetentionPolicy policy;
    const std::string flag = c.flag;
    const bool ok =
        flag == "days" ? RecordStore::ParseKeepDays(c.text, &days, &error)
        : flag == "size"
            ? RecordStore::ParseRetentionSize(c.text, &bytes, &error)
            : RecordStore::ParseMinFree(c.text, &policy, &error);
    EXPECT_FALSE(ok) << c.flag << " '" << c.text << "'";
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
  }
  std::uint64_t bytes = 0;
  std::string error;
  ASSERT_TRUE(RecordStore::ParseRetentionSize("1.5 GiB", &bytes, &error));
  EXPECT_EQ(bytes, std::uint64_t{3} << 29);
  ASSERT_TRUE(RecordStore::ParseRetentionSize("200 GB", &bytes, &error));
  EXPECT_EQ(bytes, std::uint64_t{200} << 30);
  RetentionPolicy policy;
  ASSERT_TRUE(RecordStore::ParseMinFree("auto", &policy, &error));
  EXPECT_EQ(RecordStore::MinFreeBytes(policy, std::uint64_t{1} << 30),
            (std::uint64_t{1} << 30) / 100 * 5);
  EXPECT_EQ(RecordStore::MinFreeBytes(policy, std::uint64_t{1} << 40),
            std::uint64_t{4} << 30);

  // The floor and keep-size need a store folder; keep-days does not.
  const std::string single = FreshStorePath("single");
  {
    auto w = OpenWriter(single, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
  }
  RetentionPolicy floor;
  floor.minFree = 1 << 30;
  EXPECT_FALSE(RecordStore::CheckRetention(single, floor, &error));
  EXPECT_NE(error.find("nimbo-search migrate"), std::string::npos) << error;
  RetentionPolicy days;
  days.keepDays = 3;
  EXPECT_TRUE(RecordStore::CheckRetention(single, days, &error)) << error;
}

std::uint64_t Free(const std::string& path) {
  struct statvfs v;
  if (statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

// A recorder's writer on a small file system, with a floor of free space
// kept by a keeper: the disk never fills, every commit lands, the oldest
// segments go, and each stream still starts on a key frame.
TEST(RetentionPolicyTest, FloorKeepsASmallDiskFromFilling) {
  const std::string mount = FreshStorePath("tmpfs", true);
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=32m,mode=0700") != 0) {
    rmdir(mount.c_str());
    GTEST_SKIP() << "cannot mount a small file system here: "
                 << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() {
      ::umount2(path.c_str(), MNT_DETACH);
      rmdir(path.c_str());
    }
  } unmount{mount};
  const std::string store = mount + "/site.store";
  const StreamId a = MakeStreamId(1), b = MakeStreamId(2);
  auto w = OpenFolder(store, 500, {a, b});
  ASSERT_TRUE(w);
  RetentionKeeper::Options options;
  options.store = store;
  options.policy.minFree = 8 << 20;
  options.intervalMs = 250;
  RetentionKeeper keeper(options);
  // 48 MiB through a 32 MiB disk, 64 KiB a commit, about 6 MiB a second.
  std::uint64_t lowest = UINT64_MAX;
  std::string error;
  Fill f;
  f.perGroup = 4;
  f.stepMs = 50;
  f.bytes = 8 << 10;
  for (int i = 0; i < 768; ++i) {
    for (const StreamId& id : {a, b}) {
      ASSERT_TRUE(WriteGroups(w.get(), id, f, &error)) << i << ": " << error;
    }
    f.start += f.perGroup * f.stepMs;
    keeper.Nudge();
    lowest = std::min(lowest, Free(mount));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  keeper.Stop();
  EXPECT_GT(keeper.removed(), 0u);
  // The floor, less what one interval adds at most.
  EXPECT_GT(lowest, std::uint64_t{4} << 20);
  for (const StreamId& id : {a, b}) {
    EXPECT_GT(FirstTime(store, id), kT0);
    EXPECT_TRUE(StartsOnKey(store, id));
    EXPECT_EQ(LastTime(store, id), f.start - f.stepMs);
  }
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
