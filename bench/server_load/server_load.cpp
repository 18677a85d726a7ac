// server_load: N viewers of one nimbo-server, as WebSocket clients (no
// browser), each playing one stream forward at real time the way the player
// page does, and what the server spends on them.
//
//   server_load --url URL [--viewers N] [--seconds S] [--server-pid PID]
//
// URL is the one the server prints (with its token). Each viewer plays a
// range of S seconds of the store's first stream (or --stream), starting at
// places spread over the stream's first span. Its clock starts at its first
// media, runs at 1x, and stops while it has no media for the time it shows
// (a stall, as a player would wait); it acks the bytes it took and the time
// it shows as the page does (a few times a second). With --server-pid the
// server's CPU (utime + stime from /proc over the run) and resident memory
// (the highest while the viewers play, less the idle server's) are read.
//
// Everything runs on one io_context thread: the viewers only parse message
// headers, so one thread keeps up with hundreds of them.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ServerClient.h"

namespace {

using namespace nimbo_server_client;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr auto kTick = std::chrono::milliseconds(20);
// As the page: the ack is looked at every 100 ms and sent when the picture
// moved by a quarter of the server's time window, the viewer took a
// quarter of its byte window, or the read changed.
constexpr int kTicksPerAckCheck = 5;
constexpr int kAckStep = 4;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::uint32_t BigEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
         std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// The samples (frames) of a moof + mdat: the sample counts of its track
// runs (moof > traf > trun). 32-bit box sizes only, as the server's muxer
// writes them.
std::uint64_t FragmentSamples(const unsigned char* p, std::size_t size,
                              int depth = 0) {
  std::uint64_t samples = 0;
  while (size >= 8) {
    const std::uint32_t box = BigEndian32(p);
    if (box < 8 || box > size) break;
    const std::string type(reinterpret_cast<const char*>(p + 4), 4);
    if (depth < 2 && (type == "moof" || type == "traf")) {
      samples += FragmentSamples(p + 8, box - 8, depth + 1);
    } else if (type == "trun" && box >= 16) {
      samples += BigEndian32(p + 12);
    }
    p += box;
    size -= box;
  }
  return samples;
}

struct ServerSample {
  double cpuSeconds = 0;
  double rssKiB = 0;
};

// utime + stime and VmRSS of a process; false when it is gone.
bool SampleServer(int pid, ServerSample* s) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields count from its closing ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  s->cpuSeconds = static_cast<double>(utime + stime) /
                  static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s->rssKiB = std::stod(line.substr(6));
  }
  return true;
}

struct Range {
  std::string stream;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// The stream to play and its first span, from GET /api/streams.
bool FetchStream(const ServerAddress& t, const std::string& wanted, Range* span,
                 std::string* error) {
  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.connect(resolver.resolve(t.host, t.port));
    http::request<http::empty_body> request(http::verb::get, "/api/streams",
                                            11);
    request.set(http::field::host, t.HostHeader());
    request.set(http::field::authorization, "Bearer " + t.token);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (response.result() != http::status::ok) {
      *error =
          "GET /api/streams answered " + std::to_string(response.result_int());
      return false;
    }
    const Json streams = Json::parse(response.body()).at("streams");
    for (const Json& s : streams) {
      if (!wanted.empty() && s.at("id") != wanted) continue;
      if (s.at("spans").empty()) continue;
      span->stream = s.at("id");
      span->from = s.at("spans")[0].at("from");
      span->to = s.at("spans")[0].at("to");
      return true;
    }
    *error = wanted.empty() ? "the store has no stream with records"
                            : "no stream " + wanted + " with records";
  } catch (const std::exception& e) {
    *error = std::string("GET /api/streams: ") + e.what();
  }
  return false;
}

struct Result {
  bool failed = false;
  std::string error;
  bool done = false;
  int stalls = 0;
  double stallMs = 0;
  double startupMs = -1;  // play sent to first media
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;
  std::uint64_t frames = 0;  // samples of every track, video and audio
  double mediaMs = 0;        // recording time received
  std::uint64_t acks = 0;
};

