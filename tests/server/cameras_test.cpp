// The cameras' recorders in process, on sources that refuse (a loopback
// port nobody listens on): the health says "connecting" with the reason and
// no password, a reload keeps what did not change and restarts what did,
// and Stop ends every recorder at once. The recording itself is tested on
// real camera stand-ins by site_daemon_test.
#include "nimbo-server/Cameras.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "FreePort.h"
#include "nimbo-server/RateWindow.h"
#include "nimbo-server/Site.h"

namespace nimbo_server {
namespace {

using Clock = std::chrono::steady_clock;

class CamerasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cameras_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    options_.store = (dir_ / "site.db").string();
    options_.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static CameraConfig Camera(const std::string& name, int port) {
    CameraConfig c;
    c.name = name;
    c.url = "rtsp://admin:s3cr3t@127.0.0.1:" + std::to_string(port) + "/x";
    c.stream = CameraStreamId(name);
    return c;
  }
  static nlohmann::json Find(const Cameras& cameras, const std::string& name) {
    const nlohmann::json list = nlohmann::json::parse(cameras.Json());
    for (const auto& c : list["cameras"]) {
      if (c["name"] == name) return c;
    }
    return nlohmann::json();
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  std::filesystem::path dir_;
  Cameras::Options options_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(CamerasTest, ASourceThatRefusesIsConnectingWithItsReason) {
  const int port = test::FreePort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  Cameras cameras(options_, nullptr);
  cameras.Apply({Camera("door", port)});
  const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  nlohmann::json door;
  while (Clock::now() < end) {
    door = Find(cameras, "door");
    if (door["restarts"].get<int>() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(door["restarts"].get<int>(), 3) << door.dump();
  EXPECT_EQ(door["state"], "connecting");
  EXPECT_NE(door["error"].get<std::string>().find("Connection refused"),
            std::string::npos)
      << door.dump();
  EXPECT_EQ(door["lastCommit"], nullptr);
  EXPECT_EQ(door["framesPerSecond"], 0.0);
  EXPECT_EQ(cameras.NotRecording(), std::vector<std::string>{"door"});
  EXPECT_EQ(cameras.Json().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(cameras.Json().find("admin"), std::string::npos);
  // Said once, not at every try.
  const std::string said = Log();
  EXPECT_EQ(said.find("s3cr3t"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot open"), said.rfind("cannot open")) << said;

  const Clock::time_point stopping = Clock::now();
  cameras.Stop();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(2));
  EXPECT_EQ(cameras.Json(), "{\"cameras\":[]}");
  EXPECT_FALSE(std::filesystem::exists(options_.store));
}

TEST_F(CamerasTest, AReloadRestartsOnlyWhatChanged) {
  const int a = test::FreePort(SOCK_STREAM);
  const int b = test::FreePort(SOCK_STREAM);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  Cameras cameras(options_, nullptr);
  CameraConfig door = Camera("door", a);
  CameraConfig yard = Camera("yard", b);
  cameras.Apply({door, yard});
  const std::string doorSince = Find(cameras, "door")["since"];
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The door's retention changes (shown, no restart); the yard's URL
  // changes (a restart); a gate comes.
  door.keepDays = 3;
  yard.url = "rtsp://127.0.0.1:" + std::to_string(a) + "/other";
  CameraConfig gate = Camera("gate", b);
  cameras.Apply({gate, door, yard});
  const nlohmann::json list = nlohmann::json::parse(cameras.Json());
  ASSERT_EQ(list["cameras"].size(), 3u);
  EXPECT_EQ(list["cameras"][0]["name"], "gate");
  EXPECT_EQ(list["cameras"][1]["name"], "door");
  EXPECT_EQ(list["cameras"][1]["since"], doorSince);
  EXPECT_EQ(list["cameras"][1]["retention"]["keepDays"], 3);
  // Kept by the daemon from the reload on, without a restart.
  EXPECT_EQ(list["cameras"][1]["retention"]["inForce"],
            "kept by the daemon: records older than 3 days go");
  EXPECT_EQ(list["cameras"][0]["retention"]["inForce"],
            "none: every record is kept until the store is pruned");
  EXPECT_EQ(list["cameras"][2]["url"], yard.url);
  EXPECT_NE(Log().find("cameras: 3 configured; started: gate; restarted: yard"),
            std::string::npos)
      << Log();

  cameras.Apply({door});
  EXPECT_EQ(cameras.NotRecording(), std::vector<std::string>{"door"});
  EXPECT_NE(Log().find("cameras: 1 configured; stopped: gate, yard"),
            std::string::npos)
      << Log();
}

// A reload whose removed camera takes a while to stop (its last commit
// waits for a store another writer holds locked): the camera that stays is
// listed throughout, never an empty list.
TEST_F(CamerasTest, AReloadKeepsListingTheCamerasThatStay) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  const std::string demo = (dir_ / "demo.mp4").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i "
                         "testsrc2=size=160x120:rate=25 -t 2 -g 25 "
                         "-pix_fmt yuv420p -c:v mpeg4 '" +
                         demo + "'")
                            .c_str()),
            0);
  const int port = test::FreePort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  Cameras cameras(options_, nullptr);
  CameraConfig looped;
  looped.name = "demo";
  looped.url = demo;
  looped.stream = CameraStreamId("demo");
  const CameraConfig door = Camera("door", port);
  cameras.Apply({door, looped});
  const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end && Find(cameras, "demo")["lastCommit"].is_null()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(Find(cameras, "demo")["lastCommit"].is_null()) << Log();

  const std::string index =
      std::filesystem::is_directory(options_.store)
          ? (std::filesystem::path(options_.store) / "index.sqlite").string()
          : options_.store;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 30000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);

  std::atomic<bool> reloading{true};
  std::atomic<int> looks{0}, withoutDoor{0};
  std::thread watcher([&] {
    while (reloading.load()) {
      if (Find(cameras, "door").is_null()) ++withoutDoor;
      ++looks;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  cameras.Apply({door});
  reloading.store(false);
  watcher.join();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(withoutDoor.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_TRUE(Find(cameras, "demo").is_null());
  EXPECT_NE(Log().find("cameras: 1 configured; stopped: demo"),
            std::string::npos)
      << Log();
}

// The health: a source that stops sending is not recording once it has
// been quiet for 3 s, before its recorder notices the stall and goes back
// to connecting; with no cameras it is 200 and says so.
TEST_F(CamerasTest, AQuietSourceIsNotRecordingBeforeItsStall) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  int status = 0;
  std::string body;
  {
    Cameras none(options_, nullptr);
    ASSERT_TRUE(AnswerSiteRoute(none, "/api/health", &status, &body));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(nlohmann::json::parse(body)["cameras"], 0);
  }
  const int port = test::FreeUdpPort();
  ASSERT_GT(port, 0);
  Cameras cameras(options_, nullptr);
  CameraConfig yard;
  yard.name = "yard";
  yard.url = "udp://127.0.0.1:" + std::to_string(port);
  yard.stream = CameraStreamId("yard");
  cameras.Apply({yard});
  // Sends for 6 s, then stops.
  std::thread sender([port] {
    std::system(("ffmpeg -v error -re -f lavfi -i "
                 "testsrc2=size=160x120:rate=25 -t 6 -pix_fmt yuv420p -g 25 "
                 "-c:v mpeg4 -f mpegts 'udp://127.0.0.1:" +
                 std::to_string(port) + "?pkt_size=1316'")
                    .c_str());
  });
  Clock::time_point end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end && !cameras.NotRecording().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(cameras.NotRecording().empty()) << cameras.Json();
  ASSERT_TRUE(AnswerSiteRoute(cameras, "/api/health", &status, &body));
  EXPECT_EQ(nlohmann::json::parse(body)["cameras"], 1);
  sender.join();
  end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end && cameras.NotRecording().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const nlohmann::json shown = Find(cameras, "yard");
  EXPECT_EQ(cameras.NotRecording(), std::vector<std::string>{"yard"});
  EXPECT_EQ(shown["state"], "recording") << shown.dump();
  EXPECT_GE(shown["quietMs"], 3000) << shown.dump();
}

// A camera's file name that is not UTF-8 comes back in its error text:
// the answers replace the byte rather than throw on a network thread.
TEST_F(CamerasTest, TextThatIsNotUtf8IsReplacedInTheAnswers) {
  Cameras cameras(options_, nullptr);
  CameraConfig c;
  c.name = "door\xff";
  c.url = (dir_ / "missing\xfe.mp4").string();
  c.stream = CameraStreamId(c.name);
  cameras.Apply({c});
  const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  nlohmann::json door;
  while (Clock::now() < end) {
    const nlohmann::json list = nlohmann::json::parse(cameras.Json());
    ASSERT_EQ(list["cameras"].size(), 1u);
    door = list["cameras"][0];
    if (door["restarts"].get<int>() >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(door["name"], "door\xef\xbf\xbd");
  EXPECT_NE(door["error"].get<std::string>().find("missing\xef\xbf\xbd"),
            std::string::npos)
      << door.dump();
  int status = 0;
  std::string body;
  ASSERT_TRUE(AnswerSiteRoute(cameras, "/api/health", &status, &body));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(nlohmann::json::parse(body)["notRecording"][0], "door\xef\xbf\xbd");
}

// Rates count only the seconds they divide by: the seconds before an
// outage are left out once the source is back.
TEST(RateWindowTest, RatesCountTheSecondsTheyDivideBy) {
  constexpr std::int64_t t = 1000000;  // ms, at a whole second
  const struct {
    const char* what;
    std::int64_t sinceMs;  // 0: no bound
    std::int64_t nowMs;
    double fps;
  } cases[] = {
      // 25 fps for 10 s, then a 2 s outage, then 25 fps again.
      {"the first 10 s", 0, t + 10000, 25},
      {"back for 3 s after the outage", t + 12000, t + 15000, 25},
      {"back for 3.5 s", t + 12000, t + 15500, 25},
      {"back within this second", t + 12000, t + 12500, 0},
      {"in an outage, unbounded", 0, t + 15000, 12.5},
      {"long after", 0, t + 60000, 0},
  };
  RateWindow window;
  for (std::int64_t ms = t; ms < t + 10000; ms += 40) {
    window.Add(ms, true, 1000);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RateWindow w = window;
    if (c.sinceMs != 0) {
      for (std::int64_t ms = c.sinceMs; ms < c.nowMs; ms += 40) {
        w.Add(ms, true, 1000);
      }
    }
    const RateWindow::Rates r = w.Over(c.nowMs, c.sinceMs);
    EXPECT_DOUBLE_EQ(r.framesPerSecond, c.fps);
    EXPECT_EQ(r.bitsPerSecond, static_cast<std::uint64_t>(c.fps * 8000));
  }
}

}  // namespace
}  // namespace nimbo_server
