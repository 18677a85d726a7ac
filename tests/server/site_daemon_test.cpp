// nimbo-server --config as a process, recording real peers on loopback: two
// RTSP camera stand-ins (GStreamer's RTSP server, tests/tool/rtsp_camera.py)
// and ffmpeg -re sending MPEG-TS over UDP. Every camera records, named, and
// says so in /api/cameras; a camera that goes away is "connecting" and back
// to "recording" within a second of its return while the others lose
// nothing; SIGHUP removes one camera and adds one; SIGTERM commits what every
// recorder holds and exits 0 within 5 s. Every peer runs in a process group
// of its own, killed whatever happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "Nimbo/RecordStore/Database.h"
#include "ServerClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbo_server_client::ServerAddress;
namespace asio = nimbo_server_client::asio;
namespace beast = nimbo_server_client::beast;
namespace http = nimbo_server_client::http;
using nimbo_server_client::tcp;

const char kServer[] = NIMBO_SERVER_BINARY;
const char kCamera[] = NIMBO_RTSP_CAMERA;
const char kPython[] = "/usr/bin/python3";
const char kTool[] = NIMBO_SEARCH_BIN;
const char kSecret[] = "s3cr3t";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A process in a group of its own, its output in a file; killed with its
// group when it goes.
class Peer {
 public:
  Peer(const std::vector<std::string>& args, std::string out,
       std::string err = std::string())
      : out_(std::move(out)) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (std::freopen(out_.c_str(), "w", stdout) == nullptr) _exit(126);
      if (err.empty()) {
        dup2(fileno(stdout), 2);
      } else if (std::freopen(err.c_str(), "w", stderr) == nullptr) {
        _exit(126);
      }
      std::freopen("/dev/null", "r", stdin);
      std::vector<char*> argv;
      for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Peer() { Kill(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Its exit code once it ended within `timeout`; -1 otherwise (then it is
  // killed).
  int Wait(std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() > end) break;
      Sleep(10);
    }
    Kill();
    return -1;
  }
  std::string Output() const { return ReadText(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

struct Answer {
  int status = -1;
  std::string body;
};

// GET `path` with the token, and `query` after it.
Answer Get(const ServerAddress& server, const std::string& path,
           const std::string& query = std::string()) {
  Answer answer;
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(resolver.resolve(server.host, server.port));
    http::request<http::empty_body> request{http::verb::get,
                                            server.Target(path) + query, 11};
    request.set(http::field::host, server.HostHeader());
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    answer.status = static_cast<int>(response.result_int());
    answer.body = response.body();
  } catch (const std::exception& e) {
    answer.body = e.what();
  }
  return answer;
}

class SiteDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbo-site-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    store_ = dir_ + "/site.db";
    config_ = dir_ + "/site.toml";
  }
  void TearDown() override {
    server_.reset();
    peers_.clear();
    if (std::getenv("NIMBO_TOOL_TEST_KEEP") != nullptr) {
      std::fprintf(stderr, "test files kept in %s\n", dir_.c_str());
      return;
    }
    std::filesystem::remove_all(dir_);
  }

  static bool HaveRtspCamera() {
    const std::string probe =
        std::string(kPython) +
        " -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
        "from gi.repository import Gst, GstRtspServer; Gst.init(None); "
        "import sys; sys.exit(0 if all(Gst.ElementFactory.find(e) for e in "
        "['x264enc', 'avenc_aac', 'rtph264pay', 'rtpmp4gpay']) else 1)\" "
        ">/dev/null 2>&1";
    return std::system(probe.c_str()) == 0 &&
           std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  }

  // Starts an RTSP camera stand-in on `port` (0: any) as peers_[slot]; its
  // port, or -1.
  int StartCamera(std::size_t slot, int port) {
    const std::string out = dir_ + "/camera" + std::to_string(files_++);
    if (peers_.size() <= slot) peers_.resize(slot + 1);
    peers_[slot] = std::make_unique<Peer>(
        std::vector<std::string>{kPython, kCamera, std::to_string(port)}, out);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
      const std::string text = ReadText(out);
      if (text.find('\n') != std::string::npos) return std::atoi(text.c_str());
      Sleep(20);
    }
    return -1;
  }
  // ffmpeg -re sending 25 fps MPEG-TS with a key frame a second to `port`,
  // as peers_[slot].
  void StartSender(std::size_t slot, int port) {
    if (peers_.size() <= slot) peers_.resize(slot + 1);
    peers_[slot] = std::make_unique<Peer>(
        std::vector<std::string>{
            "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
            "testsrc2=size=160x120:rate=25", "-t", "120", "-pix_fmt", "yuv420p",
            "-g", "25", "-c:v", "mpeg4", "-f", "mpegts",
            "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
        dir_ + "/sender" + std::to_string(files_++));
  }

  void WriteConfig(
      const std::vector<std::pair<std::string, std::string>>& cameras) {
    std::ofstream out(config_);
    out << "store = \"" << store_ << "\"\nlisten = \"127.0.0.1:0\"\n";
    for (const auto& camera : cameras) {
      out << "\n[[camera]]\nname = \"" << camera.first << "\"\nurl = \""
          << camera.second << "\"\nkeep-days = 7\n";
    }
  }

  // Starts the daemon and reads its URL; false after 15 s.
  bool StartServer() {
    server_ = std::make_unique<Peer>(
        std::vector<std::string>{kServer, "--config", config_},
        dir_ + "/server.out", dir_ + "/server.err");
    const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
      const std::string text = server_->Output();
      if (text.find('\n') != std::string::npos) {
        return nimbo_server_client::ParseServerUrl(
            text.substr(0, text.find('\n')), &address_);
      }
      Sleep(20);
    }
    return false;
  }
  std::string ServerLog() const { return ReadText(dir_ + "/server.err"); }

