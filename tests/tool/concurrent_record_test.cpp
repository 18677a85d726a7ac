// Recorders started together on one store: 8 nimbo-search record processes
// at once into a store that does not exist yet, 20 times over. Every one
// succeeds, and the store holds every recording whole. Recorders started
// together with one --name never make two streams of that name, on either
// engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/RecordStore/Database.h"
#include "store_test_util.h"

extern char** environ;

namespace {

const char kTool[] = NIMBO_SEARCH_BIN;
constexpr int kRecorders = 8;
constexpr int kRounds = 20;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts `args` with its output into `out`; the pid, or -1.
pid_t Start(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) !=
      0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(ConcurrentRecord,
     RecordersStartedTogetherIntoANewStoreAllKeepTheirRecording) {
  char pattern[] = "/tmp/nimbo-concurrent-record-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // A tiny clip: five frames, every one a key frame.
  const std::string clip = dir + "/tiny.ts";
  if (std::system(("ffmpeg -v error -y -f lavfi -i "
                   "testsrc2=size=64x48:rate=25 -t 0.2 -c:v mpeg4 -g 1 '" +
                   clip + "' </dev/null")
                      .c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "the ffmpeg program cannot make the test clip";
  }

  for (int round = 0; round < kRounds; ++round) {
    const std::string store = dir + "/round" + std::to_string(round) + ".db";
    std::vector<pid_t> pids;
    std::vector<std::string> ids;
    for (int n = 0; n < kRecorders; ++n) {
      char id[64];
      std::snprintf(id, sizeof(id), "{%08X-2222-4333-8444-555555555555}:0",
                    0x10000000u + static_cast<unsigned>(n));
      ids.push_back(id);
      pids.push_back(Start({kTool, "record", clip, "--db", store, "--stream",
                            id, "--start", "2024-01-01T00:00:00Z"},
                           dir + "/out" + std::to_string(n) + ".txt"));
      ASSERT_GT(pids.back(), 0);
    }
    for (int n = 0; n < kRecorders; ++n) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[static_cast<std::size_t>(n)], &status, 0),
                pids[static_cast<std::size_t>(n)]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ", recorder " << n << ":\n"
          << ReadText(dir + "/out" + std::to_string(n) + ".txt");
    }

    std::string error;
    auto db = Nimbo::RecordStore::Database::Open(store, &error);
    ASSERT_TRUE(db) << "round " << round << ": " << error;
    std::vector<Nimbo::RecordStore::StreamSummary> streams;
    ASSERT_TRUE(db->ListStreams(&streams, &error)) << error;
    std::vector<std::string> found;
    for (const auto& s : streams) {
      found.push_back(Nimbo::HostMedia::FormatStreamId(s.info.id));
      EXPECT_EQ(s.recordCount, 5u) << "round " << round << ": " << found.back();
    }
    EXPECT_EQ(found, ids) << "round " << round;
  }
  std::filesystem::remove_all(dir);
}

class ConcurrentRecordByName : public Nimbo::test::EngineTest {};

// Each recorder looks for the stream of its name before it records; one
// that found none and finds, at its first commit, that another made it
// meanwhile fails rather than make a second stream of the name. On a
// server store the first commits of the recorders overlap on the server
// (a batch goes there only at its commit), which is where two of them
// could each find no stream of the name. Every other round the store
// exists already and holds the recordings' day (a stream of another name),
// so that the commits meet only at the name, not at making the store or
// the day's partition.
TEST_P(ConcurrentRecordByName, RecordersStartedTogetherByNameMakeOneStream) {
  char pattern[] = "/tmp/nimbo-concurrent-name-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string clip = dir + "/tiny.ts";
  if (std::system(("ffmpeg -v error -y -f lavfi -i "
                   "testsrc2=size=64x48:rate=25 -t 0.2 -c:v mpeg4 -g 1 '" +
                   clip + "' </dev/null")
                      .c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "the ffmpeg program cannot make the test clip";
  }
  constexpr int kByName = 4;
  for (int round = 0; round < 10; ++round) {
    const std::string store = FreshStore("round" + std::to_string(round));
    ASSERT_FALSE(store.empty());
    const bool primed = round % 2 == 1;
    if (primed) {
      const pid_t pid = Start({kTool, "record", clip, "--db", store, "--name",
                               "yard", "--start", "2024-01-01T12:00:00Z"},
                              dir + "/yard.txt");
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << ReadText(dir + "/yard.txt");
    }
    std::vector<pid_t> pids;
    for (int n = 0; n < kByName; ++n) {
      // An hour apart: a recorder that finds the stream extends it.
      pids.push_back(
          Start({kTool, "record", clip, "--db", store, "--name", "gate",
                 "--start", "2024-01-01T0" + std::to_string(n) + ":00:00Z"},
                dir + "/out" + std::to_string(n) + ".txt"));
      ASSERT_GT(pids.back(), 0);
    }
    std::uint64_t recorded = 0;
    for (int n = 0; n < kByName; ++n) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[static_cast<std::size_t>(n)], &status, 0),
                pids[static_cast<std::size_t>(n)]);
      const std::string out =
          ReadText(dir + "/out" + std::to_string(n) + ".txt");
      ASSERT_TRUE(WIFEXITED(status)) << out;
      if (WEXITSTATUS(status) == 0) {
        recorded += 5;
      } else {
        EXPECT_NE(out.find("named 'gate' was added meanwhile by another "
                           "recorder"),
                  std::string::npos)
            << "round " << round << ", recorder " << n << ":\n"
            << out;
      }
    }
    std::string error;
    auto db = Nimbo::RecordStore::Database::Open(store, &error);
    ASSERT_TRUE(db) << "round " << round << ": " << error;
    std::vector<Nimbo::RecordStore::StreamSummary> streams;
    ASSERT_TRUE(db->ListStreams(&streams, &error)) << error;
    ASSERT_EQ(streams.size(), primed ? 2u : 1u) << "round " << round;
    const Nimbo::RecordStore::StreamSummary& gate =
        streams[0].info.name == "gate" ? streams[0] : streams.back();
    EXPECT_EQ(gate.info.name, "gate") << "round " << round;
    EXPECT_EQ(gate.recordCount, recorded) << "round " << round;
  }
  std::filesystem::remove_all(dir);
}

NIMBO_ON_BOTH_ENGINES(ConcurrentRecordByName);

}  // namespace
