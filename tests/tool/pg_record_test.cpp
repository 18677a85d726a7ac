// The recorder on a PostgreSQL store (a throwaway cluster): the tool records
// into a server store and extends a stream there, and a recording whose
// server goes away and comes back loses nothing, says so with its back-off,
// and goes on in the same stream, also when the source's audio runs
// behind its video.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "Nimbo/HostMedia/Recorder.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/RecordStore/Writer.h"
#include "PgCluster.h"
#include "ShellRun.h"

namespace {

using Nimbo::RecordStore::StreamSummary;
using Nimbo::RecordStore::Writer;
using Nimbo::test::PgCluster;

const char kStream[] = "{33333333-2222-4333-8444-555555555555}:0";

using Result = test::ShellResult;  // output and error merged

using test::FreeUdpPort;

// A shell command run in the background, bounded by `timeout` (the
// program) to `seconds`, and ended when this goes.
class Background {
 public:
  Background(const std::string& command, int seconds, const std::string& dir,
             const std::string& name)
      : pidFile_(dir + "/" + name + ".pid") {
    const std::string line = "timeout " + std::to_string(seconds) + " " +
                             command + " >'" + dir + "/" + name +
                             ".txt' 2>&1 & echo $! >'" + pidFile_ + "'";
    started_ = std::system(line.c_str()) == 0;
  }
  ~Background() {
    const int pid = std::atoi(test::ReadText(pidFile_).c_str());
    if (pid > 0) kill(pid, SIGTERM);  // `timeout` passes it on
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool started() const { return started_; }

 private:
  std::string pidFile_;
  bool started_ = false;
};

class PgRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgCluster::Missing().empty()) GTEST_SKIP() << PgCluster::Missing();
    char pattern[] = "/tmp/nimbo-pg-record-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clip_ = dir_ + "/clip.ts";
    // Ten seconds of 25 fps video with a key frame each second, and AAC.
    if (Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 "
            "-f lavfi -i sine=sample_rate=48000 -t 10 -pix_fmt yuv420p "
            "-c:v mpeg4 -g 25 -c:a aac '" +
            clip_ + "'")
            .code != 0) {
      GTEST_SKIP() << "the ffmpeg program cannot make the test clip";
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Result Run(const std::string& command) {
    return test::RunShell(command, dir_, test::ErrorOutput::kMerged);
  }

  static std::vector<StreamSummary> Streams(const std::string& store) {
    std::string error;
    auto w = Writer::Open(store, Writer::OpenMode::kOpenExisting, &error);
    std::vector<StreamSummary> streams;
    EXPECT_TRUE(w && w->ListStreams(&streams, &error)) << error;
    return streams;
  }

  std::string dir_;
  std::string clip_;
};

TEST_F(PgRecordTest, ToolRecordsIntoAServerStoreAndExtendsItsStream) {
  PgCluster* cluster = PgCluster::Shared();
  ASSERT_NE(cluster, nullptr);
  const std::string store = cluster->FreshDatabase();
  ASSERT_FALSE(store.empty());
  const std::string tool = std::string("'") + NIMBO_SEARCH_BIN + "' ";
  Result r = Run(tool + "record '" + clip_ + "' --db '" + store +
                 "' --stream " + kStream + " --start 2026-01-01T00:00:00Z");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("into " + store), std::string::npos) << r.out;
  std::vector<StreamSummary> s = Streams(store);
  ASSERT_EQ(s.size(), 1u);
  const std::uint64_t once = s[0].recordCount;
  EXPECT_GE(once, 240u);

  // Later: the stream goes on; over the same span: refused, nothing added.
  r = Run(tool + "record '" + clip_ + "' --db '" + store + "' --stream " +
          kStream + " --start 2026-01-01T00:01:00Z");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("(extended)"), std::string::npos) << r.out;
  r = Run(tool + "record '" + clip_ + "' --db '" + store + "' --stream " +
          kStream + " --start 2026-01-01T00:00:05Z");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("already holds records"), std::string::npos) << r.out;
  s = Streams(store);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].recordCount, 2 * once);

  // A server that is not there: one line naming it, without the password.
  r = Run(tool + "record '" + clip_ +
          "' --db 'postgresql://nimbo:hunter2@127.0.0.1:1/none'");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("postgresql://nimbo@127.0.0.1:1/none: cannot connect"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
}

