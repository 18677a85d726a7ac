// The one unit that includes Beast and Asio (they compile slowly).
#include "nimbo-server/Server.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "nimbo-server/Accounts.h"
#include "nimbo-server/Assets.h"
#include "nimbo-server/Export.h"
#include "nimbo-server/PlayerSession.h"
#include "nimbo-server/StreamsJson.h"
#include "nimbo-server/Tls.h"
#include "nimbo-server/Token.h"
#include "nimbo-server/Transport.h"

namespace nimbo_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// An HTTP request carries no body worth more than this (a login's form is
// the only one read).
constexpr std::size_t kMaxBodyBytes = 4096;

// Descriptors that Start keeps apart besides those open when it runs (the
// network threads' reactors among them): the signal handling's pipe and
// slack, and for each export that may run its own store connection, the
// muxer's output and the clip being sent.
constexpr std::size_t kReservedDescriptors = 2 + 10;
constexpr std::size_t kDescriptorsPerExport = 6;
// Room kept for connections that are not sessions, so that a server at its
// session limit still has descriptors to answer the next ones with a 503.
constexpr std::size_t kRoomForOthers = 16;
// How long a refused connection is held for the client to close first
// (while fewer than the limit of them are held).
constexpr std::chrono::seconds kRefusalLinger{5};
// How soon accepting is tried again after the process ran out of
// descriptors (the connection waits in the listen queue meanwhile).
constexpr std::chrono::milliseconds kAcceptRetry{100};
// The answer (503) to a stream list or an export past maxQueuedRequests.
constexpr const char* kBusySentence =
    "The server is busy with other requests; try again later.";
// How long a TLS connection that the server ends waits for the client's
// close_notify after its own (the client usually just closes).
constexpr std::chrono::seconds kTlsCloseWait{2};
// What the log shows of a request at most, escaped (a client must not fill
// the log with its 8 KiB request lines).
constexpr std::size_t kLoggedRequestBytes = 200;

class HttpConnection;

// The open-file limit (RLIMIT_NOFILE's soft limit).
std::size_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The descriptors this process has open (less the one that counts them);
// nothing when they cannot be counted (errno says why).
std::optional<std::size_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;
}

// Whether a store open that failed with `failure` (its errno) failed for
// want of file descriptors: it says so, or none can be had now, or fewer
// than `room` are left (the failed open gave its own back: hence the
// count).
bool OutOfDescriptors(int failure, std::size_t room) {
  if (failure == EMFILE || failure == ENFILE) return true;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EMFILE || errno == ENFILE;
  ::close(fd);
  const std::optional<std::size_t> open = OpenDescriptors();
  if (!open) return errno == EMFILE || errno == ENFILE;
  return *open + room >= OpenFileLimit();
}

// Why a connection was answered 503 before it was served.
enum class Refusal : std::size_t {
  kSessions,         // every session slot taken
  kPending,          // too many connections waiting for their request
  kDescriptors,      // a session found no file descriptor for its store
  kUnauthenticated,  // a newer connection without the token took its place
  kCount
};

// Compares the text of the configured address with the IPv4 and IPv6 forms that mean every
// interface; nothing is parsed or resolved.
bool IsWildcard(const ListenAddress& address) {
  return address.host == "0.0.0.0" || address.host == "::";
}

// The value of query parameter `key` in `query` ("a=1&b=2"), if present.
std::optional<std::string_view> QueryParameter(std::string_view query,
                                               std::string_view key) {
  // Walks the pairs from left to right, so with duplicates the first one wins. In
  // "token=abc&from=5" the key "from" fails on the first pair, the prefix up to '&' is dropped,
  // and "5" is returned. The view points into query and lives only as long as its text.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // With no '=' in the pair, eq is npos and substr takes the whole pair as the key. A bare
    // "from" is therefore present with an empty value, which differs from the nullopt of a missing
    // key. Only the first '=' splits: "a=b=c" gives "b=c".
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view()
                                          : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Every parameter of `query` is one of `allowed`.
bool OnlyParameters(std::string_view query,
                    std::initializer_list<std::string_view> allowed) {
  // An empty query passes, and so does a trailing '&', since nothing is left to check after it. A
  // doubled '&' yields an empty key, which has to be in the allowed list like any other.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::string_view key = pair.substr(0, pair.find('='));
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

// Percent-encodes all but the unreserved characters: safe in a URL and in
// an HTML attribute.
std::string PercentEncode(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up would be negative as a signed char, which
  // isalnum does not accept and which would index kDigits out of range.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first, then the low half: '/' is 0x2F, so it becomes
      // "%2F".
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                     }) != text.end();
}