  nlohmann::json Cameras() {
    const Answer a = Get(address_, "/api/cameras");
    if (a.status != 200) return nlohmann::json::object();
    EXPECT_EQ(a.body.find(kSecret), std::string::npos) << a.body;
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  static const nlohmann::json* Find(const nlohmann::json& list,
                                    const std::string& name) {
    if (!list.contains("cameras")) return nullptr;
    for (const auto& c : list["cameras"]) {
      if (c["name"] == name) return &c;
    }
    return nullptr;
  }
  static std::vector<std::string> Names(const nlohmann::json& list) {
    std::vector<std::string> names;
    if (!list.contains("cameras")) return names;
    for (const auto& c : list["cameras"]) names.push_back(c["name"]);
    return names;
  }
  // Polls /api/cameras until `done` holds; the wall time it did, or -1
  // after `timeout`.
  template <typename Done>
  std::int64_t WaitFor(Done done, std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (done(Cameras())) return NowMs();
      Sleep(20);
    }
    return -1;
  }
  static bool Recording(const nlohmann::json& list, const std::string& name) {
    const nlohmann::json* c = Find(list, name);
    return c != nullptr && (*c)["state"] == "recording" &&
           !(*c)["lastCommitMs"].is_null();
  }

  // Each stream of the store by name.
  std::map<std::string, Nimbo::RecordStore::StreamDetails> Streams() {
    std::map<std::string, Nimbo::RecordStore::StreamDetails> out;
    std::string error;
    auto db = Nimbo::RecordStore::Database::Open(store_, &error);
    EXPECT_TRUE(db) << error;
    if (!db) return out;
    std::vector<Nimbo::RecordStore::StreamDetails> streams;
    Nimbo::RecordStore::StreamDetailOptions options;
    options.maxGaps = 100;
    EXPECT_TRUE(db->DescribeStreams(&streams, &error, options)) << error;
    for (auto& s : streams) out[s.summary.info.name] = s;
    return out;
  }

  std::string dir_, store_, config_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unique_ptr<Peer> server_;
  ServerAddress address_;
  int files_ = 0;
};

