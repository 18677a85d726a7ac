// server_load: N viewers of one nimbo-server, as WebSocket clients (no
// browser), each playing one stream forward at real time the way the player
// page does, and what the server spends on them.
//
//   server_load --url URL [--viewers N] [--seconds S] [--server-pid PID]
//
// URL is the one the server prints (with its token). Each viewer plays a
// range of S seconds of the store's first stream (or --stream), starting at
// places spread over the stream's first span, as a RealTimeViewer (see
// tests/server/support/RealTimeViewer.h for its clock). With --server-pid the
// server's CPU (utime + stime from /proc over the run) and resident memory
// (the highest while the viewers play, less the idle server's) are read.
//
// Everything runs on one io_context thread: the viewers only parse message
// headers, so one thread keeps up with hundreds of them.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "RealTimeViewer.h"
#include "ServerClient.h"

namespace {

using namespace nimbo_server_client;
using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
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
  PlayRange span;
  std::string error;
  if (!FetchFirstSpan(target, stream, &span, &error)) {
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
  std::vector<std::shared_ptr<RealTimeViewer>> all;
  for (int i = 0; i < viewers; ++i) {
    PlayRange r = span;
    const std::int64_t offset =
        room == 0 ? 0 : (std::int64_t{i} * spreadSeconds * 1000) % (room + 1);
    r.from = span.from + offset;
    r.to = r.from + playMs;
    all.push_back(std::make_shared<RealTimeViewer>(ioc, target, r, 1000 / fps));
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
    const ViewerResult& r = v->result();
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
