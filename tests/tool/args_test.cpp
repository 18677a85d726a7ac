/*
 * Checks how nimbo-search's command line is turned into an Invocation, without running a command
 * or opening a store. A helper puts the program name in front of a list of words and passes them
 * to ParseArguments as an argc and argv pair. The accepted lines are then checked field by field,
 * and the refused ones by a piece of text that the error must hold. Several tests parse more than
 * once into one Invocation, so they also check that nothing from an earlier line stays behind. The
 * last test checks the usage texts.
 */
#include "nimbo-search/Args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Nimbo/HostMedia/StreamIdText.h"

namespace nimbo_search {
namespace {

using Nimbo::HostMedia::FormatStreamId;

// One id is written with braces and one without, so that both spellings go through the parser.
const char kGuidA[] = "{6F1B71F2-273E-4B8B-A89C-EE2C41097228}";
const char kGuidB[] = "5A53D0CC-83D2-4CF1-913B-EEF87E1A2CE4";

// Takes the words by value, so that adding the program name leaves the caller's list alone; the
// table test still needs its words for the failure message.
bool Parse(std::vector<std::string> words, Invocation* inv,
           std::string* error) {
  words.insert(words.begin(), "nimbo-search");
  std::vector<const char*> argv;
  // The pointers lead into the strings of `words`, so they are taken only after the insert, which
  // may move those strings, and they are good only until this function returns.
  for (const std::string& w : words) argv.push_back(w.c_str());
  return ParseArguments(static_cast<int>(argv.size()), argv.data(), inv, error);
}

TEST(ParseArguments, Record) {
  Invocation inv;
  std::string error;
  // Both ways of giving a value are on this line: as the next word (`--db s.db`) and after an
  // equals sign (`--start=1000`).
  ASSERT_TRUE(Parse({"record", "in.mp4", "--db", "s.db", "--stream",
                     std::string(kGuidA) + ":7", "--start=1000"},
                    &inv, &error))
      << error;
  EXPECT_EQ(inv.command, Invocation::Command::kRecord);
  EXPECT_EQ(inv.record.input, "in.mp4");
  EXPECT_EQ(inv.record.db, "s.db");
  ASSERT_TRUE(inv.record.hasStream);
  EXPECT_EQ(FormatStreamId(inv.record.stream), std::string(kGuidA) + ":7");
  ASSERT_TRUE(inv.record.hasStart);
  EXPECT_EQ(inv.record.start, 1000);

  // The same `inv` again, now without the options: the flags set by the line above must be back to
  // false. The input also comes after an option here.
  ASSERT_TRUE(Parse({"record", "--db", "s.db", "in.mp4"}, &inv, &error));
  EXPECT_FALSE(inv.record.hasStream);
  EXPECT_FALSE(inv.record.hasName);
  EXPECT_FALSE(inv.record.hasStart);
  EXPECT_EQ(inv.record.holdMib, 256);
  ASSERT_TRUE(Parse({"record", "in.mp4", "--db", "s.db", "--hold-mib", "2"},
                    &inv, &error));
  EXPECT_EQ(inv.record.holdMib, 2);

  // The name ends in a two-byte UTF-8 character, which must come through byte for byte; the
  // control character in the table below is refused.
  ASSERT_TRUE(Parse(
      {"record", "in.mp4", "--db", "s.db", "--name", "front door \xC3\xA9"},
      &inv, &error))
      << error;
  ASSERT_TRUE(inv.record.hasName);
  EXPECT_EQ(inv.record.name, "front door \xC3\xA9");

  ASSERT_TRUE(Parse({"record", "in.mp4", "--db", "s.store", "--keep-days", "30",
                     "--keep-size", "200 GB", "--min-free", "auto"},
                    &inv, &error))
      << error;
  EXPECT_EQ(inv.record.keepDays, 30);
  // GB counts in powers of two: 200 GB is 200 * 2^30 = 214748364800 bytes. The 64-bit type is
  // needed because the shift would overflow an int.
  EXPECT_EQ(inv.record.keepBytes, std::uint64_t{200} << 30);
  // `auto` sets two limits at once, a size of 4 * 2^30 bytes and a share of 5 percent.
  EXPECT_EQ(inv.record.minFree, std::uint64_t{4} << 30);
  EXPECT_EQ(inv.record.minFreePercent, 5);
}

TEST(ParseArguments, Search) {
  Invocation inv;
  std::string error;
  ASSERT_TRUE(Parse({"search",
                     "--db",
                     "s.db",
                     "--from",
                     "2024-01-01T00:00:05Z",
                     "--to",
                     "2024-01-01T00:00:01Z",
                     "--backward",
                     "--stream",
                     kGuidA,
                     kGuidB,
                     "--stream",
                     std::string(kGuidB) + ":1",
                     "--key-frames",
                     "--frames",
                     "f.bin",
                     "--export",
                     "clip.MKV",
                     "--queue",
                     "4",
                     "--writer-delay",
                     "3"},
                    &inv, &error))
      << error;
  const SearchArgs& s = inv.search;
  EXPECT_EQ(inv.command, Invocation::Command::kSearch);
  // Times become milliseconds since 1970 in UTC: 2024-01-01T00:00:00Z is 1704067200 seconds, so
  // five seconds later is 1704067205000.
  EXPECT_EQ(s.from, 1704067205000);
  EXPECT_EQ(s.to, 1704067201000);
  EXPECT_TRUE(s.backward);
  // One `--stream` takes the words after it up to the next option, and a second `--stream` adds to
  // the list: two ids and then one make three.
  ASSERT_EQ(s.streams.size(), 3u);
  EXPECT_EQ(s.streams[2].index, 1);
  EXPECT_TRUE(s.keyFrames);
  EXPECT_EQ(s.framesPath, "f.bin");
  EXPECT_EQ(s.exportPath, "clip.MKV");
  EXPECT_EQ(s.queueFrames, 4u);
  EXPECT_EQ(s.writerDelayMs, 3);

  // Equal ends are a valid forward range. The values set by the long line above must be gone: no
  // streams, and the queue back at 256.
  ASSERT_TRUE(Parse({"search", "--db", "s.db", "--from", "5", "--to", "5"},
                    &inv, &error));
  EXPECT_FALSE(inv.search.backward);
  EXPECT_TRUE(inv.search.streams.empty());
  EXPECT_EQ(inv.search.queueFrames, 256u);
}

TEST(ParseArguments, StreamsDemoAndHelp) {
  Invocation inv;
  std::string error;
  ASSERT_TRUE(Parse({"streams", "--db", "s.db"}, &inv, &error));
  EXPECT_EQ(inv.streams.db, "s.db");
  ASSERT_TRUE(Parse({"demo"}, &inv, &error));
  EXPECT_EQ(inv.command, Invocation::Command::kDemo);
  ASSERT_TRUE(Parse({"demo", "--dir", "/tmp/x"}, &inv, &error));
  EXPECT_EQ(inv.demo.dir, "/tmp/x");
  // Help is accepted without `--db`, `--from` and `--to`, which a search otherwise needs.
  ASSERT_TRUE(Parse({"search", "--help"}, &inv, &error));
  EXPECT_EQ(inv.command, Invocation::Command::kHelp);
  EXPECT_EQ(inv.helpTopic, "search");
  ASSERT_TRUE(Parse({"--help"}, &inv, &error));
  EXPECT_EQ(inv.command, Invocation::Command::kHelp);
}

// A command line that must be refused, without the program name, which Parse adds.
struct BadLine {
  std::vector<std::string> words;
  const char* mentions;  // the error names what is wrong
};

TEST(ParseArguments, RefusesBadLinesWithAReason) {
  // Some cases differ from a good line only by a limit: 1048577 MiB is 2^20 + 1. The two range
  // cases mirror each other: 9 to 5 needs `--backward`, and 1 to 5 must not have it.
  const BadLine cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "frobnicate"},
      {{"record", "--db", "s.db"}, "INPUT"},
      {{"record", "in.mp4"}, "--db"},
      {{"record", "a.mp4", "b.mp4", "--db", "s.db"}, "b.mp4"},
      {{"record", "in.mp4", "--db"}, "--db"},
      {{"record", "in.mp4", "--db", "s.db", "--stream", "cam1"}, "cam1"},
      {{"record", "in.mp4", "--db", "s.db", "--stream",
        std::string(kGuidA) + ":256"},
       ":256"},
      {{"record", "in.mp4", "--db", "s.db", "--start", "noon"}, "noon"},
      {{"record", "in.mp4", "--db", "s.db", "--hold-mib", "0"}, "--hold-mib"},
      {{"record", "in.mp4", "--db", "s.db", "--hold-mib", "2M"}, "2M"},
      {{"record", "in.mp4", "--db", "s.db", "--hold-mib", "1048577"},
       "1048577"},
      {{"record", "in.mp4", "--db", "s.db", "--verbose"}, "--verbose"},
      {{"record", "in.mp4", "--db", "s.db", "--keep-days", "0"}, "--keep-days"},
      {{"record", "in.mp4", "--db", "s.db", "--keep-size", "12Q"},
       "--keep-size '12Q'"},
      {{"record", "in.mp4", "--db", "s.db", "--min-free", "90%"}, "90%"},
      {{"record", "in.mp4", "--db", "s.db", "--min-free"}, "--min-free"},
      {{"record", "in.mp4", "--db", "s.db", "--name", ""},
       "--name needs a value"},
      {{"record", "in.mp4", "--db", "s.db", "--name=cam", "--name", "cam"},
       "--name given twice"},
      {{"record", "in.mp4", "--db", "s.db", "--name", "cam\n2"},
       "--name: a stream's name holds no control characters"},
      {{"streams"}, "--db"},
      {{"streams", "--db", "a", "--db", "b"}, "twice"},
      {{"search", "--db", "s.db", "--to", "5"}, "--from"},
      {{"search", "--db", "s.db", "--from", "5"}, "--to"},
      {{"search", "--from", "1", "--to", "5"}, "--db"},
      {{"search", "--db", "s.db", "--from", "x", "--to", "5"}, "'x'"},
      {{"search", "--db", "s.db", "--from", "9", "--to", "5"}, "--backward"},
      {{"search", "--db", "s.db", "--from", "1", "--to", "5", "--backward"},
       "later"},
      {{"search", "--db", "s.db", "--from", "1", "--to", "5", "--export",
        "clip.avi"},
       "clip.avi"},
      {{"search", "--db", "s.db", "--from", "1", "--to", "5", "--queue", "0"},
       "--queue"},
      {{"search", "--db", "s.db", "--from", "1", "--to", "5", "--stream"},
       "--stream"},
      {{"search", "--db", "s.db", "--from", "1", "--to", "5", "--frames",
        "x.ts", "--export", "x.ts"},
       "same file"},
      {{"search", "--db", "s.db", "--from", "1", "--to", "5", "extra"},
       "extra"},
      {{"demo", "now"}, "now"},
      // An empty value after '=' is none, even when a word follows.
      {{"streams", "--db=", "s.db"}, "--db needs a value"},
      {{"search", "--db", "s.db", "--from", "1", "--to", "5", "--backward=yes"},
       "unknown option --backward"},
      {{"record", "in.mp4", "--db", "s.db", "--start", "1", "--start", "2"},
       "--start given twice"},
  };
  for (const BadLine& c : cases) {
    // A new Invocation and error for each case, so that text left by one refusal cannot satisfy
    // the next.
    Invocation inv;
    std::string error;
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_FALSE(Parse(c.words, &inv, &error)) << line;
    // Only a part of the message is compared, so its wording may change as long as it still names
    // the culprit.
    EXPECT_NE(error.find(c.mentions), std::string::npos)
        << line << "-> " << error;
  }
}

TEST(Usage, NamesEveryCommand) {
  const std::string all = UsageText();
  for (const char* word : {"record", "streams", "search", "demo"}) {
    EXPECT_NE(all.find(std::string("nimbo-search ") + word), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with this usage line.
    EXPECT_EQ(
        UsageText(word).rfind("usage: nimbo-search " + std::string(word), 0),
        0u);
  }
}

}  // namespace
}  // namespace nimbo_search
