// `nimbo-search migrate` and `nimbo-search backup`, the built tool run on
// stores that the Writer made: a migrate's round trip record for record, a
// migrate interrupted or refused, a damaged record; a backup taken while a
// child process commits in a loop, of a single-file store, and refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Base/SerialBuffer.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "ShellRun.h"
#include "nimbo-search/Args.h"
#include "store_test_util.h"

namespace {

namespace fs = std::filesystem;
using Nimbo::StreamId;
using Nimbo::RecordStore::Record;
using Nimbo::RecordStore::StreamSummary;
using Nimbo::RecordStore::Writer;
using nimbo_search::Invocation;

// The same path goes into the shell command built by Tool and straight to execl in the interrupt
// test.
const std::string kTool = NIMBO_SEARCH_BIN;

// Makes one shell word of a path, so that spaces survive the shell. Nothing is escaped, so `s`
// must hold no single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// One record as a read delivered it, every entry's bytes included.
struct Seen {
  StreamId id;
  std::int64_t time = 0;
  bool key = false;
  std::vector<std::uint8_t> bytes;  // all entries, with their descriptors
  // Compares entry bytes as well as id, time and key flag, so two stores are equal here only when
  // their media is.
  bool operator==(const Seen& o) const {
    return id == o.id && time == o.time && key == o.key && bytes == o.bytes;
  }
};

// Appends `n` raw bytes as they lie in memory. The collector and the backup test both build their
// byte strings with it, which is what lets the two be compared.
void Put(std::vector<std::uint8_t>* out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out->insert(out->end(), b, b + n);
}

// Drains one query's result inside the callback and hands it to the test thread through Wait. It
// serves one query: `done_` is never set back, so ReadAll makes a new collector for each stream.
class FullCollector : public Nimbo::Ferrow::ReadQueryResultObserver {
 public:
  int OnDatabaseQueryResultStream(
      Nimbo::Ferrow::ReadQueryResult* result) override {
    // Filled without the lock and moved into `seen_` at the end, so Wait sees either nothing or
    // the finished list.
    std::vector<Seen> got;
    int rc = 0;
    // The result stands on its first record when the callback starts, so the loop reads before it
    // moves.
    do {
      // A failed read leaves the loop with `rc` still 0, since the loop only comes round again on
      // 0. The end code is then not DbNoMoreRecords, and ReadAll's check of it fails instead of
      // passing a short list.
      if (result->ReadRecord(buffer_) != 0) break;
      const auto* r = reinterpret_cast<const Nimbo::Ferrow::StreamRecord*>(
          buffer_.GetBuffer());
      // `r` points into `buffer_`, which the next ReadRecord fills again, so everything kept is
      // copied out into `s` here.
      Seen s;
      s.id = r->streamId;
      s.time = r->baseTime;
      s.key = (r->flags & Nimbo::Ferrow::StreamRecord::kKeyFrame) != 0;
      for (std::uint64_t i = 0; i < r->videoCount; ++i) {
        // The order of the parts (video, audio, extra) and the 48 descriptor bytes are repeated by
        // the backup test when it builds the bytes it expects; change both together.
        Put(&s.bytes, r->videoEntries[i].descriptor, 48);
        Put(&s.bytes, r->videoEntries[i].data, r->videoEntries[i].length);
      }
      for (std::uint64_t i = 0; i < r->audioCount; ++i) {
        // The offset goes in with the data, so audio moved within its record counts as a
        // difference too.
        Put(&s.bytes, &r->audioEntries[i].timeOffset, 4);
        Put(&s.bytes, r->audioEntries[i].descriptor, 16);
        Put(&s.bytes, r->audioEntries[i].data, r->audioEntries[i].length);
      }
      for (std::uint64_t i = 0; i < r->extraCount; ++i) {
        Put(&s.bytes, &r->extraEntries[i].kind, 8);
        Put(&s.bytes, r->extraEntries[i].data, r->extraEntries[i].length);
      }
      got.push_back(std::move(s));
    } while ((rc = result->MoveNext()) == 0);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = std::move(got);
    endCode_ = rc;
    done_ = true;
    changed_.notify_all();
    return 0;
  }
  bool Wait(std::vector<Seen>* seen, int* endCode) {
    // The predicate covers a callback that finished before Wait was called. After 60 seconds
    // without a result it returns false and leaves both outputs as they were.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60),
                           [this] { return done_; })) {
      return false;
    }
    *seen = seen_;
    *endCode = endCode_;
    return true;
  }

 private:
  Nimbo::SerialBuffer buffer_;  // used by the callback only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;  // guarded by mutex_
  int endCode_ = 0;         // guarded by mutex_
  bool done_ = false;       // guarded by mutex_
};

