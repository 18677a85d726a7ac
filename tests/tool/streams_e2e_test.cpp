// `nimbo-search streams` end to end: a stream recorded in two runs a minute
// apart and one recorded once, listed as a table and as JSON (parsed and
// checked against the store as SQLite sums it); damaged stores give one
// line on standard error. On both engines: the names that recordings give
// their streams, file names that are not UTF-8 included, and the media
// bytes told from the store's size on disk.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Nimbo/HostMedia/TimeText.h"
#include "ShellRun.h"
#include "store_test_util.h"

namespace {

const char kTool[] = NIMBO_SEARCH_BIN;
const char kTwice[] = "{11111111-2222-4333-8444-555555555555}:0";
const char kOnce[] = "{22222222-2222-4333-8444-555555555555}:0";
const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

using Result = test::ShellResult;
using test::ReadText;

// A folder of the test's holding one second of key frames only, 25 a
// second, and the built tool run in it.
class ToolFolder {
 public:
  ToolFolder() = default;
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;
  ~ToolFolder() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // False when the ffmpeg program cannot make the clip.
  bool Make() {
    char pattern[] = "/tmp/nimbo-streams-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir_ = pattern;
    clip_ = dir_ + "/clip.ts";
    return Shell(
               "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
               "-t 1 -c:v mpeg4 -g 1 '" +
               clip_ + "'")
               .code == 0;
  }

  Result Shell(const std::string& command) const {
    return test::RunShell(command, dir_);
  }
  Result Tool(const std::string& args) const {
    return Shell(std::string("'") + kTool + "' " + args);
  }

  const std::string& dir() const { return dir_; }
  const std::string& clip() const { return clip_; }

