// hostile_clients: the playback server against hostile and careless clients
// on loopback, each attack of the table below while a well-behaved viewer
// plays.
//
//   hostile_clients [--work DIR] [--only NAME] [--server-arg ARG]...
//                   [--play-seconds N]
//
// --work keeps the store and each server's log in DIR; --only runs one
// attack; --server-arg adds an option to the server's command line (after
// the suite's own, so that it overrides them), to see what an attack does
// against other limits; --play-seconds plays (and attacks) longer than 9 s.
//
// It records a clip that FFmpeg makes (H.264 and AAC, 60 s) into a store
// with nimbo-search, then for each attack starts the real nimbo-server on
// it as a child process (a fresh one each, on a free loopback port), starts
// a viewer that plays 9 s at 1x the way the page does, and once the viewer
// has its first media runs the attack until the viewer is done. It asserts:
//   - the viewer's media time played is within 10 % of the wall time it
//     played for (from its first media on; a stall stops its clock);
//   - the server's peak resident memory (VmHWM) stays under
//     --max-sessions x the session window + 100 MiB;
//   - new viewers opened during the attack get their first media within
//     1 s (from their connect). Where the attack itself holds viewers'
//     sessions (it has the token) a new one answered "at its limit of
//     viewers" tries again within the same second;
//   - the server is still serving afterwards, stops cleanly on SIGTERM and
//     leaves nothing in its TMPDIR.
// It prints one line per attack with its figures and exits 1 when one
// failed. Every attack is bounded in connections and time, sized for a
// 2-core machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RawClients.h"
#include "RealTimeViewer.h"
#include "ServerClient.h"
#include "UpgradeBurst.h"

namespace nimbo_hostile {
namespace {

using namespace nimbo_server_client;
using namespace std::chrono_literals;

// The server's options in force, and the bounds derived from them.
constexpr int kMaxSessions = 32;
constexpr int kMaxConnections = 256;
constexpr int kMaxExports = 2;
constexpr std::uint64_t kWindowMiB = 8;  // the server's session window
constexpr std::uint64_t kRssBoundMiB = kMaxSessions * kWindowMiB + 100;

constexpr int kClipSeconds = 60;
constexpr int kFrameMs = 40;            // 25 fps
constexpr std::int64_t kPlayMs = 9000;  // the default of --play-seconds
constexpr double kRateTolerance = 0.10;
constexpr double kNewViewerMs = 1000;
constexpr int kProbes = 3;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when gone.
std::uint64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// nimbo-server as a child process with its log in a file. Owned by the
// main thread.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::string& store,
                const std::string& dir, const std::vector<std::string>& more)
      : logPath_(dir + "/server.log"), tmp_(dir + "/tmp") {
    std::filesystem::create_directories(tmp_);
    std::vector<std::string> args = {binary,
                                     "--db",
                                     store,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--max-sessions",
                                     std::to_string(kMaxSessions),
                                     "--max-connections",
                                     std::to_string(kMaxConnections),
                                     "--max-exports",
                                     std::to_string(kMaxExports),
                                     "--max-exports-per-client",
                                     "1"};
    args.insert(args.end(), more.begin(), more.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const int log = ::open(logPath_.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its exports go to a folder of this run.
      if (::setenv("TMPDIR", tmp_.c_str(), 1) != 0 || ::dup2(out[1], 1) < 0 ||
          ::dup2(log, 2) < 0) {
        ::_exit(127);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(log);
    // The URL it prints first.
    char c = 0;
    pollfd readable{out[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&readable, 1, 30000) == 1 &&
           ::read(out[0], &c, 1) == 1 && c != '\n') {
      url_.push_back(c);
    }
    ::close(out[0]);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !stopped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& url() const { return url_; }
  bool Alive() const {
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }

  // SIGTERM, and its exit within 15 s; what went wrong, or "".
  std::string Stop() {
    if (pid_ <= 0) return "never started";
    ::kill(pid_, SIGTERM);
    const Clock::time_point asked = Clock::now();
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (MsSince(asked) > 15000) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        stopped_ = true;
        return "it did not stop within 15 s of SIGTERM";
      }
      std::this_thread::sleep_for(20ms);
    }
    stopped_ = true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return WIFSIGNALED(status)
               ? "it ended on signal " + std::to_string(WTERMSIG(status))
               : "it exited with " + std::to_string(WEXITSTATUS(status));
  }

  // What the server left in its TMPDIR (its exports' folders).
  std::vector<std::string> LeftInTmp() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(tmp_, ec)) {
      left.push_back(entry.path().string());
    }
    return left;
  }