// Every record of every stream of `store`, forward over the whole span.
std::vector<Seen> ReadAll(const std::string& store,
                          std::vector<StreamSummary>* streams) {
  std::vector<Seen> all;
  std::string error;
  std::unique_ptr<Nimbo::RecordStore::Database> db =
      Nimbo::RecordStore::Database::Open(store, &error);
  EXPECT_TRUE(db) << error;
  // EXPECT and a plain return are used because gtest's ASSERT macros need a function that returns
  // void.
  if (!db) return all;
  std::vector<StreamSummary> list;
  EXPECT_TRUE(db->ListStreams(&list, &error)) << error;
  if (streams != nullptr) *streams = list;
  db.reset();
  // One query per stream, joined in the order ListStreams gives. Comparing two stores by position
  // therefore also needs both to list their streams in the same order.
  for (const StreamSummary& s : list) {
    // Declared before the query that holds its address, so it is destroyed after it.
    FullCollector collector;
    Nimbo::test::OpenedQuery q = Nimbo::test::OpenQuery(store, &collector);
    if (q.query == nullptr) {
      ADD_FAILURE() << "no query on " << store;
      return all;
    }
    // Both ends come from the stream's own summary, so the query covers exactly the span the index
    // claims for it.
    const Nimbo::ReadCondition c =
        Nimbo::test::MakeCondition({s.info.id}, {}, s.firstTime, s.lastTime);
    EXPECT_EQ(q.query->Query(&c), 0);
    std::vector<Seen> seen;
    int endCode = 0;
    EXPECT_TRUE(collector.Wait(&seen, &endCode));
    // Tells a query that ran off the end of its records from one that stopped early on a failed
    // read, which would leave 0 here.
    EXPECT_EQ(endCode, Nimbo::DbNoMoreRecords) << store;
    q.query->Finish();
    all.insert(all.end(), seen.begin(), seen.end());
  }
  return all;
}

