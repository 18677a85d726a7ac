// The server with TLS, over loopback: certificates that the test makes with
// the openssl command (a CA and a server certificate for 127.0.0.1, in a
// temporary folder), HTTPS and WSS through Asio's SSL client trusting that
// CA, and the real binary run as a process for what it refuses at start.
// What it checks: the server speaks TLS 1.2 and later and nothing in the
// clear, a connection that never completes its handshake is closed at the
// first request's deadline and gives back its slot, a flood of handshakes
// holds up no viewer, bad certificate and key files are refused with the
// file and the reason, and plain HTTP beyond loopback needs --insecure-http.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "ServerClient.h"
#include "UpgradeBurst.h"
#include "nimbo-server/PlayerMessage.h"
#include "nimbo-server/Server.h"
#include "store_test_util.h"

namespace nimbo_server {
namespace {

using namespace nimbo_server_client;
using namespace std::chrono_literals;
namespace ssl = asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

const std::string kToken(48, 't');
constexpr int kRecords = 40;
constexpr std::int64_t kStart = 1700000000000;
constexpr std::size_t kPayload = 16 * 1024;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The certificates and keys, made once for all the cases.
class Certificates {
 public:
  static const Certificates& Get() {
    static const Certificates made;
    return made;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  Certificates() {
    dir_ = (std::filesystem::temp_directory_path() /
            ("nimbo-tls-" + std::to_string(::getpid())))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(Path("server.ext"))
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n";
    std::ofstream(Path("garbage.pem")) << "not a certificate\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    const std::vector<std::string> steps = {
        "req -x509 " + ec +
            " -nodes -keyout ca.key -out ca.pem -days 3 "
            "-subj /CN=nimbo-test-ca",
        "req " + ec +
            " -nodes -keyout server.key -out server.csr "
            "-subj /CN=localhost",
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 3 -extfile server.ext",
        "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "
        "other.key",
        "pkey -in server.key -aes256 -passout pass:secret -out locked.key",
        "req -x509 -newkey rsa:1024 -nodes -keyout weak.key -out weak.pem "
        "-days 3 -subj /CN=weak",
    };
    for (const std::string& step : steps) {
      const std::string command =
          "cd '" + dir_ + "' && openssl " + step + " >>openssl.log 2>&1";
      if (std::system(command.c_str()) != 0) {
        error_ =
            "openssl " + step + " failed:\n" + ReadAll(Path("openssl.log"));
        return;
      }
    }
    std::filesystem::copy_file(Path("server.key"), Path("shared.key"));
    std::filesystem::copy_file(Path("server.pem"), Path("cert-as-key.pem"));
    for (const char* key : {"ca.key", "server.key", "other.key", "locked.key",
                            "weak.key", "cert-as-key.pem"}) {
      ::chmod(Path(key).c_str(), 0600);
    }
    ::chmod(Path("shared.key").c_str(), 0644);
  }
  ~Certificates() { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string error_;
};

// A client context that trusts the test's CA alone; `maxVersion` caps the
// protocol (0: none), with OpenSSL's security level lowered so that the
// client may offer an old one at all.
std::unique_ptr<ssl::context> ClientContext(int maxVersion = 0) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->load_verify_file(Certificates::Get().Path("ca.pem"));
  context->set_verify_mode(ssl::verify_peer);
  if (maxVersion != 0) {
    SSL_CTX_set_security_level(context->native_handle(), 0);
    SSL_CTX_set_min_proto_version(context->native_handle(), 0);
    SSL_CTX_set_max_proto_version(context->native_handle(), maxVersion);
  }
  return context;
}

struct HttpsResult {
  int status = 0;  // 0: no answer (`error` says why)
  std::string body;
  std::string error;
  std::string cookie;  // Set-Cookie, if any
};

// One request over a new TLS connection, the certificate checked for the
// server's host.
HttpsResult Https(const ServerAddress& server, ssl::context& context,
                  const std::string& target,
                  const std::map<std::string, std::string>& headers = {},
                  std::chrono::milliseconds limit = 20s) {
  asio::io_context ioc;
  TlsStream stream(ioc, context);
  HttpsResult result;
  stream.set_verify_callback(ssl::host_name_verification(server.host));
  beast::get_lowest_layer(stream).expires_after(limit);
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  beast::get_lowest_layer(stream).connect(
      resolver.resolve(server.host, server.port), ec);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, server.HostHeader());
  for (const auto& h : headers) request.set(h.first, h.second);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // Asynchronous, so that the stream's timer bounds every step.
  if (!ec) {
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      if (e) {
        result.error = "handshake: " + e.message();
        return;
      }
      http::async_write(stream, request, [&](beast::error_code e, std::size_t) {
        if (e) {
          result.error = "write: " + e.message();
          return;
        }
        http::async_read(
            stream, buffer, response, [&](beast::error_code e, std::size_t) {
              if (e) {
                result.error = "read: " + e.message();
                return;
              }
              result.status = static_cast<int>(response.result_int());
              result.body = response.body();
              const auto cookie = response.find(http::field::set_cookie);
              if (cookie != response.end()) {
                result.cookie = std::string(cookie->value());
              }
            });
      });
    });
    ioc.run();
  } else {
    result.error = "connect: " + ec.message();
  }
  return result;
}