  std::string LogTail() const {
    std::ifstream log(logPath_);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line)) lines.push_back(line);
    std::string tail;
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0;
         i < lines.size(); ++i) {
      tail += "    " + lines[i] + "\n";
    }
    return tail;
  }

 private:
  std::string logPath_;
  std::string tmp_;
  pid_t pid_ = -1;
  std::string url_;
  bool stopped_ = false;
};

// What an attack needs to know of the server and its store.
struct Setup {
  Target target;
  PlayRange span;  // the stream's whole recording
};

// --- The attacks -----------------------------------------------------------

// Connections that send nothing, opened up to the connection limit and
// opened again once the server ends them.
class IdleConnections : public Flood {
 public:
  explicit IdleConnections(const Target& t)
      : Flood(t, kMaxConnections, 1000ms, 1000ms) {}
  std::uint64_t refused = 0;

 protected:
  void OnData(Conn& c) override {
    while (TakeStatus(c) == 503) ++refused;
  }
};

// GET / without the token, asked again on the connection every second,
// and on a new connection once the server ends it.
class TokenlessRequests : public Flood {
 public:
  explicit TokenlessRequests(const Target& t) : Flood(t, 200, 250ms, 1000ms) {}
  std::uint64_t unauthorized = 0;
  std::uint64_t refused = 0;  // 503: past the share of such connections

 protected:
  void OnOpen(Conn& c) override { Ask(c); }
  void OnTick(Conn& c) override { Ask(c); }
  void OnData(Conn& c) override {
    while (const int status = TakeStatus(c)) {
      if (status == 401) ++unauthorized;
      if (status == 503) ++refused;
    }
  }

 private:
  void Ask(Conn& c) {
    Send(c,
         "GET / HTTP/1.1\r\nHost: " + target_.server.HostHeader() + "\r\n\r\n");
  }
};

// A request's headers, one line a second, never finished.
class Slowloris : public Flood {
 public:
  explicit Slowloris(const Target& t) : Flood(t, 200, 500ms, 1000ms) {}

 protected:
  void OnOpen(Conn& c) override {
    Send(c, "GET / HTTP/1.1\r\nHost: " + target_.server.HostHeader() + "\r\n");
  }
  void OnTick(Conn& c) override {
    Send(c, "X-Slow-" + std::to_string(++c.step) + ": a\r\n");
  }
};

// Connections with the token, each pipelining stream lists: 16 at once,
// the next 16 once all are answered.
class StreamListFlood : public Flood {
 public:
  explicit StreamListFlood(const Target& t) : Flood(t, 64, 250ms, 1000ms) {}
  std::uint64_t ok = 0;
  std::uint64_t busy = 0;

 protected:
  void OnOpen(Conn& c) override { Ask(c); }
  void OnData(Conn& c) override {
    while (const int status = TakeStatus(c)) {
      if (status == 200) ++ok;
      if (status == 503) ++busy;
      if (--c.step == 0) Ask(c);
    }
  }

 private:
  static constexpr int kPipelined = 16;
  void Ask(Conn& c) {
    std::string requests;
    for (int i = 0; i < kPipelined; ++i) {
      requests += "GET " + target_.server.Target("/api/streams") +
                  " HTTP/1.1\r\nHost: " + target_.server.HostHeader() +
                  "\r\n\r\n";
    }
    c.step = kPipelined;
    Send(c, requests);
  }
};