// Loopback TCP to and from `port` dropped by an nftables table of this
// process's own while it lives: a source that vanishes without refusing
// (its connects are never answered, its connection goes silent). Deleted
// by the destructor whatever the test did, and before it is made (a table
// that a killed run left).
class Blackhole {
 public:
  explicit Blackhole(int port)
      : table_("nimbo_site_test_" + std::to_string(getpid())) {
    Remove();
    const std::string t = "inet " + table_;
    const std::string p = std::to_string(port);
    made_ =
        Nft("add table " + t) &&
        Nft("'add chain " + t +
            " input { type filter hook input priority 0; policy accept; }'") &&
        Nft("add rule " + t + " input iif lo tcp dport " + p + " drop") &&
        Nft("add rule " + t + " input iif lo tcp sport " + p + " drop");
    if (!made_) Remove();
  }
  ~Blackhole() { Remove(); }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  bool made() const { return made_; }
  void Remove() { Nft("delete table inet " + table_); }

 private:
  static bool Nft(const std::string& args) {
    return std::system(("nft " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string table_;
  bool made_ = false;
};

// The longest gap between two records of `s`, from its listed gaps (each
// longer than a few frame intervals); 0 with none.
std::int64_t LongestGap(const Nimbo::RecordStore::StreamDetails& s) {
  std::int64_t longest = 0;
  for (const auto& g : s.gaps) longest = std::max(longest, g.to - g.from);
  return longest;
}

TEST_F(SiteDaemonTest, RecordsItsCamerasThroughOutagesReloadsAndStops) {
  if (!HaveRtspCamera()) {
    GTEST_SKIP() << "GStreamer's RTSP server with x264enc and avenc_aac for "
                    "/usr/bin/python3, or ffmpeg, is not installed";
  }
  const int doorPort = StartCamera(0, 0);
  const int hallPort = StartCamera(1, 0);
  ASSERT_GT(doorPort, 0);
  ASSERT_GT(hallPort, 0);
  const int yardPort = test::FreeUdpPort();
  const int gatePort = test::FreeUdpPort();
  ASSERT_GT(yardPort, 0);
  ASSERT_GT(gatePort, 0);
  StartSender(2, yardPort);
  StartSender(3, gatePort);
  // The door's URL holds a password, which nothing may show.
  const std::string door = "rtsp://admin:" + std::string(kSecret) +
                           "@127.0.0.1:" + std::to_string(doorPort) + "/camera";
  const std::string hall =
      "rtsp://127.0.0.1:" + std::to_string(hallPort) + "/camera";
  const std::string yard = "udp://127.0.0.1:" + std::to_string(yardPort);
  const std::string gate = "udp://127.0.0.1:" + std::to_string(gatePort);
  WriteConfig({{"door", door}, {"hall", hall}, {"yard", yard}});
  ASSERT_TRUE(StartServer()) << ServerLog();

  // Every camera records, under its name.
  ASSERT_GT(WaitFor(
                [](const nlohmann::json& l) {
                  return Recording(l, "door") && Recording(l, "hall") &&
                         Recording(l, "yard");
                },
                std::chrono::seconds(30)),
            0)
      << Cameras().dump(1) << ServerLog();
  nlohmann::json list = Cameras();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"door", "hall", "yard"}));
  const nlohmann::json& shown = *Find(list, "door");
  EXPECT_EQ(shown["url"],
            "rtsp://127.0.0.1:" + std::to_string(doorPort) + "/camera");
  EXPECT_EQ(shown["retention"]["keepDays"], 7);
  EXPECT_GE(shown["lagMs"].get<std::int64_t>(), 0);
  EXPECT_EQ(Get(address_, "/api/health").status, 200);
  EXPECT_EQ(Get(address_, "/api/health", "&x=1").status, 400);
  ServerAddress stranger = address_;
  stranger.token = "nope";
  EXPECT_EQ(Get(stranger, "/api/cameras").status, 401);
  // The rates need a few seconds of recording.
  Sleep(3000);
  list = Cameras();
  for (const char* name : {"door", "hall", "yard"}) {
    SCOPED_TRACE(name);
    const nlohmann::json& c = *Find(list, name);
    EXPECT_GT(c["framesPerSecond"].get<double>(), 15.0) << c.dump();
    EXPECT_LT(c["framesPerSecond"].get<double>(), 40.0) << c.dump();
    EXPECT_GT(c["bitsPerSecond"].get<std::uint64_t>(), 10000u) << c.dump();
  }