 private:
  std::string dir_, clip_;
};

class StreamsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!folder_.Make()) {
      GTEST_SKIP() << "the ffmpeg program cannot make the test clip";
    }
    dir_ = folder_.dir();
    clip_ = folder_.clip();
    store_ = dir_ + "/store.db";
    // These cases look at the SQLite file: a store of the single-file form,
    // which the tool records into as it is.
    std::string error;
    ASSERT_TRUE(Nimbo::test::OpenWriter(
        store_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error))
        << error;
  }

  Result Shell(const std::string& command) { return folder_.Shell(command); }
  Result Tool(const std::string& args) { return folder_.Tool(args); }

  // Returns void because ASSERT_EQ leaves the function with a plain return. A further call for the
  // same stream needs a start that does not overlap what the stream already holds, or the tool
  // refuses it.
  void Record(const char* stream, const char* start) {
    const Result r = Tool("record '" + clip_ + "' --db '" + store_ +
                          "' --stream '" + stream + "' --start " + start);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // The stream's bodies as SQLite sums them.
  std::uint64_t SqlBytes(std::int64_t streamKey) {
    sqlite3* db = nullptr;
    // Read-only, so that the check can neither create a missing store nor change the one under
    // test.
    EXPECT_EQ(
        sqlite3_open_v2(store_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(
                  db, "SELECT sum(length(body)) FROM records WHERE stream = ?1",
                  -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(s, 1, streamKey);
    // A sum without GROUP BY gives one row even when no record matches; it is then NULL, which
    // reads as 0.
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    const auto bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    // The statement goes before the connection: sqlite3_close refuses with SQLITE_BUSY while a
    // statement is still open.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return bytes;
  }

  ToolFolder folder_;
  std::string dir_, clip_, store_;
};

TEST_F(StreamsCommandTest, ListsDurationSizeAndGaps) {
  Record(kTwice, "2024-01-01T00:00:00Z");
  Record(kOnce, "2024-01-01T00:00:00Z");
  Record(kTwice, "2024-01-01T00:01:00Z");  // appends after a gap

  const Result json = Tool("streams --json --db '" + store_ + "'");
  ASSERT_EQ(json.code, 0) << json.err;
  const nlohmann::json list = nlohmann::json::parse(json.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  const nlohmann::json& twice = list[0];
  const nlohmann::json& once = list[1];
  ASSERT_EQ(twice["stream"], kTwice);
  ASSERT_EQ(once["stream"], kOnce);

  for (const nlohmann::json* s : {&twice, &once}) {
    EXPECT_EQ((*s)["durationMs"].get<std::int64_t>(),
              (*s)["lastTime"].get<std::int64_t>() -
                  (*s)["firstTime"].get<std::int64_t>());
    EXPECT_EQ((*s)["frameIntervalMs"], 40);
    EXPECT_EQ((*s)["bytesEstimated"], false);
    EXPECT_EQ((*s)["gapCount"].get<std::uint64_t>(), (*s)["gaps"].size());
  }
  // Streams are added in the order recorded: keys 1 and 2.
  EXPECT_EQ(twice["bytes"].get<std::uint64_t>(), SqlBytes(1));
  EXPECT_EQ(once["bytes"].get<std::uint64_t>(), SqlBytes(2));
  EXPECT_EQ(twice["records"].get<std::uint64_t>(),
            2 * once["records"].get<std::uint64_t>());
  EXPECT_TRUE(once["gaps"].empty());

  ASSERT_EQ(twice["gaps"].size(), 1u);
  const nlohmann::json& gap = twice["gaps"][0];
  const std::int64_t from = gap["from"], to = gap["to"];
  const std::int64_t first = twice["firstTime"], last = twice["lastTime"];
  const std::int64_t onceLast = once["lastTime"];
  EXPECT_EQ(from, onceLast);      // the end of the first run
  EXPECT_EQ(to - first, 60'000);  // the start of the second
  EXPECT_EQ(last - to, onceLast - first);
  EXPECT_EQ(gap["durationMs"], to - from);

  const Result table = Tool("streams --db '" + store_ + "'");
  ASSERT_EQ(table.code, 0) << table.err;
  char length[32];
  std::snprintf(length, sizeof length, "%lld.%03lld s",
                static_cast<long long>((to - from) / 1000),
                static_cast<long long>((to - from) % 1000));
  const std::string gapLine = "\n  gap " + Nimbo::HostMedia::FormatTime(from) +
                              " to " + Nimbo::HostMedia::FormatTime(to) + " (" +
                              length + ")\n";
  EXPECT_NE(table.out.find(gapLine), std::string::npos) << table.out;
  // The header names the columns; the first stream's line, then its gap,
  // then the second's.
  EXPECT_EQ(table.out.find("STREAM"), 0u) << table.out;
  EXPECT_NE(table.out.find("DURATION  GAPS  MEDIA BYTES"), std::string::npos)
      << table.out;
  EXPECT_LT(table.out.find(kTwice), table.out.find(gapLine));
  EXPECT_LT(table.out.find(gapLine), table.out.find(kOnce));
  EXPECT_EQ(table.out.find("gap", table.out.find(kOnce)), std::string::npos);
}

// A stream that another recorder wrote (codec bytes that are not
// nimbo-search's) is listed with null codecs, not a crash.
TEST_F(StreamsCommandTest, ForeignCodecsAreListedAsNull) {
  Record(kOnce, "2024-01-01T00:00:00Z");
  sqlite3* db = nullptr;
  // Opened for writing, since the test replaces the stored codec bytes itself; the connection is
  // closed again before the tool reads the store.
  ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE streams SET codec = x'00'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const Result json = Tool("streams --json --db '" + store_ + "'");
  ASSERT_EQ(json.code, 0) << json.err;
  const nlohmann::json list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["codecs"].is_null());
  const Result table = Tool("streams --db '" + store_ + "'");
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("not recorded by nimbo-search"), std::string::npos)
      << table.out;
}

TEST_F(StreamsCommandTest, DamagedStoresGiveOneLine) {
  Record(kTwice, "2024-01-01T00:00:00Z");
  Record(kTwice, "2024-01-01T00:01:00Z");
  const std::string good = ReadText(store_);
  // The garbage case keeps the first 16384 bytes, so this size leaves more than two thirds of the
  // file to overwrite.
  ASSERT_GT(good.size(), 3 * 16384u);
  struct Damage {
    const char* name;
    std::string bytes;
  };
  // Both cases keep the start of the file, where SQLite has its header, so the damage lies further
  // in. The first also shortens the file, the second keeps its length.
  const Damage damages[] = {
      {"cut", good.substr(0, good.size() / 2)},
      {"garbage",
       good.substr(0, 16384) + std::string(good.size() - 16384, '\x5C')},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string path = dir_ + "/" + d.name + ".db";
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before the tool runs.
    std::ofstream(path, std::ios::binary) << d.bytes;
    for (const char* json : {"", "--json "}) {
      const Result r =
          Tool(std::string("streams ") + json + "--db '" + path + "'");
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_EQ(r.err.rfind("nimbo-search: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      // The first newline is also the last character, so there is exactly one line. An empty text
      // would pass here too, as npos equals size() - 1 then, but the prefix check above excludes
      // it.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
  }
}

// A name stored as bytes that are not UTF-8 (by an older recorder on
// SQLite) lists with U+FFFD in the table and in JSON, not an abort.
TEST_F(StreamsCommandTest, OldNamesThatAreNotUtf8ListWithReplacements) {
  Record(kOnce, "2024-01-01T00:00:00Z");
  std::string error;
  ASSERT_TRUE(Nimbo::test::RunSql(
      store_, "UPDATE streams SET name = CAST(x'63616dff31' AS TEXT)", {},
      nullptr, &error))
      << error;
  const std::string shown = std::string("cam") + kReplacement + "1";
  const Result json = Tool("streams --json --db '" + store_ + "'");
  ASSERT_EQ(json.code, 0) << json.err;
  const nlohmann::json list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], shown);
  const Result table = Tool("streams --db '" + store_ + "'");
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("  " + shown + "  "), std::string::npos)
      << table.out;
}

// The tool on a fresh store of either engine.
class StoreToolTest : public Nimbo::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    if (!folder_.Make()) {
      GTEST_SKIP() << "the ffmpeg program cannot make the test clip";
    }
    store_ = FreshStore();
    ASSERT_FALSE(store_.empty());
    // The store in the form of the parameter, which the tool keeps.
    std::string error;
    ASSERT_TRUE(Nimbo::test::OpenWriter(
        store_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error))
        << error;
  }

  Result Tool(const std::string& args) { return folder_.Tool(args); }

  // The store's streams as `streams --json` lists them.
  nlohmann::json Listed() {
    const Result r = Tool("streams --json --db '" + store_ + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }

  ToolFolder folder_;
  std::string store_;
};

// A file name with a byte that is not UTF-8 names its stream with U+FFFD
// in its place on both engines (PostgreSQL refuses the raw bytes), and the
// table and JSON list it.
TEST_P(StoreToolTest, FileNamesThatAreNotUtf8AreStoredWithReplacements) {
  const std::string clip = folder_.dir() +
                           "/cam\xFF"
                           "1.ts";
  std::filesystem::copy_file(folder_.clip(), clip);
  const Result r = Tool("record '" + clip + "' --db '" + store_ +
                        "' --start 2024-01-01T00:00:00Z");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string shown = std::string("cam") + kReplacement + "1.ts";
  const nlohmann::json list = Listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], shown);
  const Result table = Tool("streams --db '" + store_ + "'");
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("  " + shown + "  "), std::string::npos)
      << table.out;
}