std::string PlayMessage(const PlayRange& range) {
  return R"({"type":"play","streams":[")" + range.stream + R"("],"from":)" +
         std::to_string(range.from) + R"(,"to":)" + std::to_string(range.to) +
         "}";
}

// Viewers that play the whole recording and ack 1 MiB more every 100 ms
// (ten times its rate), but read nothing past their upgrade, with a small
// receive buffer.
class AckAhead : public Flood {
 public:
  AckAhead(const Target& t, PlayRange span)
      : Flood(t, 16, 1000ms, 100ms), span_(std::move(span)) {}
  std::uint64_t upgraded = 0;

 protected:
  int ReceiveBuffer() const override { return 4096; }
  void OnOpen(Conn& c) override {
    Send(c, UpgradeRequest(target_, target_.server.Target("/ws")));
  }
  void OnData(Conn& c) override {
    if (!TakeUpgrade(c)) return;
    ++upgraded;
    c.reading = false;
    Send(c, Frame(1, PlayMessage(span_)));
  }
  void OnTick(Conn& c) override {
    if (!c.upgraded) return;
    c.step += 1 << 20;
    Send(c,
         Frame(1, R"({"type":"ack","bytes":)" + std::to_string(c.step) + "}"));
  }

 private:
  PlayRange span_;
};

// Exports of the whole recording from 32 client addresses, never read
// (a small receive buffer), each asked again on a new connection every 3 s.
class UnreadExports : public Flood {
 public:
  UnreadExports(const Target& t, const PlayRange& span)
      : Flood(t, 32, 100ms, 500ms),
        request_("GET " + t.server.Target("/api/export") + "&streams=" +
                 span.stream + "&from=" + std::to_string(span.from) +
                 "&to=" + std::to_string(span.to) +
                 " HTTP/1.1\r\nHost: " + t.server.HostHeader() + "\r\n\r\n") {
    for (int i = 0; i < 32; ++i) {
      locals_.push_back("127.0.0." + std::to_string(2 + i));
    }
  }
  std::uint64_t asked = 0;

 protected:
  const char* LocalAddress(int index) const override {
    return locals_[index].c_str();
  }
  int ReceiveBuffer() const override { return 4096; }
  void OnOpen(Conn& c) override {
    c.reading = false;
    ++asked;
    Send(c, request_);
  }
  void OnTick(Conn& c) override {
    // Staggered, so that the server's slots are asked for all the time.
    if (++c.step % 6 == static_cast<std::uint64_t>(c.index % 6)) Close(c);
  }

 private:
  std::string request_;
  std::vector<std::string> locals_;
};

// WebSockets that send what the protocol or the server's messages do not
// allow: after a volley of refused messages, one that should end the
// connection. Each connection takes the next case; a connection the server
// has not ended 2 s after its case is closed by the client.
class MalformedFrames : public Flood {
 public:
  explicit MalformedFrames(const Target& t) : Flood(t, 16, 50ms, 250ms) {}
  std::uint64_t cases = 0;