// A connection on which the test writes what it likes.
std::unique_ptr<tcp::socket> RawConnect(asio::io_context& ioc,
                                        const ServerAddress& server) {
  auto socket = std::make_unique<tcp::socket>(ioc);
  socket->connect(
      tcp::endpoint(asio::ip::make_address(server.host),
                    static_cast<std::uint16_t>(std::stoi(server.port))));
  return socket;
}

// What the server sends on `socket` until it ends it, or `limit` passes;
// `ended` says which.
std::string ReadUntilEnd(tcp::socket& socket, std::chrono::milliseconds limit,
                         bool* ended) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  *ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return received;
    pollfd readable{socket.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
      return received;
    }
    char chunk[4096];
    const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      *ended = true;
      return received;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certificates::Get().ok()) << Certificates::Get().error();
    path_ = Nimbo::test::FreshStorePath("tls");
    std::string error;
    auto writer = Nimbo::RecordStore::Writer::Open(
        path_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    Nimbo::RecordStore::StreamInfo info;
    info.id = stream_;
    info.name = "door";
    ASSERT_TRUE(writer->AddStream(info, &error)) << error;
    std::vector<Nimbo::RecordStore::Record> records;
    for (int i = 0; i < kRecords; ++i) {
      auto record =
          Nimbo::test::MakeRecord(stream_, kStart + i * 40, i % 10 == 0);
      record.extra[0].data.resize(kPayload, 7);
      records.push_back(std::move(record));
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
    store_ = Nimbo::RecordStore::Database::Open(path_, &error);
    ASSERT_TRUE(store_) << error;
    client_ = ClientContext();
  }

  void StartServer(const std::function<void(ServerSettings&)>& adjust = {}) {
    ServerSettings settings;
    std::string error;
    ASSERT_TRUE(ParseListenAddress("127.0.0.1:0", &settings.listen, &error));
    settings.token = kToken;
    settings.storePath = path_;
    settings.maxSessions = 8;
    settings.tlsCertFile = Certificates::Get().Path("server.pem");
    settings.tlsKeyFile = Certificates::Get().Path("server.key");
    settings.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    };
    if (adjust) adjust(settings);
    server_ = std::make_unique<Server>(settings, *store_);
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(ParseSecureServerUrl(server_->Url(), &address_))
        << server_->Url();
    thread_ = std::thread([this] { server_->Run(false); });
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
    std::lock_guard<std::mutex> lock(logMutex_);
    EXPECT_EQ(log_.find(kToken), std::string::npos) << log_;
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  // The play of the whole stream (within the server's window: nothing is
  // acked).
  std::string PlayMessage() const {
    return R"({"type":"play","streams":[")" + StreamIdText(stream_) +
           R"("],"from":)" + std::to_string(kStart) + R"(,"to":)" +
           std::to_string(kStart + kRecords * 40) + "}";
  }

  // `count` viewers over WSS that each play the stream to its end.
  std::vector<UpgradeOutcome> Play(std::size_t count,
                                   std::chrono::milliseconds limit = 60s) {
    BurstOptions options;
    options.play = PlayMessage();
    options.tls = client_.get();
    options.timeout = limit;
    return UpgradeBurst(address_, address_.Target("/ws"), count, options);
  }

  const Nimbo::StreamId stream_ = Nimbo::test::MakeStreamId(1);
  std::string path_;
  std::unique_ptr<Nimbo::RecordStore::Database> store_;
  std::unique_ptr<ssl::context> client_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  ServerAddress address_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(TlsServerTest, PagesAndViewersAreServedOverTls) {
  StartServer();
  EXPECT_EQ(server_->Url().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_NE(Log().find("serving HTTPS and WSS only"), std::string::npos);
  EXPECT_NE(Log().find("CN = localhost"), std::string::npos) << Log();

  // The token in the page's address is exchanged for a session cookie that
  // travels over TLS only.
  const HttpsResult exchanged = Https(address_, *client_, address_.Target("/"));
  EXPECT_EQ(exchanged.status, 303) << exchanged.error;
  EXPECT_NE(exchanged.cookie.find("; Secure"), std::string::npos)
      << exchanged.cookie;
  const HttpsResult page = Https(
      address_, *client_, "/",
      {{"Cookie", exchanged.cookie.substr(0, exchanged.cookie.find(';'))}});
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  const HttpsResult streams =
      Https(address_, *client_, address_.Target("/api/streams"));
  EXPECT_EQ(streams.status, 200) << streams.error;
  EXPECT_NE(streams.body.find("door"), std::string::npos) << streams.body;
  EXPECT_EQ(Https(address_, *client_, "/").status, 401);

  const std::vector<UpgradeOutcome> viewers = Play(2);
  for (const UpgradeOutcome& viewer : viewers) {
    EXPECT_EQ(viewer.status, 101) << viewer.error;
    EXPECT_TRUE(viewer.playedToEnd) << viewer.error;
  }

  // The page's origin is https: the same host over http is another origin.
  const std::string port = address_.port;
  const struct {
    std::string origin;
    int status;
  } origins[] = {
      {"https://127.0.0.1:" + port, 101},
      {"https://localhost:" + port, 101},
      {"http://127.0.0.1:" + port, 403},
      {"https://127.0.0.1:1", 403},
  };
  for (const auto& c : origins) {
    SCOPED_TRACE(c.origin);
    const HttpsResult upgrade =
        Https(address_, *client_, address_.Target("/ws"),
              {{"Connection", "Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"Origin", c.origin}});
    EXPECT_EQ(upgrade.status, c.status) << upgrade.error;
  }
}

TEST_F(TlsServerTest, OnlyTls12AndLaterIsSpoken) {
  StartServer();
  const struct {
    const char* name;
    int maxVersion;
    bool served;
  } cases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = ClientContext(c.maxVersion);
    const HttpsResult result =
        Https(address_, *context, address_.Target("/api/streams"));
    EXPECT_EQ(result.status, c.served ? 200 : 0) << result.error;
    if (!c.served) {
      EXPECT_NE(result.error.find("handshake"), std::string::npos)
          << result.error;
    }
  }
}

// HTTP in the clear to the TLS port: no HTTP answer comes back (what OpenSSL
// says, if anything, is a TLS alert), the connection ends, and the server
// serves the next client as before.
TEST_F(TlsServerTest, PlainHttpToTheTlsPortIsNotAnswered) {
  StartServer();
  asio::io_context ioc;
  const std::string requests[] = {
      "GET /?token=" + kToken + " HTTP/1.1\r\nHost: " + address_.HostHeader() +
          "\r\n\r\n",
      "GET /ws?token=" + kToken +
          " HTTP/1.1\r\nHost: " + address_.HostHeader() +
          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 8));
    auto socket = RawConnect(ioc, address_);
    asio::write(*socket, asio::buffer(request));
    bool ended = false;
    const std::string answer = ReadUntilEnd(*socket, 20s, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  }
  EXPECT_EQ(server_->ActiveSessions(), 0u);
  EXPECT_EQ(Https(address_, *client_, address_.Target("/api/streams")).status,
            200);
}

// Connections that connect and never complete a handshake (silent, or
// stopped inside their first TLS record) hold every connection slot: each is
// closed at the first request's deadline, and the client that waited behind
// them in the listen queue is served then.
TEST_F(TlsServerTest, AStalledHandshakeIsClosedAtTheDeadlineAndFreesItsSlot) {
  constexpr std::size_t kSlots = 4;
  StartServer([](ServerSettings& settings) {
    settings.firstRequestTimeout = 1s;
    settings.maxSessions = 1;
    settings.maxConnections = kSlots;
    settings.maxPending = 2 * kSlots;
    settings.maxUnauthenticated = kSlots;  // nobody is evicted
  });
  ASSERT_EQ(server_->ConnectionLimit(), kSlots);
  asio::io_context ioc;
  // A TLS record header that announces 200 bytes, of which none follow.
  const std::string stalls[] = {"", "", std::string("\x16\x03\x01\x00\xc8", 5),
                                std::string("\x16\x03\x01", 3)};
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (const std::string& sent : stalls) {
    stalled.push_back(RawConnect(ioc, address_));
    if (!sent.empty()) asio::write(*stalled.back(), asio::buffer(sent));
  }
  const HttpsResult behind =
      Https(address_, *client_, address_.Target("/api/streams"), {}, 30s);
  EXPECT_EQ(behind.status, 200) << behind.error;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE("stalled " + std::to_string(i));
    bool ended = false;
    EXPECT_EQ(ReadUntilEnd(*stalled[i], 20s, &ended), "");
    EXPECT_TRUE(ended);
  }
}

// Past the limit of connections without the token, the oldest makes room:
// one that completed its handshake is answered 503 over TLS, one still in
// its handshake is closed (nothing can be said to it before TLS).
TEST_F(TlsServerTest, EvictedConnectionsAreAnsweredOverTlsOrClosed) {
  StartServer(
      [](ServerSettings& settings) { settings.maxUnauthenticated = 2; });
  ASSERT_EQ(server_->UnauthenticatedLimit(), 2u);
  asio::io_context ioc;
  TlsStream secured(ioc, *client_);
  beast::get_lowest_layer(secured).connect(
      tcp::endpoint(asio::ip::make_address(address_.host),
                    static_cast<std::uint16_t>(std::stoi(address_.port))));
  secured.handshake(ssl::stream_base::client);
  auto handshaking = RawConnect(ioc, address_);
  asio::write(*handshaking, asio::buffer("\x16\x03\x01", 3));
  // Two newer ones: the secured one goes first, then the one handshaking.
  auto newer = RawConnect(ioc, address_);
  auto newest = RawConnect(ioc, address_);

  beast::get_lowest_layer(secured).expires_after(20s);
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  beast::error_code ec;
  http::read(secured, buffer, answer, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer.result_int(), 503u);
  EXPECT_NE(answer.body().find("without the access token"), std::string::npos)
      << answer.body();
  bool ended = false;
  EXPECT_EQ(ReadUntilEnd(*handshaking, 20s, &ended), "");
  EXPECT_TRUE(ended);
}

// While clients do handshakes as fast as they can and drop or hold them,
// and others open connections that stop inside their first record, new
// viewers are upgraded and play to the end, and the page's requests are
// answered, each within a generous bound.
TEST_F(TlsServerTest, AHandshakeFloodHoldsUpNoViewer) {
  StartServer([](ServerSettings& settings) {
    settings.maxSessions = 4;
    settings.maxPending = 64;
    settings.maxConnections = 256;
  });
  std::atomic<int> handshakes{0};
  const auto floodFor = 4s;
  std::vector<long> took;
  std::vector<std::string> failures;
  // A new viewer plays the stream to its end, then the stream list.
  const auto round = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<UpgradeOutcome> viewer = Play(1, 20s);
    const HttpsResult list =
        Https(address_, *client_, address_.Target("/api/streams"), {}, 20s);
    if (!viewer[0].playedToEnd)
      failures.push_back("viewer: " + viewer[0].error);
    if (list.status != 200) failures.push_back("list: " + list.error);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start)
            .count());
  };
  // Before the flood, for the figure printed below.
  std::string before;
  for (int i = 0; i < 3; ++i) before += " " + std::to_string(round());
  std::thread handshaker([&] {
    asio::io_context ioc;
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);
    std::vector<std::unique_ptr<TlsStream>> held;
    const auto end = std::chrono::steady_clock::now() + floodFor;
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; ++i) {
      auto stream = std::make_unique<TlsStream>(ioc, context);
      beast::error_code ec;
      beast::get_lowest_layer(*stream).socket().connect(
          tcp::endpoint(asio::ip::make_address(address_.host),
                        static_cast<std::uint16_t>(std::stoi(address_.port))),
          ec);
      if (!ec) stream->handshake(ssl::stream_base::client, ec);
      if (!ec) handshakes.fetch_add(1);
      // Every other one held open without a request.
      if (!ec && i % 2 == 0 && held.size() < 100) {
        held.push_back(std::move(stream));
      }
    }
  });
  std::thread staller([&] {
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> stalled;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0;
         i < 400 && std::chrono::steady_clock::now() < start + floodFor; ++i) {
      std::this_thread::sleep_until(start + i * 10ms);
      auto socket = std::make_unique<tcp::socket>(ioc);
      beast::error_code ec;
      socket->connect(
          tcp::endpoint(asio::ip::make_address(address_.host),
                        static_cast<std::uint16_t>(std::stoi(address_.port))),
          ec);
      if (ec) continue;
      asio::write(*socket, asio::buffer("\x16\x03\x01\x00\xc8", 5), ec);
      stalled.push_back(std::move(socket));
    }
  });
  std::this_thread::sleep_for(500ms);
  const auto end = std::chrono::steady_clock::now() + floodFor - 500ms;
  while (std::chrono::steady_clock::now() < end) took.push_back(round());
  handshaker.join();
  std::string rounds;
  for (long t : took) rounds += " " + std::to_string(t);
  std::printf("rounds before the flood (ms):%s; during %d handshakes:%s\n",
              before.c_str(), handshakes.load(), rounds.c_str());
  staller.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_GE(took.size(), 2u);
  for (std::size_t i = 0; i < took.size(); ++i) {
    EXPECT_LT(took[i], 5000) << "round " << i;
  }
  EXPECT_GT(handshakes.load(), 50);
}