class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  Viewer(asio::io_context& ioc, const ServerAddress& target, Range range,
         int frameMs)
      : ws_(asio::make_strand(ioc)),
        tick_(ws_.get_executor()),
        target_(target),
        range_(std::move(range)),
        frameMs_(frameMs) {}

  void Start(const tcp::resolver::results_type& endpoints) {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [self = shared_from_this()](beast::error_code ec,
                                               const tcp::endpoint&) {
          if (ec) return self->Fail("connect", ec);
          self->Handshake();
        });
  }

  const Result& result() const { return result_; }
  bool finished() const { return result_.done || result_.failed; }

 private:
  void Handshake() {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(
        websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.async_handshake(
        response_, target_.HostHeader(), target_.Target("/ws"),
        [self = shared_from_this()](beast::error_code ec) {
          if (ec == websocket::error::upgrade_declined) {
            // The server's answer says why (a 503 names the limit).
            std::string body = self->response_.body();
            while (!body.empty() && body.back() == '\n') body.pop_back();
            return self->Fail("refused " +
                                  std::to_string(self->response_.result_int()) +
                                  " (" + body + ")",
                              {});
          }
          if (ec) return self->Fail("handshake", ec);
          self->Read();
        });
  }

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec,
                                                        std::size_t) {
      if (ec) {
        if (!self->result_.done) self->Fail("read", ec);
        return;
      }
      self->OnMessage();
      self->buffer_.consume(self->buffer_.size());
      if (!self->finished()) self->Read();
    });
  }

  void OnMessage() {
    const auto data = buffer_.data();
    const char* bytes = static_cast<const char*>(data.data());
    if (ws_.got_text()) {
      const Json m = Json::parse(bytes, bytes + data.size(), nullptr, false);
      const std::string type = m.is_object() ? m.value("type", "") : "";
      if (type == "hello") {
        windowBytes_ = m.value("windowBytes", windowBytes_);
        windowMs_ = m.value("windowMs", windowMs_);
        Send(Json{
            {"type", "play"},
            {"streams", {range_.stream}},
            {"from", range_.from},
            {"to", range_.to},
            {"direction",
             1}}.dump());
        playSent_ = Clock::now();
      } else if (type == "read") {
        readId_ = m.value("read", 0);
      } else if (type == "error") {
        result_.failed = true;
        result_.error = m.value("message", "error");
      }
      return;
    }
    consumed_ += data.size();
    result_.bytes += data.size();
    std::uint32_t length = 0;
    if (data.size() < 4) return;
    std::memcpy(&length, bytes, 4);  // little-endian, as is this machine
    if (length > data.size() - 4) return;
    const Json header =
        Json::parse(bytes + 4, bytes + 4 + length, nullptr, false);
    if (!header.is_object() || header.value("kind", "") != "fragment") return;
    ++result_.fragments;
    result_.frames += FragmentSamples(
        reinterpret_cast<const unsigned char*>(bytes) + 4 + length,
        data.size() - 4 - length);
    const std::int64_t from = header.value("from", std::int64_t{0});
    const std::int64_t to = header.value("to", std::int64_t{0});
    // A fragment's last frame shows for one frame interval.
    arrived_ = std::max(arrived_, to + frameMs_);
    if (!started_) {
      started_ = true;
      firstMedia_ = std::min(from, range_.from);
      shown_ = std::max(from, range_.from);
      lastTick_ = Clock::now();
      result_.startupMs = MsBetween(playSent_, lastTick_);
      Tick();
    }
    result_.mediaMs = static_cast<double>(arrived_ - firstMedia_);
  }

  // The player's clock: 1x while there is media for it, stopped otherwise.
  void Tick() {
    const Clock::time_point now = Clock::now();
    const double elapsed = MsBetween(lastTick_, now);
    lastTick_ = now;
    const double want = shown_ + elapsed;
    if (want > static_cast<double>(arrived_) && arrived_ < range_.to) {
      if (!stalled_) ++result_.stalls;
      stalled_ = true;
      const double missing = want - std::max(shown_, double(arrived_));
      result_.stallMs += std::min(elapsed, missing);
      shown_ = std::max(shown_, static_cast<double>(arrived_));
    } else {
      stalled_ = false;
      shown_ = want;
    }
    if (shown_ >= static_cast<double>(range_.to)) {
      result_.done = true;
      Send("");  // closes once what is queued is written
      return;
    }
    if (++ticks_ % kTicksPerAckCheck == 0) {
      const auto shown = readId_ != 0 ? static_cast<std::int64_t>(shown_) : 0;
      const bool due = readId_ != ackedRead_ ||
                       std::abs(shown - ackedShown_) >= windowMs_ / kAckStep ||
                       consumed_ - ackedBytes_ >= windowBytes_ / kAckStep ||
                       (readId_ == 0 && consumed_ != ackedBytes_);
      if (due) {
        Json ack{{"type", "ack"}, {"bytes", consumed_}};
        if (readId_ != 0) {
          ack["read"] = readId_;
          ack["shown"] = shown;
        }
        ackedRead_ = readId_;
        ackedShown_ = shown;
        ackedBytes_ = consumed_;
        ++result_.acks;
        Send(ack.dump());
      }
    }
    tick_.expires_after(kTick);
    tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->finished()) self->Tick();
    });
  }

  // One write at a time; an empty message is the close.
  void Send(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) Write();
  }

  void Write() {
    if (outbox_.front().empty()) {
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {});
      return;
    }
    ws_.text(true);
    ws_.async_write(
        asio::buffer(outbox_.front()),
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->Fail("write", ec);
          self->outbox_.pop_front();
          if (!self->outbox_.empty()) self->Write();
        });
  }

  void Fail(const std::string& what, beast::error_code ec) {
    if (result_.failed || result_.done) return;
    result_.failed = true;
    result_.error = ec ? what + ": " + ec.message() : what;
    tick_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;  // of the upgrade
  asio::steady_timer tick_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  ServerAddress target_;
  Range range_;
  int frameMs_;
  Result result_;
  Clock::time_point playSent_;
  Clock::time_point lastTick_;
  bool started_ = false;
  bool stalled_ = false;
  std::int64_t readId_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t windowBytes_ = 8u << 20;  // from the server's "hello"
  std::int64_t windowMs_ = 4000;
  std::int64_t ackedRead_ = 0;  // what the last ack said
  std::int64_t ackedShown_ = 0;
  std::uint64_t ackedBytes_ = 0;
  std::int64_t firstMedia_ = 0;
  std::int64_t arrived_ = 0;
  double shown_ = 0;
  std::uint64_t ticks_ = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"N WebSocket viewers of one nimbo-server at real time"};
  std::string url;
  std::string stream;
  int viewers = 10;
  int seconds = 60;
  int pid = 0;
  int fps = 25;
  int spreadSeconds = 7;
  app.add_option("--url", url, "the URL the server printed, with its token")
      ->required();
  app.add_option("--viewers", viewers, "viewers at once")
      ->check(CLI::Range(1, 10000));
  app.add_option("--seconds", seconds, "recording each viewer plays")
      ->check(CLI::Range(1, 3600));
  app.add_option("--stream", stream, "the stream id (default: the first)");
  app.add_option("--server-pid", pid, "the server, for its CPU and memory");
  app.add_option("--fps", fps,
                 "the stream's frame rate (a fragment's last frame shows "
                 "for one interval)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--spread", spreadSeconds,
                 "seconds between the start points of successive viewers")
      ->check(CLI::Range(0, 3600));
  CLI11_PARSE(app, argc, argv);

  ServerAddress target;
  if (!ParseServerUrl(url, &target)) {
    std::fprintf(stderr, "server_load: not a server URL with a token: %s\n",
                 url.c_str());
    return 2;
  }
  Range span;
  std::string error;
  if (!FetchStream(target, stream, &span, &error)) {
    std::fprintf(stderr, "server_load: %s\n", error.c_str());
    return 1;
  }
  const std::int64_t playMs = std::int64_t{seconds} * 1000;
  const std::int64_t room = span.to - span.from - playMs;
  if (room < 0) {
    std::fprintf(stderr,
                 "server_load: the stream's first span is %lld s, shorter "
                 "than --seconds\n",
                 static_cast<long long>((span.to - span.from) / 1000));
    return 1;
  }

  ServerSample idle;
  if (pid != 0 && !SampleServer(pid, &idle)) {
    std::fprintf(stderr, "server_load: no process %d\n", pid);
    return 1;
  }

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(target.host, target.port);
  std::vector<std::shared_ptr<Viewer>> all;
  for (int i = 0; i < viewers; ++i) {
    Range r = span;
    const std::int64_t offset =
        room == 0 ? 0 : (std::int64_t{i} * spreadSeconds * 1000) % (room + 1);
    r.from = span.from + offset;
    r.to = r.from + playMs;
    all.push_back(std::make_shared<Viewer>(ioc, target, r, 1000 / fps));
  }
  const Clock::time_point begin = Clock::now();
  for (auto& v : all) v->Start(endpoints);

  // The server's memory, sampled while the viewers play.
  double peakRss = idle.rssKiB;
  asio::steady_timer sampler(ioc);
  std::function<void()> sample = [&] {
    ServerSample s;
    if (pid != 0 && SampleServer(pid, &s))
      peakRss = std::max(peakRss, s.rssKiB);
    if (std::all_of(all.begin(), all.end(),
                    [](const auto& v) { return v->finished(); })) {
      return;
    }
    sampler.expires_after(std::chrono::milliseconds(250));
    sampler.async_wait([&](beast::error_code ec) {
      if (!ec) sample();
    });
  };
  sample();
  ioc.run();
  const double wallSeconds = MsBetween(begin, Clock::now()) / 1000;

  int held = 0, failed = 0, stalled = 0;
  double stallMs = 0, frames = 0, bytes = 0, mediaMs = 0, acks = 0,
         fragments = 0;
  std::vector<double> startup;
  std::string firstError;
  for (const auto& v : all) {
    const Result& r = v->result();
    if (r.failed) {
      ++failed;
      if (firstError.empty()) firstError = r.error;
    } else if (r.stalls == 0) {
      ++held;
    } else {
      ++stalled;
    }
    stallMs += r.stallMs;
    frames += static_cast<double>(r.frames);
    mediaMs += r.mediaMs;
    bytes += static_cast<double>(r.bytes);
    acks += static_cast<double>(r.acks);
    fragments += static_cast<double>(r.fragments);
    if (r.startupMs >= 0) startup.push_back(r.startupMs);
  }
  std::printf("viewers %d, %d s each, stream %s\n", viewers, seconds,
              span.stream.c_str());
  std::printf(
      "held at real time without a stall: %d; stalled: %d (%.0f ms "
      "in all); failed: %d%s%s\n",
      held, stalled, stallMs, failed, firstError.empty() ? "" : ": ",
      firstError.c_str());
  std::printf(
      "first media after play: median %.0f ms, max %.0f ms\n", Median(startup),
      startup.empty() ? 0.0
                      : *std::max_element(startup.begin(), startup.end()));
  const double pictures = mediaMs / 1000 * fps;
  std::printf(
      "delivered: %.0f s of recording, %.0f frames (%.0f video at "
      "%d fps, the rest audio), %.1f MiB in %.1f s\n",
      mediaMs / 1000, frames, pictures, fps, bytes / (1 << 20), wallSeconds);
  std::printf(
      "messages: %.0f fragments, %.1f frames each; %.0f acks, %.1f a "
      "second per viewer\n",
      fragments, fragments > 0 ? frames / fragments : 0.0, acks,
      acks / wallSeconds / viewers);
  ServerSample end;
  if (pid != 0 && SampleServer(pid, &end)) {
    const double cpu = end.cpuSeconds - idle.cpuSeconds;
    std::printf(
        "server CPU: %.2f s over %.1f s (%.1f%% of one core), %.2f%% "
        "of one core per viewer, %.1f us per frame, %.1f us per video "
        "frame\n",
        cpu, wallSeconds, 100 * cpu / wallSeconds,
        100 * cpu / wallSeconds / viewers,
        frames > 0 ? cpu * 1e6 / frames : 0.0,
        pictures > 0 ? cpu * 1e6 / pictures : 0.0);
    std::printf(
        "server RSS: idle %.1f MiB, with %d sessions %.1f MiB, %.0f "
        "KiB per session\n",
        idle.rssKiB / 1024, viewers, peakRss / 1024,
        (peakRss - idle.rssKiB) / viewers);
  }
  return failed == 0 ? 0 : 1;
}