 protected:
  void OnOpen(Conn& c) override {
    Send(c, UpgradeRequest(target_, target_.server.Target("/ws")));
  }
  void OnData(Conn& c) override {
    if (c.upgraded || !TakeUpgrade(c)) {
      c.in.clear();
      return;
    }
    std::string volley;
    for (const char* text :
         {"nonsense", R"({"type":"jump"})", R"({"type":"ack","bytes":-1})",
          R"({"type":"play","streams":["cam:0"],"from":1,"to":2})",
          R"({"type":"seek","from":1,"to":2})", "{\"type\":\"play\""}) {
      volley += Frame(1, text);
    }
    volley += Frame(2, R"({"type":"pause"})");  // binary
    volley += Frame(1, "\xff\xfe\xfd");         // not UTF-8
    const std::string big(17 * 1024, 'x');
    const std::string fatal[] = {
        Frame(1, "{}", true, 0, /*masked=*/false),  // unmasked
        Frame(1, "{}", true, 0x40),                 // RSV1 without extension
        Frame(3, "{}"),                             // reserved opcode
        Frame(0, "{}"),                             // continuation of nothing
        Frame(9, "ping", /*fin=*/false),            // fragmented control
        Frame(1, big),                              // past the message limit
        // A length of 2^62, then a few bytes of it.
        std::string("\x81\xff\x40\x00\x00\x00\x00\x00\x00\x00\x37\xfa\x21\x3d"
                    "abcdef",
                    20),
        Frame(8, std::string("\x03\xe8", 2) + "bye"),  // a close, then more
    };
    constexpr std::size_t kCases = sizeof fatal / sizeof fatal[0];
    volley += fatal[c.step++ % kCases];
    if (c.step % kCases == 0) volley += Frame(1, "after the close");
    ++cases;
    c.in.clear();
    Send(c, volley);
  }
  void OnTick(Conn& c) override {
    if (c.upgraded && Clock::now() - c.opened > 2s) Close(c);
  }
};

// Viewers that open a session, ask for a play once greeted and close at
// once, again and again.
class SessionCycles : public Flood {
 public:
  SessionCycles(const Target& t, PlayRange range)
      : Flood(t, 8, 50ms, 1000ms), range_(std::move(range)) {}
  std::uint64_t greeted = 0;

 protected:
  void OnOpen(Conn& c) override {
    Send(c, UpgradeRequest(target_, target_.server.Target("/ws")));
  }
  void OnData(Conn& c) override {
    if (!TakeUpgrade(c) || c.in.find("hello") == std::string::npos) return;
    ++greeted;
    Send(c, Frame(1, PlayMessage(range_)) + Frame(8, "\x03\xe8"));
    // Half end cleanly, half with a reset.
    Close(c, ++c.step % 2 == 0);
  }

 private:
  PlayRange range_;
};

// Clients with the token that reset their connection in the middle of an
// answer: the page, a pipeline of stream lists, an export, a play.
class ResetsMidResponse : public Flood {
 public:
  ResetsMidResponse(const Target& t, const PlayRange& span)
      : Flood(t, 16, 100ms, 1000ms), span_(span) {}
  std::uint64_t resets = 0;

 protected:
  const char* LocalAddress(int index) const override {
    // The exports, one per client address.
    static const char* const kLocal[] = {"127.0.1.1", "127.0.1.2", "127.0.1.3",
                                         "127.0.1.4"};
    return index % 4 == 2 ? kLocal[index / 4] : nullptr;
  }
  void OnOpen(Conn& c) override {
    const std::string host =
        " HTTP/1.1\r\nHost: " + target_.server.HostHeader() + "\r\n\r\n";
    switch (c.index % 4) {
      case 0:
        Send(c, "GET " + target_.server.Target("/") + host);
        break;
      case 1:
        for (int i = 0; i < 4; ++i) {
          Send(c, "GET " + target_.server.Target("/api/streams") + host);
        }
        break;
      case 2:
        Send(c, "GET " + target_.server.Target("/api/export") + "&streams=" +
                    span_.stream + "&from=" + std::to_string(span_.from) +
                    "&to=" + std::to_string(span_.from + 20000) + host);
        break;
      default:
        Send(c, UpgradeRequest(target_, target_.server.Target("/ws")));
    }
  }
  void OnData(Conn& c) override {
    if (c.index % 4 == 3) {
      if (!c.upgraded) {
        if (!TakeUpgrade(c)) return;
        PlayRange range = span_;
        range.from += 10000 + 1000 * (c.index / 4);
        Send(c, Frame(1, PlayMessage(range)));
        c.in.clear();
        return;
      }
      if (c.in.size() < 64 * 1024) return;
    } else if (c.in.size() < 200) {
      return;
    }
    ++resets;
    Close(c, /*reset=*/true);
  }

 private:
  PlayRange span_;
};

