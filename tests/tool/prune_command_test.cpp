// `nimbo-search prune`: its command line, then the built tool run on a store
// that the Writer made: the dry run, the removal and bad input, each
// checked against the store afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "ShellRun.h"
#include "nimbo-search/Args.h"
#include "store_test_util.h"
#ifdef NIMBO_PG_TESTS
#include "PgCluster.h"
#endif

namespace {

using nimbo_search::Invocation;

bool Parse(std::vector<std::string> words, Invocation* inv,
           std::string* error) {
  words.insert(words.begin(), "nimbo-search");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return nimbo_search::ParseArguments(static_cast<int>(argv.size()),
                                      argv.data(), inv, error);
}

TEST(PruneArguments, Accepted) {
  Invocation inv;
  std::string error;
  ASSERT_TRUE(
      Parse({"prune", "--db", "s.db", "--before", "2024-01-01T00:00:05Z",
             "--dry-run", "--lock-timeout", "0.5"},
            &inv, &error))
      << error;
  EXPECT_EQ(inv.command, Invocation::Command::kPrune);
  EXPECT_EQ(inv.prune.db, "s.db");
  EXPECT_EQ(inv.prune.before, 1704067205000);
  EXPECT_TRUE(inv.prune.dryRun);
  EXPECT_EQ(inv.prune.lockTimeoutMs, 500);
  ASSERT_TRUE(
      Parse({"prune", "--db=s.db", "--before=2024-01-01"}, &inv, &error))
      << error;
  EXPECT_EQ(inv.prune.before, 1704067200000);  // a date alone: its midnight
  EXPECT_FALSE(inv.prune.dryRun);
}

TEST(PruneArguments, RefusedWithOneLine) {
  struct Bad {
    std::vector<std::string> words;
    const char* says;
  };
  const std::vector<Bad> cases = {
      {{"prune", "--before", "1000"}, "prune needs --db STORE"},
      {{"prune", "--db", "s.db"}, "prune needs --before TIME"},
      {{"prune", "--db", "s.db", "--before", "yesterday"}, "is not a time"},
      {{"prune", "--db", "s.db", "--before", "2024-13-01"}, "is not a time"},
      {{"prune", "--db", "s.db", "--before"}, "--before needs a value"},
      {{"prune", "--db", "s.db", "--before=", "1"}, "--before needs a value"},
      {{"prune", "--db", "a", "--db", "b", "--before", "1"}, "given twice"},
      {{"prune", "--db", "s.db", "--before", "1", "extra"},
       "takes no argument 'extra'"},
      {{"prune", "--db", "s.db", "--before", "1", "--dry-run=no"},
       "unknown option --dry-run"},
      {{"prune", "--db", "s.db", "--before", "1", "--older"},
       "unknown option --older"},
      {{"prune", "--db", "s.db", "--before", "1", "--lock-timeout", "-1"},
       "not a number of seconds"},
  };
  for (const Bad& b : cases) {
    Invocation inv;
    std::string error;
    EXPECT_FALSE(Parse(b.words, &inv, &error)) << b.words.back();
    EXPECT_NE(error.find(b.says), std::string::npos)
        << b.words.back() << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

using Result = test::ShellResult;

class PruneCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbo-prune-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    store_ = dir_ + "/store.db";
    std::string error;
    auto w = Nimbo::test::OpenWriter(
        store_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->AddStream({stream_, "door", {1}}, &error)) << error;
    std::vector<Nimbo::RecordStore::Record> records;
    // 2024-01-01T00:00:00Z on, 10 a second, a key frame each second.
    for (int i = 0; i < 50; ++i) {
      records.push_back(
          Nimbo::test::MakeRecord(stream_, kStart + 100 * i, i % 10 == 0));
    }
    ASSERT_TRUE(w->AppendBatch(records, &error)) << error;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result Tool(const std::string& args) {
    return test::RunShell("'" + std::string(NIMBO_SEARCH_BIN) + "' " + args,
                          dir_);
  }

  std::uint64_t Count() {
    std::string error;
    auto db = Nimbo::RecordStore::Database::Open(store_, &error);
    std::vector<Nimbo::RecordStore::StreamSummary> streams;
    if (!db || !db->ListStreams(&streams, &error) || streams.size() != 1) {
      ADD_FAILURE() << error;
      return 0;
    }
    return streams[0].recordCount;
  }

  static constexpr std::int64_t kStart = 1704067200000;
  const Nimbo::StreamId stream_ = Nimbo::test::MakeStreamId(9);
  std::string dir_;
  std::string store_;
};

#ifdef NIMBO_PG_TESTS
// The same command on a server store: the days before the cut go whole,
// and the text names the store without a password.
TEST_F(PruneCommandTest, OnAServerStore) {
  using Nimbo::test::PgCluster;
  if (!PgCluster::Missing().empty()) GTEST_SKIP() << PgCluster::Missing();
  PgCluster* cluster = PgCluster::Shared();
  ASSERT_NE(cluster, nullptr);
  const std::string server = cluster->FreshDatabase();
  ASSERT_FALSE(server.empty());
  std::string error;
  {
    auto w = Nimbo::test::OpenWriter(
        server, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->AddStream({stream_, "door", {1}}, &error)) << error;
    // A key frame at noon of three days.
    std::vector<Nimbo::RecordStore::Record> records;
    for (int d = 0; d < 3; ++d) {
      const std::int64_t noon = kStart + d * 86400000LL + 43200000;
      records.push_back(Nimbo::test::MakeRecord(stream_, noon, true));
      records.push_back(Nimbo::test::MakeRecord(stream_, noon + 40, false));
    }
    ASSERT_TRUE(w->AppendBatch(records, &error)) << error;
  }
  const Result dry = Tool("prune --db '" + server +
                          "' --before 2024-01-03T00:00:00Z --dry-run");
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("Would remove 4 records"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("would be dropped whole: 2, trimmed: 0"),
            std::string::npos)
      << dry.out;
  const Result r =
      Tool("prune --db '" + server + "' --before 2024-01-03T00:00:00Z");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Removed 4 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("from " + server), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("day partitions: 2 dropped whole, 0 trimmed"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("does not shrink"), std::string::npos) << r.out;
  const Result gone = Tool(
      "prune --db 'postgresql://nimbo:hunter2@127.0.0.1:1/none' --before 1");
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("postgresql://nimbo@127.0.0.1:1/none"),
            std::string::npos)
      << gone.err;
  EXPECT_EQ(gone.err.find("hunter2"), std::string::npos) << gone.err;
}
#endif

TEST_F(PruneCommandTest, DryRunThenRemoval) {
  // 2.5 s in lies inside the group of the key frame at 2 s.
  const std::string args =
      "prune --db '" + store_ + "' --before 2024-01-01T00:00:02.500Z";
  Result r = Tool(args + " --dry-run");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Would remove 20 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("door: would remove 20, 30 left, "
                       "2024-01-01T00:00:02.000Z"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Count(), 50u);

  r = Tool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Removed 20 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("does not shrink"), std::string::npos) << r.out;
  EXPECT_EQ(Count(), 30u);

