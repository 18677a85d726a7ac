// Server is nimbo-server's network side: an HTTP and WebSocket server on
// Boost.Beast that serves the player page and its files (embedded, see
// Assets.h), the store's stream list, clip exports (Export.h) and one player
// WebSocket per viewer, each a PlayerSession on the shared store.
//
// With a certificate and key (ServerSettings::tlsCertFile) it speaks HTTPS
// and WSS only, through Transport.h's stream; the TLS handshake is part of
// a connection's first request (its deadline, its place among the
// unauthenticated), and nothing is answered in the clear.
//
// Every request is checked before anything reaches a session or the store:
// who sends it (a login's session cookie, or the access token as
// `Authorization: Bearer` or query parameter `token`, compared in constant
// time; 401) and whether its role and cameras allow it (403; Login.h), the
// path (404) and its parameters (400),
// the method (405), the size of the request (400), the Origin of a WebSocket
// upgrade (403) and the number of sessions (503). Requests and messages have
// size limits and timeouts, so that a client that stalls or misbehaves loses
// its own connection and nobody else's. The token never appears in the log.
//
// Admission: no connection is closed without an answer (but a TLS one
// whose handshake fails, or is not done when it is evicted). One past the limit
// of connections waiting for their request is answered 503 at once; an
// upgrade past the session limit, or one whose session finds no file
// descriptor left, gets a 503 before the upgrade; at the limit of open
// connections the server accepts nothing more until one closes (the rest
// wait in the kernel's listen queue). Start lowers the session and
// connection limits to what the process's open-file limit holds. Refusals
// are counted in the log, one summary line a second at most.
//
// A client without the token holds little, so that it cannot lock others
// out: a 401 ends its connection, a connection's first request must arrive
// within firstRequestTimeout, and at most maxUnauthenticated connections
// wait for their first request at once (a new one makes the oldest be
// answered 503). Requests without the token are counted in the summary
// line, not logged one by one; a logged request is cut short, with its
// control characters escaped and the token redacted.
//
// Threads: Run drives `threads` io_contexts, one per thread; connections are
// dealt out to them in turn, and each runs on its own strand of its
// context, so that a viewer's reads and writes stay on one thread. Work that
// may block runs off the io_context's threads: the slow requests (listing the
// streams, an export) on a worker pool, at most maxQueuedRequests queued or
// running there (past it a request is answered 503), and a session's opening
// and closing (its read query) on a pool of their own, so that a new viewer
// never waits behind the slow requests. A connection's next request is read
// once its answer is written: one connection has at most one request in the
// workers. Stop may be called from any thread (or a signal, see Run); Run
// returns once every thread has left.
//
// Accounts: with a users file (Accounts.h), POST /login checks a password
// on PasswordCheckers' threads (a few at once, more answered 503), slowed
// per address and name after failures (429 with Retry-After), and answers
// a session cookie; POST /logout ends it. A page asked for without a
// session is answered the login page, which goes back to that address once
// logged in. The access token stays for scripts (admin); shown in a page's
// query it is exchanged for a session cookie and a redirect to the address
// without it.
//
// Ownership: the caller keeps `store` alive until the Server is destroyed;
// the destructor closes every session that is still open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nimbo-server/ListenAddress.h"
#include "nimbo-server/Login.h"
#include "nimbo-server/PlayerMessage.h"

namespace Nimbo {
namespace RecordStore {
class Database;
}
}  // namespace Nimbo