// Bursts of 64 upgrades at once with the token, each held until the burst
// is answered, then closed; again 400 ms later, so that a new viewer that
// finds every session taken finds one free when it tries again.
std::string UpgradeBursts(const Setup& setup, const std::atomic<bool>& stop) {
  std::size_t bursts = 0, upgraded = 0, refused = 0;
  BurstOptions options;
  options.timeout = 5s;
  while (!stop.load()) {
    const auto outcomes = UpgradeBurst(
        setup.target.server, setup.target.server.Target("/ws"), 64, options);
    ++bursts;
    for (const UpgradeOutcome& o : outcomes) {
      if (o.status == 101) ++upgraded;
      if (o.status == 503) ++refused;
    }
    std::this_thread::sleep_for(400ms);
  }
  return std::to_string(bursts) + " bursts, " + std::to_string(upgraded) +
         " upgraded, " + std::to_string(refused) + " refused";
}

// Runs `flood` until `stop` and describes what it did.
template <typename F>
std::string RunFlood(F& flood, const std::atomic<bool>& stop,
                     const std::function<std::string(const F&)>& more) {
  flood.Run(stop);
  std::string figures = std::to_string(flood.opened()) + " connections, " +
                        std::to_string(flood.closedByServer()) +
                        " ended by the server";
  const std::string extra = more(flood);
  return extra.empty() ? figures : figures + ", " + extra;
}

struct Attack {
  const char* name;
  // The attack holds viewers' sessions itself, with the token.
  bool holdsSessions;
  std::function<std::string(const Setup&, const std::atomic<bool>&)> run;
};

const std::vector<Attack>& Attacks() {
  static const std::vector<Attack> attacks = {
      {"idle-connections", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         IdleConnections f(s.target);
         return RunFlood<IdleConnections>(f, stop, [](const auto& f) {
           return std::to_string(f.refused) + " answered 503";
         });
       }},
      {"tokenless-requests", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         TokenlessRequests f(s.target);
         return RunFlood<TokenlessRequests>(f, stop, [](const auto& f) {
           return std::to_string(f.unauthorized) + " answered 401, " +
                  std::to_string(f.refused) + " 503";
         });
       }},
      {"slowloris-headers", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         Slowloris f(s.target);
         return RunFlood<Slowloris>(f, stop, [](const auto&) { return ""; });
       }},
      {"stream-list-floods", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         StreamListFlood f(s.target);
         return RunFlood<StreamListFlood>(f, stop, [](const auto& f) {
           return std::to_string(f.ok) + " lists, " + std::to_string(f.busy) +
                  " answered 503";
         });
       }},
      {"ack-ahead-unread", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         AckAhead f(s.target, s.span);
         return RunFlood<AckAhead>(f, stop, [](const auto& f) {
           return std::to_string(f.upgraded) + " sessions";
         });
       }},
      {"unread-exports", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         UnreadExports f(s.target, s.span);
         return RunFlood<UnreadExports>(f, stop, [](const auto& f) {
           return std::to_string(f.asked) + " exports asked for";
         });
       }},
      {"upgrade-bursts", true, UpgradeBursts},
      {"malformed-frames", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         MalformedFrames f(s.target);
         return RunFlood<MalformedFrames>(f, stop, [](const auto& f) {
           return std::to_string(f.cases) + " volleys";
         });
       }},
      {"session-cycles", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         PlayRange range = s.span;
         range.from += 20000;
         range.to = range.from + 2000;
         SessionCycles f(s.target, range);
         return RunFlood<SessionCycles>(f, stop, [](const auto& f) {
           return std::to_string(f.greeted) + " sessions greeted";
         });
       }},
      {"resets-mid-response", false,
       [](const Setup& s, const std::atomic<bool>& stop) {
         ResetsMidResponse f(s.target, s.span);
         return RunFlood<ResetsMidResponse>(f, stop, [](const auto& f) {
           return std::to_string(f.resets) + " resets";
         });
       }},
  };
  return attacks;
}

