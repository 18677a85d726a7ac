// The one unit that includes Beast and Asio (they compile slowly).
#include "nimbo-server/Server.h"

#include <algorithm>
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
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "nimbo-server/Assets.h"
#include "nimbo-server/Export.h"
#include "nimbo-server/PlayerSession.h"
#include "nimbo-server/StreamsJson.h"
#include "nimbo-server/Token.h"

namespace nimbo_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// An HTTP request carries no body worth more than this (only GET is served).
constexpr std::size_t kMaxBodyBytes = 1024;

bool IsWildcard(const ListenAddress& address) {
  return address.host == "0.0.0.0" || address.host == "::";
}

// The value of query parameter `key` in `query` ("a=1&b=2"), if present.
std::optional<std::string_view> QueryParameter(std::string_view query,
                                               std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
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
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

// The page with the token in the links to its files (every request needs
// it; the page has it in its own address too).
std::string IndexPage(const std::string& token) {
  const Asset* page = FindAsset("index.html");
  std::string body(page->Body());
  const std::string encoded = PercentEncode(token);
  constexpr std::string_view kMark = "{{token}}";
  for (std::size_t at = body.find(kMark); at != std::string::npos;
       at = body.find(kMark, at + encoded.size())) {
    body.replace(at, kMark.size(), encoded);
  }
  return body;
}

}  // namespace

struct Server::Impl {
  Impl(ServerSettings s, Nimbo::RecordStore::Database& db)
      : settings(std::move(s)),
        store(db),
        contexts(MakeContexts(settings.threads)),
        acceptor(asio::make_strand(*contexts.front())),
        workers(2) {
    for (auto& context : contexts) guards.emplace_back(context->get_executor());
  }

  ~Impl();

  void Log(const std::string& line) {
    if (settings.log) {
      settings.log(line);
    } else {
      std::fprintf(stderr, "nimbo-server: %s\n", line.c_str());
    }
  }

