// Damaged store files behind the whole chain: a good store is cut at page
// boundaries and elsewhere, has pages or bursts of bytes overwritten with
// garbage, bits flipped, its header or all of it replaced; or SQLite itself
// writes rows that no writer of ours would (values of the wrong type,
// extreme times, bodies that do not decode, rows without their stream). For
// every damaged copy the store's reading database either refuses to open with
// an error that names the file, or a SearchMediaService reads it forward and
// backward and every read ends with an end-of-stream frame, 0 or
// ResultReadAborted, every frame before it well formed; the writer opens it or
// refuses with an error, and appends or refuses with an error. Nothing crashes
// or hangs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Base/SysLog.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "RecordingObserver.h"
#include "store_test_util.h"

namespace Nimbo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using RecordStore::Writer;

// GoodStore gives even-numbered records to kVideo and odd-numbered ones to kAudio. Reads ask for
// both, and the record that Attack appends goes to kVideo, a stream the damage may have removed.
const StreamId kVideo = test::MakeStreamId(0x41);
const StreamId kAudio = test::MakeStreamId(0x42);
constexpr std::size_t kPage = 4096;  // SQLite's default page size

// A file that cannot be opened gives an empty vector, not an error. The tests therefore check the
// size of the good store before they make copies of it.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The side files must go with the database: SQLite would take a leftover -wal or -journal for part
// of the next database at the same path. The result of remove is ignored, since a side file need
// not exist.
void RemoveStore(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::remove((path + suffix).c_str());
  }
}

// A store of two streams, 400 records with payloads from empty to larger
// than a page, key frames with a codec configuration.
Bytes GoodStore(const std::string& path) {
  std::string error;
  auto writer =
      test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
  EXPECT_TRUE(writer) << error;
  if (!writer) return {};
  EXPECT_TRUE(writer->AddStream({kVideo, "video", {1, 2, 3}}, &error));
  EXPECT_TRUE(writer->AddStream({kAudio, "audio", {4, 5}}, &error));
  std::vector<RecordStore::Record> records;
  for (std::int64_t t = 0; t < 400; ++t) {
    RecordStore::Record r;
    r.streamId = t % 2 == 0 ? kVideo : kAudio;
    r.baseTime = 1000 + t;
    // Two neighbouring records in every eight are key frames, one for each stream: t = 0 is video
    // and t = 1 is audio, then 8 and 9, and so on.
    r.keyFrame = t % 8 < 2;
    // The factor scatters the sizes over 0 to 5999 without a random source: t = 0 gives an empty
    // payload, t = 5 gives 4885 bytes, more than a page, and t = 7 gives 6839 % 6000 = 839.
    Bytes payload(static_cast<std::size_t>((t * 977) % 6000));
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<std::uint8_t>(t + i);
    }
    if (r.streamId == kVideo) {
      r.video.push_back({{}, payload});
      if (r.keyFrame) {
        const Bytes config = {9, 8, 7, 6};
        r.extra.push_back(
            {Ferrow::kExtraCodecConfig,
             RecordStore::MakeConfigBlock(config.data(), config.size())});
      }
    } else {
      r.audio.push_back({0, {}, payload});
      r.audio.push_back({20, {}, {1, 2}});
    }
    records.push_back(std::move(r));
  }
  EXPECT_TRUE(writer->AppendBatch(records, &error)) << error;
  // The writer must be closed before the file is read. ReadFile takes only the main database file,
  // and while a connection is open SQLite may still hold committed changes in a side file.
  writer.reset();
  return ReadFile(path);
}

struct Damage {
  std::string name;
  Bytes bytes;
};

