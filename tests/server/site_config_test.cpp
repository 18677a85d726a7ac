// The site configuration: what a good file gives, and a table of bad files,
// each refused with its line and its fault, none saying a URL's password.
#include "nimbo-server/SiteConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Nimbo/HostMedia/StreamIdText.h"

namespace nimbo_server {
namespace {

using Nimbo::HostMedia::FormatStreamId;

// Feeds configuration text to the parser and checks the resulting struct, or the error text when
// the input is refused. Most tests pass a string to ParseSiteConfig with a file name that serves
// for messages and for resolving relative paths; LoadSiteConfig is used where reading from disk
// matters. The fixture makes a real scratch folder because the parser looks at the disk: a store's
// folder must exist, and so must a file to loop. Expected line numbers are counted by hand from
// the newlines in the string literals, so adding or moving a line in a text shifts the numbers
// checked against it.
class SiteConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process share the name, which works because each removes the folder before
    // the next one sets up.
    dir_ = std::filesystem::temp_directory_path() /
           ("site_config_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Names a file inside the scratch folder and does not create it. Parsing accepts a store that
  // does not exist yet as long as its folder does, so tests can use this path as a valid store.
  std::string Store() const { return (dir_ / "site.db").string(); }

  std::filesystem::path dir_;
};

TEST_F(SiteConfigTest, AFullFileGivesItsCameras) {
  const std::string text = "store = \"" + Store() +
                           "\"\n"
                           "listen = \"127.0.0.1:0\"\n"
                           "token-file = \"/etc/nimbo/token\"\n"
                           "\n"
                           "[[camera]]\n"
                           "name = \"door\"\n"
                           "url = \"rtsp://admin:pw@192.0.2.10/stream1\"\n"
                           "second-url = \"rtsp://192.0.2.10/stream2\"\n"
                           "keep-days = 30\n"
                           "keep-size = \"1.5 GiB\"\n"
                           "\n"
                           "[[camera]]\n"
                           "name = \"yard\"\n"
                           "url = \"udp://0.0.0.0:5004\"\n"
                           "id = \"{0F0E0D0C-0B0A-0908-0706-050403020100}\"\n";
  SiteConfig config;
  std::string error;
  ASSERT_TRUE(ParseSiteConfig(text, "site.toml", &config, &error)) << error;
  EXPECT_EQ(config.store, Store());
  EXPECT_EQ(config.listen, "127.0.0.1:0");
  EXPECT_EQ(config.tokenFile, "/etc/nimbo/token");
  EXPECT_EQ(config.tokenFileLine, 3);
  ASSERT_EQ(config.cameras.size(), 2u);
  const CameraConfig& door = config.cameras[0];
  EXPECT_EQ(door.name, "door");
  EXPECT_EQ(door.secondUrl, "rtsp://192.0.2.10/stream2");
  EXPECT_FALSE(door.idGiven);
  // With no id in the file, the stream must equal what CameraStreamId derives from the name alone,
  // so nothing else in the camera's table may influence it.
  EXPECT_EQ(door.stream, CameraStreamId("door"));
  EXPECT_EQ(door.keepDays, 30);
  // 1.5 GiB is 1.5 * 2^30 bytes, which is 3 * 2^29. The shift keeps the expected value an exact
  // integer, without floating point.
  EXPECT_EQ(door.keepBytes, std::uint64_t{3} << 29);
  EXPECT_EQ(door.line, 5);
  const CameraConfig& yard = config.cameras[1];
  EXPECT_TRUE(yard.idGiven);
  EXPECT_EQ(FormatStreamId(yard.stream),
            "{0F0E0D0C-0B0A-0908-0706-050403020100}:0");
  // Zero means that no limit was given. It cannot be confused with a written value, because an
  // explicit keep-days of 0 is refused in the table of bad files.
  EXPECT_EQ(yard.keepDays, 0);

  // The three-line form of the README: cameras as inline tables.
  const std::string brief = "store = \"" + Store() +
                            "\"\n"
                            "camera = [ { name = \"door\", url = "
                            "\"rtsp://192.0.2.10/1\" },\n"
                            "  { name = \"yard\", url = \"udp://:5004\" } ]\n";
  // The same config object is parsed into a second time. Two cameras afterwards, not four, shows
  // that a successful parse replaces the earlier list instead of adding to it.
  ASSERT_TRUE(ParseSiteConfig(brief, "site.toml", &config, &error)) << error;
  ASSERT_EQ(config.cameras.size(), 2u);
  EXPECT_EQ(config.cameras[1].name, "yard");
}

// A file to loop is read from the configuration's folder when its path is
// relative; motion is off unless asked for, and a change of it restarts
// the camera's recorders.
TEST_F(SiteConfigTest, AFileToLoopAndMotion) {
  { std::ofstream(dir_ / "demo.mp4") << "x"; }
  // Only the folder part of this path matters here: site.toml itself is never written, as
  // ParseSiteConfig gets the text directly. The relative demo.mp4 is joined to that folder, and
  // the file must exist there or the parse would be refused.
  const std::string path = (dir_ / "site.toml").string();
  const std::string text = "store = \"" + Store() +
                           "\"\n"
                           "[[camera]]\nname = \"demo\"\nurl = \"demo.mp4\"\n"
                           "motion = true\n"
                           "[[camera]]\nname = \"door\"\n"
                           "url = \"file://" +
                           (dir_ / "demo.mp4").string() + "\"\n";
  SiteConfig config;
  std::string error;
  ASSERT_TRUE(ParseSiteConfig(text, path, &config, &error)) << error;
  ASSERT_EQ(config.cameras.size(), 2u);
  // The path is stored absolute, so opening it later does not depend on the working folder of the
  // process.
  EXPECT_EQ(config.cameras[0].url, (dir_ / "demo.mp4").string());
  EXPECT_TRUE(config.cameras[0].motion);
  EXPECT_FALSE(config.cameras[1].motion);
  // The copy is compared unchanged first, so that the later false result can come only from the
  // flipped motion flag.
  CameraConfig changed = config.cameras[0];
  EXPECT_TRUE(SameRecording(changed, config.cameras[0]));
  changed.motion = false;
  EXPECT_FALSE(SameRecording(changed, config.cameras[0]));
}

// A derived id never changes: the recording of a camera goes on in its
// stream across versions, restarts and reloads.
TEST_F(SiteConfigTest, DerivedIdsAreFixedAndDistinct) {
  // The literal pins the derivation itself. Comparing two calls with each other would still pass
  // after a change of algorithm, yet such a change would send a camera's new recording to a
  // different stream than its old one. If this line fails, restore the derivation rather than
  // update the literal.
  EXPECT_EQ(FormatStreamId(CameraStreamId("door")),
            "{C095292A-DC9B-803A-A2A0-114FEDC63255}:0");
  EXPECT_EQ(CameraStreamId("door"), CameraStreamId("door"));
  // Names are taken byte for byte: neither case nor a trailing space is folded away before the id
  // is derived.
  EXPECT_FALSE(CameraStreamId("door") == CameraStreamId("Door"));
  EXPECT_FALSE(CameraStreamId("door") == CameraStreamId("door "));
  EXPECT_FALSE(CameraStreamId("") == CameraStreamId("a"));
}

TEST_F(SiteConfigTest, BadFilesAreRefusedWithTheirLine) {
  const std::string store = "store = \"" + Store() + "\"\n";
  const std::string cam = "[[camera]]\nname = \"door\"\n";
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {"not TOML", store + "[[camera]\n", 2, ""},
      {"an unknown key", store + "listn = \"x\"\n", 2, "unknown key 'listn'"},
      {"an unknown camera key",
       store + cam + "url = \"rtsp://h/1\"\nurll = \"rtsp://h/2\"\n", 5,
       "unknown key 'urll'"},
      {"no store", "listen = \"127.0.0.1:0\"\n", 1, "no 'store'"},
      {"a store as a number", "store = 5\n", 1, "must be a string"},
      {"a store folder that does not exist",
       "store = \"/nonexistent-nimbo/site.db\"\n", 1,
       "'/nonexistent-nimbo' of"},
      {"a store that is a folder", "store = \"/tmp\"\n", 1,
       "is a folder that holds no store"},
      {"a bad listen address", store + "listen = \"127.0.0.1\"\n", 2,
       "'listen'"},
      {"a min-free that is no size", store + "min-free = \"lots\"\n", 2,
       "'min-free'"},
      {"a min-free share too large", store + "min-free = \"80%\"\n", 2,
       "from 1% to 50%"},
      {"a camera without a URL", store + cam, 2, "has no 'url'"},
      {"a camera without a name", store + "[[camera]]\nurl = \"rtsp://h/1\"\n",
       2, "no 'name'"},
      {"an empty name", store + "[[camera]]\nname = \"\"\nurl = \"rtsp://h\"\n",
       3, "'name' is empty"},
      {"a name as a number",
       store + "[[camera]]\nname = 7\nurl = \"rtsp://h/1\"\n", 3,
       "'name' must be a string, not an integer"},
      {"a file to loop that is not there",
       store + cam + "url = \"/nonexistent-nimbo/demo.mp4\"\n", 4,
       "names the file '/nonexistent-nimbo/demo.mp4' to loop, which does not "
       "exist"},
      {"a folder to loop", store + cam + "url = \"file:///tmp\"\n", 4,
       "names the file '/tmp' to loop"},
      {"a file URL with a host", store + cam + "url = \"file://h/a.mp4\"\n", 4,
       "nor a file (file:///PATH, or a path)"},
      {"motion as text",
       store + cam + "url = \"rtsp://h/1\"\nmotion = \"yes\"\n", 5,
       "'motion' must be true or false, not a string"},
      {"an unknown scheme", store + cam + "url = \"gopher://h/1\"\n", 4,
       "the scheme 'gopher'"},
      {"a URL without a host", store + cam + "url = \"rtsp:///1\"\n", 4,
       "names no host"},
      {"a URL with a space", store + cam + "url = \"rtsp://h /1\"\n", 4,
       "spaces"},
      {"the same URL twice",
       store + cam + "url = \"rtsp://h/1\"\n[[camera]]\nname = \"b\"\n" +
           "url = \"rtsp://h/1\"\n",
       5, "as camera 'door' does (line 2)"},
      {"two cameras with one name",
       store + cam + "url = \"rtsp://h/1\"\n" + cam + "url = \"rtsp://h/2\"\n",
       5, "a second camera named 'door' (the first is at line 2)"},
      {"two cameras with one id",
       store + cam + "url = \"rtsp://h/1\"\n" +
           "id = \"{0F0E0D0C-0B0A-0908-0706-050403020100}\"\n" +
           "[[camera]]\nname = \"b\"\nurl = \"rtsp://h/2\"\n" +
           "id = \"0f0e0d0c-0b0a-0908-0706-050403020100\"\n",
       6, "has the id of camera 'door' (line 2)"},
      {"a bad id", store + cam + "url = \"rtsp://h/1\"\nid = \"door-1\"\n", 5,
       "is not a GUID"},
      {"a keep-days of 0",
       store + cam + "url = \"rtsp://h/1\"\nkeep-days = 0\n", 5,
       "'keep-days' must be"},
      {"a keep-days as text",
       store + cam + "url = \"rtsp://h/1\"\nkeep-days = \"30\"\n", 5,
       "not a string"},
      {"a bad keep-size",
       store + cam + "url = \"rtsp://h/1\"\nkeep-size = \"lots\"\n", 5,
       "'keep-size' 'lots' is not a size"},
      {"cameras as a table", store + "[camera]\nname = \"door\"\n", 2,
       "must be tables"},
      {"a second URL that is the first",
       store + cam + "url = \"rtsp://h/1\"\nsecond-url = \"rtsp://h/1\"\n", 2,
       "'second-url' is its 'url'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SiteConfig config;
    // A marker value that no case contains. If the parser wrote into the caller's struct before it
    // had finished checking, this would be overwritten and the last check of the loop would fail.
    config.store = "kept";
    std::string error;
    EXPECT_FALSE(ParseSiteConfig(c.text, "site.toml", &config, &error));
    EXPECT_EQ(error.rfind("site.toml:" + std::to_string(c.line) + ":", 0), 0u)
        << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(config.store, "kept") << "a refused file changes nothing";
  }
}

// Every fault that names a URL says it without its user, password or
// query; every fault of a file is said, not only the first.
TEST_F(SiteConfigTest, FaultsNeverSayAPassword) {
  const std::string text =
      "store = \"" + Store() +
      "\"\n"
      "[[camera]]\nname = \"a\"\nurl = \"gopher://admin:s3cr3t@h/1\"\n"
      "[[camera]]\nname = \"b\"\nurl = \"rtsp://admin:s3cr3t@h/1\"\n"
      "[[camera]]\nname = \"c\"\nurl = \"rtsp://admin:s3cr3t@h/1\"\n"
      "[[camera]]\nname = \"d\"\nurl = \"srt://h:9000?passphrase=s3cr3t\"\n"
      "second-url = \"srt://h:9000?passphrase=s3cr3t\"\n"
      "[[camera]]\nname = \"e\"\nurl = \"rtsp://admin:s3cr3t@/1\"\n"
      // Text that is no well-formed URL is taken for a file to loop.
      "[[camera]]\nname = \"f\"\nurl = \"rtsp:/admin:s3cr3t@h/1\"\n"
      "[[camera]]\nname = \"g\"\nurl = \"rtsp//admin:s3cr3t@h/1\"\n"
      "[[camera]]\nname = \"h\"\nurl = \"file://admin:s3cr3t@h/1\"\n"
      "[[camera]]\nname = \"i\"\nurl = \"RTSP:/admin:s3cr3t@h/1\"\n";
  SiteConfig config;
  std::string error;
  EXPECT_FALSE(ParseSiteConfig(text, "site.toml", &config, &error));
  // These two searches cover the whole error text, so one fault that leaks its URL fails the test
  // whichever camera caused it. Finding nothing would prove little if parsing had stopped early,
  // which is why the checks below require the separate faults to be present.
  EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  EXPECT_EQ(error.find("admin"), std::string::npos) << error;
  EXPECT_NE(error.find("site.toml:4: 'url'"), std::string::npos) << error;
  // Cameras b and c share a URL, so the fault lands on the header of c, the later one. The message
  // still shows the host and path, enough to find the camera, with the user and password cut out.
  EXPECT_NE(error.find("site.toml:8: camera 'c' records 'rtsp://h/1'"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("site.toml:11: camera 'd': 'second-url'"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("site.toml:17: 'url'"), std::string::npos) << error;
  // The url lines of cameras f, g, h and i: a missing slash, a missing colon, a file URL with a
  // host, and an upper-case scheme with a missing slash. Their faults may quote the text as a file
  // path, a different route by which a password could reach the message.
  for (const int line : {20, 23, 26, 29}) {
    EXPECT_NE(error.find("site.toml:" + std::to_string(line) + ": 'url'"),
              std::string::npos)
        << error;
  }
}

// A scheme is a scheme in any case: it is kept in lower case, which the
// recorder opens, and two spellings of one URL are one camera's.
TEST_F(SiteConfigTest, AnUpperCaseSchemeIsLowered) {
  const std::string store = "store = \"" + Store() + "\"\n";
  SiteConfig config;
  std::string error;
  // The mixed case in the user, password, host and path is deliberate: only the scheme may be
  // lowered, since a password or a path can depend on case.
  ASSERT_TRUE(ParseSiteConfig(store + "[[camera]]\nname = \"a\"\n"
                                      "url = \"RTSP://Admin:Pw@Cam/Path\"\n"
                                      "second-url = \"Rtsp://cam/2\"\n",
                              "site.toml", &config, &error))
      << error;
  ASSERT_EQ(config.cameras.size(), 1u);
  EXPECT_EQ(config.cameras[0].url, "rtsp://Admin:Pw@Cam/Path");
  EXPECT_EQ(config.cameras[0].secondUrl, "rtsp://cam/2");
  // The duplicate check must compare URLs after the scheme is lowered. Compared as written, these
  // two would count as different and both cameras would record the same source.
  EXPECT_FALSE(ParseSiteConfig(store + "[[camera]]\nname = \"a\"\n"
                                       "url = \"rtsp://h/1\"\n"
                                       "[[camera]]\nname = \"b\"\n"
                                       "url = \"RTSP://h/1\"\n",
                               "site.toml", &config, &error));
  EXPECT_NE(error.find("site.toml:5: camera 'b' records 'rtsp://h/1', as "
                       "camera 'a' does"),
            std::string::npos)
      << error;
}

// A daemon's working folder is / under systemd: relative paths of the
// store and the token file are read from the configuration's folder, as
// a camera's file is; a server's name and absolute paths are kept.
TEST_F(SiteConfigTest, RelativePathsAreReadFromTheFilesFolder) {
  const std::filesystem::path sub = dir_ / "etc";
  std::filesystem::create_directories(sub);
  // Needed by the first case, whose store is ../var/site: a store whose folder does not exist is
  // refused. The token files are not created, as loading does not require them to exist.
  std::filesystem::create_directories(dir_ / "var");
  // The wanted paths contain no dot segments, so joining to the folder is not enough:
  // etc/../var/site must come out as var/site, and ./t as t inside etc. The postgresql entry has
  // no leading slash but must not be taken for a relative path.
  const struct {
    std::string store, token;
    std::string wantStore, wantToken;
  } cases[] = {
      {"../var/site", "token", (dir_ / "var/site").string(),
       (sub / "token").string()},
      {Store(), "/etc/nimbo/token", Store(), "/etc/nimbo/token"},
      {"postgresql://u@h/db", "./t", "postgresql://u@h/db",
       (sub / "t").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    const std::string path = (sub / "site.toml").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded. Opening it also truncates what the previous case wrote to the same path.
    std::ofstream(path) << "store = \"" << c.store << "\"\ntoken-file = \""
                        << c.token << "\"\n";
    SiteConfig config;
    std::string error;
    ASSERT_TRUE(LoadSiteConfig(path, &config, &error)) << error;
    EXPECT_EQ(config.store, c.wantStore);
    EXPECT_EQ(config.tokenFile, c.wantToken);
  }
}

TEST_F(SiteConfigTest, AFileThatCannotBeReadIsSaid) {
  SiteConfig config;
  std::string error;
  const std::string missing = (dir_ / "missing.toml").string();
  EXPECT_FALSE(LoadSiteConfig(missing, &config, &error));
  EXPECT_EQ(error, missing + ": cannot be read");
  // A folder is tested apart from a missing file because opening one for reading can succeed on
  // Linux, with only the read failing.
  EXPECT_FALSE(LoadSiteConfig(dir_.string(), &config, &error));
  EXPECT_EQ(error, dir_.string() + ": cannot be read: is a folder");

  const std::string path = (dir_ / "site.toml").string();
  std::ofstream(path) << "store = \"" << Store() << "\"\nwhat = 1\n";
  // Faults found while parsing carry the path given to LoadSiteConfig as their prefix, in the same
  // PATH:LINE: form as faults from ParseSiteConfig.
  EXPECT_FALSE(LoadSiteConfig(path, &config, &error));
  EXPECT_EQ(error.rfind(path + ":2: unknown key 'what'", 0), 0u) << error;
}

TEST_F(SiteConfigTest, ByteSizes) {
  // Decimal and binary units differ: 200 GB is 200 * 10^9, while 1.5 TiB is 1.5 * 2^40, or 3 *
  // 2^39. Units match in any case and the space is optional, but a decimal point needs digits on
  // both sides. 0.1 is refused as less than one byte, and 99999999999 TB, about 10^23, because it
  // exceeds the 64-bit limit of about 1.8 * 10^19.
  const struct {
    const char* text;
    std::uint64_t bytes;  // 0: refused
  } cases[] = {
      {"1000", 1000},
      {"200 GB", 200000000000ULL},
      {"200GB", 200000000000ULL},
      {"1.5 TiB", std::uint64_t{3} << 39},
      {"512 mib", std::uint64_t{512} << 20},
      {"7 B", 7},
      {"", 0},
      {"GB", 0},
      {"1..5 GB", 0},
      {".5 GB", 0},
      {"5. GB", 0},
      {"-5 GB", 0},
      {"5 XB", 0},
      {"0.1", 0},
      {"99999999999 TB", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t bytes = 0;
    EXPECT_EQ(ParseByteSize(c.text, &bytes), c.bytes != 0);
    // For refused text only the return value is checked, so this test promises nothing about what
    // the output holds after a failure.
    if (c.bytes != 0) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

}  // namespace
}  // namespace nimbo_server