// --- The viewers -------------------------------------------------------------

// A new viewer: how long from its connect to its first media; retried on
// "at its limit of viewers" within kNewViewerMs when `mayWait` (counted in
// `*retries`). Negative when it got none (`error` says why).
double NewViewerWait(const ServerAddress& server, const PlayRange& range,
                     bool mayWait, std::string* error, int* retries) {
  const Clock::time_point begin = Clock::now();
  for (;;) {
    const double attempt = MsSince(begin);
    asio::io_context ioc(1);
    tcp::resolver resolver(ioc);
    auto viewer =
        std::make_shared<RealTimeViewer>(ioc, server, range, kFrameMs);
    viewer->Start(resolver.resolve(server.host, server.port));
    // Until its first media (or 5 s), then it is let go.
    while (!viewer->finished() && viewer->result().firstMediaMs < 0 &&
           MsSince(begin) < 5000) {
      ioc.run_for(5ms);
    }
    viewer->Stop();
    ioc.restart();
    ioc.run_for(1s);
    const ViewerResult& r = viewer->result();
    if (r.firstMediaMs >= 0) return attempt + r.firstMediaMs;
    if (mayWait && r.refusedStatus == 503 &&
        r.error.find("limit of viewers") != std::string::npos &&
        MsSince(begin) < kNewViewerMs) {
      ++*retries;
      std::this_thread::sleep_for(50ms);
      continue;
    }
    *error = r.error.empty() || r.error == "stopped"
                 ? "no media within 5 s of its connect"
                 : r.error;
    return -1;
  }
}

struct Outcome {
  std::vector<std::string> failures;
  std::string line;
};

struct RunOptions {
  std::vector<std::string> serverArgs;  // after the suite's own
  std::int64_t playMs = kPlayMs;        // of the well-behaved viewer
};