// A single-file store of three streams: video (a key frame with its codec
// configuration every 10 records), audio and data.
void MakeOldStore(const std::string& path, int records) {
  std::string error;
  std::unique_ptr<Writer> w =
      Nimbo::test::OpenWriter(path, Writer::OpenMode::kCreateIfMissing, &error);
  ASSERT_TRUE(w) << error;
  const StreamId video = Nimbo::test::MakeStreamId(1);
  const StreamId audio = Nimbo::test::MakeStreamId(1, 1);
  const StreamId data = Nimbo::test::MakeStreamId(2);
  ASSERT_TRUE(w->AddStream({video, "cam", {1, 2, 3}}, &error)) << error;
  ASSERT_TRUE(w->AddStream({audio, "cam audio", {4}}, &error)) << error;
  ASSERT_TRUE(w->AddStream({data, "door", {}}, &error)) << error;
  // In milliseconds, this is 2023-11-14T22:13:20Z. The damaged-record test spells out a time
  // derived from it, so the two change together.
  const std::int64_t t0 = 1700000000000;
  std::vector<Record> batch;
  for (int i = 0; i < records; ++i) {
    // Video records lie 40 ms apart and each audio record 5 ms after its video: for i = 30 they
    // are at t0 + 1200 and t0 + 1205.
    const std::int64_t t = t0 + i * 40;
    Record v = Nimbo::test::MakeRecord(video, t, i % 10 == 0);
    if (i % 10 == 0) {
      const std::uint8_t config[] = {0, 0, 0, 1, 0x67, 0x42};
      v.extra.push_back({Nimbo::Ferrow::kExtraCodecConfig,
                         Nimbo::RecordStore::MakeConfigBlock(config, 6)});
    }
    batch.push_back(std::move(v));
    Record a;
    a.streamId = audio;
    a.baseTime = t + 5;
    a.keyFrame = true;
    Nimbo::RecordStore::AudioPart part;
    part.timeOffset = 3;
    part.descriptor[0] = 7;
    // Sizes run from 200 to 249 bytes and repeat every 50 records, the fill byte every 256. Two
    // audio payloads are thus equal only when 6400 records apart, and a swapped or shifted one
    // shows.
    part.data.assign(200 + i % 50, static_cast<std::uint8_t>(i));
    a.audio.push_back(part);
    batch.push_back(std::move(a));
    // Data records come at i = 0, 25, 50 and so on: 12 of them for 300 passes, 5 for 120. The
    // tests' totals count on this.
    if (i % 25 == 0) {
      Record d;
      d.streamId = data;
      d.baseTime = t;
      d.keyFrame = true;
      d.extra.push_back(
          {Nimbo::Ferrow::kExtraData,
           std::vector<std::uint8_t>(5, static_cast<std::uint8_t>(i))});
      batch.push_back(std::move(d));
    }
    // A pass adds two or three records, so a batch holds 60 to 62 when it is written, with the
    // streams mixed in it.
    if (batch.size() >= 60) {
      ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
      batch.clear();
    }
  }
  // The rest, when the last pass did not fill a batch; with 10 passes this is the only write.
  if (!batch.empty()) {
    ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
  }
  // The callers need the single-file form as their source, so a change in what the helper creates
  // fails here first.
  ASSERT_TRUE(w->SingleFile());
}

// Nothing at `path` nor anything built beside it under a temporary name.
void ExpectNothingLeft(const std::string& path) {
  EXPECT_FALSE(fs::exists(path)) << path;
  const fs::path p(path);
  // The parent folder must exist, since this iterator throws on a missing one.
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename().string();
    // `rfind(prefix, 0)` is 0 only for a name that starts with the prefix. The added dot makes
    // `new.store.migrate-123` match but not `new.store2`.
    EXPECT_NE(name.rfind(p.filename().string() + ".", 0), 0u)
        << "left beside it: " << name;
  }
}

// Puts the program name in front as argv[0]. The pointers borrow from `words`, which is complete
// before the first is taken and outlives the call.
bool Parse(std::vector<std::string> words, Invocation* inv,
           std::string* error) {
  words.insert(words.begin(), "nimbo-search");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return nimbo_search::ParseArguments(static_cast<int>(argv.size()),
                                      argv.data(), inv, error);
}

TEST(StoreCopyArguments, AcceptedAndRefused) {
  Invocation inv;
  std::string error;
  ASSERT_TRUE(Parse({"migrate", "a.db", "b.store"}, &inv, &error)) << error;
  EXPECT_EQ(inv.command, Invocation::Command::kMigrate);
  EXPECT_EQ(inv.storePair.from, "a.db");
  EXPECT_EQ(inv.storePair.to, "b.store");
  ASSERT_TRUE(Parse({"backup", "s", "d"}, &inv, &error)) << error;
  EXPECT_EQ(inv.command, Invocation::Command::kBackup);
  struct Bad {
    std::vector<std::string> words;
    const char* says;
  };
  // An empty path counts as a missing one, and two equal paths are refused from their text alone;
  // none of these files exist.
  const std::vector<Bad> cases = {
      {{"migrate"}, "migrate takes OLD and NEW"},
      {{"migrate", "a.db"}, "migrate takes OLD and NEW"},
      {{"migrate", "a", "b", "c"}, "migrate takes OLD and NEW"},
      {{"migrate", "a", ""}, "migrate takes OLD and NEW"},
      {{"migrate", "a", "a"}, "both paths are 'a'"},
      {{"migrate", "a", "b", "--force"}, "unknown option --force"},
      {{"backup", "s"}, "backup takes STORE and DEST"},
      {{"backup", "--db=s", "d"}, "unknown option --db"},
      {{"backup", "s", "s"}, "both paths are 's'"},
  };
  for (const Bad& c : cases) {
    // Cleared so that the message of the case before cannot satisfy this one's search.
    error.clear();
    EXPECT_FALSE(Parse(c.words, &inv, &error)) << c.words[0];
    EXPECT_NE(error.find(c.says), std::string::npos)
        << "got '" << error << "', want '" << c.says << "'";
  }
}

