// nimbo-server: serves a record store's recordings to browsers (--db), or
// runs a site (--config: records its cameras too, see Site.h). Prints the
// URL to open (with the access token) on stdout and serves until SIGINT or
// SIGTERM. Beyond loopback it serves HTTPS (--tls-cert, --tls-key), or plain
// HTTP only when told so (--insecure-http). `nimbo-server user ...` edits the
// users file instead (UserCommands.h).
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "Nimbo/RecordStore/Database.h"
#include "nimbo-server/ListenAddress.h"
#include "nimbo-server/Server.h"
#include "nimbo-server/SessionFile.h"
#include "nimbo-server/Site.h"
#include "nimbo-server/Token.h"
#include "nimbo-server/UserCommands.h"

namespace {

// Raises the soft open-file limit to the hard one: each viewer holds a few
// descriptors, and the soft limit (often 1024) would cap the viewers well
// below what the machine serves. Server::Start then fits its limits into it.
void RaiseOpenFileLimit() {
  // Every failure here just leaves the limit as it was; the server can run with less.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
  // An unlimited hard limit cannot be asked for as it stands, since setrlimit refuses a number
  // above fs.nr_open. If that cannot be read, `wanted` falls back to the soft limit, and a finite
  // one then returns unchanged below.
  if (wanted == RLIM_INFINITY) {
    // The kernel takes no more than fs.nr_open.
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    wanted = nrOpen >> most ? static_cast<rlim_t>(most) : limit.rlim_cur;
  }
  // Never lowers a finite limit: soft 1024 with hard 4096 goes on, 4096 with 4096 returns. An
  // unlimited soft limit goes on, to be set to the figure found above.
  if (limit.rlim_cur != RLIM_INFINITY && wanted <= limit.rlim_cur) return;
  const rlim_t before = limit.rlim_cur;
  // rlim_max goes back unchanged; raising the soft limit up to it needs no privilege.
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // On stderr, as stdout is kept for the URL.
    std::fprintf(stderr,
                 "nimbo-server: open-file limit raised from %llu to %llu\n",
                 static_cast<unsigned long long>(before),
                 static_cast<unsigned long long>(wanted));
  }
}

}  // namespace