// What the log shows of a request: "METHOD TARGET" with the token redacted
// wherever it is (the query's `token` value whatever it holds, a path
// segment that holds the token or a `token=`), bytes outside printable
// ASCII and backslashes escaped as \xNN, cut at kLoggedRequestBytes.
std::string LoggedRequest(const Request& request, const std::string& token) {
  constexpr std::string_view kRedacted = "[redacted]";
  std::string text(request.target());
  for (const std::string& secret : {token, PercentEncode(token)}) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  // Each part of `text` between `separator`s, as `redact` makes it.
  const auto parts = [](std::string_view text, char separator,
                        const auto& redact) {
    std::string out;
    for (std::size_t from = 0;;) {
      const std::size_t to = text.find(separator, from);
      out += redact(text.substr(from, to - from));
      if (to == std::string_view::npos) return out;
      out.push_back(separator);
      from = to + 1;
    }
  };
  const std::string_view whole(text);
  const std::size_t question = whole.find('?');
  std::string redacted =
      parts(whole.substr(0, question), '/', [&](std::string_view segment) {
        return std::string(ContainsNoCase(segment, "token=") ? kRedacted
                                                             : segment);
      });
  if (question != std::string_view::npos) {
    redacted +=
        "?" +
        parts(whole.substr(question + 1), '&', [&](std::string_view pair) {
          const std::string_view key = pair.substr(0, pair.find('='));
          return ContainsNoCase(key, "token")
                     ? std::string(key) + "=" + std::string(kRedacted)
                     : std::string(pair);
        });
  }
  static const char kDigits[] = "0123456789abcdef";
  const std::string line =
      std::string(request.method_string()) + " " + redacted;
  std::string out;
  for (const char byte : line) {
    const unsigned char c = static_cast<unsigned char>(byte);
    const bool plain = c >= 0x20 && c < 0x7F && c != '\\';
    if (out.size() + (plain ? 1 : 4) > kLoggedRequestBytes) {
      return out + "... (" + std::to_string(line.size()) + " bytes)";
    }
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

// A request's body is framed by its Content-Length or by chunks alone: any
// other Transfer-Encoding (`gzip, chunked`, `chunked, identity`, two of
// them) would be read with a framing that the client did not mean, and what
// follows it taken for the next request.
bool FramedPlainly(const Request& request) {
  const auto range = request.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return true;
  return std::next(range.first) == range.second &&
         beast::iequals(range.first->value(), "chunked");
}

}  // namespace

struct Server::Impl {
  Impl(ServerSettings s, Nimbo::RecordStore::Database& db)
      : settings(WithTlsDefaults(std::move(s))),
        store(db),
        contexts(MakeContexts(settings.threads)),
        acceptor(asio::make_strand(*contexts.front())),
        acceptRetry(acceptor.get_executor()),
        refusalTimer(acceptor.get_executor()),
        workers(2),
        sessionWorkers(2) {
    for (auto& context : contexts) guards.emplace_back(context->get_executor());
  }

  ~Impl();

  // Cookies are Secure whenever TLS is on.
  static ServerSettings WithTlsDefaults(ServerSettings s) {
    if (!s.tlsCertFile.empty()) s.secureCookies = true;
    return s;
  }

  // Called from network threads and from workers without a lock, so a configured log callback has
  // to accept concurrent calls.
  void Log(const std::string& line) {
    if (settings.log) {
      settings.log(line);
    } else {
      std::fprintf(stderr, "nimbo-server: %s\n", line.c_str());
    }
  }

  // On the acceptor's strand: accepts the next connection, unless the
  // connection limit is reached (then a connection that closes resumes it).
  void Accept();
  // On the acceptor's strand: serves the connection, or answers it 503 when
  // too many wait for their request.
  void Admit(tcp::socket socket);
  // A connection closed (from any thread).
  void ReleaseConnection() {
    openConnections.fetch_sub(1);
    if (acceptHeld.load() && !stopping.load()) {
      asio::post(acceptor.get_executor(), [this] {
        if (acceptHeld.exchange(false)) Accept();
      });
    }
  }
  // Counts a refused connection for the next summary line of the log (one
  // a second at most, not one a connection: a rush must not flood it).
  void Refuse(Refusal why) {
    refused[static_cast<std::size_t>(why)].fetch_add(1);
    ArmRefusalLog();
  }
  void ArmRefusalLog() {
    if (refusalLogArmed.exchange(true) || stopping.load()) return;
    asio::post(acceptor.get_executor(), [this] {
      refusalTimer.expires_after(std::chrono::seconds(1));
      refusalTimer.async_wait([this](beast::error_code ec) {
        if (!ec) LogRefusals();
      });
    });
  }
  // Counts a request answered before its token was looked at (malformed)
  // or without the token, for the summary line; `request` is what the log
  // shows of it (LoggedRequest), or empty.
  void CountUnauthenticated(bool malformed, std::string request) {
    (malformed ? malformedRequests : tokenlessRequests).fetch_add(1);
    if (!request.empty()) {
      std::lock_guard<std::mutex> lock(lastUnauthenticatedMutex);
      lastUnauthenticated = std::move(request);
    }
    ArmRefusalLog();
  }
  // On the acceptor's strand: counts `connection` among those without the
  // token; at the limit the oldest of them is evicted (answered 503).
  void AddUnauthenticated(std::uint64_t id,
                          std::weak_ptr<HttpConnection> connection);
  // The connection's first request arrived, or it closed.
  void ForgetUnauthenticated(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(unauthenticatedMutex);
    unauthenticated.erase(id);
  }
  // The refusals and requests without the token counted since the last
  // summary, as a line each.
  void LogRefusals();
  // Sets the session and connection limits: the settings', lowered to what
  // the open-file limit leaves room for.
  bool FitLimits(std::string* error);
  // One io_context per network thread, each run by that thread alone (a
  // connection never moves: no hand-over and no wake-up of another thread).
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(
      int threads) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (int i = 0; i < std::max(1, threads); ++i) {
      made.push_back(std::make_unique<asio::io_context>(1));
    }
    return made;
  }
  // The context of the next connection, in turn.
  asio::io_context& NextContext() {
    return *contexts[nextContext.fetch_add(1) % contexts.size()];
  }
  bool OriginAllowed(std::string_view origin, std::string_view host) const;
  // Who sent `request` (its target's query apart), from any network
  // thread; see Authorize in Login.h.
  Credential Authorize(const Request& request, std::string_view query,
                       Access* access);
  // Reserves a session slot; false when all are taken.
  bool ReserveSession() {
    std::size_t n = activeSessions.load();
    do {
      if (n >= sessionLimit) return false;
    } while (!activeSessions.compare_exchange_weak(n, n + 1));
    return true;
  }
  // Destroys the session's service on a session worker, then frees its slot.
  void CloseSession(std::uint64_t id) {
    asio::post(sessionWorkers, [this, id] {
      std::shared_ptr<PlayerSession> session;
      {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        auto it = sessions.find(id);
        if (it == sessions.end()) return;
        session = it->second;
      }
      session->Close();
      {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        sessions.erase(id);
      }
      activeSessions.fetch_sub(1);
      Log("session " + std::to_string(id) + " closed");
    });
  }

  // A place among the slow requests (stream lists, exports) queued or
  // running on the workers; its holder is the request's work, which gives
  // it back when done.
  struct SlowSlot {
    explicit SlowSlot(Impl& s) : server(s) {}
    ~SlowSlot() { server.slowRequests.fetch_sub(1); }
    SlowSlot(const SlowSlot&) = delete;
    SlowSlot& operator=(const SlowSlot&) = delete;
    Impl& server;
  };
  // Null when maxQueuedRequests hold theirs: the request is answered 503,
  // counted for the summary line. Throws what allocation throws (then
  // nothing is taken).
  std::shared_ptr<SlowSlot> TakeSlowSlot() {
    std::size_t n = slowRequests.load();
    do {
      if (n >= settings.maxQueuedRequests) {
        busyRequests.fetch_add(1);
        ArmRefusalLog();
        return nullptr;
      }
    } while (!slowRequests.compare_exchange_weak(n, n + 1));
    try {
      return std::make_shared<SlowSlot>(*this);
    } catch (...) {
      slowRequests.fetch_sub(1);
      throw;
    }
  }

  const ServerSettings settings;
  Nimbo::RecordStore::Database& store;
  ListenAddress bound;  // with the real port, once started
  std::string origin;
  // Set by Start before any connection is accepted; read-only after.
  std::size_t sessionLimit = 0;
  std::size_t connectionLimit = 0;
  std::size_t unauthenticatedLimit = 0;
  // Refused connections held for their client to close first; as many as
  // the unauthenticated ones at most, so that a client that opens silent
  // connections faster than they linger out cannot fill the connection
  // limit with them.
  std::size_t refusalHoldLimit = 0;
  std::atomic<std::size_t> heldRefusals{0};
  // Takes a place among the held refusals; false when all are taken.
  bool HoldRefusal() {
    std::size_t n = heldRefusals.load();
    do {
      if (n >= refusalHoldLimit) return false;
    } while (!heldRefusals.compare_exchange_weak(n, n + 1));
    return true;
  }
  std::atomic<std::size_t> activeSessions{0};
  // Every accepted connection not yet closed (ConnectionSlot counts them).
  std::atomic<std::size_t> openConnections{0};
  // HTTP connections (not sessions) open.
  std::atomic<std::size_t> pendingConnections{0};
  // Accepting waits for a connection to close.
  std::atomic<bool> acceptHeld{false};
  std::atomic<bool> stopping{false};  // no more posts to the acceptor
  std::array<std::atomic<std::uint64_t>,
             static_cast<std::size_t>(Refusal::kCount)>
      refused{};
  // Times accepting was held at the connection limit, and for want of
  // descriptors, since the last summary line.
  std::atomic<std::uint64_t> heldAtLimit{0};
  std::atomic<std::uint64_t> heldForDescriptors{0};
  std::atomic<bool> refusalLogArmed{false};
  // Slow requests on the workers (SlowSlot counts them), and those answered
  // 503 past maxQueuedRequests since the last summary line.
  std::atomic<std::size_t> slowRequests{0};
  std::atomic<std::uint64_t> busyRequests{0};
  // Requests answered 400 before the token was looked at, and 401, since
  // the last summary line; the last one of them, as logged.
  std::atomic<std::uint64_t> malformedRequests{0};
  std::atomic<std::uint64_t> tokenlessRequests{0};
  std::mutex lastUnauthenticatedMutex;
  std::string lastUnauthenticated;  // guarded by lastUnauthenticatedMutex
  // Connections waiting for their first request, by admission (oldest
  // first); their ids are given on the acceptor's strand.
  std::mutex unauthenticatedMutex;
  std::map<std::uint64_t, std::weak_ptr<HttpConnection>>
      unauthenticated;                 // guarded by unauthenticatedMutex
  std::uint64_t nextConnectionId = 0;  // on the acceptor's strand
  std::atomic<std::uint64_t> nextSessionId{0};
  // Exports at once, in all and per client address. An ExportSlot holds a
  // place in both from the request until its response is written or its
  // connection is gone: its holders are the export's work and the write's
  // completion handler, and the last of them to go gives it back.
  struct ExportSlot {
    ExportSlot(Impl& s, std::string c) : server(s), client(std::move(c)) {}
    ~ExportSlot() { server.ReleaseExport(client); }
    ExportSlot(const ExportSlot&) = delete;
    ExportSlot& operator=(const ExportSlot&) = delete;
    Impl& server;
    const std::string client;
  };
  // Null with the sentence of a 503 when a bound is reached. Throws what
  // allocation throws (then nothing is taken).
  std::shared_ptr<ExportSlot> TakeExportSlot(const std::string& client,
                                             const char** refusal) {
    std::lock_guard<std::mutex> lock(exportsMutex);
    if (exportsRunning.load() >= settings.maxExports) {
      *refusal = "Every export slot is taken; try again when one is done.";
      return nullptr;
    }
    const auto mine = exportsByClient.find(client);
    if (mine != exportsByClient.end() &&
        mine->second >= settings.maxExportsPerClient) {
      *refusal = "Your exports are running; try again when one is done.";
      return nullptr;
    }
    ++exportsByClient[client];
    exportsRunning.fetch_add(1);
    try {
      return std::make_shared<ExportSlot>(*this, client);
    } catch (...) {
      ReleaseLocked(client);
      throw;
    }
  }
  void ReleaseExport(const std::string& client) {
    std::lock_guard<std::mutex> lock(exportsMutex);
    ReleaseLocked(client);
  }
  void ReleaseLocked(const std::string& client) {  // REQUIRES: exportsMutex
    exportsRunning.fetch_sub(1);
    const auto it = exportsByClient.find(client);
    if (it != exportsByClient.end() && --it->second == 0) {
      exportsByClient.erase(it);
    }
  }
  std::mutex exportsMutex;
  // Changed under exportsMutex; read without it by ActiveExports: atomic.
  std::atomic<std::size_t> exportsRunning{0};
  std::map<std::string, std::size_t> exportsByClient;  // under exportsMutex
  const std::string exportTempDir = DefaultTempDir();
  // Every session whose service is not destroyed yet; the worker that
  // destroys it takes it out.
  std::mutex sessionsMutex;
  std::map<std::uint64_t, std::shared_ptr<PlayerSession>> sessions;
  std::atomic<std::size_t> nextContext{0};
  // Accounts (Login.h): null without a users file. Each is thread-safe.
  std::unique_ptr<UserDirectory> users;
  SessionTable loginSessions{settings.login};
  LoginThrottle loginThrottle{settings.login};
  // Reset first by the destructor: a check holds its connection.
  std::unique_ptr<PasswordCheckers> passwordCheckers =
      std::make_unique<PasswordCheckers>(settings.login.checkThreads,
                                         settings.login.maxWaitingChecks);
  // Made by Start when TLS is on, before any connection; every connection's
  // TLS stream refers to it, hence before the io_contexts.
  std::unique_ptr<asio::ssl::context> tls;
  // After the fields above, so destroyed before them: the io_contexts'
  // destructors destroy the connections' handlers, whose destructors count
  // those fields down.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Keep each context's thread in run() while its context has no work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
      guards;
  tcp::acceptor acceptor;
  // On the acceptor's strand.
  asio::steady_timer acceptRetry;
  asio::steady_timer refusalTimer;
  // Slow requests: stream lists and exports, at most maxQueuedRequests.
  asio::thread_pool workers;
  // Sessions' opening and closing, apart from the slow requests: a new
  // viewer never waits behind them.
  asio::thread_pool sessionWorkers;
};

namespace {

// One open connection's place under the connection limit, given back when
// it is destroyed; moves with the socket from the HTTP connection to its
// WebSocket.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(Server::Impl& server) : server_(&server) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : server_(std::exchange(other.server_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (server_ != nullptr) server_->ReleaseConnection();
  }

 private:
  Server::Impl* server_;
};

// The headers that every response carries.
void Decorate(http::response_header<>& response) {
  response.set(http::field::server, "nimbo-server");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  // The token travels in the page's URL: never hand it on.
  response.set("Referrer-Policy", "no-referrer");
}

