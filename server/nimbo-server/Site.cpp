#include "nimbo-server/Site.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"
#include "nimbo-server/Cameras.h"
#include "nimbo-server/ListenAddress.h"
#include "nimbo-server/SessionFile.h"
#include "nimbo-server/SiteConfig.h"
#include "nimbo-server/Token.h"

namespace nimbo_server {
namespace {

void Say(const std::string& line) {
  std::fprintf(stderr, "nimbo-server: %s\n", line.c_str());
}

}  // namespace

bool AnswerSiteRoute(const Cameras& cameras, std::string_view path, int* status,
                     std::string* body) {
  if (path == "/api/cameras") {
    *status = 200;
    *body = cameras.Json();
    return true;
  }
  if (path == "/api/health") {
    // 200 with no cameras, saying `cameras: 0`: a site whose cameras were
    // all removed runs as configured, and a check that wants cameras reads
    // the count; 503 would have a service manager restart a daemon that
    // is not at fault.
    const std::vector<std::string> down = cameras.NotRecording();
    *status = down.empty() ? 200 : 503;
    nlohmann::json out;
    out["ok"] = down.empty();
    out["cameras"] = cameras.Count();
    out["notRecording"] = down;
    // Names not in UTF-8 are replaced, never thrown on a network thread.
    *body = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
  }
  return false;
}

int RunSite(const std::string& configPath, const std::string& listen,
            const std::string& tokenFile, ServerSettings settings) {
  SiteConfig config;
  std::string error;
  if (!LoadSiteConfig(configPath, &config, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  const std::string address = !listen.empty()          ? listen
                              : !config.listen.empty() ? config.listen
                                                       : "127.0.0.1:8080";
  const std::string tokenPath =
      !tokenFile.empty() ? tokenFile : config.tokenFile;
  if (!ParseListenAddress(address, &settings.listen, &error)) {
    Say(error);
    return 2;
  }
  if (!(tokenPath.empty()
            ? MakeToken(&settings.token, &error)
            : ReadTokenFile(tokenPath, &settings.token, &error))) {
    // The file's line when the configuration named it.
    if (tokenFile.empty() && config.tokenFileLine > 0) {
      error = configPath + ":" + std::to_string(config.tokenFileLine) +
              ": 'token-file': " + error;
    }
    Say(error);
    return 2;
  }
  settings.storePath = config.store;
  settings.sessionsFile = SessionsFileFor(settings.usersFile, tokenPath);

  // A new site's store is made now, so that it can be served before its
  // first commit.
  std::error_code ec;
  if (!Nimbo::RecordStore::IsServerStoreName(config.store) &&
      !std::filesystem::exists(config.store, ec)) {
    auto writer = Nimbo::RecordStore::Writer::Open(
        config.store, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing,
        &error);
    if (!writer) {
      Say(error);
      return 1;
    }
  }
  auto store = Nimbo::RecordStore::Database::Open(config.store, &error);
  if (!store) {
    Say(error);
    return 1;
  }

  // Every thread made from here on inherits the mask: the signals reach
  // only the one that waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The recorders say what goes wrong themselves, without passwords;
  // FFmpeg's own lines (a refused try four times a second) stay out.
  Nimbo::HostMedia::QuietFfmpegLog();
  Cameras::Options options;
  options.store = config.store;
  options.minFree = config.minFree;
  Cameras cameras(options, store.get());
  settings.siteApi = [&cameras](std::string_view path, int* status,
                                std::string* body) {
    return AnswerSiteRoute(cameras, path, status, body);
  };
  Server server(settings, *store);
  if (!server.Start(&error)) {
    Say(error);
    return 1;
  }
  cameras.Apply(config.cameras);
  std::printf("%s\n", server.Url().c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig != SIGHUP) break;
      SiteConfig next;
      std::string why;
      if (!LoadSiteConfig(configPath, &next, &why)) {
        Say("the new configuration is refused; the running one is kept:\n" +
            why);
        continue;
      }
      if (next.store != config.store || next.listen != config.listen ||
          next.tokenFile != config.tokenFile) {
        Say("the store, listen address and token file take effect at the "
            "next start");
      }
      cameras.Apply(next.cameras);
      config.cameras = next.cameras;
    }
    Say("stopping: every camera commits what it holds");
    server.Stop();
    cameras.Stop();
  });
  server.Run(/*stopOnSignal=*/false);
  waiter.join();
  Say("stopped");
  return 0;
}

}  // namespace nimbo_server