Outcome RunAttack(const Attack& attack, const std::string& serverBinary,
                  const std::string& store, const std::string& dir,
                  const RunOptions& options) {
  Outcome outcome;
  auto fail = [&](const std::string& why) { outcome.failures.push_back(why); };
  ServerProcess server(serverBinary, store, dir, options.serverArgs);
  Setup setup;
  std::string error;
  if (!ParseServerUrl(server.url(), &setup.target.server)) {
    fail("the server printed no URL (" + server.url() + ")\n" +
         server.LogTail());
    return outcome;
  }
  setup.target.address.sin_family = AF_INET;
  setup.target.address.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(setup.target.server.port)));
  ::inet_pton(AF_INET, setup.target.server.host.c_str(),
              &setup.target.address.sin_addr);
  if (!FetchFirstSpan(setup.target.server, "", &setup.span, &error)) {
    fail(error);
    return outcome;
  }
  const ServerAddress& address = setup.target.server;

  // The well-behaved viewer, on a thread of its own.
  PlayRange played = setup.span;
  played.from += 5000;
  played.to = played.from + options.playMs;
  std::atomic<bool> playing{false};
  std::atomic<bool> viewerDone{false};
  asio::io_context viewerIoc(1);
  tcp::resolver resolver(viewerIoc);
  auto viewer =
      std::make_shared<RealTimeViewer>(viewerIoc, address, played, kFrameMs);
  viewer->Start(resolver.resolve(address.host, address.port));
  std::thread viewerThread([&] {
    // Looks at the viewer on its own thread, between its handlers.
    const Clock::time_point begin = Clock::now();
    while (!viewer->finished()) {
      viewerIoc.run_for(10ms);
      if (viewer->result().firstMediaMs >= 0) playing.store(true);
      if (MsSince(begin) > options.playMs + 30000) viewer->Stop();
    }
    viewerIoc.restart();
    viewerIoc.run_for(1s);
    viewerDone.store(true);
  });
  const Clock::time_point waiting = Clock::now();
  while (!playing.load() && !viewerDone.load() && MsSince(waiting) < 10000) {
    std::this_thread::sleep_for(5ms);
  }

  // The attack, while the viewer plays; new viewers now and then.
  std::atomic<bool> stop{false};
  std::string figures;
  std::thread attacker;
  if (playing.load()) {
    attacker = std::thread([&] { figures = attack.run(setup, stop); });
  }
  // The prober's own until it is joined.
  std::vector<double> waits;
  std::vector<std::string> probeErrors;
  int retries = 0;
  std::thread prober([&] {
    for (int i = 0; i < kProbes && playing.load(); ++i) {
      std::this_thread::sleep_for(i == 0 ? 1500ms : 2000ms);
      if (viewerDone.load()) break;
      PlayRange range = setup.span;
      range.from += 30000 + 5000 * i;
      range.to = range.from + 2000;
      std::string why;
      const double wait =
          NewViewerWait(address, range, attack.holdsSessions, &why, &retries);
      waits.push_back(wait);
      if (wait < 0) probeErrors.push_back(why);
    }
  });
  std::uint64_t rssKiB = 0;
  bool died = false;
  while (!viewerDone.load()) {
    rssKiB = std::max(rssKiB, StatusKiB(server.pid(), "VmRSS"));
    if (!server.Alive()) {
      died = true;
      viewer->Stop();
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  prober.join();
  stop.store(true);
  if (attacker.joinable()) attacker.join();
  viewerThread.join();
  const std::uint64_t peakKiB =
      std::max(rssKiB, StatusKiB(server.pid(), "VmHWM"));

  // Still serving after the attack.
  if (!died) {
    std::string why;
    PlayRange range = setup.span;
    range.from += 50000;
    range.to = range.from + 1000;
    int none = 0;
    if (NewViewerWait(address, range, false, &why, &none) < 0) {
      fail("no viewer got media after the attack: " + why);
    }
  }
  const std::string stopped =
      died ? "it died during the attack" : server.Stop();
  if (!stopped.empty())
    fail("the server: " + stopped + "\n" + server.LogTail());
  // Every export, finished or cut off, removes its files.
  if (!died) {
    const std::vector<std::string> left = server.LeftInTmp();
    if (!left.empty()) {
      fail("the server left " + std::to_string(left.size()) +
           " files in its TMPDIR, e.g. " + left.front());
    }
  }

  const ViewerResult& r = viewer->result();
  const double rate = r.playedMs > 0 ? r.inRangeMs / r.playedMs : 0;
  if (!playing.load()) {
    fail("the viewer got no media before the attack: " + r.error);
  } else if (!r.done) {
    fail("the viewer did not play to its end: " + r.error);
  } else if (rate < 1 - kRateTolerance || rate > 1 + kRateTolerance) {
    fail("the viewer played at " + std::to_string(rate) + "x");
  }
  if (peakKiB > kRssBoundMiB << 10) {
    fail("peak RSS " + std::to_string(peakKiB >> 10) + " MiB past " +
         std::to_string(kRssBoundMiB) + " MiB");
  }
  double worst = 0;
  for (double w : waits) {
    if (w < 0) continue;
    worst = std::max(worst, w);
  }
  for (const std::string& why : probeErrors) {
    fail("a new viewer got no media: " + why);
  }
  if (worst > kNewViewerMs) {
    fail("a new viewer waited " + std::to_string(static_cast<int>(worst)) +
         " ms for its first media");
  }
  if (waits.empty() && playing.load()) fail("no new viewer was tried");

  char line[512];
  std::snprintf(
      line, sizeof line,
      "%-20s viewer %.2fx (%.1f s in %.1f s, %d stalls) | peak RSS %.0f "
      "MiB (bound %llu) | new viewer %.0f ms (worst of %zu%s) | %s",
      attack.name, rate, r.inRangeMs / 1000, r.playedMs / 1000, r.stalls,
      static_cast<double>(peakKiB) / 1024,
      static_cast<unsigned long long>(kRssBoundMiB), worst, waits.size(),
      attack.holdsSessions
          ? (", " + std::to_string(retries) + " tries again").c_str()
          : "",
      figures.c_str());
  outcome.line = line;
  return outcome;
}

}  // namespace
}  // namespace nimbo_hostile