// The server goes away and comes back while a clip is recorded: what was
// held meanwhile is committed, or, past the memory allowed for it, the
// oldest held groups are dropped with a notice, and what the recorder
// reports stored is what the store holds.
TEST_F(PgRecordTest, ServerGoneAndBackLosesNothingThatMemoryHolds) {
  const struct {
    const char* name;
    std::size_t heldBytesLimit;
    bool drops;
  } cases[] = {
      {"held in memory", std::size_t{256} << 20, false},
      {"past what memory holds", 64 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto cluster = PgCluster::Create({}, &error);
    ASSERT_TRUE(cluster) << error;
    ASSERT_TRUE(cluster->CreateDatabase("video", &error)) << error;
    const std::string store = cluster->StoreName("video");

    Nimbo::HostMedia::RecordRequest request;
    request.input = clip_;
    request.db = store;
    request.hasStart = true;
    request.start = 1767225600000;
    request.heldBytesLimit = c.heldBytesLimit;
    std::vector<std::string> notices;
    request.notice = [&](const std::string& line) { notices.push_back(line); };
    // The server stops in the third second of media and is back in the
    // seventh; the file is read meanwhile as fast as it comes.
    std::uint64_t calls = 0;
    request.progress = [&](double, std::uint64_t) {
      ++calls;
      if (calls == 150) {
        EXPECT_TRUE(cluster->Stop(&error)) << error;
      }
      if (calls == 420) {
        EXPECT_TRUE(cluster->Start(&error)) << error;
      }
    };
    Nimbo::HostMedia::RecordOutcome outcome;
    ASSERT_TRUE(Nimbo::HostMedia::RecordFile(request, &outcome, &error))
        << error;
    ASSERT_GE(calls, 420u) << "the clip is too short for the test";
    std::string said;
    for (const std::string& n : notices) said += n + "\n";
    EXPECT_NE(said.find("holding the recording in memory and connecting "
                        "again in 0.5 s"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("connected again after"), std::string::npos) << said;
    EXPECT_EQ(said.find("dropped") != std::string::npos, c.drops) << said;
    EXPECT_EQ(outcome.droppedRecords != 0, c.drops);

    const std::uint64_t stored = outcome.stats.records - outcome.droppedRecords;
    const std::vector<StreamSummary> s = Streams(store);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].info.id, outcome.stream);
    EXPECT_EQ(s[0].recordCount, stored) << said;
    EXPECT_EQ(s[0].lastTime, outcome.stats.lastTime);
    if (!c.drops) {
      EXPECT_EQ(s[0].firstTime, outcome.stats.firstTime);
    }
    // The summary counts what the store holds, and says what was lost.
    const std::string summary =
        Nimbo::HostMedia::DescribeRecording(request, outcome);
    EXPECT_NE(summary.find("records: " + std::to_string(stored) + " "),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("lost: ") != std::string::npos, c.drops) << summary;
  }
}

// A live source whose audio runs 3 s behind its video (a relay holds the
// audio's TS packets back): that audio becomes records of their own, at
// times inside the groups committed before. The server goes away and comes
// back meanwhile: every group held through the outage is committed, none
// taken for one already there, and what the recorder reports is what the
// store holds.
TEST_F(PgRecordTest, ServerGoneAndBackWithLateAudioLosesNothing) {
  std::string error;
  auto cluster = PgCluster::Create({}, &error);
  ASSERT_TRUE(cluster) << error;
  ASSERT_TRUE(cluster->CreateDatabase("video", &error)) << error;
  const std::string store = cluster->StoreName("video");
  const int in = FreeUdpPort(), out = FreeUdpPort();
  ASSERT_GT(in, 0);
  ASSERT_GT(out, 0);
  // The sender's audio goes out on the TS muxer's second PID (257).
  Background relay("/usr/bin/python3 '" + std::string(NIMBO_UDP_RELAY) + "' " +
                       std::to_string(in) + " " + std::to_string(out) +
                       " 257 3000",
                   60, dir_, "relay");
  Background sender(
      "ffmpeg -v error -re -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi "
      "-i sine=sample_rate=48000 -t 30 -pix_fmt yuv420p -c:v mpeg4 -g 25 "
      "-c:a aac -f mpegts 'udp://127.0.0.1:" +
          std::to_string(in) + "?pkt_size=1316'",
      60, dir_, "sender");
  ASSERT_TRUE(relay.started() && sender.started());

  Nimbo::HostMedia::RecordRequest request;
  request.input = "udp://127.0.0.1:" + std::to_string(out);
  request.db = store;
  request.durationMs = 16000;
  std::mutex mutex;
  std::string said;
  request.notice = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    said += line + "\n";
  };
  Nimbo::HostMedia::RecordOutcome outcome;
  bool recorded = false;
  std::string recordError;
  std::thread recorder([&] {
    recorded = Nimbo::HostMedia::RecordFile(request, &outcome, &recordError);
  });
  // The outage starts with about 6 s recorded, 3 s of audio late in them.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_TRUE(cluster->Stop(&error)) << error;
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(cluster->Start(&error)) << error;
  recorder.join();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(recorded) << recordError << "\n" << said;
  EXPECT_NE(said.find("connected again after"), std::string::npos) << said;
  EXPECT_GT(outcome.stats.recordsOfTheirOwn, 0u) << "no audio came late";

  const std::vector<StreamSummary> s = Streams(store);
  ASSERT_EQ(s.size(), 1u);
  std::string rows;
  ASSERT_TRUE(
      cluster->Query("video", "SELECT count(*) FROM records", &rows, &error))
      << error;
  EXPECT_EQ(std::stoull(rows), outcome.stats.records) << said;
  EXPECT_EQ(s[0].recordCount, outcome.stats.records) << said;
  EXPECT_EQ(s[0].firstTime, outcome.stats.firstTime);
  EXPECT_EQ(s[0].lastTime, outcome.stats.lastTime);
}