// --name finds the stream a restarted recorder made, rather than making a
// second one of the same name; --stream with it must agree.
TEST_P(StoreToolTest, RecordingByNameExtendsTheStreamOfThatName) {
  const std::string record =
      "record '" + folder_.clip() + "' --db '" + store_ + "' ";
  Result r = Tool(record + "--name 'front door' --start 2024-01-01T00:00:00Z");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(new)"), std::string::npos) << r.out;
  r = Tool(record + "--name 'front door' --start 2024-01-01T00:01:00Z");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(extended)"), std::string::npos) << r.out;
  // Over what the stream holds: refused, as for --stream.
  r = Tool(record + "--name 'front door' --start 2024-01-01T00:00:00.500Z");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.err.find("already holds records"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("or another --name"), std::string::npos) << r.err;
  // A new id with a new name makes that stream; the stream's own name
  // with its id extends it.
  r = Tool(record + "--stream '" + kOnce + "' --name yard --start 2024-01-01");
  ASSERT_EQ(r.code, 0) << r.err;
  r = Tool(record + "--stream '" + kOnce +
           "' --name yard --start 2024-01-01T00:01:00Z");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(extended)"), std::string::npos) << r.out;

  const nlohmann::json list = Listed();
  ASSERT_EQ(list.size(), 2u) << list;
  for (const nlohmann::json& s : list) {
    EXPECT_EQ(s["records"], 50) << s;
    EXPECT_EQ(s["gapCount"], 1) << s;
  }
  const nlohmann::json& door =
      list[0]["name"] == "front door" ? list[0] : list[1];
  const nlohmann::json& yard = list[0]["name"] == "yard" ? list[0] : list[1];
  EXPECT_EQ(door["name"], "front door");
  EXPECT_EQ(yard["stream"], kOnce);
  EXPECT_EQ(yard["name"], "yard");
  const Result table = Tool("streams --db '" + store_ + "'");
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("  front door  "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(std::string(kOnce) + "  yard  "), std::string::npos)
      << table.out;
}