int main(int argc, char** argv) {
  using namespace nimbo_hostile;
  std::string work;
  std::string only;
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--server-arg" && i + 1 < argc) {
      options.serverArgs.push_back(argv[++i]);
    } else if (arg == "--play-seconds" && i + 1 < argc) {
      const int seconds = std::atoi(argv[++i]);
      if (seconds < 1 || seconds > kClipSeconds - 10) {
        std::fprintf(stderr, "hostile_clients: --play-seconds is 1 to %d\n",
                     kClipSeconds - 10);
        return 2;
      }
      options.playMs = seconds * 1000;
    } else {
      std::fprintf(stderr,
                   "usage: hostile_clients [--work DIR] [--only NAME] "
                   "[--server-arg ARG]... [--play-seconds N]\n");
      return 2;
    }
  }
  bool known = only.empty();
  for (const Attack& a : Attacks()) known = known || only == a.name;
  if (!known) {
    std::fprintf(stderr, "hostile_clients: no attack %s\n", only.c_str());
    return 2;
  }
  // The floods hold some hundreds of sockets at once.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::signal(SIGPIPE, SIG_IGN);
  const bool ownWork = work.empty();
  if (ownWork) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/nimbo-hostile-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("hostile_clients: mkdtemp");
      return 1;
    }
    work = pattern;
  }
  std::filesystem::create_directories(work);
  const std::string clip = work + "/source.mp4";
  const std::string store = work + "/store.nimbo";
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi "
      "-i sine=frequency=440:sample_rate=48000 -t " +
      std::to_string(kClipSeconds) +
      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M "
      "-bufsize 8M -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 64k '" +
      clip + "' && '" NIMBO_SEARCH_BIN "' record '" + clip + "' --db '" +
      store + "' --start 2024-01-01T00:00:00Z >/dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "hostile_clients: could not make the store: %s\n",
                 make.c_str());
    return 1;
  }
  std::printf(
      "nimbo-server --max-sessions %d --max-connections %d --max-exports %d; "
      "%d s of 640x360 H.264 + AAC (%.0f MiB); each attack while a viewer "
      "plays %.0f s at 1x; bounds: rate within %.0f %%, peak RSS under %llu "
      "MiB (%d x %llu MiB + 100), first media of a new viewer within %.0f "
      "ms\n",
      kMaxSessions, kMaxConnections, kMaxExports, kClipSeconds,
      static_cast<double>(std::filesystem::file_size(clip)) / (1 << 20),
      static_cast<double>(options.playMs) / 1000, kRateTolerance * 100,
      static_cast<unsigned long long>(kRssBoundMiB), kMaxSessions,
      static_cast<unsigned long long>(kWindowMiB), kNewViewerMs);
  std::fflush(stdout);
  int failed = 0;
  for (const Attack& attack : Attacks()) {
    if (!only.empty() && only != attack.name) continue;
    const std::string dir = work + "/" + attack.name;
    std::filesystem::create_directories(dir);
    const Outcome outcome =
        RunAttack(attack, NIMBO_SERVER_BINARY, store, dir, options);
    std::printf("%s %s\n", outcome.failures.empty() ? "ok    " : "FAILED",
                outcome.line.empty() ? attack.name : outcome.line.c_str());
    for (const std::string& why : outcome.failures) {
      std::printf("       %s\n", why.c_str());
    }
    std::fflush(stdout);
    if (!outcome.failures.empty()) ++failed;
    std::filesystem::remove_all(dir + "/tmp");
  }
  if (failed != 0) {
    std::printf("%d attacks failed; the servers' logs are in %s\n", failed,
                work.c_str());
  } else if (ownWork) {
    std::filesystem::remove_all(work);
  }
  return failed == 0 ? 0 : 1;
}