// Gives each test a folder of its own. Sources, targets and whatever the tool builds beside a
// target all lie in it, so the tests can look for leftovers and TearDown can remove everything at
// once.
class StoreCopy : public testing::Test {
 protected:
  void SetUp() override {
    // The helper's path with its extension taken off serves as the folder's name.
    dir_ = fs::path(Nimbo::test::FreshStorePath("dir"))
               .replace_extension("")
               .string();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed removal does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  test::ShellResult Tool(const std::string& args) {
    return test::RunShell(kTool + " " + args, dir_);
  }
  std::string dir_;
};

TEST_F(StoreCopy, MigrateRoundTripsEveryRecord) {
  const std::string old = dir_ + "/old.db", neu = dir_ + "/new.store";
  MakeOldStore(old, 300);
  const test::ShellResult r = Tool("migrate " + Quote(old) + " " + Quote(neu));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("compared them frame for frame"), std::string::npos);
  ASSERT_TRUE(fs::is_directory(neu));
  ExpectNothingLeft(neu + "x");  // nothing built beside it remains
  // The temporary folder is named NEW.migrate-PID, so its middle part finds one whatever the
  // process id was.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find(".migrate-"), std::string::npos);
  }
  std::vector<StreamSummary> a, b;
  // The old store is read after the migrate, so this also shows that it can still be read in full.
  const std::vector<Seen> want = ReadAll(old, &a);
  const std::vector<Seen> got = ReadAll(neu, &b);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i].info.id == b[i].info.id);
    EXPECT_EQ(a[i].info.name, b[i].info.name);
    EXPECT_EQ(a[i].info.codec, b[i].info.codec);
    EXPECT_EQ(a[i].recordCount, b[i].recordCount);
  }
  // Video, audio and data: the data records are those at i = 0, 25, ... 275. The fixed total keeps
  // two equally short reads from passing as equal.
  EXPECT_EQ(want.size(), 300u + 300u + 12u);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(got[i] == want[i]) << "record " << i << " at " << want[i].time;
  }
  // The new store is a store folder that a writer opens as one.
  std::string error;
  std::unique_ptr<Writer> w =
      Writer::Open(neu, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(w) << error;
  EXPECT_FALSE(w->SingleFile());
}

TEST_F(StoreCopy, MigrateRefusesWhatItCannotCopyAndLeavesNoNew) {
  const std::string old = dir_ + "/old.db";
  MakeOldStore(old, 40);
  fs::create_directories(dir_ + "/full");
  { std::ofstream(dir_ + "/full/keep") << "x"; }
  { std::ofstream(dir_ + "/file") << "x"; }
  { std::ofstream(dir_ + "/text.db") << "not a store"; }
  // One refused pair of paths, with a piece of text that standard error must contain.
  struct Case {
    std::string from, to;
    const char* says;
    bool toKept;  // `to` was there before and must be as it was
  };
  const std::vector<Case> cases = {
      {old, dir_ + "/full", "exists already", true},
      {old, dir_ + "/file", "exists already", true},
      {dir_ + "/missing.db", dir_ + "/n1", "no such file", false},
      {dir_ + "/text.db", dir_ + "/n2", "text.db", false},
      {dir_ + "/full", dir_ + "/n3", "not a single-file store", false},
  };
  for (const Case& c : cases) {
    const test::ShellResult r =
        Tool("migrate " + Quote(c.from) + " " + Quote(c.to));
    EXPECT_EQ(r.code, 1) << c.to;
    EXPECT_NE(r.err.find(c.says), std::string::npos)
        << "got '" << r.err << "', want '" << c.says << "'";
    if (c.toKept) {
      EXPECT_TRUE(fs::exists(c.to));
    } else {
      ExpectNothingLeft(c.to);
    }
  }
  EXPECT_EQ(test::ReadText(dir_ + "/full/keep"), "x");
  // An empty folder may be the target.
  fs::create_directories(dir_ + "/empty");
  // The counterpart of the refusal of `full`: a folder that exists is no obstacle as long as
  // nothing is in it.
  const test::ShellResult r =
      Tool("migrate " + Quote(old) + " " + Quote(dir_ + "/empty"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ + "/empty/index.sqlite"));
}