// Makes 163 copies: 68 cuts, 30 garbage pages, 30 garbage bursts, 30 with flipped bits, 4 with a
// garbage header and one that is all garbage. `good` must be larger than a page, or the modulo by
// `pages` and the fixed cuts fail. The fixed seed repeats the same damage for the same input
// bytes, but a draw added or removed changes all the damage after it.
std::vector<Damage> Damages(const Bytes& good) {
  std::mt19937 random(777);
  std::vector<Damage> out;
  const std::size_t pages = good.size() / kPage;
  auto cut = [&](std::size_t size) {
    out.push_back({"cut to " + std::to_string(size) + " bytes",
                   Bytes(good.begin(), good.begin() + size)});
  };
  // The fixed sizes sit on the edges: nothing, one byte, either side of the end of SQLite's
  // 100-byte header, either side of the first page's end, and one byte short of the whole.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{99}, std::size_t{100},
        kPage - 1, kPage, kPage + 1, good.size() - 1}) {
    cut(size);
  }
  for (int i = 0; i < 30; ++i) cut(kPage * (1 + random() % pages));
  for (int i = 0; i < 30; ++i) cut(random() % good.size());

  for (int i = 0; i < 30; ++i) {
    const std::size_t page = random() % pages;
    Damage d{"page " + std::to_string(page) + " garbage", good};
    for (std::size_t b = 0; b < kPage; ++b) {
      d.bytes[page * kPage + b] = static_cast<std::uint8_t>(random());
    }
    out.push_back(std::move(d));
  }
  for (int i = 0; i < 30; ++i) {
    const std::size_t at = random() % good.size();
    const std::size_t n = 1 + random() % 64;
    Damage d{std::to_string(n) + " garbage bytes at " + std::to_string(at),
             good};
    // A burst near the end is clipped to the file: with ten bytes left and n = 64, only ten are
    // overwritten, though the name still says 64.
    for (std::size_t b = at; b < at + n && b < good.size(); ++b) {
      d.bytes[b] = static_cast<std::uint8_t>(random());
    }
    out.push_back(std::move(d));
  }
  for (int i = 0; i < 30; ++i) {
    Damage d{"bits flipped at", good};
    // One to four flips for each copy. The name collects every offset, so a failure's trace tells
    // which bytes were touched.
    for (std::uint32_t n = 1 + random() % 4; n > 0; --n) {
      const std::size_t at = random() % good.size();
      d.bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      d.name += " " + std::to_string(at);
    }
    out.push_back(std::move(d));
  }
  for (int i = 0; i < 4; ++i) {
    Damage d{"header garbage", good};
    for (std::size_t b = 0; b < 100; ++b) {
      d.bytes[b] = static_cast<std::uint8_t>(random());
    }
    out.push_back(std::move(d));
  }
  Damage all{"all garbage", good};
  for (std::uint8_t& b : all.bytes) b = static_cast<std::uint8_t>(random());
  out.push_back(std::move(all));
  return out;
}

// Tallies for the printed summary; no test checks their values. A copy whose database opens adds
// one to the read counters for each direction, and the writer is tried even on a copy counted in
// refusedAtOpen.
struct Outcomes {
  int refusedAtOpen = 0;
  int noReadQuery = 0;
  int readsComplete = 0;
  int readsAborted = 0;
  int writerRefused = 0;
  int appendRefused = 0;
};

// One read of both streams over all time through a SearchMediaService.
void ReadThroughService(RecordStore::Database& db, bool forward,
                        Outcomes& outcomes) {
  // Declared before the service, which is given its address, so that it is destroyed after it.
  test::RecordingObserver observer;
  SearchMediaService service(db);
  service.SetObserver(&observer);
  const int created = service.Create();
  // A damaged store may leave the service without a read query, which is an accepted outcome. Any
  // other nonzero result fails the test.
  if (created == ResultNoReadQuery) {
    ++outcomes.noReadQuery;
    return;
  }
  ASSERT_EQ(created, 0);
  ASSERT_EQ(service.Start(), 0);
  MediaService::Command c;
  c.streamSet1 = {kVideo, kAudio};
  // A backward read begins at the later time, so the two ends swap with the direction.
  c.beginTime = forward ? 0 : INT64_MAX;
  c.endTime = forward ? INT64_MAX : 0;
  c.direction = forward ? 1 : 0;
  ASSERT_EQ(service.StartStream(&c), 0);
  // The time limit turns a hanging read into a test failure.
  ASSERT_TRUE(observer.WaitForEndOfStream(std::chrono::seconds(60)))
      << "the read never ended";
  service.Destroy();
  const std::vector<test::ReceivedFrame> frames = observer.Frames();
  ASSERT_FALSE(frames.empty());
  // Checks all frames but the last; an end-of-stream frame in an earlier place fails here. Writing
  // i + 1 on the left avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].status, FrameStatus::kOk) << "frame " << i;
    ASSERT_FALSE(frames[i].IsEndOfStream()) << "frame " << i;
  }
  const int end = frames.back().EndOfStreamResult();
  ASSERT_TRUE(end == 0 || end == ResultReadAborted) << end;
  ++(end == 0 ? outcomes.readsComplete : outcomes.readsAborted);
}