// A plain-text answer that ends the connection.
std::shared_ptr<Response> ClosingAnswer(http::status status,
                                        const std::string& sentence,
                                        unsigned version = 11) {
  auto response = std::make_shared<Response>(status, version);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  response->body() = sentence + "\n";
  Decorate(*response);
  response->keep_alive(false);
  response->prepare_payload();
  return response;
}

// A connection past the limit of waiting ones, or evicted by a newer one
// without the token: answered 503 without its request being read, then held
// until the client closes (at most kRefusalLinger), reading what it sends:
// closing with its request unread would reset the connection, and a reset can
// lose the answer. Past the limit of held ones it is closed once answered.
class RefusedConnection
    : public std::enable_shared_from_this<RefusedConnection> {
 public:
  RefusedConnection(Transport stream, ConnectionSlot slot, Server::Impl& server,
                    std::string sentence)
      : stream_(std::move(stream)),
        slot_(std::move(slot)),
        server_(server),
        held_(server.HoldRefusal()),
        sentence_(std::move(sentence)) {}
  ~RefusedConnection() {
    if (held_) server_.heldRefusals.fetch_sub(1);
  }
  RefusedConnection(const RefusedConnection&) = delete;
  RefusedConnection& operator=(const RefusedConnection&) = delete;

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->stream_.expires_after(kRefusalLinger);
      // Over TLS the answer needs the handshake (done already when the
      // connection was evicted).
      self->stream_.AsyncHandshake([self](beast::error_code ec) {
        if (ec) return;
        self->response_ =
            ClosingAnswer(http::status::service_unavailable, self->sentence_);
        http::async_write(
            self->stream_, *self->response_,
            [self](beast::error_code ec, std::size_t) {
              if (ec) return;
              if (self->stream_.Secure() && !self->held_) return;
              // TLS's shutdown reads up to the client's close.
              self->stream_.AsyncShutdown([self](beast::error_code) {
                if (self->held_ && !self->stream_.Secure()) {
                  self->Drain();
                }
              });
            });
      });
    });
  }

 private:
  void Drain() {
    stream_.async_read_some(
        asio::buffer(scratch_),
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (!ec) self->Drain();
        });
  }

  Transport stream_;
  ConnectionSlot slot_;
  Server::Impl& server_;
  const bool held_;  // among the held refusals
  const std::string sentence_;
  std::shared_ptr<Response> response_;
  std::array<char, 1024> scratch_{};
};

// One viewer's WebSocket: opens the viewer's session, then upgrades (or
// answers 503 when the session found no file descriptor for its store),
// reads control messages, writes frames and texts in order, one write at a
// time. Runs on its strand; SessionSink calls come from any thread and are
// posted to it.
class WsSink;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Transport stream, ConnectionSlot slot, Server::Impl& server,
            std::uint64_t id, Access access)
      : ws_(std::move(stream)),
        writeTimer_(ws_.get_executor()),
        slot_(std::move(slot)),
        server_(server),
        id_(id),
        access_(std::move(access)) {}

  // REQUIRES: a session slot reserved for `id`.
  void Run(Request request);

  // From any thread.
  void Post(bool binary, std::string message) {
    // Always posts, even when already on the strand, so a message is queued after the handler that
    // is running now and messages from one thread keep their order. The captured self keeps the
    // object alive until then.
    asio::post(ws_.get_executor(), [self = shared_from_this(), binary,
                                    message = std::move(message)]() mutable {
      self->Enqueue(binary, std::move(message));
    });
  }

 private:
  struct Outgoing {
    bool binary = false;
    std::string message;
  };

  void OnOpened(bool ok, bool outOfDescriptors, const std::string& error);
  void OnAccept(beast::error_code ec);
  void Read();
  void OnRead(beast::error_code ec, std::size_t);
  void Enqueue(bool binary, std::string message);
  void Write();
  void OnWrite(beast::error_code ec, std::size_t);
  void SendError(const std::string& message) {
    Enqueue(false,
            nlohmann::json{{"type", "error"}, {"message", message}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void Shutdown();

  websocket::stream<Transport> ws_;
  asio::steady_timer writeTimer_;
  ConnectionSlot slot_;
  Request request_;  // the upgrade, until it is accepted
  beast::flat_buffer readBuffer_;
  std::deque<Outgoing> queue_;
  std::size_t queuedTexts_ = 0;
  bool upgraded_ = false;  // messages are written once the upgrade is
  bool storeFailed_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool sessionOpen_ = false;
  Server::Impl& server_;
  const std::uint64_t id_;
  std::shared_ptr<WsSink> sink_;  // counts the session's completed writes
  std::shared_ptr<PlayerSession> session_;
  const Access access_;
  // With a camera list: the ids of the streams it allows, found as the
  // session opens (before the socket reads).
  std::vector<std::string> allowedIds_;
};

class WsSink : public SessionSink {
 public:
  explicit WsSink(std::weak_ptr<WsSession> ws) : ws_(std::move(ws)) {}
  void SendBinary(std::string message) override {
    if (auto ws = ws_.lock()) ws->Post(true, std::move(message));
  }
  void SendText(std::string text) override {
    if (auto ws = ws_.lock()) ws->Post(false, std::move(text));
  }
  std::uint64_t WrittenBytes() const override { return written_.load(); }
  // On the socket's strand, as a binary message's write completes.
  void Written(std::size_t bytes) { written_.fetch_add(bytes); }

 private:
  std::weak_ptr<WsSession> ws_;
  // Read by the session on the database's thread; atomic.
  std::atomic<std::uint64_t> written_{0};
};

void WsSession::Run(Request request) {
  request_ = std::move(request);
  beast::get_lowest_layer(ws_).expires_never();  // the WebSocket's own timers
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = server_.settings.requestTimeout;
  timeout.idle_timeout = server_.settings.idleTimeout;
  timeout.keep_alive_pings = true;
  ws_.set_option(timeout);
  ws_.read_message_max(server_.settings.maxMessageBytes);
  // A message goes out as one frame in one write (Beast would cut it into
  // 4 KiB frames, a send each).
  ws_.auto_fragment(false);
  ws_.set_option(
      websocket::stream_base::decorator([](websocket::response_type& r) {
        r.set(http::field::server, "nimbo-server");
      }));
  SessionSettings settings;
  settings.clientSessionId = id_;
  settings.streamFlowId = static_cast<std::uint8_t>(id_ & 0xFF);
  settings.windowBytes = server_.settings.windowBytes;
  sink_ = std::make_shared<WsSink>(weak_from_this());
  session_ = std::make_shared<PlayerSession>(server_.store, settings, sink_);
  {
    std::lock_guard<std::mutex> lock(server_.sessionsMutex);
    server_.sessions.emplace(id_, session_);
  }
  sessionOpen_ = true;
  // The session opens before the upgrade, so that a viewer whose session
  // cannot have its store's descriptors is answered 503 while it still can
  // be. Open starts a read query (a connection and a thread): not on the
  // network threads.
  asio::post(server_.sessionWorkers, [self = shared_from_this()] {
    std::string error;
    // What the recorder stored of each stream's codecs (the audio's
    // configuration); a stream it cannot tell plays with what its frames say.
    std::vector<Nimbo::RecordStore::StreamSummary> streams;
    std::map<Nimbo::StreamId, Nimbo::HostMedia::StreamCodecs> codecs;
    if (self->server_.store.ListStreams(&streams, &error)) {
      for (const auto& s : streams) {
        const std::string id = StreamIdText(s.info.id);
        if (!self->access_.cameras.empty() &&
            self->access_.MaySee(s.info.name, id)) {
          self->allowedIds_.push_back(id);
        }
        Nimbo::HostMedia::StreamCodecs c;
        if (Nimbo::HostMedia::DecodeStreamCodecs(s.info.codec, &c)) {
          codecs.emplace(s.info.id, std::move(c));
        }
      }
    }
    self->session_->SetCodecs(std::move(codecs));
    error.clear();
    errno = 0;
    const bool ok = self->session_->Open(&error);
    const int failure = errno;
    const bool outOfDescriptors =
        !ok &&
        OutOfDescriptors(failure, self->server_.settings.descriptorsPerSession);
    asio::dispatch(self->ws_.get_executor(),
                   [self, ok, outOfDescriptors, error] {
                     self->OnOpened(ok, outOfDescriptors, error);
                   });
  });
}

void WsSession::OnOpened(bool ok, bool outOfDescriptors,
                         const std::string& error) {
  if (!ok && outOfDescriptors) {
    // Not the store's fault: the server has no descriptor to spare.
    server_.Refuse(Refusal::kDescriptors);
    auto response = ClosingAnswer(
        http::status::service_unavailable,
        "The server is at its limit of open files; try again later.",
        request_.version());
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(server_.settings.writeTimeout);
    http::async_write(
        stream, *response,
        [self = shared_from_this(), response](beast::error_code, std::size_t) {
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().shutdown(
              tcp::socket::shutdown_send, ignored);
          self->Shutdown();
        });
    return;
  }
  if (!ok) {
    server_.Log("session " + std::to_string(id_) + ": " + error);
    storeFailed_ = true;  // the page hears it on the socket
  }
  ws_.async_accept(request_, beast::bind_front_handler(&WsSession::OnAccept,
                                                       shared_from_this()));
}

void WsSession::OnAccept(beast::error_code ec) {
  request_ = {};
  if (ec) {
    Shutdown();
    return;
  }
  upgraded_ = true;
  if (storeFailed_) {
    SendError("The store cannot be read.");
    Shutdown();
    return;
  }
  server_.Log("session " + std::to_string(id_) + " opened");
  Read();
  if (!queue_.empty() && !writing_) Write();
}

void WsSession::Read() {
  ws_.async_read(readBuffer_, beast::bind_front_handler(&WsSession::OnRead,
                                                        shared_from_this()));
}

void WsSession::OnRead(beast::error_code ec, std::size_t) {
  if (ec == websocket::error::message_too_big) {
    // Beast fails the connection with close code 1009 (too big).
    server_.Log("session " + std::to_string(id_) + ": message too big");
  }
  if (ec || closing_) {
    Shutdown();
    return;
  }
  const std::string text = beast::buffers_to_string(readBuffer_.data());
  readBuffer_.consume(readBuffer_.size());
  if (!ws_.got_text()) {
    SendError("Control messages are JSON text, not binary.");
  } else {
    PlayerCommand command;
    std::string error;
    const auto allowed = [this](const Nimbo::StreamId& stream) {
      return access_.cameras.empty() ||
             std::find(allowedIds_.begin(), allowedIds_.end(),
                       StreamIdText(stream)) != allowedIds_.end();
    };
    if (!ParsePlayerMessage(text, &command, &error)) {
      SendError(error);
    } else if ((command.type == PlayerCommand::Type::kPlay ||
                command.type == PlayerCommand::Type::kAdd) &&
               !std::all_of(command.streams.begin(), command.streams.end(),
                            allowed)) {
      SendError("This account may not watch that camera.");
    } else {
      session_->Handle(command);  // sends its own error messages
    }
  }
  if (!closing_) Read();
}

void WsSession::Enqueue(bool binary, std::string message) {
  if (closing_) return;
  if (!binary) {
    // Frames are bounded by the session's flow control; texts are bounded
    // here, for a client that sends faster than it reads.
    if (++queuedTexts_ > server_.settings.maxQueuedTexts) {
      server_.Log("session " + std::to_string(id_) +
                  ": closed, the client does not read");
      Shutdown();
      return;
    }
  }
  queue_.push_back(Outgoing{binary, std::move(message)});
  if (upgraded_ && !writing_) Write();
}

void WsSession::Write() {
  writing_ = true;
  Outgoing& next = queue_.front();
  // Each message gets the full write timeout anew. When it runs out, the handler only closes the
  // socket; the pending write then fails, and OnWrite does the rest through Shutdown.
  writeTimer_.expires_after(server_.settings.writeTimeout);
  writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;  // cancelled: the write completed
    self->server_.Log("session " + std::to_string(self->id_) +
                      ": closed, the client stopped reading");
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  });
  // Applies to the message sent next, so it is set for each message; texts and binary frames share
  // the queue.
  ws_.binary(next.binary);
  // Points into the queue's front element without a copy. Enqueue may append meanwhile, since
  // push_back on a deque leaves references to its elements valid.
  const asio::const_buffer buffer(next.message.data(), next.message.size());
  ws_.async_write(buffer, beast::bind_front_handler(&WsSession::OnWrite,
                                                    shared_from_this()));
}