namespace nimbo_server {

struct ServerSettings {
  ListenAddress listen;
  std::string token;  // REQUIRES: not empty
  // The users file (Accounts.h); empty: only the token lets anyone in.
  std::string usersFile;
  // Where login sessions are kept across restarts (SessionFile.h;
  // SessionsFileFor names it); empty: in memory only.
  std::string sessionsFile;
  // Sessions, the failed-login throttle and the password checks.
  LoginSettings login;
  // The store's file, for exports (which open it on their own).
  std::string storePath;
  std::size_t maxSessions = 64;
  // HTTP connections waiting for (or being answered) a request, sessions
  // apart; past it a new connection is answered 503 without being read.
  std::size_t maxPending = 4096;
  // Every open connection: sessions, waiting ones and refused ones being
  // answered. At it the server accepts no more until one closes.
  // REQUIRES: larger than maxSessions.
  std::size_t maxConnections = 8192;
  // Connections that have not shown the token yet (each one until its first
  // request has arrived); a new one past it makes the oldest of them, still
  // waiting for its request, be answered 503 and closed; as many refused
  // connections at most are held for their client to close first, the
  // ones past that closed once answered. 0: a quarter of
  // the lower of maxPending and the connection limit; never more than that
  // lower one.
  std::size_t maxUnauthenticated = 0;
  // File descriptors that one session holds: its socket and its read
  // query's. Start fits the limits above into the open-file limit with it.
  std::size_t descriptorsPerSession = 3;
  // How far a viewer may be behind before its read is held.
  std::uint64_t windowBytes = 8 * 1024 * 1024;
  std::size_t maxMessageBytes = kMaxMessageBytes;  // from the page
  std::size_t maxHeaderBytes = 8 * 1024;           // of an HTTP request
  // Reading one HTTP request, from its first byte or the end of the last.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  // A connection's first request (which shows the token) must arrive whole
  // this soon after the connection is accepted.
  std::chrono::milliseconds firstRequestTimeout{std::chrono::seconds(10)};
  // An HTTP response's client taking none of it for this long, or writing
  // one WebSocket message taking longer, closes the connection.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  // A WebSocket with nothing received for half of this is pinged, and
  // closed once nothing was received for all of it.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // Text messages (errors, ends) waiting for a client that does not read;
  // past this the client is closed.
  std::size_t maxQueuedTexts = 256;
  int threads = 2;
  // TLS: a certificate chain and its private key, PEM files (Tls.h); both
  // empty serves plain HTTP. With them the server speaks HTTPS and WSS
  // only: the handshake is part of a connection's first request (under
  // firstRequestTimeout, counted among the unauthenticated), and Start
  // fails, naming the file and what is wrong, when one cannot be used.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Whether cookies that the server sets carry `Secure`. The Server sets it
  // true when TLS is on, whatever it was given.
  bool secureCookies = false;
  // Listening on every address, a page's origin must name this machine by
  // one of its IP addresses, as localhost, or by one of these host names
  // (--allowed-origin): the Host header alone is not trusted, as a page of
  // another name that resolves here (DNS rebinding) sends its own.
  std::vector<std::string> allowedOriginHosts;
  // Receives each log line; null writes them to stderr.
  std::function<void(const std::string&)> log;
  // The routes of a site's daemon (GET /api/cameras, /api/health, see
  // SiteRoutes.h): true when `path` is one of them, with the status and the
  // JSON body to answer. Called on a network thread: it must not block.
  // Empty: no such routes (404).
  std::function<bool(std::string_view path, int* status, std::string* body)>
      siteApi;

  // Exports (GET /api/export). One counts from its request until its last
  // byte is written or its client is gone; past either bound the request is
  // answered 503.
  std::size_t maxExports = 2;           // at once, on the server
  std::size_t maxExportsPerClient = 1;  // at once, per client address
  // A larger clip is refused (413) before the range is read. Exports make
  // their folders in $TMPDIR (else /tmp) as it is when the Server is made;
  // Start removes those that a killed server left there.
  std::uint64_t maxExportBytes = std::uint64_t{256} << 20;
  // A longer range is refused (400) before anything is read.
  std::int64_t maxExportMs = 60 * 60 * 1000;
  // Stream lists and exports queued or running on the workers at once, on
  // the server; past it such a request is answered 503 (counted in the
  // log's summary line).
  std::size_t maxQueuedRequests = 32;
};

class Server {
 public:
  Server(ServerSettings settings, Nimbo::RecordStore::Database& store);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads the users file (false, with file, line and reason, when it is
  // open to others or does not parse), loads the TLS certificate and key
  // when given, binds and listens, and lowers the session and connection
  // limits to what the open-file limit (RLIMIT_NOFILE's soft limit, as it is
  // now) leaves room for, saying so in the log (and saying that traffic is
  // not encrypted when it listens beyond loopback without TLS). False, with
  // `error`, when a TLS file cannot be used, the address is taken or cannot
  // be bound, or the open-file limit leaves no room for one session.
  bool Start(std::string* error);
  // The bound port (the real one when port 0 was asked for).
  std::uint16_t Port() const;
  // What to open: "http://HOST:PORT/?token=TOKEN" (https with TLS).
  std::string Url() const;

  // Serves until Stop, or SIGINT / SIGTERM when `stopOnSignal`.
  // REQUIRES: Start returned true.
  void Run(bool stopOnSignal);
  void Stop();

  // Sessions whose service has not been destroyed yet.
  std::size_t ActiveSessions() const;
  // The most media bytes that any of them has queued for its socket and the
  // socket has not written yet (at most about windowBytes each).
  std::uint64_t QueuedBytes() const;
  // The limits in force once Start returned true.
  std::size_t SessionLimit() const;
  std::size_t ConnectionLimit() const;
  // Exports being made or sent.
  std::size_t ActiveExports() const;
  std::size_t UnauthenticatedLimit() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbo_server