// Names that cannot choose one stream are refused with the reason and
// the ids, and nothing is written.
TEST_P(StoreToolTest, NamesThatChooseNoOneStreamAreRefused) {
  const std::string record =
      "record '" + folder_.clip() + "' --db '" + store_ + "' ";
  // Two streams named after the one file, as recorders without --name
  // made them.
  for (const char* id : {kTwice, kOnce}) {
    const Result r =
        Tool(record + "--stream '" + id + "' --start 2024-01-01T00:00:00Z");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const nlohmann::json before = Listed();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[0]["name"], "clip.ts");
  const char kNew[] = "{44444444-2222-4333-8444-555555555555}:0";
  const struct {
    std::string options;
    int code;
    std::string says;
  } cases[] = {
      {"--name clip.ts", 1,
       "2 streams are named 'clip.ts' (" + std::string(kTwice) + ", " + kOnce +
           "); give --stream"},
      {"--stream '" + std::string(kOnce) + "' --name porch", 1,
       "stream " + std::string(kOnce) + " is named 'clip.ts', not 'porch'"},
      {"--stream '" + std::string(kNew) + "' --name clip.ts", 1,
       "'clip.ts' is the name of stream " + std::string(kTwice) + ", not of " +
           kNew},
      {"--name ''", 2, "--name needs a value"},
      {"--name \"$(printf 'a\\tb')\"", 2, "no control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Result r = Tool(record + c.options + " --start 2024-01-01T01:00:00Z");
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Listed(), before);
  }
}

// The table's MEDIA BYTES are the records' bodies, which understate what
// the store takes on disk; the line under the table says that size, in
// kB, as the engine counts it.
TEST_P(StoreToolTest, TableTellsTheMediaFromTheStoreOnDisk) {
  const Result r = Tool("record '" + folder_.clip() + "' --db '" + store_ +
                        "' --start 2024-01-01T00:00:00Z");
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json list = Listed();
  ASSERT_EQ(list.size(), 1u);
  const auto media = list[0]["bytes"].get<std::uint64_t>();
  const Result table = Tool("streams --db '" + store_ + "'");
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("  MEDIA BYTES  "), std::string::npos) << table.out;
  const std::string said =
      "MEDIA BYTES is the records' media; the store takes ";
  const std::size_t at = table.out.find(said);
  ASSERT_NE(at, std::string::npos) << table.out;
  double kB = 0;
  char unit[8] = {};
  ASSERT_EQ(
      std::sscanf(table.out.c_str() + at + said.size(), "%lf %7s", &kB, unit),
      2)
      << table.out;
  ASSERT_STREQ(unit, "kB") << table.out;
  EXPECT_GT(kB * 1000, static_cast<double>(media)) << table.out;
  EXPECT_NE(
      table.out.find(OnSingleFile() ? " on disk (its file and WAL)\n"
                     : OnSqlite()   ? " on disk (its index and segment files)\n"
                                    : " on disk (its tables and their "
                                      "indexes)\n"),
      std::string::npos)
      << table.out;
  if (OnSingleFile()) {
    // No recorder is left: the WAL is gone, the file is all.
    EXPECT_NEAR(kB * 1000,
                static_cast<double>(std::filesystem::file_size(store_)), 50);
  } else if (OnSqlite()) {
    std::uint64_t files = 0;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(store_)) {
      if (e.is_regular_file()) files += e.file_size();
    }
    EXPECT_NEAR(kB * 1000, static_cast<double>(files), 50);
  }
}

NIMBO_ON_BOTH_ENGINES(StoreToolTest);

}  // namespace