void WsSession::OnWrite(beast::error_code ec, std::size_t) {
  writeTimer_.cancel();
  writing_ = false;
  if (ec) {
    Shutdown();
    return;
  }
  if (queue_.front().binary) {
    sink_->Written(queue_.front().message.size());
  } else {
    --queuedTexts_;
  }
  queue_.pop_front();
  if (!queue_.empty() && !closing_) Write();
}

void WsSession::Shutdown() {
  // Several paths end here: a failed read, a failed write, the text limit and a failed open.
  // Closing the socket makes the pending operations fail and call this again, so only the first
  // call may act.
  if (closing_) return;
  closing_ = true;
  // During a write the queue must stay, because the write still reads from its front element. It
  // is then freed with the object, after the last handler has let go of it.
  if (!writing_) queue_.clear();
  writeTimer_.cancel();
  // Ends the pending read and write (they complete with an error).
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (sessionOpen_) {
    sessionOpen_ = false;
    server_.CloseSession(id_);
  }
}

// One HTTP connection: reads requests one after another (keep-alive),
// answers each, or hands the connection over to a WsSession.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // REQUIRES: `id` counted by AddUnauthenticated, or about to be.
  HttpConnection(Transport stream, ConnectionSlot slot, Server::Impl& server,
                 std::uint64_t id)
      : stream_(std::move(stream)),
        slot_(std::move(slot)),
        server_(server),
        id_(id),
        firstDeadline_(std::chrono::steady_clock::now() +
                       server.settings.firstRequestTimeout) {
    server_.pendingConnections.fetch_add(1);
  }
  ~HttpConnection() {
    server_.ForgetUnauthenticated(id_);
    server_.pendingConnections.fetch_sub(1);
  }

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // A TLS handshake is part of the first request, under its deadline.
      self->stream_.expires_at(self->firstDeadline_);
      self->stream_.AsyncHandshake(
          beast::bind_front_handler(&HttpConnection::OnHandshake, self));
    });
  }

  // From any thread: a newer connection without the token takes this one's
  // place, unless this one's first request has arrived meanwhile.
  void Evict() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->firstRequest_) return;
      self->evicted_ = true;
      self->stream_.cancel();  // OnRead answers
    });
  }

 private:
  void OnHandshake(beast::error_code ec) {
    if (evicted_ && ec) {
      // A TLS handshake cut short: nothing can be answered, closed.
      server_.Refuse(Refusal::kUnauthenticated);
      return;
    }
    if (ec) return;  // a client that speaks no TLS, or too late: closed
    if (evicted_) {
      // Answered 503 as one evicted while waiting for its request is.
      OnRead(asio::error::operation_aborted, 0);
      return;
    }
    Read();
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(server_.settings.maxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    head_ = false;
    if (firstRequest_) {
      stream_.expires_at(firstDeadline_);
    } else {
      stream_.expires_after(server_.settings.requestTimeout);
    }
    http::async_read(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&HttpConnection::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (evicted_) {
      // Handed on to be answered and held as a connection past a limit is.
      server_.Refuse(Refusal::kUnauthenticated);
      std::make_shared<RefusedConnection>(
          std::move(stream_), std::move(slot_), server_,
          "The server is at its limit of connections without the access "
          "token; try again later.")
          ->Run();
      return;
    }
    if (firstRequest_) {
      firstRequest_ = false;
      server_.ForgetUnauthenticated(id_);
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || TlsFailed(ec)) {
      Close();
      return;
    }
    if (ec) {
      // Malformed or too large: one answer, then the connection ends.
      const bool tooLarge = ec == http::error::header_limit ||
                            ec == http::error::body_limit ||
                            ec == http::error::buffer_overflow;
      server_.CountUnauthenticated(/*malformed=*/true, {});
      Answer(
          http::status::bad_request,
          tooLarge ? "The request is too large." : "The request is malformed.",
          /*close=*/true);
      return;
    }
    if (!FramedPlainly(parser_->get())) {
      server_.CountUnauthenticated(
          /*malformed=*/true,
          LoggedRequest(parser_->get(), server_.settings.token));
      Answer(http::status::bad_request,
             "The request's Transfer-Encoding is not chunked.",
             /*close=*/true, parser_->get().version());
      return;
    }
    Route(parser_->release());
  }

  void Route(Request request);
  bool SiteRoute(const Request& request, std::string_view path,
                 std::string_view query, const std::string& logged, bool close,
                 unsigned version);
  // GET /login, POST /login and POST /logout.
  void LoginRoute(Request request, std::string_view path,
                  std::string_view query, const std::string& logged);
  void FinishLogin(bool ok, const LoginForm& form, const std::string& hash,
                   const std::string& client, bool close, unsigned version);
  // The login page, `status` 200 at /login, 401 for a page asked for
  // without a session (it goes back there once logged in).
  void LoginPage(http::status status, bool close, unsigned version);
  // Whether the request's sender has `role`; else answers 403. For every
  // route that needs more than a viewer.
  bool RequireRole(Role role, bool close, unsigned version) {
    if (access_.role >= role) return true;
    server_.Log("403 for " +
                (access_.user.empty() ? "the token" : access_.user) +
                ": needs the " + RoleName(role) + " role");
    Answer(http::status::forbidden,
           std::string("This needs the ") + RoleName(role) + " role.", close,
           version);
    return false;
  }
  // Whether the sender may see every one of `streams` (a store query when
  // it has a camera list: on a worker).
  bool MaySeeAll(const std::vector<Nimbo::StreamId>& streams);
  std::string ClientAddress() {
    beast::error_code ec;
    const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    return ec ? std::string() : remote.address().to_string();
  }
  void ListStreams(bool keepAlive, unsigned version);
  void Export(std::string_view query, bool keepAlive, unsigned version);
  void SendExport(ExportResult result, std::shared_ptr<ExportedClip> clip,
                  std::shared_ptr<Server::Impl::ExportSlot> slot,
                  const std::string& error, const std::string& detail,
                  bool keepAlive, unsigned version);

  void Answer(http::status status, const std::string& sentence, bool close,
              unsigned version = 11) {
    auto response = std::make_shared<Response>(status, version);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::unauthorized) {
      response->set(http::field::www_authenticate, "Bearer");
    }
    response->body() = sentence + "\n";
    Send(std::move(response), close);
  }

  // `hold` (may be null) is kept until the write has completed or the
  // connection is gone. Each part of the write has writeTimeout: a client
  // that keeps taking the body is never cut, one that stops taking it is.
  // With `logCut`, a body cut off is logged with how much of it was sent.
  template <class Body>
  void Send(std::shared_ptr<http::response<Body>> response, bool close,
            std::shared_ptr<void> hold = nullptr, bool logCut = false) {
    Decorate(*response);
    response->keep_alive(!close);
    response->prepare_payload();
    auto serializer =
        std::make_shared<http::response_serializer<Body>>(*response);
    // The GET's headers (its Content-Length among them) alone answer a
    // HEAD: a body here would be read as the next response.
    const bool head = head_;
    auto done = [self = shared_from_this(), response, serializer, close, head,
                 logCut, hold = std::move(hold)](beast::error_code ec,
                                                 std::uint64_t sent) {
      if (ec && logCut && !head) {
        try {
          self->server_.Log(
              "GET /api/export cut off after " + std::to_string(sent) + " of " +
              std::to_string(response->payload_size().value_or(0)) +
              " bytes: " +
              (ec == beast::error::timeout
                   ? "the client took none of it for " +
                         std::to_string(
                             self->server_.settings.writeTimeout.count()) +
                         " ms"
                   : ec.message()));
        } catch (const std::exception&) {
          // Nothing escapes a handler; the cut is still closed below.
        }
      }
      if (ec || close) {
        self->Close();
      } else {
        self->Read();
      }
    };
    stream_.expires_after(server_.settings.writeTimeout);
    http::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), serializer, head, done = std::move(done)](
            beast::error_code ec, std::size_t) mutable {
          if (ec || head) {
            done(ec, 0);
            return;
          }
          self->WriteBody(std::move(serializer), 0, std::move(done));
        });
  }

  // Writes the rest of the body a part at a time, the timeout renewed
  // before each; `done` gets the body bytes written in all.
  template <class Body, class Done>
  void WriteBody(std::shared_ptr<http::response_serializer<Body>> serializer,
                 std::uint64_t sent, Done done) {
    if (serializer->is_done()) {
      done(beast::error_code(), sent);
      return;
    }
    stream_.expires_after(server_.settings.writeTimeout);
    http::async_write_some(
        stream_, *serializer,
        [self = shared_from_this(), serializer, sent, done = std::move(done)](
            beast::error_code ec, std::size_t n) mutable {
          if (ec) {
            done(ec, sent + n);
            return;
          }
          self->WriteBody(std::move(serializer), sent + n, std::move(done));
        });
  }

  // Held (over TLS, at most kTlsCloseWait) until the shutdown is sent.
  void Close() {
    if (stream_.Secure()) stream_.expires_after(kTlsCloseWait);
    stream_.AsyncShutdown([self = shared_from_this()](beast::error_code) {});
  }

  Transport stream_;
  ConnectionSlot slot_;  // handed on to the WebSocket
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl& server_;
  const std::uint64_t id_;    // among the unauthenticated, until firstRequest_
  bool firstRequest_ = true;  // it has not arrived yet
  bool evicted_ = false;
  bool head_ = false;  // the request being answered is a HEAD
  // Who sent the request being answered (one at a time); set by Route.
  Access access_;
  // The first request, TLS handshake included, must be whole by then.
  const std::chrono::steady_clock::time_point firstDeadline_;
};