  r = Tool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Removed 0 records"), std::string::npos) << r.out;
  EXPECT_EQ(Count(), 30u);
}

TEST_F(PruneCommandTest, BadInputRemovesNothing) {
  const std::string missing = dir_ + "/missing.db";
  struct Bad {
    std::string args;
    int code;
    std::string says;
  };
  const std::vector<Bad> cases = {
      {"prune --db '" + missing + "' --before 2030-01-01", 1, missing},
      {"prune --db '" + store_ + "' --before soon", 2, "is not a time"},
      {"prune --db '" + store_ + "'", 2, "prune needs --before TIME"},
      {"prune --before 2030-01-01", 2, "prune needs --db STORE"},
  };
  for (const Bad& b : cases) {
    const Result r = Tool(b.args);
    EXPECT_EQ(r.code, b.code) << b.args << "\n" << r.err;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << b.args;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(Count(), 50u);
}

// Ctrl-C or SIGTERM stops a long prune between two transactions: it says
// what went, exits as a run that a signal stopped, and leaves a store that
// reads, every stream starting on a key frame.
TEST_F(PruneCommandTest, SignalStopsItBetweenChunks) {
  const Nimbo::StreamId streams[] = {Nimbo::test::MakeStreamId(1),
                                     Nimbo::test::MakeStreamId(2)};
  constexpr int kRecords = 150000;  // per stream: 75 chunks of each
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string big = dir_ + "/big" + std::to_string(sig) + ".db";
    std::string error;
    {
      auto w = Nimbo::test::OpenWriter(
          big, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
      ASSERT_TRUE(w) << error;
      std::vector<Nimbo::RecordStore::Record> records;
      for (const Nimbo::StreamId& id : streams) {
        ASSERT_TRUE(w->AddStream({id, "s", {}}, &error)) << error;
        for (int i = 0; i < kRecords; ++i) {
          records.push_back(
              Nimbo::test::MakeRecord(id, kStart + 10 * i, i % 25 == 0));
        }
      }
      ASSERT_TRUE(w->AppendBatch(records, &error)) << error;
    }
    auto summaries = [&big] {
      std::string e;
      std::vector<Nimbo::RecordStore::StreamSummary> list;
      auto db = Nimbo::RecordStore::Database::Open(big, &e);
      if (db) db->ListStreams(&list, &e);
      return list;
    };
    const std::string out = dir_ + "/signal.out", err = dir_ + "/signal.err";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!freopen(out.c_str(), "w", stdout) ||
          !freopen(err.c_str(), "w", stderr)) {
        _exit(100);
      }
      execl(NIMBO_SEARCH_BIN, "nimbo-search", "prune", "--db", big.c_str(),
            "--before", "2030-01-01", static_cast<char*>(nullptr));
      _exit(101);
    }
    // Once its first chunk has gone.
    int status = 0;
    bool exited = false;
    ASSERT_TRUE(Nimbo::test::WaitUntil(
        [&] {
          exited = waitpid(pid, &status, WNOHANG) == pid;
          const auto list = summaries();
          return exited || (list.size() == 2 && list[0].firstTime != kStart);
        },
        std::chrono::seconds(60)));
    ASSERT_FALSE(exited) << "the prune ended before the signal";
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_TRUE(Nimbo::test::WaitUntil(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; },
        std::chrono::seconds(60)))
        << "the prune did not stop";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    const std::string said = test::ReadText(out);
    const std::string complained = test::ReadText(err);
    EXPECT_NE(said.find("Removed "), std::string::npos) << said;
    EXPECT_NE(complained.find("stopped"), std::string::npos) << complained;
    std::uint64_t left = 0;
    Nimbo::test::ReadCollector collector;
    Nimbo::test::OpenedQuery q = Nimbo::test::OpenQuery(big, &collector);
    ASSERT_NE(q.query, nullptr);
    std::size_t reads = 0;
    for (const auto& s : summaries()) {
      left += s.recordCount;
      if (s.recordCount == 0) continue;
      const Nimbo::ReadCondition c =
          Nimbo::test::MakeCondition({s.info.id}, {}, s.firstTime, s.firstTime);
      ASSERT_EQ(q.query->Query(&c), 0);
      ASSERT_TRUE(collector.WaitForReads(++reads));
      const auto head = collector.Reads()[reads - 1].records;
      ASSERT_FALSE(head.empty()) << "no key frame at the stream's start";
      EXPECT_TRUE(head.front().keyFrame);
      EXPECT_EQ(head.front().baseTime, s.firstTime);
    }
    EXPECT_GT(left, 0u) << "the prune ran to its end";
    EXPECT_LT(left, 2u * kRecords);
  }
}

}  // namespace