TEST_F(StoreCopy, MigrateOfADamagedRecordNamesItsStreamAndTime) {
  const std::string old = dir_ + "/old.db", neu = dir_ + "/new.store";
  MakeOldStore(old, 60);
  // The 31st video record's body claims an entry it does not hold.
  std::string error;
  // Only the body is overwritten, so the row keeps its stream and time, which the message has to
  // name. OFFSET counts from 0, so 30 picks the record made at i = 30.
  ASSERT_TRUE(Nimbo::test::RunSql(
      old,
      "UPDATE records SET body = x'010000000000000000000000' WHERE id = "
      "(SELECT r.id FROM records r JOIN streams s ON s.id = r.stream "
      "WHERE s.name = 'cam' ORDER BY r.time LIMIT 1 OFFSET 30)",
      {}, nullptr, &error))
      << error;
  const test::ShellResult r = Tool("migrate " + Quote(old) + " " + Quote(neu));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(
      r.err.find(Nimbo::test::MakeStreamId(1).guid.ToString() + ":0 (cam)"),
      std::string::npos)
      << r.err;
  // The start, 22:13:20.000, plus 30 * 40 = 1200 ms. The message must give the time in this form
  // and in milliseconds, checked next.
  EXPECT_NE(r.err.find("2023-11-14T22:13:21.200Z"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::to_string(1700000000000 + 30 * 40)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("does not validate"), std::string::npos) << r.err;
  ExpectNothingLeft(neu);
}

// A migrate stopped by Ctrl-C removes what it built; one killed outright
// leaves only its temporary folder, never NEW.
TEST_F(StoreCopy, InterruptedMigrateLeavesNoStore) {
  const std::string old = dir_ + "/old.db";
  // Enough work (20000 video, 20000 audio and 800 data records) for the signal to arrive while the
  // copy is still going on.
  MakeOldStore(old, 20000);
  // SIGINT can be handled by the tool and SIGKILL cannot, which is why only the first is held to a
  // full cleanup below.
  for (const int sig : {SIGINT, SIGKILL}) {
    // Each signal has its own target, so what one round leaves cannot be taken for the other's.
    const std::string neu = dir_ + "/new" + std::to_string(sig) + ".store";
    // Forked and executed without a shell between, so `pid` is the tool's own: it is the process
    // to signal and the number in the temporary folder's name.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kTool.c_str(), kTool.c_str(), "migrate", old.c_str(), neu.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string tmp = neu + ".migrate-" + std::to_string(pid);
    // The index in the temporary folder shows that the copy has begun; a signal sent earlier would
    // test nothing. The result is asserted only after the child is killed and reaped, so a timeout
    // leaves no process behind.
    const bool began = Nimbo::test::WaitUntil(
        [&] { return fs::exists(tmp + "/index.sqlite"); },
        std::chrono::seconds(30));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(began) << "the migrate never began";
    EXPECT_FALSE(fs::exists(neu)) << sig;
    if (sig == SIGINT) {
      // A normal exit with 128 + 2, not a death by the signal: the tool caught it and had the
      // chance to clean up.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
      ExpectNothingLeft(neu);
    }
  }
}

// A stream's folder in a store folder: its 17 id bytes in lower-case hex.
std::string FolderName(const StreamId& id) {
  // Each byte gives two digits, high half first, so 0x5a becomes "5a" and the whole name has 34
  // characters. The 16 GUID bytes come first and the index last.
  static const char kDigits[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 17; ++i) {
    const std::uint8_t b = i < 16 ? id.guid.bytes[i] : id.index;
    t += kDigits[b >> 4];
    t += kDigits[b & 15];
  }
  return t;
}

// Every segment row of a store folder lies within its file.
void ExpectNoRowPastAFileEnd(const std::string& store) {
  std::string rows;
  std::string error;
  // Returns one string of pairs, `folder/id.seg end`, where end is the furthest byte that a record
  // row refers to, or 0 for a segment without rows. Segments in another state than 0 are left out,
  // as their files may be gone.
  ASSERT_TRUE(Nimbo::test::RunSql(
      store + "/index.sqlite",
      "SELECT group_concat(lower(hex(t.sid)) || '/' || g.id || '.seg ' || "
      "(SELECT coalesce(max(r.offset + r.length), 0) FROM records r "
      "WHERE r.segment = g.id), ' ') FROM segments g "
      "JOIN streams t ON t.id = g.stream WHERE g.state = 0",
      {}, &rows, &error))
      << error;
  std::istringstream in(rows);
  std::string file;
  std::uint64_t end = 0;
  int n = 0;
  // Splitting at white space is enough, because the file names consist of hex digits, a number and
  // `.seg`.
  while (in >> file >> end) {
    ++n;
    const std::string path = store + "/media/" + file;
    ASSERT_TRUE(fs::exists(path)) << path;
    // A file may be longer than its rows say, but never shorter: a row past the end would point at
    // media that is not there.
    EXPECT_GE(fs::file_size(path), end) << path;
  }
  // Without this, a store with no segments would pass with nothing checked.
  EXPECT_GT(n, 0);
}

// The child: commits a group of records every few milliseconds into `store`
// until it is killed.
[[noreturn]] void CommitForever(const std::string& store) {
  std::string error;
  Writer::Options options;
  options.segmentSpanMs = 200;  // many closed segments to link
  std::unique_ptr<Writer> w =
      Writer::Open(store, Writer::OpenMode::kOpenExisting, options, &error);
  // The child is a copy of the test process, so it must not return into gtest; _exit also skips
  // the exit handlers and buffers inherited from the parent.
  if (!w) ::_exit(3);
  const StreamId id = Nimbo::test::MakeStreamId(9);
  // `t` moves by 10 here and by 10 in the body, so groups start 20 ms apart: one covers ...000 to
  // ...009, the next ...020 to ...029. A 200 ms segment span thus takes about ten groups.
  for (std::int64_t t = 1700000000000;; t += 10) {
    std::vector<Record> g;
    for (int i = 0; i < 10; ++i) {
      g.push_back(Nimbo::test::MakeRecord(id, t + i, i == 0));
    }
    t += 10;
    if (!w->AppendBatch(g, &error)) ::_exit(4);
  }
}

TEST_F(StoreCopy, BackupWhileAWriterCommitsReadsBackWhatWasCommitted) {
  const std::string store = dir_ + "/live.store", dest = dir_ + "/copy.store";
  std::string error;
  {
    // The block closes this writer before the fork, since an open SQLite connection must not be
    // carried into a child process. The child opens its own.
    std::unique_ptr<Writer> w =
        Writer::Open(store, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(
        w->AddStream({Nimbo::test::MakeStreamId(9), "live", {}}, &error))
        << error;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) CommitForever(store);
  // Opens the store anew for each count. A failure counts as 0 records, so the polling below
  // simply tries again.
  auto committed = [&]() -> std::uint64_t {
    std::unique_ptr<Nimbo::RecordStore::Database> db =
        Nimbo::RecordStore::Database::Open(store, &error);
    std::vector<StreamSummary> list;
    if (!db || !db->ListStreams(&list, &error) || list.empty()) return 0;
    return list[0].recordCount;
  };
  const bool grew = Nimbo::test::WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // 2000 records are 200 groups, or about 4 seconds of record time, which at 200 ms a
        // segment leaves many closed ones to link.
        return committed() >= 2000;
      },
      std::chrono::seconds(60));
  // Counted just before and just after the backup. The child only appends, so the copy's snapshot
  // must hold a number of records between the two.
  const std::uint64_t before = committed();
  const test::ShellResult r =
      Tool("backup " + Quote(store) + " " + Quote(dest));
  const std::uint64_t after = committed();
  ::kill(pid, SIGKILL);
  // The child is killed and reaped before the first ASSERT that could leave the test, or it would
  // go on writing.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(grew) << "the writer did not commit";
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("segments linked"), std::string::npos) << r.out;
  // The leading space keeps a count such as "10 segments linked" from matching.
  EXPECT_EQ(r.out.find(" 0 segments linked"), std::string::npos) << r.out;
  ExpectNoRowPastAFileEnd(dest);
  std::vector<StreamSummary> list;
  const std::vector<Seen> seen = ReadAll(dest, &list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GE(list[0].recordCount, before);
  EXPECT_LE(list[0].recordCount, after);
  ASSERT_EQ(seen.size(), list[0].recordCount);
  // The expected record is made again from its id, time and key flag, so the live store, which has
  // moved on, is not needed. Every tenth record opens a group with a key frame; one lost in the
  // middle would shift that pattern.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Record want =
        Nimbo::test::MakeRecord(list[0].info.id, seen[i].time, i % 10 == 0);
    std::vector<std::uint8_t> bytes;
    Put(&bytes, want.video[0].descriptor.data(), 48);
    Put(&bytes, want.video[0].data.data(), want.video[0].data.size());
    Put(&bytes, &want.extra[0].kind, 8);
    Put(&bytes, want.extra[0].data.data(), want.extra[0].data.size());
    ASSERT_EQ(seen[i].bytes, bytes) << "record " << i;
    ASSERT_EQ(seen[i].key, i % 10 == 0) << "record " << i;
  }
  // A writer opens the copy and goes on in it.
  std::unique_ptr<Writer> w =
      Writer::Open(dest, Writer::OpenMode::kOpenExisting, &error);
  ASSERT_TRUE(w) << error;
  // The time lies far beyond what the child reached, so the record goes after everything copied.
  ASSERT_TRUE(w->AppendBatch(
      {Nimbo::test::MakeRecord(list[0].info.id, 1800000000000, true)}, &error))
      << error;
}