void HttpConnection::Route(Request request) {
  const std::string_view target(request.target().data(),
                                request.target().size());
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos
                                     ? std::string_view()
                                     : target.substr(question + 1);
  const bool close = !request.keep_alive();
  const unsigned version = request.version();
  // A HEAD is answered as the GET, without the body.
  head_ = request.method() == http::verb::head;
  const std::string logged = LoggedRequest(request, server_.settings.token);

  // The login page and its files need no login.
  if (path == "/login" || path == "/logout" ||
      path.substr(0, 14) == "/assets/login.") {
    LoginRoute(std::move(request), path, query, logged);
    return;
  }
  const bool page =
      path == "/" && (request.method() == http::verb::get || head_);
  access_ = Access{};
  const Credential credential = server_.Authorize(request, query, &access_);
  if (credential == Credential::kNone || credential == Credential::kWrong) {
    // Counted, not logged one by one; and the connection ends, so that a
    // client without the token holds no connection for longer than its
    // first request takes.
    server_.CountUnauthenticated(/*malformed=*/false, logged);
    if (page && credential == Credential::kNone) {
      LoginPage(http::status::unauthorized, /*close=*/true, version);
      return;
    }
    Answer(http::status::unauthorized,
           "A login or a valid access token is needed.", /*close=*/true,
           version);
    return;
  }
  if (path.empty() || path.front() != '/') {
    server_.Log(logged + " 400");
    Answer(http::status::bad_request, "The request target is not a path.",
           close, version);
    return;
  }
  constexpr std::string_view kAssets = "/assets/";
  const Asset* asset = nullptr;
  if (path.substr(0, kAssets.size()) == kAssets) {
    asset = FindAsset(path.substr(kAssets.size()));
    if (asset != nullptr && asset->name == "index.html") asset = nullptr;
  }
  if (SiteRoute(request, path, query, logged, close, version)) return;
  if (path != "/" && path != "/api/streams" && path != "/api/export" &&
      path != "/ws" && asset == nullptr) {
    server_.Log(logged + " 404");
    Answer(http::status::not_found, "There is no such page.", close, version);
    return;
  }
  if (request.method() != http::verb::get && !head_) {
    server_.Log(logged + " 405");
    auto response =
        std::make_shared<Response>(http::status::method_not_allowed, version);
    response->set(http::field::allow, "GET, HEAD");
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Only GET and HEAD are served.\n";
    Send(std::move(response), close);
    return;
  }
  // The page reads its deep link itself; the export reads its range.
  const bool known =
      path == "/" ? OnlyParameters(query, {"token", "streams", "from", "to",
                                           "dir", "keyframes", "speed"})
      : path == "/api/export"
          ? OnlyParameters(query, {"token", "streams", "from", "to"})
          : OnlyParameters(query, {"token"});
  if (!known) {
    server_.Log(logged + " 400");
    Answer(http::status::bad_request, "The request has an unknown parameter.",
           close, version);
    return;
  }

  if (page && credential == Credential::kTokenInQuery) {
    // An old link or the printed URL: the token leaves the address bar and
    // the history for a session cookie.
    const std::string rest = WithoutToken(query);
    const std::string id = server_.loginSessions.Create(
        {}, server_.settings.token, LoginClock::now());
    server_.Log(logged + " 303, the token exchanged for a session");
    auto response =
        std::make_shared<Response>(http::status::see_other, version);
    response->set(http::field::location, rest.empty() ? "/" : "/?" + rest);
    response->set(http::field::set_cookie,
                  SessionCookie(id, server_.settings.secureCookies,
                                server_.settings.login.sessionLifetime));
    Send(std::move(response), close);
    return;
  }
  if (path == "/" || asset != nullptr) {
    server_.Log(logged + " 200");
    auto response = std::make_shared<Response>(http::status::ok, version);
    if (asset == nullptr) {
      response->set(http::field::content_type, "text/html; charset=utf-8");
      // Media Source Extensions play from blob: URLs; everything else comes
      // from the server itself.
      response->set("Content-Security-Policy",
                    "default-src 'self'; media-src 'self' blob:; "
                    "img-src 'self' data: blob:; object-src 'none'; "
                    "base-uri 'none'; frame-ancestors 'none'");
      response->body() = std::string(FindAsset("index.html")->Body());
    } else {
      response->set(http::field::content_type, std::string(asset->contentType));
      response->body() = std::string(asset->Body());
    }
    Send(std::move(response), close);
    return;
  }
  if (path == "/api/export") {
    if (!RequireRole(Role::kOperator, close, version)) return;
    Export(query, !close, version);
    return;
  }
  if (path == "/api/streams") {
    ListStreams(!close, version);
    return;
  }

  // /ws
  if (!websocket::is_upgrade(request)) {
    server_.Log(logged + " 400");
    Answer(http::status::bad_request, "This path takes a WebSocket upgrade.",
           close, version);
    return;
  }
  const auto origin = request.find(http::field::origin);
  if (origin != request.end()) {
    const auto host = request.find(http::field::host);
    const std::string_view hostValue =
        host == request.end()
            ? std::string_view()
            : std::string_view(host->value().data(), host->value().size());
    if (!server_.OriginAllowed(
            std::string_view(origin->value().data(), origin->value().size()),
            hostValue)) {
      server_.Log(logged + " 403");
      Answer(http::status::forbidden, "The page's origin is not this server.",
             true, version);
      return;
    }
  }
  if (!server_.ReserveSession()) {
    // Counted, not logged one by one: a rush would flood the log.
    server_.Refuse(Refusal::kSessions);
    Answer(http::status::service_unavailable,
           "The server is at its limit of viewers; try again later.", true,
           version);
    return;
  }
  const std::uint64_t id = server_.nextSessionId.fetch_add(1) + 1;
  server_.Log(logged + " session " + std::to_string(id));
  std::make_shared<WsSession>(std::move(stream_), std::move(slot_), server_, id,
                              access_)
      ->Run(std::move(request));
}

// The site's routes: an administrator's (the token's role too).
bool HttpConnection::SiteRoute(const Request& request, std::string_view path,
                               std::string_view query,
                               const std::string& logged, bool close,
                               unsigned version) {
  if (!server_.settings.siteApi) return false;
  int status = 0;
  std::string body;
  if (!server_.settings.siteApi(path, &status, &body)) return false;
  if (!RequireRole(Role::kAdmin, close, version)) return true;
  if (request.method() != http::verb::get && !head_) {
    server_.Log(logged + " 405");
    Answer(http::status::method_not_allowed, "Only GET and HEAD are served.",
           close, version);
    return true;
  }
  if (!OnlyParameters(query, {"token"})) {
    server_.Log(logged + " 400");
    Answer(http::status::bad_request, "The request has an unknown parameter.",
           close, version);
    return true;
  }
  server_.Log(logged + " " + std::to_string(status));
  auto response =
      std::make_shared<Response>(static_cast<http::status>(status), version);
  response->set(http::field::content_type, "application/json");
  response->set(http::field::cache_control, "no-store");
  response->body() = std::move(body);
  Send(std::move(response), close);
  return true;
}

void HttpConnection::LoginPage(http::status status, bool close,
                               unsigned version) {
  auto response = std::make_shared<Response>(status, version);
  response->set(http::field::content_type, "text/html; charset=utf-8");
  response->set("Content-Security-Policy",
                "default-src 'self'; object-src 'none'; base-uri 'none'; "
                "frame-ancestors 'none'; form-action 'self'");
  if (status == http::status::unauthorized) {
    response->set(http::field::www_authenticate, "Bearer");
  }
  response->body() = std::string(FindAsset("login.html")->Body());
  Send(std::move(response), close);
}

