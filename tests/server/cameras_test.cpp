// The cameras' recorders in process, on sources that refuse (a loopback
// port nobody listens on): the health says "connecting" with the reason and
// no password, a reload keeps what did not change and restarts what did,
// and Stop ends every recorder at once. The recording itself is tested on
// real camera stand-ins by site_daemon_test.
#include "nimbo-server/Cameras.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "FreePort.h"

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

}  // namespace
}  // namespace nimbo_server