TEST_F(StoreCopy, BackupOfASingleFileStore) {
  const std::string old = dir_ + "/old.db", dest = dir_ + "/copy.db";
  MakeOldStore(old, 120);
  const test::ShellResult r = Tool("backup " + Quote(old) + " " + Quote(dest));
  ASSERT_EQ(r.code, 0) << r.err;
  // The copy keeps the form of its source: a single file, not a store folder.
  ASSERT_TRUE(fs::is_regular_file(dest));
  ExpectNothingLeft(dest + "x");
  std::vector<StreamSummary> a, b;
  const std::vector<Seen> want = ReadAll(old, &a);
  const std::vector<Seen> got = ReadAll(dest, &b);
  ASSERT_EQ(b.size(), a.size());
  EXPECT_TRUE(got == want);
  // 120 video, 120 audio and the 5 data records at i = 0, 25, 50, 75 and 100.
  EXPECT_EQ(got.size(), 120u * 2 + 5);
}

TEST_F(StoreCopy, BackupRefusedLeavesNoDest) {
  const std::string old = dir_ + "/old.db";
  MakeOldStore(old, 10);
  { std::ofstream(dir_ + "/there") << "x"; }
  { std::ofstream(dir_ + "/text") << "not a store"; }
  struct Case {
    std::string from, to;
    const char* says;
  };
  // In order: a target that exists, a source that does not, a source that is no store, and a
  // target whose parent folder is missing.
  const std::vector<Case> cases = {
      {old, dir_ + "/there", "exists already"},
      {dir_ + "/missing", dir_ + "/d1", "missing"},
      {dir_ + "/text", dir_ + "/d2", "text"},
      {old, dir_ + "/no/such/folder/d3", "d3"},
  };
  for (const Case& c : cases) {
    const test::ShellResult r =
        Tool("backup " + Quote(c.from) + " " + Quote(c.to));
    EXPECT_EQ(r.code, 1) << c.to;
    EXPECT_NE(r.err.find(c.says), std::string::npos)
        << "got '" << r.err << "', want '" << c.says << "'";
  }
  EXPECT_EQ(test::ReadText(dir_ + "/there"), "x");
  // `d3` is not looked for this way, because its parent folder does not exist and cannot be
  // listed.
  ExpectNothingLeft(dir_ + "/d1");
  ExpectNothingLeft(dir_ + "/d2");
}

