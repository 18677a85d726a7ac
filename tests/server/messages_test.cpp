// The server's outside inputs that need no network: the access token (made
// and read from a file), the listen address and the page's control messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "nimbo-server/ListenAddress.h"
#include "nimbo-server/PlayerMessage.h"
#include "nimbo-server/Token.h"

namespace nimbo_server {
namespace {

// The two ids differ in the last GUID digit as well as in the index, so a mix-up of either part
// shows.
const char kStream[] = "{90BE5588-79DA-4C61-94D1-3AA60DDF074D}:0";
const char kOther[] = "{90BE5588-79DA-4C61-94D1-3AA60DDF074E}:3";

TEST(Token, MadeTokensAreDistinctHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string token;
    std::string error;
    ASSERT_TRUE(MakeToken(&token, &error)) << error;
    // Two hex digits stand for each byte, and the next check allows lower case only.
    EXPECT_EQ(token.size(), 2 * kTokenBytes);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  // The set drops repeats, so eight entries mean that no two of the eight tokens were equal.
  EXPECT_EQ(seen.size(), 8u);
}

// The unequal pairs differ in the last byte, in the first byte, and in length; a matching prefix
// or an empty token must not pass.
TEST(Token, CompareNeedsEveryByte) {
  EXPECT_TRUE(TokenEquals("abcdef", "abcdef"));
  EXPECT_FALSE(TokenEquals("abcdeg", "abcdef"));
  EXPECT_FALSE(TokenEquals("bbcdef", "abcdef"));
  EXPECT_FALSE(TokenEquals("abcde", "abcdef"));
  EXPECT_FALSE(TokenEquals("", "abcdef"));
}

// Writes a file with exactly this mode and returns its path. The old file goes first because one
// left with mode 0400 could not be opened for writing again. The unnamed stream is closed at the
// end of its statement, so the text is on file before the mode changes.
std::string WriteFile(const std::string& name, const std::string& text,
                      mode_t mode) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::remove(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// Each row becomes its own file. One line ending, LF or CRLF, is not part of the token, which is
// why both "good" and "crlf" must give the bare 40 characters. The last two rows hold a good token
// and fail by their mode alone: read permission for the group (0640) or for others (0604) is
// enough.
TEST(Token, FileIsReadOrRefusedWithAReason) {
  const std::string good(40, 'k');
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* errorHas;  // null: accepted as `good`
  } cases[] = {
      {"good", good + "\n", 0600, nullptr},
      {"crlf", good + "\r\n", 0400, nullptr},
      {"empty", "", 0600, "is empty"},
      {"newline", "\n", 0600, "is empty"},
      {"short", "short-token\n", 0600, "shorter"},
      {"long", std::string(300, 'k'), 0600, "longer"},
      // Control characters are refused (any printable one is taken).
      {"tab", std::string(20, 'k') + "\t" + std::string(20, 'k'), 0600,
       "printable"},
      {"shared", good, 0640, "group or others"},
      {"world", good, 0604, "group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        WriteFile(std::string("token-") + c.name, c.text, c.mode);
    // A marker that shows whether a refused file has touched the output: on failure the caller's
    // token must stay as it was.
    std::string token = "unchanged";
    std::string error;
    const bool ok = ReadTokenFile(path, &token, &error);
    if (c.errorHas == nullptr) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(token, good);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
      EXPECT_EQ(token, "unchanged");
    }
  }
  std::string token;
  std::string error;
  // Spaces, '%' and '+' are taken as they are: the server compares the
  // token after decoding a query.
  const std::string spaced =
      std::string(20, 'k') + " %+ " + std::string(20, 'k');
  // Only the line ending is taken off; the spaces inside the token survive.
  EXPECT_TRUE(ReadTokenFile(WriteFile("token-spaced", spaced + "\n", 0600),
                            &token, &error))
      << error;
  EXPECT_EQ(token, spaced);
  // A file that cannot be opened has its own reason, so it is not mistaken for an empty one.
  EXPECT_FALSE(
      ReadTokenFile(::testing::TempDir() + "/no-such-token", &token, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(ListenAddress, ParsesOrRefuses) {
  // Host, port and origin count only in rows with `ok` set; the refused rows leave them blank.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* origin;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, "http://127.0.0.1:8080"},
      {"localhost:0", true, "127.0.0.1", 0, "http://127.0.0.1:0"},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535, "http://0.0.0.0:65535"},
      {"[::1]:9000", true, "::1", 9000, "http://[::1]:9000"},
      {"127.0.0.1", false, "", 0, ""},
      {"127.0.0.1:", false, "", 0, ""},
      {"127.0.0.1:65536", false, "", 0, ""},
      {"127.0.0.1:-1", false, "", 0, ""},
      {"127.0.0.1:80a", false, "", 0, ""},
      {"example.com:80", false, "", 0, ""},
      {"::1:80", false, "", 0, ""},
      {"[::1:80", false, "", 0, ""},
      {":8080", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ListenAddress address;
    std::string error;
    // Compares with the expected result, so a bad address that parses fails here just as a good
    // one that does not.
    ASSERT_EQ(ParseListenAddress(c.text, &address, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(address.host, c.host);
      EXPECT_EQ(address.port, c.port);
      EXPECT_EQ(OriginOf(address), c.origin);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// Only what this machine alone reaches may serve plain HTTP without being
// told so: a wildcard or another address is beyond loopback.
TEST(ListenAddress, LoopbackIsOnlyThisMachine) {
  const struct {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:1", true},
      {"127.255.0.9:1", true},
      {"[::1]:1", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"0.0.0.0:1", false},
      {"[::]:1", false},
      {"10.0.0.1:1", false},
      {"128.0.0.1:1", false},
      {"[::2]:1", false},
      {"[::ffff:10.0.0.1]:1", false},
      {"[fe80::1]:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ListenAddress address;
    std::string error;
    // Addresses beyond loopback must parse as well; telling them apart is left to IsLoopback.
    ASSERT_TRUE(ParseListenAddress(c.text, &address, &error)) << error;
    EXPECT_EQ(IsLoopback(address), c.loopback);
  }
  ListenAddress tls;
  std::string error;
  ASSERT_TRUE(ParseListenAddress("[::1]:443", &tls, &error)) << error;
  // The port stays in the origin even where it is the usual one for https.
  EXPECT_EQ(OriginOf(tls, /*tls=*/true), "https://[::1]:443");
}

TEST(StreamIdText, RoundTripsAndRefusesOtherText) {
  Nimbo::StreamId id;
  // Text in the form StreamIdText writes, with braces and upper case, must come back unchanged.
  ASSERT_TRUE(ParseStreamIdText(kOther, &id));
  EXPECT_EQ(id.index, 3);
  EXPECT_EQ(StreamIdText(id), kOther);
  // Lower case without braces is read as well, and 255 is the highest index taken; 256 is among
  // the refused texts below.
  ASSERT_TRUE(
      ParseStreamIdText("90be5588-79da-4c61-94d1-3aa60ddf074d:255", &id));
  EXPECT_EQ(id.index, 255);
  for (const char* bad :
       {"", ":0", "{90BE5588-79DA-4C61-94D1-3AA60DDF074D}",
        "{90BE5588-79DA-4C61-94D1-3AA60DDF074D}:",
        "{90BE5588-79DA-4C61-94D1-3AA60DDF074D}:256",
        "{90BE5588-79DA-4C61-94D1-3AA60DDF074D}:-1",
        "{90BE5588-79DA-4C61-94D1-3AA60DDF074D}:1x",
        "{90BE5588-79DA-4C61-94D1-3AA60DDF07}:0", "camera:0"}) {
    EXPECT_FALSE(ParseStreamIdText(bad, &id)) << bad;
  }
}

// One command object serves all the messages in turn, so each check is about the message parsed
// just before it.
TEST(PlayerMessage, ParsesEveryType) {
  PlayerCommand c;
  std::string error;
  ASSERT_TRUE(ParsePlayerMessage(std::string(R"({"type":"play","streams":[")") +
                                     kStream + R"(",")" + kOther +
                                     R"("],"from":100,"to":200})",
                                 &c, &error))
      << error;
  EXPECT_EQ(c.type, PlayerCommand::Type::kPlay);
  ASSERT_EQ(c.streams.size(), 2u);
  EXPECT_EQ(StreamIdText(c.streams[1]), kOther);
  EXPECT_EQ(c.from, 100);
  EXPECT_EQ(c.to, 200);
  // Neither field was in the message: a play runs forward and shows all frames unless told
  // otherwise.
  EXPECT_EQ(c.direction, 1);
  EXPECT_FALSE(c.keyFramesOnly);

  // Backward play starts at the later time, so `from` is 300 and `to` is 200; the same times with
  // direction 1 would be refused.
  ASSERT_TRUE(ParsePlayerMessage(
      std::string(R"({"type":"play","streams":[")") + kStream +
          R"("],"from":300,"to":200,"direction":0,"keyFramesOnly":true})",
      &c, &error))
      << error;
  EXPECT_EQ(c.direction, 0);
  EXPECT_TRUE(c.keyFramesOnly);

  // The type need not come first, as the order of the fields has no meaning.
  ASSERT_TRUE(
      ParsePlayerMessage(R"({"to":9,"type":"seek","from":5})", &c, &error));
  EXPECT_EQ(c.type, PlayerCommand::Type::kSeek);
  EXPECT_EQ(c.from, 5);
  EXPECT_EQ(c.to, 9);
  ASSERT_TRUE(ParsePlayerMessage(
      std::string(R"({"type":"add","streams":[")") + kOther + R"("]})", &c,
      &error));
  EXPECT_EQ(c.type, PlayerCommand::Type::kAdd);
  ASSERT_TRUE(ParsePlayerMessage(
      std::string(R"({"type":"remove","streams":[")") + kOther + R"("]})", &c,
      &error));
  EXPECT_EQ(c.type, PlayerCommand::Type::kRemove);
  ASSERT_TRUE(ParsePlayerMessage(R"({"type":"pause"})", &c, &error));
  EXPECT_EQ(c.type, PlayerCommand::Type::kPause);
  // White space around the object is allowed, while other text after it is refused in the next
  // test.
  ASSERT_TRUE(ParsePlayerMessage(R"( {"type":"resume"} )", &c, &error));
  EXPECT_EQ(c.type, PlayerCommand::Type::kResume);
  ASSERT_TRUE(
      ParsePlayerMessage(R"({"type":"ack","bytes":123456})", &c, &error));
  EXPECT_EQ(c.type, PlayerCommand::Type::kAck);
  EXPECT_EQ(c.bytes, 123456u);
  // An ack may leave out "read" and "shown", and `read` is then 0. Since a sent "read" of 0 is
  // refused, 0 can only mean that none was given.
  EXPECT_EQ(c.read, 0u);
  ASSERT_TRUE(ParsePlayerMessage(
      R"({"type":"ack","bytes":7,"read":3,"shown":1704110400123})", &c,
      &error));
  EXPECT_EQ(c.read, 3u);
  EXPECT_EQ(c.shown, 1704110400123);
}

// Each row breaks one rule and names a piece of the sentence expected for it, so a message refused
// for the wrong reason fails too.
TEST(PlayerMessage, RefusesBadMessagesWithASentence) {
  const std::string s = std::string("\"") + kStream + "\"";
  // Valid so far but left open: each row adds its own times and the closing brace, so that the
  // fault lies in the added part.
  const std::string play = R"({"type":"play","streams":[)" + s + "]";
  // Type and range are separate faults: "1" and 1.5 are not integers, while 0, -5 and a value too
  // big for a signed 64-bit integer are integers out of range. The last of these must not wrap
  // round to a negative number. For an ack, "read" and "shown" come both or not at all.
  struct Case {
    std::string text;
    const char* errorHas;
  } cases[] = {
      {"", "not valid JSON"},
      {"{", "not valid JSON"},
      {"[1,2]", "JSON object"},
      {"\"play\"", "JSON object"},
      {"{}", "\"type\""},
      {R"({"type":7})", "\"type\""},
      {R"({"type":"jump"})", "Unknown message type"},
      {R"({"type":"pause","x":1})", "no field"},
      {play + "}", "\"from\" is missing"},
      {play + R"(,"from":1})", "\"to\" is missing"},
      {play + R"(,"from":"1","to":2})", "integer"},
      {play + R"(,"from":1.5,"to":2})", "integer"},
      {play + R"(,"from":0,"to":2})", "out of range"},
      {play + R"(,"from":-5,"to":2})", "out of range"},
      {play + R"(,"from":1,"to":253402300800000})", "out of range"},
      {play + R"(,"from":1,"to":18446744073709551615})", "out of range"},
      {play + R"(,"from":9,"to":2})", "forward"},
      {play + R"(,"from":1,"to":2,"direction":0})", "backward"},
      {play + R"(,"from":1,"to":2,"direction":2})", "direction"},
      {play + R"(,"from":1,"to":2,"direction":true})", "direction"},
      {play + R"(,"from":1,"to":2,"keyFramesOnly":1})", "keyFramesOnly"},
      {R"({"type":"play","streams":[],"from":1,"to":2})", "no stream"},
      {R"({"type":"play","streams":"x","from":1,"to":2})", "array"},
      {R"({"type":"play","streams":[1],"from":1,"to":2})", "stream id"},
      {R"({"type":"play","streams":["cam"],"from":1,"to":2})", "stream id"},
      {R"({"type":"play","streams":[)" + s + "," + s + R"(],"from":1,"to":2})",
       "twice"},
      {R"({"type":"add"})", "\"streams\" is missing"},
      {R"({"type":"seek","from":1})", "\"to\""},
      {R"({"type":"ack"})", "\"bytes\""},
      {R"({"type":"ack","bytes":-1})", "out of range"},
      {R"({"type":"ack","bytes":9007199254740993})", "out of range"},
      {R"({"type":"ack","bytes":1,"read":2})", "go together"},
      {R"({"type":"ack","bytes":1,"shown":2})", "go together"},
      {R"({"type":"ack","bytes":1,"read":0,"shown":2})", "out of range"},
      {R"({"type":"ack","bytes":1,"read":1,"shown":0})", "out of range"},
      {R"({"type":"ack","bytes":1,"read":1,"shown":"x"})", "integer"},
      {R"({"type":"pause"} x)", "not valid JSON"},
      {"{\"type\":\"pause\",\"\xff\":1}", "not valid JSON"},
      {std::string(20000, ' '), "longer than"},
  };
  for (const Case& c : cases) {
    // Cut short because the last row is 20000 spaces long.
    SCOPED_TRACE(c.text.substr(0, 120));
    PlayerCommand command;
    std::string error;
    EXPECT_FALSE(ParsePlayerMessage(c.text, &command, &error));
    EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    // One sentence.
    EXPECT_EQ(error.back(), '.');
  }
  // Too many streams.
  std::string many = R"({"type":"add","streams":[)";
  // Runs up to and including the limit, so the message holds exactly one stream too many. The
  // index differs each time; equal ids would be refused as given twice instead.
  for (int i = 0; i <= static_cast<int>(kMaxStreamsPerMessage); ++i) {
    char id[64];
    // The comma goes before every id but the first, which keeps the array valid JSON.
    std::snprintf(id, sizeof id,
                  "%s\"{90BE5588-79DA-4C61-94D1-3AA60DDF074D}:%d\"",
                  i ? "," : "", i);
    many += id;
  }
  many += "]}";
  PlayerCommand command;
  std::string error;
  EXPECT_FALSE(ParsePlayerMessage(many, &command, &error));
  // "more than" tells this refusal from the one for length, which says "longer than"; the message
  // has to stay short enough to reach the stream count.
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

}  // namespace
}  // namespace nimbo_server