// Reads the copy first and writes to it second, so the readers meet the damage before the writer
// can change the file. The inner block closes the database before the writer opens the same path.
void Attack(const std::string& path, Outcomes& outcomes) {
  {
    std::string error;
    std::unique_ptr<RecordStore::Database> db =
        RecordStore::Database::Open(path, &error);
    if (db == nullptr) {
      EXPECT_NE(error.find(path), std::string::npos) << error;
      ++outcomes.refusedAtOpen;
    } else {
      std::vector<RecordStore::StreamSummary> streams;
      if (!db->ListStreams(&streams, &error)) {
        EXPECT_FALSE(error.empty());
      }
      for (bool forward : {true, false}) {
        ReadThroughService(*db, forward, outcomes);
        // A fatal assertion leaves only ReadThroughService, so the failure has to be looked for
        // here to stop this copy.
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
  std::string error;
  auto writer = test::OpenWriter(path, Writer::OpenMode::kOpenExisting, &error);
  if (writer == nullptr) {
    EXPECT_FALSE(error.empty());
    ++outcomes.writerRefused;
    return;
  }
  RecordStore::Record r;
  r.streamId = kVideo;
  // Later than the good store's records, whose times run from 1000 to 1399.
  r.baseTime = 5000;
  r.keyFrame = true;
  r.video.push_back({{}, {1, 2, 3}});
  if (!writer->AppendBatch({r}, &error)) {
    EXPECT_FALSE(error.empty());
    ++outcomes.appendRefused;
  }
}

// Makes copy `i` of a store at `path` with `make` and attacks it, for each
// of `names`; the log's failure lines are counted, not printed. Prints the
// outcomes after `label`.
void AttackCopies(
    const char* label, const std::vector<std::string>& names,
    const std::function<void(std::size_t, const std::string&)>& make) {
  Outcomes outcomes;
  int failureLines = 0;
  // The sink refers to a local counter, so it must be taken out before this function returns. That
  // is why the loop below breaks on a fatal failure and does not return.
  SysLog::SetSink([&](const SysLog::Line&) { ++failureLines; });
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string path = test::FreshStorePath("damaged");
    make(i, path);
    Attack(path, outcomes);
    RemoveStore(path);
    if (testing::Test::HasFatalFailure()) break;
  }
  SysLog::SetSink(nullptr);
  if (testing::Test::HasFatalFailure()) return;
  std::printf(
      "%s: %zu copies: %d refused at open, %d without a read query; reads: "
      "%d complete, %d ended with ResultReadAborted; writer: %d refused at "
      "open, %d appends refused; %d failures logged\n",
      label, names.size(), outcomes.refusedAtOpen, outcomes.noReadQuery,
      outcomes.readsComplete, outcomes.readsAborted, outcomes.writerRefused,
      outcomes.appendRefused, failureLines);
}

TEST(StoreDamageTest, EveryDamagedStoreIsRefusedOrReadToAnEnd) {
  const std::string goodPath = test::FreshStorePath("good");
  const Bytes good = GoodStore(goodPath);
  RemoveStore(goodPath);
  // Also catches a GoodStore that failed and returned nothing, before Damages divides by the
  // number of pages.
  ASSERT_GT(good.size(), 20 * kPage);
  const std::vector<Damage> damages = Damages(good);
  std::vector<std::string> names;
  for (const Damage& d : damages) names.push_back(d.name);
  AttackCopies("store damage", names,
               [&](std::size_t i, const std::string& path) {
                 WriteFile(path, damages[i].bytes);
               });
}

TEST(StoreDamageTest, RowsNoWriterOfOursWritesAreReadOrRefused) {
  // Each edit runs alone on a fresh good copy, so their effects do not add up, and its text serves
  // as the name in a failure's trace. SQLite's loose column types let text or blobs into number
  // columns. The INSERT copies the table into itself, so every record occurs twice with the same
  // stream and time.
  const std::vector<std::string> edits = {
      "UPDATE records SET body = 'not a body' WHERE id % 5 = 1",
      "UPDATE records SET body = zeroblob(0) WHERE id = 10",
      "UPDATE records SET body = x'FFFFFFFF0000000000000000' WHERE id = 11",
      "UPDATE records SET body = x'010000000000000000000000' || zeroblob(60)"
      " WHERE id = 12",
      "UPDATE records SET body = zeroblob(8000000) WHERE id = 13",
      "UPDATE records SET time = 'soon' WHERE id = 20",
      "UPDATE records SET time = 1.5e300 WHERE id = 21",
      "UPDATE records SET time = 9223372036854775807 WHERE id = 22",
      "UPDATE records SET time = -9223372036854775808 WHERE id = 23",
      "UPDATE records SET key = -1 WHERE id % 4 = 0",
      "UPDATE records SET key = 'yes' WHERE id = 30",
      "UPDATE records SET stream = 999 WHERE id % 3 = 0",
      "UPDATE records SET stream = 'two' WHERE id = 40",
      "INSERT INTO records(stream, time, key, body)"
      " SELECT stream, time, key, body FROM records",
      "UPDATE streams SET sid = x'41' WHERE id = 1",
      "UPDATE streams SET sid = zeroblob(40) WHERE id = 2",
      "UPDATE streams SET sid = 'text id' WHERE id = 1",
      "UPDATE streams SET name = x'FF00FE', codec = 'text'",
      "UPDATE streams SET record_count = -1, first_time = 'x',"
      " last_time = 1.5",
      "DELETE FROM streams WHERE id = 1",
      "DELETE FROM records",
  };
  const std::string goodPath = test::FreshStorePath("rows-good");
  const Bytes good = GoodStore(goodPath);
  RemoveStore(goodPath);
  ASSERT_FALSE(good.empty());
  AttackCopies(
      "store rows", edits, [&](std::size_t i, const std::string& path) {
        WriteFile(path, good);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        // An edit that SQLite rejects, for instance after a column is renamed, fails the test;
        // otherwise the undamaged store would be tried in its place.
        EXPECT_EQ(
            sqlite3_exec(db, edits[i].c_str(), nullptr, nullptr, &message),
            SQLITE_OK)
            << (message != nullptr ? message : "");
        sqlite3_free(message);
        // Closed before Attack runs, so that this connection holds no lock on the file when the
        // database and the writer open it.
        sqlite3_close(db);
      });
}

}  // namespace
}  // namespace Nimbo