  // The door's camera goes away: connecting, and the health names it.
  peers_[0]->Kill();
  ASSERT_GT(WaitFor(
                [](const nlohmann::json& l) {
                  const nlohmann::json* c = Find(l, "door");
                  return c != nullptr && (*c)["state"] == "connecting";
                },
                std::chrono::seconds(15)),
            0)
      << Cameras().dump(1);
  const Answer health = Get(address_, "/api/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(nlohmann::json::parse(health.body)["notRecording"],
            nlohmann::json::array({"door"}));
  Sleep(2000);
  ASSERT_EQ(StartCamera(0, doorPort), doorPort);
  const std::int64_t back = NowMs();
  const std::int64_t recording = WaitFor(
      [](const nlohmann::json& l) {
        const nlohmann::json* c = Find(l, "door");
        return c != nullptr && (*c)["state"] == "recording";
      },
      std::chrono::seconds(15));
  ASSERT_GT(recording, 0) << Cameras().dump(1);
  std::printf("door: recording again %lld ms after its camera was back\n",
              static_cast<long long>(recording - back));
  EXPECT_LE(recording - back, 1000) << "the camera came back late";
  EXPECT_EQ((*Find(Cameras(), "door"))["reconnections"], 1);
  Sleep(1500);

  // A reload: the hall goes, the gate comes, the others go on untouched.
  list = Cameras();
  const std::string doorSince = (*Find(list, "door"))["since"];
  const std::string yardSince = (*Find(list, "yard"))["since"];
  WriteConfig({{"door", door}, {"yard", yard}, {"gate", gate}});
  const std::int64_t reloadAt = NowMs();
  server_->Signal(SIGHUP);
  ASSERT_GT(WaitFor(
                [](const nlohmann::json& l) {
                  return Names(l) ==
                             std::vector<std::string>{"door", "yard", "gate"} &&
                         Recording(l, "gate");
                },
                std::chrono::seconds(20)),
            0)
      << Cameras().dump(1) << ServerLog();
  list = Cameras();
  EXPECT_EQ((*Find(list, "door"))["since"], doorSince);
  EXPECT_EQ((*Find(list, "yard"))["since"], yardSince);
  EXPECT_EQ((*Find(list, "door"))["restarts"], 0);
  const std::uint64_t hallRecords = Streams()["hall"].summary.recordCount;
  Sleep(2000);
  auto streams = Streams();
  // The hall stopped, and its last group went in as it did.
  EXPECT_EQ(streams["hall"].summary.recordCount, hallRecords);
  EXPECT_GE(streams["hall"].summary.lastTime, reloadAt - 1000);

  // A bad configuration is refused with its line; the running one stays.
  {
    std::ofstream out(config_, std::ios::app);
    out << "\n[[camera]]\nname = \"door\"\nurl = \"rtsp://h/2\"\n";
  }
  server_->Signal(SIGHUP);
  const Clock::time_point said = Clock::now() + std::chrono::seconds(10);
  while (ServerLog().find("a second camera named 'door'") ==
             std::string::npos &&
         Clock::now() < said) {
    Sleep(20);
  }
  EXPECT_NE(ServerLog().find(config_ + ":19: a second camera named 'door'"),
            std::string::npos)
      << ServerLog();
  EXPECT_EQ(Names(Cameras()),
            (std::vector<std::string>{"door", "yard", "gate"}));
  EXPECT_EQ(Get(address_, "/api/health").status, 200) << Cameras().dump(1);

  // SIGTERM: every recorder commits what it holds; exit 0 within 5 s.
  const std::int64_t stopAt = NowMs();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(std::chrono::seconds(5)), 0) << ServerLog();
  std::printf("stopped %lld ms after SIGTERM\n",
              static_cast<long long>(NowMs() - stopAt));
  streams = Streams();
  for (const char* name : {"door", "yard", "gate"}) {
    SCOPED_TRACE(name);
    // A group is about a second: one left out would end the stream that
    // much before the stop.
    EXPECT_GE(streams[name].summary.lastTime, stopAt - 800);
    EXPECT_LE(streams[name].summary.lastTime, stopAt + 1000);
  }
  // The cameras that stayed lost nothing; the door only its outage.
  EXPECT_LT(LongestGap(streams["hall"]), 1000);
  EXPECT_LT(LongestGap(streams["yard"]), 1000);
  EXPECT_LT(LongestGap(streams["gate"]), 1000);
  EXPECT_GE(LongestGap(streams["door"]), 1500);
  EXPECT_EQ(streams.size(), 4u);
  EXPECT_EQ(ServerLog().find(kSecret), std::string::npos) << ServerLog();
}