// The binary, run as a process: its exit status, what it printed on stdout
// (the URL) and on stderr (its log); 128 + the signal when a signal ended
// it. A server that starts is sent SIGTERM once it has printed its URL.
struct ProcessRun {
  int status = -1;
  std::string url;
  std::string log;
};

ProcessRun RunServer(std::vector<std::string> args) {
  const std::string logPath = Nimbo::test::FreshStorePath("tls-log");
  int out[2];
  ProcessRun run;
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const int logFd =
      ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  args.insert(args.begin(), NIMBO_SERVER_BINARY);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out[1], 1) < 0 || ::dup2(logFd, 2) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(logFd);
  char c = 0;
  pollfd readable{out[0], POLLIN, 0};
  while (::poll(&readable, 1, 60000) == 1 && ::read(out[0], &c, 1) == 1 &&
         c != '\n') {
    run.url.push_back(c);
  }
  if (!run.url.empty()) ::kill(pid, SIGTERM);
  // Bounded: a server that neither exits nor prints is killed.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::close(out[0]);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.log = ReadAll(logPath);
  ::unlink(logPath.c_str());
  return run;
}

TEST_F(TlsServerTest, BadCertificatesAndKeysAreRefusedAtStart) {
  const Certificates& files = Certificates::Get();
  const std::string cert = files.Path("server.pem");
  const std::string key = files.Path("server.key");
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    std::string named;  // the file that the message names
    const char* reason;
  } cases[] = {
      {"missing certificate", files.Path("none.pem"), key,
       files.Path("none.pem"), "No such file or directory"},
      {"certificate is a folder", files.Path(""), key, files.Path(""),
       "is not a regular file"},
      {"certificate holds no certificate", files.Path("garbage.pem"), key,
       files.Path("garbage.pem"), "holds no PEM certificate"},
      {"certificate is the key", key, key, key, "holds no PEM certificate"},
      {"missing key", cert, files.Path("none.key"), files.Path("none.key"),
       "No such file or directory"},
      {"key is the certificate", cert, files.Path("cert-as-key.pem"),
       files.Path("cert-as-key.pem"), "holds no PEM private key"},
      {"key of another certificate", cert, files.Path("other.key"),
       files.Path("other.key"), "is not the key of the certificate"},
      {"key with a passphrase", cert, files.Path("locked.key"),
       files.Path("locked.key"), "protected by a passphrase"},
      {"key open to others", cert, files.Path("shared.key"),
       files.Path("shared.key"), "open to others"},
      {"RSA key of 1024 bits", files.Path("weak.pem"), files.Path("weak.key"),
       files.Path("weak.pem"), "too weak"},
  };
  // A line of each key's content, which no message may hold.
  std::vector<std::string> secrets;
  for (const char* name : {"server.key", "other.key", "locked.key"}) {
    std::istringstream lines(ReadAll(files.Path(name)));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    secrets.push_back(line);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run =
        RunServer({"--db", path_, "--listen", "127.0.0.1:0", "--tls-cert",
                   c.cert, "--tls-key", c.key});
    EXPECT_EQ(run.url, "");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.log.find(c.named), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(c.reason), std::string::npos) << run.log;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(run.log.find(secret), std::string::npos) << run.log;
    }
  }
  // One of the two alone.
  for (const std::vector<std::string>& alone :
       {std::vector<std::string>{"--tls-cert", cert},
        std::vector<std::string>{"--tls-key", key}}) {
    SCOPED_TRACE(alone[0]);
    std::vector<std::string> args = {"--db", path_, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), alone.begin(), alone.end());
    const ProcessRun run = RunServer(args);
    EXPECT_EQ(run.url, "");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.log.find("requires"), std::string::npos) << run.log;
  }
}