// Another session holds a lock for longer than the recorder's lock timeout:
// on the records table, or one that holds back the attach of the day's
// partition that a commit past midnight needs. The commits that wait for it
// give up, their groups are held and go in once the lock is free, and the
// recording goes on, saying how long it waited.
TEST_F(PgRecordTest, ALockHeldPastTheLockTimeoutDelaysTheCommits) {
  const struct {
    const char* name;
    std::int64_t start;  // 0: now
    const char* lock;
  } cases[] = {
      {"the records table", 0, "EXCLUSIVE"},
      // 2.5 s before midnight: the lock comes at the first commit (about a
      // second of media in) and holds for 4 s.
      {"a new day's partition", 1641081597500, "SHARE UPDATE EXCLUSIVE"},
  };
  PgCluster* cluster = PgCluster::Shared();
  ASSERT_NE(cluster, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = cluster->FreshDatabase();
    ASSERT_FALSE(store.empty());
    const std::string db = store.substr(store.rfind('/') + 1);
    const int port = FreeUdpPort();
    ASSERT_GT(port, 0);
    Background sender(
        "ffmpeg -v error -re -f lavfi -i testsrc2=size=160x120:rate=25 -t 30 "
        "-pix_fmt yuv420p -c:v mpeg4 -g 25 -f mpegts 'udp://127.0.0.1:" +
            std::to_string(port) + "?pkt_size=1316'",
        60, dir_, "sender");
    ASSERT_TRUE(sender.started());

    Nimbo::HostMedia::RecordRequest request;
    request.input = "udp://127.0.0.1:" + std::to_string(port);
    request.db = store;
    request.durationMs = 10000;
    request.lockTimeoutMs = 1000;
    request.hasStart = c.start != 0;
    request.start = c.start;
    std::mutex mutex;
    std::string said;
    request.notice = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      said += line + "\n";
    };
    Nimbo::HostMedia::RecordOutcome outcome;
    bool recorded = false;
    std::string recordError;
    std::thread recorder([&] {
      recorded = Nimbo::HostMedia::RecordFile(request, &outcome, &recordError);
    });
    // The lock comes once the first group is in, however long the source
    // took to open.
    std::string error;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::string rows; std::chrono::steady_clock::now() < deadline;) {
      std::string ignored;
      if (cluster->Query(db, "SELECT count(*) FROM records", &rows, &ignored) &&
          rows != "0") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(
        cluster->Query(db,
                       std::string("DO $$ BEGIN LOCK TABLE records IN ") +
                           c.lock + " MODE; PERFORM pg_sleep(4); END $$",
                       nullptr, &error))
        << error;
    recorder.join();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(recorded) << recordError << "\n" << said;
    EXPECT_NE(said.find("lock timeout"), std::string::npos) << said;
    EXPECT_NE(said.find("had the store's lock again after"), std::string::npos)
        << said;

    const std::vector<StreamSummary> s = Streams(store);
    ASSERT_EQ(s.size(), 1u);
    std::string rows;
    ASSERT_TRUE(
        cluster->Query(db, "SELECT count(*) FROM records", &rows, &error))
        << error;
    EXPECT_EQ(std::stoull(rows), outcome.stats.records) << said;
    EXPECT_EQ(s[0].recordCount, outcome.stats.records) << said;
    if (c.start != 0) {
      EXPECT_GT(s[0].lastTime, c.start + 2500) << "never reached midnight";
    }
  }
}

}  // namespace