// A segment file gone from under the index (a prune that unlinked it after
// the snapshot): the backup tries again and then fails naming it; once the
// index marks it deleting, the backup leaves it out.
TEST_F(StoreCopy, BackupOfASegmentUnlinkedUnderItsIndex) {
  const std::string store = dir_ + "/s.store";
  std::string error;
  const StreamId id = Nimbo::test::MakeStreamId(5);
  {
    Writer::Options options;
    // Each batch below covers 100 ms of record time, as long as the span, so the 200 records
    // spread over several segments and the first is closed well before the end.
    options.segmentSpanMs = 100;
    std::unique_ptr<Writer> w = Writer::Open(
        store, Writer::OpenMode::kCreateIfMissing, options, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->AddStream({id, "s", {}}, &error)) << error;
    for (int g = 0; g < 20; ++g) {
      std::vector<Record> batch;
      for (int i = 0; i < 10; ++i) {
        batch.push_back(
            Nimbo::test::MakeRecord(id, 1000 + g * 100 + i * 10, i == 0));
      }
      ASSERT_TRUE(w->AppendBatch(batch, &error)) << error;
    }
  }
  // The lowest id is the oldest segment. It stays as text because it goes into the SQL and the
  // file name below.
  std::string segment, rows;
  ASSERT_TRUE(Nimbo::test::RunSql(store + "/index.sqlite",
                                  "SELECT min(id) FROM segments", {}, &segment,
                                  &error))
      << error;
  // Counted now, while the rows are still there; the last check subtracts it from the total.
  ASSERT_TRUE(Nimbo::test::RunSql(
      store + "/index.sqlite",
      "SELECT count(*) FROM records WHERE segment = " + segment, {}, &rows,
      &error))
      << error;
  const std::string file =
      store + "/media/" + FolderName(id) + "/" + segment + ".seg";
  ASSERT_TRUE(fs::remove(file)) << file;
  test::ShellResult r =
      Tool("backup " + Quote(store) + " " + Quote(dir_ + "/d1"));
  EXPECT_EQ(r.code, 1);
  // The message must name the file and the number of attempts, so it shows that the tool retried
  // before giving up.
  EXPECT_NE(r.err.find(segment + ".seg: removed (by a prune) during the "
                                 "backup (5 attempts)"),
            std::string::npos)
      << r.err;
  ExpectNothingLeft(dir_ + "/d1");
  // State 1 takes the segment out of the backup, and out of ExpectNoRowPastAFileEnd, which looks
  // at state 0 only.
  ASSERT_TRUE(
      Nimbo::test::RunSql(store + "/index.sqlite",
                          "UPDATE segments SET state = 1 WHERE id = " + segment,
                          {}, nullptr, &error))
      << error;
  r = Tool("backup " + Quote(store) + " " + Quote(dir_ + "/d2"));
  ASSERT_EQ(r.code, 0) << r.err;
  {
    // Its first writer drops the rows of the segment left out.
    std::unique_ptr<Writer> w =
        Writer::Open(dir_ + "/d2", Writer::OpenMode::kOpenExisting, &error);
    ASSERT_TRUE(w) << error;
  }
  ExpectNoRowPastAFileEnd(dir_ + "/d2");
  // Read after the writer above has opened and closed the copy, so the records of the missing
  // segment are no longer listed.
  const std::vector<Seen> seen = ReadAll(dir_ + "/d2", nullptr);
  EXPECT_EQ(seen.size(), 200u - std::stoul(rows));
}

}  // namespace