void HttpConnection::LoginRoute(Request request, std::string_view path,
                                std::string_view query,
                                const std::string& logged) {
  // Nobody has shown who they are here: each answer but a login's ends its
  // connection, as a 401 does, so that these pages hold no connection
  // open for a client without a login.
  const bool close = true;
  const bool closeAfterLogin = !request.keep_alive();
  const unsigned version = request.version();
  const bool get = request.method() == http::verb::get || head_;
  if (path.substr(0, 8) == "/assets/") {
    const Asset* asset = FindAsset(path.substr(8));
    if (asset == nullptr || !get) {
      Answer(asset == nullptr ? http::status::not_found
                              : http::status::method_not_allowed,
             asset == nullptr ? "There is no such page."
                              : "Only GET and HEAD are served.",
             close, version);
      return;
    }
    auto response = std::make_shared<Response>(http::status::ok, version);
    response->set(http::field::content_type, std::string(asset->contentType));
    response->body() = std::string(asset->Body());
    Send(std::move(response), close);
    return;
  }
  if (path == "/login" && get) {
    if (!OnlyParameters(query, {"next"})) {
      Answer(http::status::bad_request, "The request has an unknown parameter.",
             close, version);
      return;
    }
    LoginPage(http::status::ok, close, version);
    return;
  }
  if (request.method() != http::verb::post) {
    auto response =
        std::make_shared<Response>(http::status::method_not_allowed, version);
    response->set(http::field::allow,
                  path == "/login" ? "GET, HEAD, POST" : "POST");
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Not served with this method.\n";
    Send(std::move(response), close);
    return;
  }
  // Same origin only: a page elsewhere may not log a browser in or out. A
  // form posted from a page under `Referrer-Policy: no-referrer` says
  // `Origin: null`; the browser's own Sec-Fetch-Site (no page can set it)
  // then tells whether it came from this server's page.
  const auto origin = request.find(http::field::origin);
  const auto site = request.find("Sec-Fetch-Site");
  const bool formOfOurs = origin != request.end() &&
                          origin->value() == "null" && site != request.end() &&
                          site->value() == "same-origin";
  if (origin != request.end() && !formOfOurs) {
    const auto host = request.find(http::field::host);
    if (!server_.OriginAllowed(
            std::string_view(origin->value().data(), origin->value().size()),
            host == request.end() ? std::string_view()
                                  : std::string_view(host->value().data(),
                                                     host->value().size()))) {
      server_.Log(logged + " 403");
      Answer(http::status::forbidden, "The page's origin is not this server.",
             true, version);
      return;
    }
  }
  if (path == "/logout") {
    const auto cookies = request.equal_range(http::field::cookie);
    for (auto it = cookies.first; it != cookies.second; ++it) {
      const std::string_view header(it->value().data(), it->value().size());
      if (auto id = CookieValue(header, kSessionCookie)) {
        server_.loginSessions.Remove(*id);
      }
    }
    server_.Log(logged + " 303, logged out");
    auto response =
        std::make_shared<Response>(http::status::see_other, version);
    response->set(http::field::location, "/login");
    response->set(http::field::set_cookie,
                  SessionCookie({}, server_.settings.secureCookies, {}));
    Send(std::move(response), close);
    return;
  }
  LoginForm form;
  std::string error;
  const auto type = request.find(http::field::content_type);
  if (!ParseLoginForm(
          type == request.end()
              ? std::string_view()
              : std::string_view(type->value().data(), type->value().size()),
          request.body(), &form, &error)) {
    server_.CountUnauthenticated(/*malformed=*/true, logged);
    Answer(http::status::bad_request, error, /*close=*/true, version);
    return;
  }
  if (!server_.users) {
    server_.CountUnauthenticated(/*malformed=*/false, logged);
    Answer(http::status::unauthorized,
           "This server has no accounts; open it with its access token.",
           /*close=*/true, version);
    return;
  }
  const std::string client = ClientAddress();
  const std::chrono::seconds wait =
      server_.loginThrottle.Wait(client, form.name, LoginClock::now());
  if (wait.count() > 0) {
    server_.CountUnauthenticated(/*malformed=*/false, logged);
    auto response =
        std::make_shared<Response>(http::status::too_many_requests, version);
    response->set(http::field::retry_after, std::to_string(wait.count()));
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Too many failed logins; try again in " +
                       std::to_string(wait.count()) + " s.\n";
    Send(std::move(response), /*close=*/true);
    return;
  }
  // A name without a user costs the check of a password too, so that the
  // answer's time does not tell which names exist.
  std::optional<User> user = server_.users->Find(
      form.name, [this](const std::string& line) { server_.Log(line); });
  // Counted as failed now, taken back on success: checks that run at once
  // cannot all pass the free failures.
  const std::string blocked =
      server_.loginThrottle.Failed(client, form.name, LoginClock::now());
  if (!blocked.empty()) server_.Log("POST /login: " + blocked);
  const bool queued =
      server_.passwordCheckers->Submit([self = shared_from_this(), form, user,
                                        client, closeAfterLogin, version] {
        const std::string& hash =
            user ? user->hash : PasswordCheckers::DecoyHash();
        const bool ok = VerifyPassword(form.password, hash) && user;
        asio::dispatch(self->stream_.get_executor(), [self, ok, form, hash,
                                                      client, closeAfterLogin,
                                                      version] {
          self->FinishLogin(ok, form, hash, client, closeAfterLogin, version);
        });
      });
  if (!queued) {
    server_.loginThrottle.NotChecked(client, form.name);
    server_.Log("POST /login 503: every password check is taken");
    auto response =
        std::make_shared<Response>(http::status::service_unavailable, version);
    response->set(http::field::retry_after, "1");
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "The server is busy with other logins; try again.\n";
    Send(std::move(response), /*close=*/true);
  }
}

void HttpConnection::FinishLogin(bool ok, const LoginForm& form,
                                 const std::string& hash,
                                 const std::string& client, bool close,
                                 unsigned version) {
  const auto now = LoginClock::now();
  if (!ok) {
    server_.CountUnauthenticated(/*malformed=*/false, "POST /login");
    Answer(http::status::unauthorized, "The name or the password is wrong.",
           /*close=*/true, version);
    return;
  }
  server_.loginThrottle.Succeeded(client, form.name);
  const std::string id = server_.loginSessions.Create(form.name, hash, now);
  const std::string next = SafeNext(form.next);
  server_.Log("POST /login: " + form.name + " logged in from " + client);
  auto response = std::make_shared<Response>(
      form.json ? http::status::ok : http::status::see_other, version);
  response->set(http::field::set_cookie,
                SessionCookie(id, server_.settings.secureCookies,
                              server_.settings.login.sessionLifetime));
  if (form.json) {
    response->set(http::field::content_type, "application/json");
    response->body() = nlohmann::json{{"next", next}}.dump();
  } else {
    response->set(http::field::location, next);
  }
  Send(std::move(response), close);
}

bool HttpConnection::MaySeeAll(const std::vector<Nimbo::StreamId>& streams) {
  if (access_.cameras.empty()) return true;
  std::vector<Nimbo::RecordStore::StreamSummary> known;
  std::string error;
  if (!server_.store.ListStreams(&known, &error)) return false;
  return std::all_of(
      streams.begin(), streams.end(), [&](const Nimbo::StreamId& wanted) {
        const std::string id = StreamIdText(wanted);
        return std::any_of(known.begin(), known.end(), [&](const auto& s) {
          return StreamIdText(s.info.id) == id &&
                 access_.MaySee(s.info.name, id);
        });
      });
}

