// The recorder on a PostgreSQL store (a throwaway cluster): the tool records
// into a server store and extends a stream there, and a recording whose
// server goes away and comes back loses nothing, says so with its back-off,
// and goes on in the same stream.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

TEST_F(PgRecordTest, ServerGoneAndBackLosesNothing) {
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
  ASSERT_TRUE(Nimbo::HostMedia::RecordFile(request, &outcome, &error)) << error;
  ASSERT_GE(calls, 420u) << "the clip is too short for the test";
  std::string said;
  for (const std::string& n : notices) said += n + "\n";
  EXPECT_NE(said.find("holding the recording in memory and connecting again "
                      "in 0.5 s"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("connected again after"), std::string::npos) << said;
  EXPECT_EQ(said.find("dropped"), std::string::npos) << said;

  const std::vector<StreamSummary> s = Streams(store);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].info.id, outcome.stream);
  EXPECT_EQ(s[0].recordCount, outcome.stats.records) << said;
  EXPECT_EQ(s[0].firstTime, outcome.stats.firstTime);
  EXPECT_EQ(s[0].lastTime, outcome.stats.lastTime);
}

}  // namespace