// A configuration refused at start names its file and line, and the
// process exits 2 without serving.
TEST_F(SiteDaemonTest, ABadConfigurationIsRefusedAtStart) {
  {
    std::ofstream out(config_);
    out << "store = \"" << store_ << "\"\n[[camera]]\nname = \"door\"\n"
        << "url = \"gopher://admin:" << kSecret << "@h/1\"\n";
  }
  server_ = std::make_unique<Peer>(
      std::vector<std::string>{kServer, "--config", config_},
      dir_ + "/server.out", dir_ + "/server.err");
  EXPECT_EQ(server_->Wait(std::chrono::seconds(10)), 2);
  const std::string said = ServerLog();
  EXPECT_NE(said.find(config_ + ":4: 'url'"), std::string::npos) << said;
  EXPECT_EQ(said.find(kSecret), std::string::npos) << said;
  EXPECT_TRUE(ReadText(dir_ + "/server.out").empty());
  EXPECT_FALSE(std::filesystem::exists(store_));

  // --config and --db together are refused too.
  server_ = std::make_unique<Peer>(
      std::vector<std::string>{kServer, "--config", config_, "--db", store_},
      dir_ + "/server.out", dir_ + "/server.err");
  EXPECT_NE(server_->Wait(std::chrono::seconds(10)), 0);
}

// SIGTERM while another process holds the store's write lock (as a prune
// or a motion scan would): each recorder's last commit waits for the lock
// a bounded time, the daemon exits well before a service manager's stop
// timeout, and the log says what was not committed.
TEST_F(SiteDaemonTest, AStopIsNotHeldUpByALockedStore) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0 ||
      std::system((std::string(kPython) + " -c 'import sqlite3' 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "ffmpeg, or python3's sqlite3, is not installed";
  }
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i "
                         "testsrc2=size=160x120:rate=25 -t 2 -g 25 "
                         "-pix_fmt yuv420p -c:v mpeg4 '" +
                         dir_ + "/demo.mp4'")
                            .c_str()),
            0);
  std::filesystem::copy_file(dir_ + "/demo.mp4", dir_ + "/hall.mp4");
  WriteConfig({{"demo", "demo.mp4"}, {"hall", "hall.mp4"}});
  ASSERT_TRUE(StartServer()) << ServerLog();
  ASSERT_GT(WaitFor(
                [](const nlohmann::json& l) {
                  return Recording(l, "demo") && Recording(l, "hall");
                },
                std::chrono::seconds(30)),
            0)
      << Cameras().dump(1) << ServerLog();

  // Sizes on disk of a store folder: its segment files', refreshed every
  // 5 s.
  ASSERT_GT(WaitFor(
                [](const nlohmann::json& l) {
                  const nlohmann::json* c = Find(l, "demo");
                  return c != nullptr && (*c)["bytesOnDisk"].is_number() &&
                         (*c)["bytesOnDisk"].get<std::uint64_t>() > 0;
                },
                std::chrono::seconds(20)),
            0)
      << Cameras().dump(1);
  std::uint64_t media = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(store_ + "/media")) {
    if (e.is_regular_file()) media += e.file_size();
  }
  EXPECT_LE((*Find(Cameras(), "demo"))["bytesOnDisk"].get<std::uint64_t>(),
            media);

  const std::string index =
      std::filesystem::is_directory(store_) ? store_ + "/index.sqlite" : store_;
  Peer locker({kPython, "-c",
               "import sqlite3, sys, time\n"
               "c = sqlite3.connect(sys.argv[1], timeout=30, "
               "isolation_level=None)\n"
               "c.execute('BEGIN IMMEDIATE')\n"
               "print('locked', flush=True)\n"
               "time.sleep(120)\n",
               index},
              dir_ + "/locker.out");
  const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end &&
         locker.Output().find("locked") == std::string::npos) {
    Sleep(20);
  }
  ASSERT_NE(locker.Output().find("locked"), std::string::npos)
      << locker.Output();
  Sleep(1500);  // a commit or two meet the lock

  const std::int64_t stopAt = NowMs();
  server_->Signal(SIGTERM);
  // The bound is generous for a loaded machine; a last commit that waited
  // the store's default lock timeout took 20 s and more.
  EXPECT_EQ(server_->Wait(std::chrono::seconds(10)), 0) << ServerLog();
  std::printf("stopped %lld ms after SIGTERM with the store locked\n",
              static_cast<long long>(NowMs() - stopAt));
  const std::string said = ServerLog();
  EXPECT_NE(said.find("camera 'demo': at the stop: "), std::string::npos)
      << said;
  EXPECT_NE(said.find("were not committed"), std::string::npos) << said;
}

}  // namespace