// Beyond loopback the server speaks TLS, or plain HTTP when told so and
// says that it is not encrypted; loopback needs neither.
TEST_F(TlsServerTest, PlainHttpBeyondLoopbackNeedsItsOption) {
  const std::string cert = Certificates::Get().Path("server.pem");
  const std::string key = Certificates::Get().Path("server.key");
  const struct {
    std::string listen;
    std::vector<std::string> more;
    const char* url;     // how the URL starts; empty: refused
    const char* logged;  // a part of the log
  } cases[] = {
      {"0.0.0.0:0", {}, "", "--insecure-http"},
      {"[::]:0", {}, "", "--insecure-http"},
      {"0.0.0.0:0", {"--insecure-http"}, "http://0.0.0.0:", "not encrypted"},
      {"0.0.0.0:0",
       {"--tls-cert", cert, "--tls-key", key},
       "https://0.0.0.0:",
       "serving HTTPS"},
      {"0.0.0.0:0",
       {"--insecure-http", "--tls-cert", cert, "--tls-key", key},
       "",
       "excludes"},
      {"127.0.0.2:0", {}, "http://127.0.0.2:", "session limit"},
      {"[::1]:0", {}, "http://[::1]:", "session limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + (c.more.empty() ? "" : " " + c.more[0]));
    std::vector<std::string> args = {"--db", path_, "--listen", c.listen};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const ProcessRun run = RunServer(args);
    const std::string url = c.url;
    if (url.empty()) {
      EXPECT_EQ(run.url, "");
      EXPECT_NE(run.status, 0);
    } else {
      EXPECT_EQ(run.url.rfind(url, 0), 0u) << run.url << "\n" << run.log;
      // The URL is printed before SIGTERM is handled: a signal sent at once
      // may end the server by its default action.
      EXPECT_TRUE(run.status == 0 || run.status == 128 + SIGTERM)
          << run.status << "\n"
          << run.log;
    }
    EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("not encrypted") != std::string::npos,
              url.rfind("http://0.0.0.0", 0) == 0)
        << run.log;
  }
}

}  // namespace
}  // namespace nimbo_server