// Parses the options, then takes one of three ways: `user` edits the users file, --config hands
// over to RunSite, --db opens the store and serves it here. Checks made here return 2 for wrong
// use and 1 when the store or the server fails to start.
int main(int argc, char** argv) {
  CLI::App app{"nimbo-server: plays a record store's recordings in a browser"};
  std::string storePath;
  std::string listen = "127.0.0.1:8080";
  std::string tokenFile;
  nimbo_server::ServerSettings settings;
  // The limits start from ServerSettings' defaults, so that --help shows them, and are copied back
  // after parsing. CLI11 keeps references to these variables, so they must live until CLI11_PARSE
  // is done.
  std::size_t maxSessions = settings.maxSessions;
  std::size_t maxPending = settings.maxPending;
  std::size_t maxConnections = settings.maxConnections;
  std::size_t maxUnauthenticated = settings.maxUnauthenticated;
  // Cut to whole seconds, and written back below even when the option is not given, so a default
  // with a fraction would lose it.
  unsigned firstRequestSeconds =
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(
                                settings.firstRequestTimeout)
                                .count());
  std::string configPath;
  auto* dbOption =
      app.add_option("--db", storePath,
                     "The record store to serve: a file, or a PostgreSQL "
                     "server's postgresql:// URI or keyword string");
  app.add_option("--config", configPath,
                 "Run a site: record the cameras of this TOML file into its "
                 "store and serve them (SIGHUP reloads it)")
      ->excludes(dbOption);
  std::string usersFile;
  app.add_option("--users", usersFile,
                 "The users file (mode 600) that logins are checked against "
                 "and that `user` edits; without it only the access token "
                 "lets anyone in");
  // 12 * 60 = 720 minutes, half a day; the lifetime below is 7 * 24 = 168 hours, a week. Both
  // options go up to 366 days, each in its own unit.
  unsigned sessionIdleMinutes = 12 * 60;
  unsigned sessionHours = 7 * 24;
  app.add_option("--session-idle-minutes", sessionIdleMinutes,
                 "A login's session ends once unused this long")
      ->capture_default_str()
      ->check(CLI::Range(1u, 60u * 24 * 366));
  app.add_option("--session-hours", sessionHours,
                 "A login's session ends this long after the login")
      ->capture_default_str()
      ->check(CLI::Range(1u, 24u * 366));
  nimbo_server::UserCommands userCommands;
  nimbo_server::AddUserCommands(app, &userCommands);
  // Kept so that count() can tell a --listen that was given from the default text in `listen`.
  auto* listenOption =
      app.add_option("--listen", listen,
                     "HOST:PORT to listen on; port 0 picks a free port "
                     "(over the configuration's)")
          ->capture_default_str();
  app.add_option("--token-file", tokenFile,
                 "Read the access token from FILE (mode 600) instead of "
                 "making one (over the configuration's)");
  app.add_option("--max-sessions", maxSessions,
                 "Viewers at once; more are answered 503 (lowered to what "
                 "the open-file limit holds, about 3 descriptors a viewer)")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{4096}));
  app.add_option("--max-pending", maxPending,
                 "Connections waiting for their request or WebSocket upgrade "
                 "at once; more are answered 503 without being read")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{65536}));
  // The least is 2 because the value must exceed --max-sessions, which is at least 1.
  app.add_option("--max-connections", maxConnections,
                 "Open connections at once (viewers, waiting and refused "
                 "ones); at it no more are accepted until one closes (they "
                 "wait in the listen queue); more than --max-sessions")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{2}, std::size_t{1} << 20));
  // Exports: how many at once, and how large.
  std::size_t maxExports = 2;
  // This, `maxExports` and `maxExportMiB` have their defaults here, and these replace whatever
  // ServerSettings holds.
  std::size_t maxExportsPerClient = 1;
  std::uint64_t maxExportMiB = 256;
  // Milliseconds to whole minutes: 90000 would become 1 and go back as 60000.
  std::int64_t maxExportMinutes = settings.maxExportMs / 60000;
  app.add_option("--max-exports", maxExports,
                 "Exports being made or sent at once; more are answered 503")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{64}));
  app.add_option("--max-exports-per-client", maxExportsPerClient,
                 "Exports at once from one client address")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{64}));
  app.add_option("--max-export-mib", maxExportMiB,
                 "The largest clip in MiB; a larger one is answered 413")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{65536}));
  app.add_option("--max-export-minutes", maxExportMinutes,
                 "The longest range one export covers, in minutes; a longer "
                 "one is refused")
      ->capture_default_str()
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{24 * 60}));
  // The slow requests' queue.
  std::size_t maxQueuedRequests = settings.maxQueuedRequests;
  app.add_option("--max-queued-requests", maxQueuedRequests,
                 "Stream lists and exports waiting or being worked on at "
                 "once, from all clients; more are answered 503 (a "
                 "connection has one at a time)")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{4096}));
  // 0 is a valid value and is passed on as it is; the quarter is not worked out here.
  app.add_option("--max-unauthenticated", maxUnauthenticated,
                 "Connections that have not shown the token yet (each one "
                 "until its first request arrives); a new one past it makes "
                 "the oldest be answered 503 and closed. 0: a quarter of the "
                 "lower of --max-pending and --max-connections, never more "
                 "than that lower one")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 20));
  app.add_option("--first-request-timeout", firstRequestSeconds,
                 "Seconds a new connection has for its first request (the "
                 "one that shows the token) to arrive whole")
      ->capture_default_str()
      ->check(CLI::Range(1u, 300u));
  // TLS; plain HTTP beyond loopback only when asked for.
  bool insecureHttp = false;
  // The TLS files and the allowed origins are bound straight to `settings`, so they need no
  // copying after the parse.
  auto* tlsCert = app.add_option(
      "--tls-cert", settings.tlsCertFile,
      "Serve HTTPS and WSS with this PEM certificate chain (the server's "
      "certificate first); needs --tls-key");
  auto* tlsKey = app.add_option(
      "--tls-key", settings.tlsKeyFile,
      "The certificate's PEM private key, without a passphrase, not open to "
      "others (chmod 600)");
  // Needed both ways, so that either file alone is a parse error. Later code can then test the
  // certificate's path only.
  tlsCert->needs(tlsKey);
  tlsKey->needs(tlsCert);
  // Excluding the certificate rules out the key too, as --tls-key needs --tls-cert.
  app.add_flag("--insecure-http", insecureHttp,
               "Serve plain HTTP on an address beyond loopback: everything, "
               "the access token included, travels unencrypted")
      ->excludes(tlsCert);
  app.add_option("--allowed-origin", settings.allowedOriginHosts,
                 "On a wildcard address, a host name (repeatable) by which "
                 "pages may reach the server, besides its IP addresses and "
                 "localhost");
  // Returns from main on a parse error or --help, so the code below sees only values within their
  // ranges.
  CLI11_PARSE(app, argc, argv);
  // Comes before the checks on limits, store and address, none of which matter to an edit of the
  // users file.
  if (userCommands.user->parsed()) {
    return nimbo_server::RunUserCommand(userCommands, usersFile);
  }
  // CLI::Range sees one option at a time, so the pair is compared here. Equal values are refused:
  // 64 sessions need at least 65 connections. The defaults count too, so raising --max-sessions
  // alone can end here.
  if (maxConnections <= maxSessions) {
    std::fprintf(stderr,
                 "nimbo-server: --max-connections must be larger than "
                 "--max-sessions\n");
    return 2;
  }

  settings.maxSessions = maxSessions;
  settings.maxPending = maxPending;
  settings.maxConnections = maxConnections;
  settings.maxUnauthenticated = maxUnauthenticated;
  settings.firstRequestTimeout = std::chrono::seconds(firstRequestSeconds);
  settings.storePath = storePath;
  settings.maxExports = maxExports;
  settings.maxExportsPerClient = maxExportsPerClient;
  // MiB to bytes: 256 << 20 is 268435456. The largest value, 65536, gives 2^36, which needs the
  // 64-bit type.
  settings.maxExportBytes = maxExportMiB << 20;
  // Minutes to milliseconds: the longest, 1440, gives 86400000.
  settings.maxExportMs = maxExportMinutes * 60000;
  settings.maxQueuedRequests = maxQueuedRequests;
  settings.usersFile = usersFile;
  settings.sessionsFile = nimbo_server::SessionsFileFor(usersFile, tokenFile);
  settings.login.sessionIdle = std::chrono::minutes(sessionIdleMinutes);
  settings.login.sessionLifetime = std::chrono::hours(sessionHours);
  if (!configPath.empty()) {
    RaiseOpenFileLimit();
    // An empty address says that --listen was not given, so the default in `listen` does not
    // override the configuration's. The token file goes as a path and is not read here. `settings`
    // is moved from, which is fine as main returns.
    return nimbo_server::RunSite(
        configPath, listenOption->count() > 0 ? listen : std::string(),
        tokenFile, std::move(settings));
  }
  if (storePath.empty()) {
    std::fprintf(stderr, "nimbo-server: give --db STORE or --config FILE\n");
    return 2;
  }
  std::string error;
  // The address comes first; if it is wrong, no token is made or read, and `error` holds the
  // address's sentence. Without --token-file the token is new at each start.
  if (!nimbo_server::ParseListenAddress(listen, &settings.listen, &error) ||
      !(tokenFile.empty() ? nimbo_server::MakeToken(&settings.token, &error)
                          : nimbo_server::ReadTokenFile(
                                tokenFile, &settings.token, &error))) {
    std::fprintf(stderr, "nimbo-server: %s\n", error.c_str());
    return 2;
  }
  // Needs settings.listen, which the parse above fills. A certificate alone settles it, as the
  // options guarantee its key.
  if (settings.tlsCertFile.empty() && !insecureHttp &&
      !nimbo_server::IsLoopback(settings.listen)) {
    std::fprintf(stderr,
                 "nimbo-server: --listen %s reaches beyond this machine: "
                 "serve HTTPS with --tls-cert FILE --tls-key FILE, or pass "
                 "--insecure-http to send everything, the access token "
                 "included, unencrypted\n",
                 listen.c_str());
    return 2;
  }
  // After the checks, so that a misused command changes nothing, and before the store and the
  // server open their descriptors.
  RaiseOpenFileLimit();
  // Declared before `server`, which is given *store, so it is destroyed after it.
  auto store = Nimbo::RecordStore::Database::Open(storePath, &error);
  if (!store) {
    std::fprintf(stderr, "nimbo-server: %s\n", error.c_str());
    return 1;
  }
  nimbo_server::Server server(settings, *store);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "nimbo-server: %s\n", error.c_str());
    return 1;
  }
  // Printed only once Start has succeeded, so a program that reads the line knows the server came
  // up.
  std::printf("%s\n", server.Url().c_str());
  // A piped stdout is buffered in full, and Run does not return until the server stops; without
  // the flush the reader would wait for the URL all that time.
  std::fflush(stdout);
  server.Run(/*stopOnSignal=*/true);
  return 0;
}