namespace {

// Motion per camera, a camera that vanishes without refusing, and a file
// looped for demos, in one daemon: the door (two RTSP stand-ins, its first
// and second stream, motion analysed on the second) and the yard (ffmpeg
// over UDP, motion on its only stream) record their motion streams, found
// by `nimbo-search motion` on the moving pictures; the gate's port drops
// every packet for a while (nftables on loopback), and the gate records
// again soon after it answers; the demo loops a 2 s clip at its own rate.
TEST_F(SiteDaemonTest, MotionAVanishedCameraAndALoopedFile) {
  if (!HaveRtspCamera()) {
    GTEST_SKIP() << "GStreamer's RTSP server with x264enc and avenc_aac for "
                    "/usr/bin/python3, or ffmpeg, is not installed";
  }
  {
    Blackhole probe(test::FreePort(SOCK_STREAM));
    if (!probe.made()) {
      GTEST_SKIP() << "nft cannot add a table here (nftables missing, or no "
                      "CAP_NET_ADMIN)";
    }
  }
  const int doorPort = StartCamera(0, 0);
  const int doorSecondPort = StartCamera(1, 0);
  const int gatePort = StartCamera(2, 0);
  ASSERT_GT(doorPort, 0);
  ASSERT_GT(doorSecondPort, 0);
  ASSERT_GT(gatePort, 0);
  const int yardPort = test::FreeUdpPort();
  ASSERT_GT(yardPort, 0);
  StartSender(3, yardPort);
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i "
                         "testsrc2=size=160x120:rate=25 -t 2 -g 25 "
                         "-pix_fmt yuv420p -c:v mpeg4 '" +
                         dir_ + "/demo.mp4'")
                            .c_str()),
            0);
  const auto rtsp = [](int port) {
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/camera";
  };
  {
    std::ofstream out(config_);
    out << "store = \"" << store_ << "\"\nlisten = \"127.0.0.1:0\"\n"
        << "[[camera]]\nname = \"door\"\nurl = \"" << rtsp(doorPort)
        << "\"\nsecond-url = \"" << rtsp(doorSecondPort)
        << "\"\nmotion = true\n"
        << "[[camera]]\nname = \"yard\"\nurl = \"udp://127.0.0.1:" << yardPort
        << "\"\nmotion = true\n"
        << "[[camera]]\nname = \"gate\"\nurl = \"" << rtsp(gatePort) << "\"\n"
        << "[[camera]]\nname = \"demo\"\nurl = \"demo.mp4\"\n";
  }
  ASSERT_TRUE(StartServer()) << ServerLog();
  const std::int64_t began = NowMs();
  ASSERT_GT(WaitFor(
                [](const nlohmann::json& l) {
                  return Recording(l, "door") && Recording(l, "yard") &&
                         Recording(l, "gate") && Recording(l, "demo");
                },
                std::chrono::seconds(30)),
            0)
      << Cameras().dump(1) << ServerLog();
  nlohmann::json list = Cameras();
  const nlohmann::json& door = *Find(list, "door");
  EXPECT_EQ(door["motion"]["on"], true) << door.dump();
  EXPECT_EQ(door["motion"]["analysed"], "second") << door.dump();
  EXPECT_EQ((*Find(list, "yard"))["motion"]["analysed"], "first");
  EXPECT_EQ((*Find(list, "gate"))["motion"], nlohmann::json({{"on", false}}));
  const std::string doorMotion = door["motion"]["stream"];

  // The gate vanishes: its packets are dropped, so its connection goes
  // silent (a stall) and each open after it is never answered.
  {
    Blackhole gone(gatePort);
    ASSERT_TRUE(gone.made());
    ASSERT_GT(WaitFor(
                  [](const nlohmann::json& l) {
                    const nlohmann::json* c = Find(l, "gate");
                    return c != nullptr && (*c)["state"] == "connecting";
                  },
                  std::chrono::seconds(20)),
              0)
        << Cameras().dump(1);
    Sleep(4500);  // a few opens that are not answered
  }
  const std::int64_t back = NowMs();
  const std::int64_t recording = WaitFor(
      [](const nlohmann::json& l) {
        const nlohmann::json* c = Find(l, "gate");
        return c != nullptr && (*c)["state"] == "recording";
      },
      std::chrono::seconds(20));
  ASSERT_GT(recording, 0) << Cameras().dump(1) << ServerLog();
  std::printf("gate: recording again %lld ms after its port answered again\n",
              static_cast<long long>(recording - back));
  // An open is given 1 s to be answered while the source is away, and
  // opens follow each other 0.25 s apart: about 1.3 s at worst, with some
  // slack for a loaded machine.
  EXPECT_LE(recording - back, 2000) << "the gate came back late";
  // Each open while it was away gave up after 1 s: in 4.5 s, several.
  const std::string said = ServerLog();
  int unanswered = 0;
  for (std::size_t at = said.find("did not answer within 1.0 s");
       at != std::string::npos;
       at = said.find("did not answer within 1.0 s", at + 1)) {
    ++unanswered;
  }
  EXPECT_GE(unanswered, 2) << said;
  Sleep(std::max<std::int64_t>(0, began + 8000 - NowMs()));

  const std::int64_t stopAt = NowMs();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(std::chrono::seconds(5)), 0) << ServerLog();
  auto streams = Streams();
  // The motion streams are the cameras' own (index 128 of their first
  // stream's id, named after them), none for the second stream or the
  // cameras without motion.
  ASSERT_EQ(streams.count("door motion"), 1u) << streams.size();
  ASSERT_EQ(streams.count("yard motion"), 1u);
  EXPECT_EQ(streams.count("door (second) motion"), 0u);
  EXPECT_EQ(streams.count("gate motion"), 0u);
  EXPECT_EQ(streams.size(), 7u);  // door, its second, yard, gate, demo, two
  const Nimbo::StreamId doorId = streams["door"].summary.info.id;
  const Nimbo::StreamId motionId = streams["door motion"].summary.info.id;
  EXPECT_TRUE(motionId.guid == doorId.guid);
  EXPECT_EQ(motionId.index, 128);
  EXPECT_NE(doorMotion.find(":128"), std::string::npos) << doorMotion;
  for (const char* camera : {"door", "yard"}) {
    SCOPED_TRACE(camera);
    EXPECT_GT(streams[std::string(camera) + " motion"].summary.recordCount, 3u);
    // The stand-ins' pictures move all the time: one event at least.
    const std::string out = dir_ + "/motion-" + camera + ".json";
    ASSERT_EQ(
        std::system(
            (std::string(kTool) + " motion --db '" + store_ + "' --stream " +
             camera + " --from " + std::to_string(began - 60000) + " --to " +
             std::to_string(stopAt + 1000) + " --json > '" + out + "' 2>&1")
                .c_str()),
        0)
        << ReadText(out);
    const nlohmann::json found =
        nlohmann::json::parse(ReadText(out), nullptr, false);
    ASSERT_TRUE(found.is_object()) << ReadText(out);
    EXPECT_GE(found["events"].size(), 1u) << ReadText(out);
    EXPECT_GT(found["pictures"].get<int>(), 10) << ReadText(out);
  }
  // The demo looped its 2 s clip (more than two loops in 8 s) without a
  // gap, at its own rate.
  const auto& demo = streams["demo"];
  EXPECT_GE(demo.summary.lastTime - demo.summary.firstTime, 4500);
  EXPECT_LE(demo.summary.lastTime, stopAt + 1000);
  EXPECT_EQ(demo.gapCount, 0u);
  EXPECT_EQ(demo.frameInterval, 40);
}

}  // namespace
