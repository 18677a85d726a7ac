// nimbo-search record on live sources over loopback, with real peers: an
// RTSP camera stand-in (GStreamer's RTSP server, rtsp_camera.py) and the
// ffmpeg program sending MPEG-TS over UDP at real time. The recording is
// searched while it runs, survives its source going away and coming back
// as one stream with a gap, and ends on --duration or Ctrl-C. Every peer
// runs in a process group of its own, killed in TearDown whatever happened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kTool[] = NIMBO_SEARCH_BIN;
const char kCamera[] = NIMBO_RTSP_CAMERA;
const char kRelay[] = NIMBO_UDP_RELAY;
const char kPython[] = "/usr/bin/python3";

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

// A process in a group of its own, its output in a file; killed with its
// group when it goes.
class Peer {
 public:
  Peer(const std::vector<std::string>& args, std::string out)
      : out_(std::move(out)) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      std::FILE* f = std::freopen(out_.c_str(), "w", stdout);
      if (f == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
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

  bool started() const { return pid_ > 0; }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Its exit code, once it ended within `timeout`; -1 otherwise (then it
  // is killed).
  int Wait(std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // Whatever it left in its group goes too.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    return -1;
  }
  std::string Output() const { return ReadText(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// What a store holds of its one stream: each record's time and key flag.
struct Stored {
  int streams = 0;
  std::vector<std::pair<std::int64_t, bool>> records;  // in time order
  std::int64_t LongestGap() const {
    std::int64_t gap = 0;
    for (std::size_t i = 1; i < records.size(); ++i) {
      gap = std::max(gap, records[i].first - records[i - 1].first);
    }
    return gap;
  }
  std::int64_t Span() const {
    return records.empty() ? 0 : records.back().first - records.front().first;
  }
};

// The SQLite file of a store: a store folder's index, or the store itself.
std::string IndexOf(const std::string& store) {
  return std::filesystem::is_directory(store) ? store + "/index.sqlite" : store;
}

Stored ReadStore(const std::string& store) {
  Stored s;
  sqlite3* db = nullptr;
  // A store folder's index holds the same times and key flags.
  const std::string path = IndexOf(store);
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return s;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM streams", -1, &q, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    s.streams = sqlite3_column_int(q, 0);
  }
  sqlite3_finalize(q);
  if (sqlite3_prepare_v2(db, "SELECT time, key FROM records ORDER BY time, id",
                         -1, &q, nullptr) == SQLITE_OK) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      s.records.emplace_back(sqlite3_column_int64(q, 0),
                             sqlite3_column_int(q, 1) != 0);
    }
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return s;
}

using test::FreePort;
using test::FreeUdpPort;

// Whether a socket listens on TCP port `port` of 127.0.0.1 (as
// /proc/net/tcp lists it), found without connecting to it.
bool Listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

class LiveRecordTest : public ::testing::Test {
 protected:
  static bool HaveFfmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  }
  // udp://127.0.0.1:PORT on a port that was free, or empty.
  static std::string FreeUdpUrl() {
    const int port = FreeUdpPort();
    return port > 0 ? "udp://127.0.0.1:" + std::to_string(port) : "";
  }

  void SetUp() override {
    char pattern[] = "/tmp/nimbo-live-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    store_ = dir_ + "/live.db";
  }
  void TearDown() override {
    camera_.reset();
    sender_.reset();
    relay_.reset();
    recorder_.reset();
    if (std::getenv("NIMBO_TOOL_TEST_KEEP") != nullptr) {
      std::fprintf(stderr, "test files kept in %s\n", dir_.c_str());
      return;
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts the camera stand-in on `port` (0: any); its port, or -1 with
  // the reason in `why_`.
  int StartCamera(int port) {
    const std::string probe =
        std::string(kPython) +
        " -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
        "from gi.repository import Gst, GstRtspServer; Gst.init(None); "
        "import sys; sys.exit(0 if all(Gst.ElementFactory.find(e) for e in "
        "['x264enc', 'avenc_aac', 'rtph264pay', 'rtpmp4gpay']) else 1)\" "
        ">/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      why_ =
          "GStreamer's RTSP server with x264enc and avenc_aac is not installed "
          "for /usr/bin/python3";
      return -1;
    }
    const std::string out =
        dir_ + "/camera" + std::to_string(cameras_++) + ".txt";
    camera_ = std::make_unique<Peer>(
        std::vector<std::string>{kPython, kCamera, std::to_string(port)}, out);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
      const std::string text = ReadText(out);
      if (text.find('\n') != std::string::npos) {
        const int p = std::atoi(text.c_str());
        if (p > 0) return p;
        why_ = "the camera stand-in failed: " + text;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = "the camera stand-in did not start: " + ReadText(out);
    return -1;
  }

  // Starts the relay (udp_relay.py) from a free port to `outPort`; the
  // port it listens on, or -1 with the reason in `why_`.
  int StartRelay(int outPort) {
    relay_ = std::make_unique<Peer>(
        std::vector<std::string>{kPython, kRelay, "0", std::to_string(outPort)},
        dir_ + "/relay.txt");
    const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
      const std::string text = relay_->Output();
      if (text.find('\n') != std::string::npos) {
        const int p = std::atoi(text.c_str());
        if (p > 0) return p;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = "the relay did not start: " + relay_->Output();
    return -1;
  }

  // An MPEG-TS sender at real time (ffmpeg -re) of `seconds` of 25 fps
  // video with a key frame each second, to `url`.
  void StartSender(const std::string& url, int seconds) {
    sender_ = std::make_unique<Peer>(
        std::vector<std::string>{"ffmpeg", "-v", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=160x120:rate=25", "-t",
                                 std::to_string(seconds), "-pix_fmt", "yuv420p",
                                 "-g", "25", "-c:v", "mpeg4", "-f", "mpegts",
                                 url + "?pkt_size=1316"},
        dir_ + "/sender.txt");
  }

  // Waits until the recorder's output holds `text`; the wall time (ms) it
  // was seen at, or -1 after `timeout`.
  std::int64_t WaitForOutput(const std::string& text,
                             std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (recorder_->Output().find(text) != std::string::npos) return NowMs();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  void StartRecorder(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTool, "record"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--db", store_});
    recorder_ = std::make_unique<Peer>(argv, dir_ + "/recorder.txt");
  }

  // Waits until the store holds a committed record; false after `timeout`.
  bool WaitForRecords(std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (std::filesystem::exists(store_) &&
          !ReadStore(store_).records.empty()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir_;
  std::string store_;
  std::string why_;
  int cameras_ = 0;
  std::unique_ptr<Peer> camera_;
  std::unique_ptr<Peer> sender_;
  std::unique_ptr<Peer> relay_;
  std::unique_ptr<Peer> recorder_;
};

TEST_F(LiveRecordTest, RtspCameraIsSearchableWhileItIsRecorded) {
  const int port = StartCamera(0);
  if (port < 0) GTEST_SKIP() << why_;
  const std::string url =
      "rtsp://127.0.0.1:" + std::to_string(port) + "/camera";
  StartRecorder({url, "--duration", "5"});
  ASSERT_TRUE(WaitForRecords(std::chrono::seconds(10))) << recorder_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // The last two seconds, searched while the recorder records.
  const std::int64_t now = NowMs();
  Peer search({kTool, "search", "--db", store_, "--from",
               std::to_string(now - 2000), "--to", std::to_string(now)},
              dir_ + "/search.txt");
  ASSERT_EQ(search.Wait(std::chrono::seconds(20)), 0) << search.Output();
  const std::string found = search.Output();
  // At 25 fps, at least a second's worth of the last two.
  const std::size_t video = found.find("(video ");
  ASSERT_NE(video, std::string::npos) << found;
  EXPECT_GE(std::atol(found.c_str() + video + 7), 25) << found;

  ASSERT_EQ(recorder_->Wait(std::chrono::seconds(20)), 0)
      << recorder_->Output();
  const std::string said = recorder_->Output();
  EXPECT_NE(said.find("ended: its duration was reached"), std::string::npos)
      << said;
  const Stored stored = ReadStore(store_);
  EXPECT_EQ(stored.streams, 1);
  ASSERT_FALSE(stored.records.empty());
  EXPECT_TRUE(stored.records.front().second) << "starts at a key frame";
  EXPECT_GE(stored.Span(), 4900);
  EXPECT_LE(stored.Span(), 6500);
  EXPECT_LT(stored.LongestGap(), 500);
  // Committed as it went, a group at a time.
  const std::size_t commits = said.find("), in ");
  ASSERT_NE(commits, std::string::npos) << said;
  EXPECT_GE(std::atol(said.c_str() + commits + 6), 4) << said;
}

TEST_F(LiveRecordTest, RtspSourceLostAndBackStaysOneStreamWithAGap) {
  const int port = StartCamera(0);
  if (port < 0) GTEST_SKIP() << why_;
  const std::string url =
      "rtsp://127.0.0.1:" + std::to_string(port) + "/camera";
  StartRecorder({url, "--duration", "7"});
  ASSERT_TRUE(WaitForRecords(std::chrono::seconds(10))) << recorder_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  camera_->Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(StartCamera(port), port) << why_;

  ASSERT_EQ(recorder_->Wait(std::chrono::seconds(25)), 0)
      << recorder_->Output();
  const std::string said = recorder_->Output();
  EXPECT_NE(said.find("source lost after"), std::string::npos) << said;
  EXPECT_NE(said.find("source lost and back: 1 times"), std::string::npos)
      << said;
  const Stored stored = ReadStore(store_);
  EXPECT_EQ(stored.streams, 1);
  // The outage is a gap in the stream's times, which stay wall times.
  EXPECT_GE(stored.LongestGap(), 900) << said;
  EXPECT_LE(stored.LongestGap(), 7000) << said;
  EXPECT_GE(stored.Span(), 6900);
  EXPECT_LE(stored.Span(), 8500);
  // After the gap the stream goes on from a key frame.
  for (std::size_t i = 1; i < stored.records.size(); ++i) {
    if (stored.records[i].first - stored.records[i - 1].first > 900) {
      EXPECT_TRUE(stored.records[i].second) << "record after the gap";
    }
  }
}

TEST_F(LiveRecordTest, UdpTransportStreamIsRecordedAtItsPaceUntilCtrlC) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  const bool x264 =
      std::system(
          "ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") == 0;
  const std::string url = FreeUdpUrl();
  ASSERT_FALSE(url.empty());
  std::vector<std::string> send = {
      "ffmpeg", "-v",    "error",    "-re",
      "-f",     "lavfi", "-i",       "testsrc2=size=320x240:rate=25",
      "-f",     "lavfi", "-i",       "sine=frequency=440:sample_rate=48000",
      "-t",     "10",    "-pix_fmt", "yuv420p",
      "-g",     "25"};
  if (x264) {
    send.insert(send.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune",
                             "zerolatency"});
  } else {
    send.insert(send.end(), {"-c:v", "mpeg4"});
  }
  send.insert(send.end(),
              {"-c:a", "aac", "-f", "mpegts", url + "?pkt_size=1316"});
  sender_ = std::make_unique<Peer>(send, dir_ + "/sender.txt");

  const Clock::time_point began = Clock::now();
  StartRecorder({url});
  ASSERT_TRUE(WaitForRecords(std::chrono::seconds(10)))
      << recorder_->Output() << sender_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  recorder_->Signal(SIGINT);  // Ctrl-C
  ASSERT_EQ(recorder_->Wait(std::chrono::seconds(10)), 0)
      << recorder_->Output();
  const std::int64_t wallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                            began)
          .count();
  const std::string said = recorder_->Output();
  EXPECT_NE(said.find("ended: stopped"), std::string::npos) << said;
  const Stored stored = ReadStore(store_);
  EXPECT_EQ(stored.streams, 1);
  ASSERT_FALSE(stored.records.empty());
  EXPECT_TRUE(stored.records.front().second) << "starts at a key frame";
  // Taken at the pace it came: no more media than wall time, and most of it.
  EXPECT_GE(stored.Span(), 2000) << said;
  EXPECT_LE(stored.Span(), wallMs) << said;
  EXPECT_LT(stored.LongestGap(), 500);
}

// A UDP source that goes quiet for longer than the stall timeout and comes
// back mid-stream: the recorder, which listens on the source's port, opens
// it again and the recording goes on in the same stream, with a gap.
TEST_F(LiveRecordTest, UdpSourceQuietForTenSecondsIsRecordedAgain) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const int relay = StartRelay(port);
  ASSERT_GT(relay, 0) << why_;
  StartSender("udp://127.0.0.1:" + std::to_string(relay), 60);
  StartRecorder({"udp://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(WaitForRecords(std::chrono::seconds(10)))
      << recorder_->Output() << sender_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  relay_->Signal(SIGUSR1);
  const std::int64_t quietFrom = NowMs();
  const std::int64_t lostSeen =
      WaitForOutput("source lost", std::chrono::seconds(20));
  ASSERT_GT(lostSeen, 0) << recorder_->Output();
  // Noticed after about the stall timeout (5 s).
  EXPECT_LT(lostSeen - quietFrom, 8000) << recorder_->Output();
  const std::int64_t left = 10000 - (NowMs() - quietFrom);
  if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
  relay_->Signal(SIGUSR2);
  const std::int64_t back =
      WaitForOutput("source back after", std::chrono::seconds(20));
  ASSERT_GT(back, 0) << recorder_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  recorder_->Signal(SIGINT);
  ASSERT_EQ(recorder_->Wait(std::chrono::seconds(10)), 0)
      << recorder_->Output();

  const std::string said = recorder_->Output();
  EXPECT_EQ(said.find("cannot listen"), std::string::npos) << said;
  const Stored stored = ReadStore(store_);
  EXPECT_EQ(stored.streams, 1);
  // Records before the gap and at least a second's worth after it.
  const std::int64_t gap = stored.LongestGap();
  EXPECT_GE(gap, 5000) << said;
  std::size_t after = stored.records.size();
  for (std::size_t i = 1; i < stored.records.size(); ++i) {
    if (stored.records[i].first - stored.records[i - 1].first == gap) after = i;
  }
  ASSERT_LT(after, stored.records.size()) << said;
  EXPECT_GE(stored.records.size() - after, 25u) << said;
  const std::int64_t firstAfter = stored.records[after].first;
  // Stamped when it arrived: the recording goes on at the first key frame
  // after the relay's first datagram (a second apart at most).
  std::istringstream relayed(relay_->Output());
  std::int64_t listening = 0, resumed = 0;
  relayed >> listening >> resumed;
  ASSERT_GT(resumed, 0) << relay_->Output();
  EXPECT_GE(firstAfter, resumed - 1000) << said;
  EXPECT_LE(firstAfter, resumed + 2500) << said;
}

// While a UDP source is away, another program takes the port it is
// received on: that is no outage of the source's, and the recording ends
// (exit 1) saying so, instead of trying for ever.
TEST_F(LiveRecordTest, APortTakenWhileTheSourceIsAwayEndsTheRecording) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  const int relay = StartRelay(port);
  ASSERT_GT(relay, 0) << why_;
  StartSender("udp://127.0.0.1:" + std::to_string(relay), 60);
  StartRecorder({"udp://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(WaitForRecords(std::chrono::seconds(10)))
      << recorder_->Output() << sender_->Output();
  relay_->Signal(SIGUSR1);
  ASSERT_GT(WaitForOutput("source lost", std::chrono::seconds(20)), 0)
      << recorder_->Output();

  // Bound once the recorder has let it go (between its tries).
  const int taker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool taken = false;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  while (!taken && Clock::now() < end) {
    taken = bind(taker, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(taken) << "the recorder kept the port";
  const int code = recorder_->Wait(std::chrono::seconds(30));
  close(taker);
  const std::string said = recorder_->Output();
  EXPECT_EQ(code, 1) << said;
  EXPECT_NE(said.find("cannot listen on its local address"), std::string::npos)
      << said;
  EXPECT_NE(said.find("not the source's fault; gave up after 5 tries"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("holds the recording up to"), std::string::npos) << said;
}

// A source that refuses connections while it is away (an MPEG-TS server on
// TCP, ffmpeg listening) is tried again every kReopenPauseMs: once it
// listens again, the recording goes on within a second, whatever the
// outage lasted.
TEST_F(LiveRecordTest, ASourceBackIsRecordedAgainWithinAboutASecond) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  const int port = FreePort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  const auto serve = [&] {
    sender_ = std::make_unique<Peer>(
        std::vector<std::string>{
            "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
            "testsrc2=size=160x120:rate=25", "-t", "30", "-pix_fmt", "yuv420p",
            "-g", "25", "-c:v", "mpeg4", "-f", "mpegts", url + "?listen=1"},
        dir_ + "/sender.txt");
    const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
    while (!Listening(port) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Listening(port) ? NowMs() : -1;
  };
  ASSERT_GT(serve(), 0) << sender_->Output();
  StartRecorder({url});
  ASSERT_TRUE(WaitForRecords(std::chrono::seconds(10)))
      << recorder_->Output() << sender_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // Lost at once (the connection ends); back after 7.6 s and the sender's
  // start, a while after a try that a longer back-off would have made.
  sender_->Kill();
  const std::int64_t lostAt = NowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(7600));
  const std::int64_t listening = serve();
  ASSERT_GT(listening, 0) << sender_->Output();
  const std::int64_t back =
      WaitForOutput("source back after", std::chrono::seconds(20));
  ASSERT_GT(back, 0) << recorder_->Output();
  // Tries every 0.25 s and a reopen without the frame-rate probe make it
  // about 0.5 s; the old back-off (a try a second, and the 0.8 s probe on
  // each reopen) took up to 1.8 s. The margin is for a loaded machine.
  EXPECT_LE(back - listening, 1500) << recorder_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  recorder_->Signal(SIGINT);
  ASSERT_EQ(recorder_->Wait(std::chrono::seconds(10)), 0)
      << recorder_->Output();

  const std::string said = recorder_->Output();
  const Stored stored = ReadStore(store_);
  EXPECT_EQ(stored.streams, 1);
  const std::int64_t outage = listening - lostAt;
  EXPECT_GE(stored.LongestGap(), outage - 1000) << said;
  EXPECT_LE(stored.LongestGap(), outage + 1500) << said;
}

// A commit that waits for another process's lock on the store longer than
// a source may stay quiet: the source did not stall (its packets wait in
// the UDP receiver's buffer), so the recording goes on without losing it.
TEST_F(LiveRecordTest, ACommitWaitingForTheLockIsNotASourceStall) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  const std::string url = FreeUdpUrl();
  ASSERT_FALSE(url.empty());
  sender_ = std::make_unique<Peer>(
      std::vector<std::string>{"ffmpeg", "-v", "error", "-re", "-f", "lavfi",
                               "-i", "testsrc2=size=160x120:rate=25", "-t",
                               "20", "-pix_fmt", "yuv420p", "-g", "25", "-c:v",
                               "mpeg4", "-f", "mpegts", url + "?pkt_size=1316"},
      dir_ + "/sender.txt");
  StartRecorder({url});
  ASSERT_TRUE(WaitForRecords(std::chrono::seconds(10)))
      << recorder_->Output() << sender_->Output();

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(IndexOf(store_).c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 10000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  recorder_->Signal(SIGINT);
  ASSERT_EQ(recorder_->Wait(std::chrono::seconds(10)), 0)
      << recorder_->Output();

  const std::string said = recorder_->Output();
  EXPECT_EQ(said.find("source lost"), std::string::npos) << said;
  const Stored stored = ReadStore(store_);
  EXPECT_EQ(stored.streams, 1);
  EXPECT_LT(stored.LongestGap(), 500) << said;
}

// Another writer holds the store's lock for longer than --lock-timeout: the
// commits that wait for it give up, their groups are held and go in once
// the lock is free, and the recording goes on, saying how long it waited.
TEST_F(LiveRecordTest, ALockHeldPastTheLockTimeoutDelaysTheCommits) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  const std::string url = FreeUdpUrl();
  ASSERT_FALSE(url.empty());
  StartSender(url, 30);
  StartRecorder({url, "--lock-timeout", "1"});
  ASSERT_TRUE(WaitForRecords(std::chrono::seconds(10)))
      << recorder_->Output() << sender_->Output();

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(IndexOf(store_).c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 10000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_GT(WaitForOutput("had the store's lock again after",
                          std::chrono::seconds(20)),
            0)
      << recorder_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  recorder_->Signal(SIGINT);
  ASSERT_EQ(recorder_->Wait(std::chrono::seconds(10)), 0)
      << recorder_->Output();

  const std::string said = recorder_->Output();
  EXPECT_NE(said.find("for longer than the lock timeout (1.0 s); holding the "
                      "recording in memory"),
            std::string::npos)
      << said;
  const Stored stored = ReadStore(store_);
  EXPECT_EQ(stored.streams, 1);
  EXPECT_LT(stored.LongestGap(), 500) << said;
  const std::size_t records = said.find("records: ");
  ASSERT_NE(records, std::string::npos) << said;
  EXPECT_EQ(std::atol(said.c_str() + records + 9),
            static_cast<long>(stored.records.size()))
      << said;
}

// A source joined in the middle of a long key-frame group gives nothing to
// record before it ends: --duration still ends the recording, timed from
// its start by the wall clock, instead of waiting for the source forever.
TEST_F(LiveRecordTest, DurationEndsARecordingThatGotNothing) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  const std::string url = FreeUdpUrl();
  ASSERT_FALSE(url.empty());
  // A key frame only at the start; the stream's headers in every packet, so
  // that a late receiver can read the stream but has no key frame.
  sender_ = std::make_unique<Peer>(
      std::vector<std::string>{"ffmpeg",
                               "-v",
                               "error",
                               "-re",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=160x120:rate=25",
                               "-t",
                               "3",
                               "-g",
                               "1000",
                               "-c:v",
                               "mpeg4",
                               "-flags",
                               "+global_header",
                               "-bsf:v",
                               "dump_extra=freq=all",
                               "-f",
                               "mpegts",
                               url + "?pkt_size=1316"},
      dir_ + "/sender.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const Clock::time_point began = Clock::now();
  StartRecorder({url, "--duration", "4"});
  EXPECT_EQ(recorder_->Wait(std::chrono::seconds(30)), 1)
      << recorder_->Output();
  const std::string said = recorder_->Output();
  EXPECT_NE(said.find("ended before anything was recorded"), std::string::npos)
      << said;
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(20)) << said;
  EXPECT_FALSE(std::filesystem::exists(store_)) << "a store was made";
}

// A camera that takes the connection and then sends nothing has stalled:
// it is noticed after the stall timeout (5 s), as one that stops sending
// midway is, not after the open's own timeout.
TEST_F(LiveRecordTest,
       ASourceThatAnswersButSendsNothingStallsAfterFiveSeconds) {
  Peer silent({kPython, "-c",
               "import socket\n"
               "s = socket.socket()\n"
               "s.bind(('127.0.0.1', 0))\n"
               "s.listen(8)\n"
               "print(s.getsockname()[1], flush=True)\n"
               "held = []\n"
               "while True:\n"
               "    held.append(s.accept())\n"},
              dir_ + "/silent.txt");
  int port = 0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
  while (port <= 0 && Clock::now() < end) {
    const std::string text = silent.Output();
    if (text.find('\n') != std::string::npos) port = std::atoi(text.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(port, 0) << silent.Output();
  const Clock::time_point began = Clock::now();
  StartRecorder({"tcp://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(recorder_->Wait(std::chrono::seconds(30)), 1);
  const std::string said = recorder_->Output();
  EXPECT_NE(said.find("the source answered but sent no media for 5.0 s"),
            std::string::npos)
      << said;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                  began)
                .count(),
            8500)
      << said;
  EXPECT_FALSE(std::filesystem::exists(store_)) << "a store was made";
}

TEST_F(LiveRecordTest, AnUnreachableSourceFailsAtOnceWithoutItsPassword) {
  const Clock::time_point began = Clock::now();
  StartRecorder({"rtsp://viewer:hunter2@127.0.0.1:1/camera"});
  EXPECT_EQ(recorder_->Wait(std::chrono::seconds(15)), 1);
  const std::string said = recorder_->Output();
  EXPECT_NE(said.find("rtsp://127.0.0.1:1/camera: cannot open the source"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("hunter2"), std::string::npos) << said;
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(11));
  EXPECT_FALSE(std::filesystem::exists(store_)) << "a store was made";
}

}  // namespace