void HttpConnection::ListStreams(bool keepAlive, unsigned version) {
  // Nothing thrown here (an allocation that fails) may leave the handler.
  try {
    auto busy = server_.TakeSlowSlot();
    if (!busy) {
      Answer(http::status::service_unavailable, kBusySentence, !keepAlive,
             version);
      return;
    }
    // The store's list is a query on its own connection: on a worker.
    asio::post(server_.workers, [self = shared_from_this(), keepAlive, version,
                                 busy] {
      try {
        std::vector<Nimbo::RecordStore::StreamDetails> streams;
        std::string error;
        const bool ok = self->server_.store.DescribeStreams(
            &streams, &error, StreamsJsonOptions());
        // A camera list shows its own streams only.
        streams.erase(
            std::remove_if(streams.begin(), streams.end(),
                           [&](const Nimbo::RecordStore::StreamDetails& d) {
                             return !self->access_.MaySee(
                                 d.summary.info.name,
                                 StreamIdText(d.summary.info.id));
                           }),
            streams.end());
        std::string body = ok ? StreamsJson(streams) : std::string();
        asio::dispatch(self->stream_.get_executor(), [self, ok, keepAlive,
                                                      version, error,
                                                      body = std::move(body)] {
          if (!ok) {
            self->server_.Log("GET /api/streams 500: " + error);
            self->Answer(http::status::internal_server_error,
                         "The store cannot be read.", !keepAlive, version);
            return;
          }
          self->server_.Log("GET /api/streams 200");
          auto response = std::make_shared<Response>(http::status::ok, version);
          response->set(http::field::content_type, "application/json");
          response->body() = body;
          self->Send(std::move(response), !keepAlive);
        });
      } catch (const std::exception& e) {
        // The connection cannot be answered from this thread; it closes
        // once its last handler is gone.
        self->server_.Log(std::string("GET /api/streams 500: ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    server_.Log(std::string("GET /api/streams 500: ") + e.what());
    Close();
  }
}

void HttpConnection::Export(std::string_view query, bool keepAlive,
                            unsigned version) {
  ExportRequest request;
  std::string error;
  if (!ParseExportRequest(QueryParameter(query, "streams").value_or(""),
                          QueryParameter(query, "from").value_or(""),
                          QueryParameter(query, "to").value_or(""),
                          server_.settings.maxExportMs, &request, &error)) {
    server_.Log("GET /api/export 400");
    Answer(http::status::bad_request, error, !keepAlive, version);
    return;
  }
  // Nothing thrown here (an allocation that fails) may leave the handler:
  // it would end the network thread and every viewer on it.
  try {
    beast::error_code ec;
    const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    const std::string client =
        ec ? std::string() : remote.address().to_string();
    const char* refusal = "";
    auto slot = server_.TakeExportSlot(client, &refusal);
    if (!slot) {
      server_.Log("GET /api/export 503");
      Answer(http::status::service_unavailable, refusal, !keepAlive, version);
      return;
    }
    auto busy = server_.TakeSlowSlot();
    if (!busy) {
      Answer(http::status::service_unavailable, kBusySentence, !keepAlive,
             version);
      return;
    }
    // A search and a remux: seconds of work, on a worker.
    asio::post(server_.workers, [self = shared_from_this(), request, keepAlive,
                                 version, slot, busy] {
      ExportResult result = ExportResult::kFailed;
      ExportedClip clip;
      std::string failure;
      std::string detail;
      try {
        if (!self->MaySeeAll(request.streams)) {
          asio::dispatch(
              self->stream_.get_executor(), [self, keepAlive, version, slot] {
                self->server_.Log("GET /api/export 403: a camera outside " +
                                  self->access_.user + "'s list");
                self->Answer(http::status::forbidden,
                             "This account may not see that camera.",
                             !keepAlive, version);
              });
          return;
        }
        result = ExportClipFile(
            self->server_.store, self->server_.settings.storePath, request,
            self->server_.settings.maxExportBytes, self->server_.exportTempDir,
            &clip, &failure, &detail);
      } catch (const std::exception& e) {
        result = ExportResult::kFailed;
        failure = "The export failed.";
        detail = e.what();
      } catch (...) {
        result = ExportResult::kFailed;
        failure = "The export failed.";
        detail = "an unknown exception";
      }
      try {
        auto file = std::make_shared<ExportedClip>(std::move(clip));
        asio::dispatch(
            self->stream_.get_executor(),
            [self, result, file, slot, failure, detail, keepAlive, version] {
              self->SendExport(result, file, slot, failure, detail, keepAlive,
                               version);
            });
      } catch (const std::exception& e) {
        // The connection cannot be answered from this thread; it closes
        // once its last handler is gone.
        self->server_.Log(std::string("GET /api/export 500: ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    server_.Log(std::string("GET /api/export 500: ") + e.what());
    try {
      Answer(http::status::internal_server_error, "The export failed.", true,
             version);
    } catch (const std::exception&) {
      Close();
    }
  }
}

void HttpConnection::SendExport(ExportResult result,
                                std::shared_ptr<ExportedClip> clip,
                                std::shared_ptr<Server::Impl::ExportSlot> slot,
                                const std::string& error,
                                const std::string& detail, bool keepAlive,
                                unsigned version) {
  try {
    if (result != ExportResult::kOk) {
      const auto status = result == ExportResult::kNothing
                              ? http::status::not_found
                          : result == ExportResult::kTooLarge
                              ? http::status::payload_too_large
                              : http::status::internal_server_error;
      server_.Log("GET /api/export " +
                  std::to_string(static_cast<int>(status)) + ": " +
                  (detail.empty() ? error : detail));
      Answer(status, error, !keepAlive, version);
      return;
    }
    // The body is read from the file as the socket drains.
    auto response = std::make_shared<http::response<http::file_body>>(
        http::status::ok, version);
    response->set(http::field::content_type, "video/mp4");
    response->set(http::field::content_disposition,
                  "attachment; filename=\"export.mp4\"");
    beast::file file;
    file.native_handle(clip->Release());
    beast::error_code ec;
    response->body().reset(std::move(file), ec);
    if (ec) {
      server_.Log("GET /api/export 500: the clip cannot be read: " +
                  ec.message());
      Answer(http::status::internal_server_error, "The export failed.", true,
             version);
      return;
    }
    // Logged as the body starts; a body cut off is logged again.
    server_.Log("GET /api/export 200, sending " +
                std::to_string(response->body().size()) + " bytes");
    Send(std::move(response), !keepAlive, std::move(slot), /*logCut=*/true);
  } catch (const std::exception& e) {
    server_.Log(std::string("GET /api/export 500: ") + e.what());
    try {
      Answer(http::status::internal_server_error, "The export failed.", true,
             version);
    } catch (const std::exception&) {
      Close();
    }
  }
}

}  // namespace

Credential Server::Impl::Authorize(const Request& request,
                                   std::string_view query, Access* access) {
  Credentials given;
  given.queryToken = QueryParameter(query, "token");
  const auto auth = request.find(http::field::authorization);
  if (auth != request.end()) {
    given.authorization =
        std::string_view(auth->value().data(), auth->value().size());
  }
  const auto cookies = request.equal_range(http::field::cookie);
  for (auto it = cookies.first; it != cookies.second; ++it) {
    given.cookies.emplace_back(it->value().data(), it->value().size());
  }
  return nimbo_server::Authorize(
      given, settings.token, LoginClock::now(), loginSessions, users.get(),
      [this](const std::string& line) { Log(line); }, access);
}

namespace {

// `host` ("name:port", "[v6]:port") names this machine: localhost, a name
// the operator allowed, or an IP address of one of its interfaces.
bool OriginHostIsOurs(std::string_view host,
                      const std::vector<std::string>& allowed) {
  std::string name(host);
  if (!name.empty() && name.front() == '[') {
    const std::size_t end = name.find(']');
    if (end == std::string::npos) return false;
    name = name.substr(1, end - 1);
  } else if (const std::size_t colon = name.rfind(':');
             colon != std::string::npos) {
    name.resize(colon);
  }
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  if (name == "localhost") return true;
  for (const std::string& a : allowed) {
    if (beast::iequals(a, name)) return true;
  }
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(name, ec);
  if (ec) return false;
  if (address.is_loopback()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool ours = false;
  for (const ifaddrs* i = list; i != nullptr && !ours; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      ours = asio::ip::address_v4(bytes) == address.to_v4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin6_addr, bytes.size());
      ours = asio::ip::address_v6(bytes) == address.to_v6();
    }
  }
  ::freeifaddrs(list);
  return ours;
}

}  // namespace

bool Server::Impl::OriginAllowed(std::string_view given,
                                 std::string_view host) const {
  if (given == origin) return true;
  // The page's scheme: https only, with TLS.
  const std::string scheme = tls ? "https://" : "http://";
  // A page opened as localhost on a loopback address.
  if ((bound.host == "127.0.0.1" || bound.host == "::1") &&
      given == scheme + "localhost:" + std::to_string(bound.port)) {
    return true;
  }
  // Listening on every address: the page's origin is whatever host the
  // browser reached the server by.
  return IsWildcard(bound) && !host.empty() &&
         given == scheme + std::string(host) &&
         OriginHostIsOurs(host, settings.allowedOriginHosts);
}

void Server::Impl::Accept() {
  if (!acceptor.is_open()) return;
  // Held first, then the count looked at: a connection that closes in
  // between sees the hold and resumes accepting.
  acceptHeld.store(true);
  if (openConnections.load() >= connectionLimit) {
    heldAtLimit.fetch_add(1);
    ArmRefusalLog();
    return;
  }
  acceptHeld.store(false);
  acceptor.async_accept(
      asio::make_strand(NextContext()),
      [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
          return;
        }
        if (ec == asio::error::no_descriptors ||
            ec == beast::error_code(ENFILE, beast::system_category()) ||
            ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
          // The connection stays in the listen queue; accepting again at
          // once would only spin.
          heldForDescriptors.fetch_add(1);
          ArmRefusalLog();
          acceptRetry.expires_after(kAcceptRetry);
          acceptRetry.async_wait([this](beast::error_code waited) {
            if (!waited) Accept();
          });
          return;
        }
        if (!ec) Admit(std::move(socket));
        Accept();
      });
}

void Server::Impl::Admit(tcp::socket socket) {
  openConnections.fetch_add(1);
  ConnectionSlot slot(*this);
  // Only this strand adds to the count: it cannot pass the limit between
  // the look and the start.
  if (pendingConnections.load() >= settings.maxPending) {
    Refuse(Refusal::kPending);
    std::make_shared<RefusedConnection>(
        Transport(std::move(socket), tls.get()), std::move(slot), *this,
        "The server is at its limit of connections waiting to be served; "
        "try again later.")
        ->Run();
    return;
  }
  const std::uint64_t id = ++nextConnectionId;
  auto connection = std::make_shared<HttpConnection>(
      Transport(std::move(socket), tls.get()), std::move(slot), *this, id);
  AddUnauthenticated(id, connection);
  connection->Run();
}

void Server::Impl::AddUnauthenticated(
    std::uint64_t id, std::weak_ptr<HttpConnection> connection) {
  std::weak_ptr<HttpConnection> oldest;
  {
    std::lock_guard<std::mutex> lock(unauthenticatedMutex);
    if (!unauthenticated.empty() &&
        unauthenticated.size() >= unauthenticatedLimit) {
      oldest = std::move(unauthenticated.begin()->second);
      unauthenticated.erase(unauthenticated.begin());
    }
    unauthenticated.emplace(id, std::move(connection));
  }
  // The oldest, not the new one: a client without the token that holds its
  // connections open would otherwise keep every newcomer out, and each
  // newcomer has not shown its token yet either.
  if (auto victim = oldest.lock()) victim->Evict();
}

void Server::Impl::LogRefusals() {
  refusalLogArmed.store(false);
  constexpr const char* kWhy[] = {
      "at the session limit", "at the limit of connections waiting",
      "out of file descriptors",
      "waiting without the token, for newer ones past their limit"};
  const std::size_t kLimit[] = {sessionLimit, settings.maxPending, 0,
                                unauthenticatedLimit};
  std::uint64_t total = 0;
  std::string reasons;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::uint64_t n = refused[i].exchange(0);
    if (n == 0) continue;
    total += n;
    reasons += (reasons.empty() ? ": " : ", ") + std::to_string(n) + " " +
               kWhy[i] +
               (kLimit[i] != 0 ? " (" + std::to_string(kLimit[i]) + ")" : "");
  }
  const std::uint64_t malformed = malformedRequests.exchange(0);
  const std::uint64_t tokenless = tokenlessRequests.exchange(0);
  if (malformed + tokenless != 0) {
    std::string last;
    {
      std::lock_guard<std::mutex> lock(lastUnauthenticatedMutex);
      last.swap(lastUnauthenticated);
    }
    Log("answered " + std::to_string(malformed + tokenless) +
        " requests without a valid access token in the last second: " +
        std::to_string(tokenless) + " with 401, " + std::to_string(malformed) +
        " malformed with 400" + (last.empty() ? "" : "; the last: " + last));
  }
  const std::uint64_t atLimit = heldAtLimit.exchange(0);
  const std::uint64_t outOfFiles = heldForDescriptors.exchange(0);
  const std::uint64_t busy = busyRequests.exchange(0);
  if (total == 0 && atLimit == 0 && outOfFiles == 0 && busy == 0) return;
  const std::string queueFull = " with the queue of slow requests full (" +
                                std::to_string(settings.maxQueuedRequests) +
                                ")";
  std::string line =
      total == 0 && busy != 0
          ? "refused " + std::to_string(busy) +
                " requests with 503 in the last second" + queueFull
          : "refused " + std::to_string(total) +
                " connections with 503 in the last second" + reasons;
  if (total != 0 && busy != 0) {
    line += "; " + std::to_string(busy) + " requests" + queueFull;
  }
  if (atLimit != 0) {
    line += "; accepting held " + std::to_string(atLimit) +
            " times at the connection limit (" +
            std::to_string(connectionLimit) + ")";
  }
  if (outOfFiles != 0) {
    line += "; accepting held " + std::to_string(outOfFiles) +
            " times out of file descriptors";
  }
  Log(line);
}

bool Server::Impl::FitLimits(std::string* error) {
  const std::size_t limit = OpenFileLimit();
  const std::size_t open = OpenDescriptors().value_or(0);
  const std::size_t fixed =
      open + kReservedDescriptors + settings.maxExports * kDescriptorsPerExport;
  const std::size_t perSession =
      std::max<std::size_t>(1, settings.descriptorsPerSession);
  const std::size_t room = limit > fixed ? limit - fixed : 0;
  const std::size_t fit =
      room > kRoomForOthers ? (room - kRoomForOthers) / perSession : 0;
  const std::string files =
      "the open-file limit of " +
      (limit == SIZE_MAX ? std::string("no bound") : std::to_string(limit));
  if (fit == 0) {
    *error = files + " leaves no room for a session (" + std::to_string(open) +
             " descriptors are open)";
    return false;
  }
  if (settings.maxConnections <= settings.maxSessions) {
    *error = "the connection limit must be larger than the session limit";
    return false;
  }
  sessionLimit = std::min(settings.maxSessions, fit);
  // Each session takes its socket and perSession - 1 more; every other
  // connection its socket.
  connectionLimit =
      std::min(settings.maxConnections, room - sessionLimit * (perSession - 1));
  std::string line =
      files + " (" + std::to_string(open) + " open at start, " +
      std::to_string(fixed - open) + " kept for the server) holds " +
      std::to_string(fit) + " sessions at about " + std::to_string(perSession) +
      " descriptors each; session limit " + std::to_string(sessionLimit);
  if (sessionLimit < settings.maxSessions) {
    line += " (lowered from " + std::to_string(settings.maxSessions) + ")";
  }
  line += ", connection limit " + std::to_string(connectionLimit);
  if (connectionLimit < settings.maxConnections) {
    line += " (lowered from " + std::to_string(settings.maxConnections) + ")";
  }
  line += ", waiting limit " + std::to_string(settings.maxPending);
  // Never all of the waiting or open connections: those who show the token
  // keep the rest.
  const std::size_t lower = std::min(settings.maxPending, connectionLimit);
  unauthenticatedLimit = settings.maxUnauthenticated != 0
                             ? std::min(settings.maxUnauthenticated, lower)
                             : std::max<std::size_t>(1, lower / 4);
  refusalHoldLimit = unauthenticatedLimit;
  line += ", limit of connections without the token " +
          std::to_string(unauthenticatedLimit);
  Log(line);
  return true;
}

Server::Impl::~Impl() {
  stopping.store(true);
  passwordCheckers.reset();
  // Let the workers finish what they hold (sessions being destroyed, lists
  // being read), then destroy every service still open, before the
  // io_context drops the connections' handlers.
  workers.join();
  sessionWorkers.join();
  LogRefusals();  // what the last second counted
  std::map<std::uint64_t, std::shared_ptr<PlayerSession>> left;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    left.swap(sessions);
  }
  for (auto& entry : left) entry.second->Close();
}

Server::Server(ServerSettings settings, Nimbo::RecordStore::Database& store)
    : impl_(std::make_unique<Impl>(std::move(settings), store)) {}

// Defined here because Impl is a complete type only in this unit.
Server::~Server() = default;

bool Server::Start(std::string* error) {
  const ServerSettings& settings = impl_->settings;
  if (settings.tlsCertFile.empty() != settings.tlsKeyFile.empty()) {
    *error = "TLS needs both a certificate and its key";
    return false;
  }
  std::string certificate;
  if (!settings.tlsCertFile.empty()) {
    impl_->tls = MakeTlsContext(settings.tlsCertFile, settings.tlsKeyFile,
                                &certificate, error);
    if (!impl_->tls) return false;
  }
  if (!impl_->settings.usersFile.empty()) {
    impl_->users = std::make_unique<UserDirectory>(impl_->settings.usersFile);
    if (!impl_->users->Load(error)) return false;
    // Made now, not by the first login of an unknown name, whose answer
    // would otherwise be slower than a wrong password's.
    PasswordCheckers::DecoyHash();
  }
  if (!impl_->loginSessions.Open(
          impl_->settings.sessionsFile, impl_->settings.token,
          impl_->users.get(),
          [impl = impl_.get()](const std::string& line) { impl->Log(line); },
          error)) {
    return false;
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl_->settings.listen.host, ec);
  if (ec) {
    *error =
        "cannot listen on " + impl_->settings.listen.host + ": " + ec.message();
    return false;
  }
  const tcp::endpoint endpoint(address, impl_->settings.listen.port);
  tcp::acceptor& acceptor = impl_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec) ||
      acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) ||
      acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    *error = "cannot listen on " + OriginOf(impl_->settings.listen).substr(7) +
             ": " + ec.message();
    return false;
  }
  impl_->bound = impl_->settings.listen;
  impl_->bound.port = acceptor.local_endpoint().port();
  impl_->origin = OriginOf(impl_->bound, impl_->tls != nullptr);
  // Each network thread's reactor (its epoll, wake-up and timer
  // descriptors) is made now, by a socket on its context, rather than by
  // its first connection, when descriptors may be short: Asio throws then.
  try {
    for (auto& context : impl_->contexts) tcp::socket made(*context);
  } catch (const std::exception& e) {
    *error = std::string("cannot start the network threads: ") + e.what();
    acceptor.close(ec);
    return false;
  }
  if (!impl_->FitLimits(error)) {
    acceptor.close(ec);
    return false;
  }
  if (impl_->tls) {
    impl_->Log("serving HTTPS and WSS only (TLS 1.2 and later), certificate " +
               settings.tlsCertFile + ": " + certificate);
  } else if (!IsLoopback(impl_->bound)) {
    impl_->Log("WARNING: serving plain HTTP beyond loopback on " +
               impl_->origin.substr(7) +
               ": traffic is not encrypted, the access token included; "
               "anyone on the network path can read and replay it");
  }
  // What a killed server's exports left.
  if (const std::size_t stale =
          RemoveStaleExportFolders(impl_->exportTempDir)) {
    impl_->Log("removed " + std::to_string(stale) + " stale export folder(s)");
  }
  impl_->Accept();
  return true;
}

std::uint16_t Server::Port() const { return impl_->bound.port; }

std::string Server::Url() const {
  return impl_->origin + "/?token=" + impl_->settings.token;
}

void Server::Run(bool stopOnSignal) {
  std::optional<asio::signal_set> signals;
  if (stopOnSignal) {
    signals.emplace(*impl_->contexts.front(), SIGINT, SIGTERM);
    signals->async_wait([this](beast::error_code ec, int) {
      if (!ec) Stop();
    });
  }
  // A handler that throws ends its own connection's work (the connection
  // is released with the handler), never the network thread and with it
  // every other viewer: run() returns with the exception and is run again.
  const auto serve = [this](asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        impl_->Log(std::string("a request's handler failed: ") + e.what());
      } catch (...) {
        impl_->Log("a request's handler failed");
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([&serve, this, i] { serve(*impl_->contexts[i]); });
  }
  serve(*impl_->contexts.front());
  for (std::thread& t : threads) t.join();
}

void Server::Stop() {
  // May be called from any thread, also before Run, where the task waits until the contexts start.
  // Stopping overrides the work guards, and open connections are dropped rather than finished;
  // their handlers are destroyed with the contexts.
  asio::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& context : impl_->contexts) context->stop();
  });
}

std::size_t Server::ActiveSessions() const {
  // Counts reserved slots, so handshakes in progress and sessions still waiting to be closed are
  // included.
  return impl_->activeSessions.load();
}

std::uint64_t Server::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(impl_->sessionsMutex);
  std::uint64_t most = 0;
  for (const auto& entry : impl_->sessions) {
    most = std::max(most, entry.second->QueuedBytes());
  }
  return most;
}

std::size_t Server::SessionLimit() const { return impl_->sessionLimit; }

std::size_t Server::ConnectionLimit() const { return impl_->connectionLimit; }
std::size_t Server::ActiveExports() const {
  return impl_->exportsRunning.load();
}

std::size_t Server::UnauthenticatedLimit() const {
  return impl_->unauthenticatedLimit;
}

}  // namespace nimbo_server
