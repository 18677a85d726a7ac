// nimbo-search record on inputs that test its time keeping: an MPEG-TS
// whose timestamps jump back (two cuts joined) keeps the wall time of the
// recording and says where it jumped; --start file takes the input's own
// creation time or says it has none; a stream is extended after what it
// holds and refused where it would overlap, with the place.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/RecordStore/Database.h"
#include "ShellRun.h"

namespace {

const char kTool[] = NIMBO_SEARCH_BIN;
const char kStream[] = "{22222222-2222-4333-8444-555555555555}:0";

using Result = test::ShellResult;  // output and error merged

class RecordInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbo-record-input-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the ffmpeg program is not installed";
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result Run(const std::string& command) {
    return test::RunShell(command, dir_, test::ErrorOutput::kMerged);
  }
  // Two seconds of 25 fps video (and AAC) in `path`; `extra` goes before
  // the output.
  bool Make(const std::string& path, const std::string& extra = "") {
    return Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 "
               "-f lavfi -i sine=sample_rate=48000 -t 2 -pix_fmt yuv420p "
               "-c:v mpeg4 -g 25 -c:a aac " +
               extra + " '" + path + "'")
               .code == 0;
  }
  Nimbo::RecordStore::StreamSummary Summary(const std::string& store) {
    std::string error;
    auto db = Nimbo::RecordStore::Database::Open(store, &error);
    std::vector<Nimbo::RecordStore::StreamSummary> streams;
    EXPECT_TRUE(db && db->ListStreams(&streams, &error)) << error;
    EXPECT_EQ(streams.size(), 1u);
    return streams.empty() ? Nimbo::RecordStore::StreamSummary() : streams[0];
  }
  std::string Tool(const std::string& args) {
    return std::string("'") + kTool + "' " + args;
  }

  std::string dir_;
};

TEST_F(RecordInputTest, TimestampsThatJumpBackAreReportedAndLeftOut) {
  const std::string part = dir_ + "/part.ts";
  ASSERT_TRUE(Make(part));
  // The same cut twice, back to back: its timestamps start over halfway.
  const std::string joined = dir_ + "/joined.ts";
  ASSERT_EQ(Run("cat '" + part + "' '" + part + "' > '" + joined + "'").code,
            0);
  const std::string store = dir_ + "/jump.db";
  const Result r = Run(Tool("record '" + joined + "' --db '" + store +
                            "' --start 2024-01-01T00:00:00Z"));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("joined.ts: timestamps jump back by"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" at packet "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("timestamp jumps: "), std::string::npos) << r.out;
  const auto s = Summary(store);
  // Four seconds of media, in order: neither folded onto itself nor
  // stretched.
  EXPECT_GE(s.lastTime - s.firstTime, 3800) << r.out;
  EXPECT_LE(s.lastTime - s.firstTime, 4200) << r.out;
}

TEST_F(RecordInputTest, StartFileTakesTheInputsCreationTimeOrSaysItHasNone) {
  const std::string tagged = dir_ + "/tagged.mp4";
  // MP4 keeps whole seconds.
  ASSERT_TRUE(Make(tagged, "-metadata creation_time=2023-05-06T07:08:09Z"));
  const std::string store = dir_ + "/start.db";
  Result r =
      Run(Tool("record '" + tagged + "' --db '" + store + "' --start file"));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("start: 2023-05-06T07:08:09.000Z (the input's creation "
                       "time)"),
            std::string::npos)
      << r.out;
  const auto s = Summary(store);
  EXPECT_GE(s.firstTime, 1683356889000 - 100);
  EXPECT_LE(s.firstTime, 1683356889000 + 100);

  const std::string plain = dir_ + "/plain.ts";
  ASSERT_TRUE(Make(plain));
  const std::string other = dir_ + "/other.db";
  r = Run(Tool("record '" + plain + "' --db '" + other + "' --start file"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("plain.ts: carries no creation time"), std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(RecordInputTest,
       AStreamIsExtendedAfterWhatItHoldsAndRefusedWhereItOverlaps) {
  const std::string clip = dir_ + "/clip.mp4";
  ASSERT_TRUE(Make(clip));
  const std::string store = dir_ + "/extend.db";
  const std::string s = "' --db '" + store + "' --stream '" + kStream + "'";
  Result r = Run(Tool("record '" + clip + s + " --start 2024-01-01T00:00:00Z"));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(std::string(kStream) + " (new)"), std::string::npos)
      << r.out;
  r = Run(Tool("record '" + clip + s + " --start 2024-01-01T00:00:10Z"));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(std::string(kStream) + " (extended)"), std::string::npos)
      << r.out;
  const auto before = Summary(store);
  EXPECT_EQ(before.recordCount % 2, 0u);
  const std::uint64_t each = before.recordCount / 2;

  // Into the first recording: refused, saying where the stream has records.
  r = Run(Tool("record '" + clip + s + " --start 2024-01-01T00:00:01Z"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("already holds records from 2024-01-01T00:00:01"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("give a --start after 2024-01-01T00:00:11.960Z"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Summary(store).recordCount, before.recordCount);
  // Between the two: a gap of the stream takes it.
  r = Run(Tool("record '" + clip + s + " --start 2024-01-01T00:00:05Z"));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Summary(store).recordCount, 3 * each);
}

}  // namespace