  void Accept();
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
  // Reserves a session slot; false when all are taken.
  bool ReserveSession() {
    std::size_t n = activeSessions.load();
    do {
      if (n >= settings.maxSessions) return false;
    } while (!activeSessions.compare_exchange_weak(n, n + 1));
    return true;
  }
  // Destroys the session's service on a worker, then frees its slot.
  void CloseSession(std::uint64_t id) {
    asio::post(workers, [this, id] {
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

  const ServerSettings settings;
  Nimbo::RecordStore::Database& store;
  ListenAddress bound;  // with the real port, once started
  std::string origin;
  std::atomic<std::size_t> activeSessions{0};
  std::atomic<std::size_t> openConnections{0};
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
  // After the fields above, so destroyed before them: the io_contexts'
  // destructors destroy the connections' handlers, whose destructors count
  // those fields down.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Keep each context's thread in run() while its context has no work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
      guards;
  tcp::acceptor acceptor;
  asio::thread_pool workers;
};

namespace {

// One viewer's WebSocket: reads control messages, writes frames and texts
// in order, one write at a time. Runs on its strand; SessionSink calls come
// from any thread and are posted to it.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, Server::Impl& server, std::uint64_t id)
      : ws_(std::move(socket)),
        writeTimer_(ws_.get_executor()),
        server_(server),
        id_(id) {}

  void Run(Request request);

  // From any thread.
  void Post(bool binary, std::string message) {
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

  void OnAccept(beast::error_code ec);
  void OnOpened(bool ok, const std::string& error);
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

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer writeTimer_;
  beast::flat_buffer readBuffer_;
  std::deque<Outgoing> queue_;
  std::size_t queuedTexts_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool sessionOpen_ = false;
  Server::Impl& server_;
  const std::uint64_t id_;
  std::shared_ptr<PlayerSession> session_;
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

 private:
  std::weak_ptr<WsSession> ws_;
};

void WsSession::Run(Request request) {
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
  ws_.async_accept(request, beast::bind_front_handler(&WsSession::OnAccept,
                                                      shared_from_this()));
}

void WsSession::OnAccept(beast::error_code ec) {
  if (ec) {
    // The slot was reserved for a session that never opened.
    server_.activeSessions.fetch_sub(1);
    closing_ = true;
    return;
  }
  SessionSettings settings;
  settings.clientSessionId = id_;
  settings.streamFlowId = static_cast<std::uint8_t>(id_ & 0xFF);
  settings.windowBytes = server_.settings.windowBytes;
  session_ = std::make_shared<PlayerSession>(
      server_.store, settings, std::make_shared<WsSink>(weak_from_this()));
  {
    std::lock_guard<std::mutex> lock(server_.sessionsMutex);
    server_.sessions.emplace(id_, session_);
  }
  sessionOpen_ = true;
  // Create opens a read query (a connection and a thread): not on the
  // network threads.
  asio::post(server_.workers, [self = shared_from_this()] {
    std::string error;
    // What the recorder stored of each stream's codecs (the audio's
    // configuration); a stream it cannot tell plays with what its frames say.
    std::vector<Nimbo::RecordStore::StreamSummary> streams;
    std::map<Nimbo::StreamId, Nimbo::HostMedia::StreamCodecs> codecs;
    if (self->server_.store.ListStreams(&streams, &error)) {
      for (const auto& s : streams) {
        Nimbo::HostMedia::StreamCodecs c;
        if (Nimbo::HostMedia::DecodeStreamCodecs(s.info.codec, &c)) {
          codecs.emplace(s.info.id, std::move(c));
        }
      }
    }
    self->session_->SetCodecs(std::move(codecs));
    const bool ok = self->session_->Open(&error);
    asio::dispatch(self->ws_.get_executor(),
                   [self, ok, error] { self->OnOpened(ok, error); });
  });
}

void WsSession::OnOpened(bool ok, const std::string& error) {
  if (!ok) {
    server_.Log("session " + std::to_string(id_) + ": " + error);
    SendError("The store cannot be read.");
    Shutdown();
    return;
  }
  server_.Log("session " + std::to_string(id_) + " opened");
  Read();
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
    if (ParsePlayerMessage(text, &command, &error)) {
      session_->Handle(command);  // sends its own error messages
    } else {
      SendError(error);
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
  if (!writing_) Write();
}

void WsSession::Write() {
  writing_ = true;
  Outgoing& next = queue_.front();
  writeTimer_.expires_after(server_.settings.writeTimeout);
  writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;  // cancelled: the write completed
    self->server_.Log("session " + std::to_string(self->id_) +
                      ": closed, the client stopped reading");
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  });
  ws_.binary(next.binary);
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
  if (!queue_.front().binary) --queuedTexts_;
  queue_.pop_front();
  if (!queue_.empty() && !closing_) Write();
}

void WsSession::Shutdown() {
  if (closing_) return;
  closing_ = true;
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
  HttpConnection(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)), server_(server) {}
  ~HttpConnection() { server_.openConnections.fetch_sub(1); }

  void Run() {
    asio::dispatch(
        stream_.get_executor(),
        beast::bind_front_handler(&HttpConnection::Read, shared_from_this()));
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(server_.settings.maxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(server_.settings.requestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&HttpConnection::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset) {
      Close();
      return;
    }
    if (ec) {
      // Malformed or too large: one answer, then the connection ends.
      const bool tooLarge = ec == http::error::header_limit ||
                            ec == http::error::body_limit ||
                            ec == http::error::buffer_overflow;
      Answer(
          http::status::bad_request,
          tooLarge ? "The request is too large." : "The request is malformed.",
          /*close=*/true);
      return;
    }
    Route(parser_->release());
  }

  void Route(Request request);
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
  // connection is gone.
  template <class Body>
  void Send(std::shared_ptr<http::response<Body>> response, bool close,
            std::shared_ptr<void> hold = nullptr) {
    response->set(http::field::server, "nimbo-server");
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    // The token travels in the page's URL: never hand it on.
    response->set("Referrer-Policy", "no-referrer");
    response->keep_alive(!close);
    response->prepare_payload();
    stream_.expires_after(server_.settings.writeTimeout);
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response, close, hold = std::move(hold)](
            beast::error_code ec, std::size_t) {
          if (ec || close) {
            self->Close();
          } else {
            self->Read();
          }
        });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl& server_;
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
  // The path only: the query holds the token.
  const std::string logged =
      std::string(request.method_string()) + " " + std::string(path);

  std::string_view given;
  if (auto fromQuery = QueryParameter(query, "token")) {
    given = *fromQuery;
  } else {
    const auto auth = request.find(http::field::authorization);
    if (auth != request.end()) {
      const std::string_view value(auth->value().data(), auth->value().size());
      constexpr std::string_view kBearer = "Bearer ";
      if (value.substr(0, kBearer.size()) == kBearer) {
        given = value.substr(kBearer.size());
      }
    }
  }
  if (!TokenEquals(given, server_.settings.token)) {
    server_.Log(logged + " 401");
    Answer(http::status::unauthorized, "A valid access token is needed.", close,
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
  if (path != "/" && path != "/api/streams" && path != "/api/export" &&
      path != "/ws" && asset == nullptr) {
    server_.Log(logged + " 404");
    Answer(http::status::not_found, "There is no such page.", close, version);
    return;
  }
  if (request.method() != http::verb::get) {
    server_.Log(logged + " 405");
    auto response =
        std::make_shared<Response>(http::status::method_not_allowed, version);
    response->set(http::field::allow, "GET");
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Only GET is served.\n";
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
      response->body() = IndexPage(server_.settings.token);
    } else {
      response->set(http::field::content_type, std::string(asset->contentType));
      response->body() = std::string(asset->Body());
    }
    Send(std::move(response), close);
    return;
  }
  if (path == "/api/export") {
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
    server_.Log(logged + " 503");
    Answer(http::status::service_unavailable,
           "Every viewer slot is taken; try again later.", true, version);
    return;
  }
  const std::uint64_t id = server_.nextSessionId.fetch_add(1) + 1;
  server_.Log(logged + " 101 session " + std::to_string(id));
  std::make_shared<WsSession>(stream_.release_socket(), server_, id)
      ->Run(std::move(request));
}

void HttpConnection::ListStreams(bool keepAlive, unsigned version) {
  // The store's list is a query on its own connection: on a worker.
  asio::post(server_.workers, [self = shared_from_this(), keepAlive, version] {
    std::vector<Nimbo::RecordStore::StreamDetails> streams;
    std::string error;
    const bool ok = self->server_.store.DescribeStreams(&streams, &error,
                                                        StreamsJsonOptions());
    std::string body = ok ? StreamsJson(streams) : std::string();
    asio::dispatch(
        self->stream_.get_executor(),
        [self, ok, keepAlive, version, error, body = std::move(body)] {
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
  });
}

void HttpConnection::Export(std::string_view query, bool keepAlive,
                            unsigned version) {
  ExportRequest request;
  std::string error;
  if (!ParseExportRequest(QueryParameter(query, "streams").value_or(""),
                          QueryParameter(query, "from").value_or(""),
                          QueryParameter(query, "to").value_or(""), &request,
                          &error)) {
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
    // A search and a remux: seconds of work, on a worker.
    asio::post(server_.workers, [self = shared_from_this(), request, keepAlive,
                                 version, slot] {
      ExportResult result = ExportResult::kFailed;
      ExportedClip clip;
      std::string failure;
      std::string detail;
      try {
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
    server_.Log("GET /api/export 200");
    Send(std::move(response), !keepAlive, std::move(slot));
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

bool Server::Impl::OriginAllowed(std::string_view given,
                                 std::string_view host) const {
  if (given == origin) return true;
  if (bound.host == "127.0.0.1" &&
      given == "http://localhost:" + std::to_string(bound.port)) {
    return true;
  }
  // Listening on every address: the page's origin is whatever host the
  // browser reached the server by.
  return IsWildcard(bound) && !host.empty() &&
         given == "http://" + std::string(host);
}

void Server::Impl::Accept() {
  acceptor.async_accept(
      asio::make_strand(NextContext()),
      [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
          return;
        }
        if (!ec) {
          if (openConnections.fetch_add(1) >= settings.maxConnections) {
            openConnections.fetch_sub(1);
            beast::error_code ignored;
            socket.close(ignored);
          } else {
            std::make_shared<HttpConnection>(std::move(socket), *this)->Run();
          }
        }
        Accept();
      });
}

Server::Impl::~Impl() {
  // Let the workers finish what they hold (sessions being destroyed, lists
  // being read), then destroy every service still open, before the
  // io_context drops the connections' handlers.
  workers.join();
  std::map<std::uint64_t, std::shared_ptr<PlayerSession>> left;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    left.swap(sessions);
  }
  for (auto& entry : left) entry.second->Close();
}

Server::Server(ServerSettings settings, Nimbo::RecordStore::Database& store)
    : impl_(std::make_unique<Impl>(std::move(settings), store)) {}

Server::~Server() = default;

bool Server::Start(std::string* error) {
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
  impl_->origin = OriginOf(impl_->bound);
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
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([this, i] { impl_->contexts[i]->run(); });
  }
  impl_->contexts.front()->run();
  for (std::thread& t : threads) t.join();
}

void Server::Stop() {
  asio::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& context : impl_->contexts) context->stop();
  });
}

std::size_t Server::ActiveSessions() const {
  return impl_->activeSessions.load();
}

std::size_t Server::ActiveExports() const {
  return impl_->exportsRunning.load();
}

}  // namespace nimbo_server
