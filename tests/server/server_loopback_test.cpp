// The real server over loopback, started in-process on port 0 on a small
// record store (or as its own process, to give it an open-file limit of its
// own), driven by a Beast client: tokens, paths, parameters, sizes, origins
// and the session cap are checked before anything reaches a session,
// connections past the limits are answered with a reason, bad messages are
// answered on the socket, and a client that stops reading holds up nobody
// else. The client blocks on its reads; what bounds
// a test that hangs is CTest's timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/MediaFrame.h"
#include "ServerClient.h"
#include "UpgradeBurst.h"
#include "nimbo-server/PlayerMessage.h"
#include "nimbo-server/Server.h"
#include "store_test_util.h"

namespace nimbo_server {
namespace {

using namespace nimbo_server_client;
using namespace std::chrono_literals;

// Percent-encoding leaves this character alone, so the tests can compare the page's links with
// this very string. TearDown looks for the same string in the server's log.
const std::string kToken(48, 'q');
// Each stream gets 120 records 40 ms apart, so its last one lies at kStart + 119 * 40 = kStart +
// 4760.
constexpr int kRecords = 120;
constexpr std::int64_t kStart = 1700000000000;
// One stream carries 120 * 32 KiB = 3.75 MiB of payload, 15 times the 256 KiB of windowBytes set
// in StartServer, so playing it goes far beyond one window.
constexpr std::size_t kPayload = 32 * 1024;

struct HttpResult {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // of those asked for
  std::string policy;  // Content-Security-Policy (the page's differs by load)
};

// A client for one connection, used from one thread. Its calls are synchronous, so nobody has to
// run the io_context. Connect comes first, then Send and the reads; destroying the object closes
// the socket, which is how the tests make a viewer leave.
class WsClient {
 public:
  // The stream uses the executor of `ioc`, which must outlive the client; the address is copied.
  WsClient(asio::io_context& ioc, const ServerAddress& server)
      : ws_(ioc), server_(server) {}

  // 101 when the socket is open, else 0 (UpgradeStatus tells why).
  int Connect(const std::string& target, const std::string& origin = "") {
    tcp::resolver resolver(ws_.get_executor());
    // A failed TCP connect throws. Only a refused or broken handshake is turned into the result 0.
    asio::connect(ws_.next_layer(),
                  resolver.resolve(server_.host, server_.port));
    // The decorator edits the upgrade request, so it has to be set before the handshake. With an
    // empty origin the request carries no Origin header at all.
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& r) {
            r.set(http::field::origin, origin);
          }));
    }
    beast::error_code ec;
    ws_.handshake(server_.HostHeader(), target, ec);
    return ec ? 0 : 101;
  }
  void Send(const std::string& text, bool binary = false) {
    // The stream keeps this mode between writes, so it is set for each message; otherwise an ack
    // sent after a binary message would go out as binary too.
    ws_.binary(binary);
    ws_.write(asio::buffer(text));
  }
  // One message; false when the connection ended (or the read timed out).
  bool Read(std::string* message, bool* binary) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    // The outputs stay as they were when the read fails, so the result must be looked at first.
    if (ec) return false;
    *message = beast::buffers_to_string(buffer.data());
    *binary = ws_.got_binary();
    return true;
  }
  // Reads up to the next text message other than a read's announcement,
  // acking every binary one.
  std::string NextText(int* frames = nullptr) {
    std::string message;
    bool binary = false;
    while (Read(&message, &binary)) {
      if (!binary) {
        // The match is on the exact serialized text, without a space after the colon. The loop
        // then goes on to the media that follows the announcement.
        if (message.find(R"("type":"read")") != std::string::npos) continue;
        return message;
      }
      // An ack names the running total of the connection, not the size of one message: after
      // messages of 100 and 150 bytes the acks say 100 and 250. The length prefix and the JSON
      // header count too, since whole messages are added.
      consumed_ += message.size();
      // Adds to the caller's counter without resetting it, so the caller has to start it at 0.
      if (frames) ++*frames;
      Send(R"({"type":"ack","bytes":)" + std::to_string(consumed_) + "}");
    }
    // The connection ended before such a message came. The tests look for non-empty text in the
    // result, so an empty string fails their checks.
    return "";
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  websocket::stream<tcp::socket> ws_;
  const ServerAddress server_;
  // Kept across several plays on one connection. Only NextText adds to it; binary messages taken
  // with Read are neither counted nor acked.
  std::uint64_t consumed_ = 0;
};

class ServerLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = Nimbo::test::FreshStorePath("server");
    std::string error;
    auto writer = Nimbo::RecordStore::Writer::Open(
        path_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    std::vector<Nimbo::RecordStore::Record> records;
    // Both streams are added before the one batch that holds their records, 240 in all, is
    // appended.
    for (const auto& id : {a_, b_}) {
      Nimbo::RecordStore::StreamInfo info;
      info.id = id;
      info.name = id.guid.bytes[0] == 1 ? "door" : "yard";
      ASSERT_TRUE(writer->AddStream(info, &error)) << error;
      // The times run from kStart to kStart + 4760. The last argument is true for i = 0, 10, ...
      // 110, so for 12 records of each stream.
      for (int i = 0; i < kRecords; ++i) {
        // The video of these records is no codec a browser plays (the page
        // gets none of it); their data goes to the page as it is.
        auto record = Nimbo::test::MakeRecord(id, kStart + i * 40, i % 10 == 0);
        // Brings the data to exactly kPayload bytes whatever MakeRecord put there, provided it
        // made at least one extra entry. The media test computes the length of a whole message
        // from this size.
        record.extra[0].data.resize(kPayload, 7);
        records.push_back(std::move(record));
      }
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
    store_ = Nimbo::RecordStore::Database::Open(path_, &error);
    ASSERT_TRUE(store_) << error;
  }

  void StartServer(std::size_t maxSessions = 4,
                   const std::function<void(ServerSettings&)>& adjust = {}) {
    ServerSettings settings;
    std::string error;
    ASSERT_TRUE(ParseListenAddress("127.0.0.1:0", &settings.listen, &error));
    settings.token = kToken;
    settings.storePath = path_;
    settings.maxSessions = maxSessions;
    settings.windowBytes = 256 * 1024;
    settings.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(line);
    };
    if (adjust) adjust(settings);
    server_ = std::make_unique<Server>(settings, *store_);
    ASSERT_TRUE(server_->Start(&error)) << error;
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    // Where a client finds the server: the URL it prints.
    ASSERT_TRUE(ParseServerUrl(server_->Url(), &address_)) << server_->Url();
    ASSERT_EQ(address_.port, std::to_string(port_));
    ASSERT_EQ(address_.token, kToken);
    thread_ = std::thread([this] { server_->Run(false); });
  }

  // GoogleTest calls this even when SetUp failed, so there may be no server. The order matters:
  // Stop lets Run return, the join waits for that, and only then is the server destroyed.
  void TearDown() override {
    if (server_) {
      server_->Stop();
      // Not started when StartServer failed after making the server.
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
    // Read after the server is gone, so lines written during its shutdown are covered too. For
    // every test on this fixture, a log line that contains the whole token is a failure.
    std::lock_guard<std::mutex> lock(logMutex_);
    for (const std::string& line : log_) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }

  HttpResult Http(http::verb method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {}) {
    tcp::socket socket(ioc_);
    tcp::resolver resolver(ioc_);
    asio::connect(socket, resolver.resolve(address_.host, address_.port));
    http::request<http::empty_body> request(method, target, 11);
    request.set(http::field::host, address_.HostHeader());
    for (const auto& h : headers) request.set(h.first, h.second);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(socket, buffer, response, ec);
    if (ec) return {};
    return {static_cast<int>(response.result_int()), response.body(), {}, {}};
  }

  std::unique_ptr<tcp::socket> Connect() {
    auto socket = std::make_unique<tcp::socket>(ioc_);
    buffer_.consume(buffer_.size());
    tcp::resolver resolver(ioc_);
    // An IPv6 host comes in brackets from the URL.
    std::string host = address_.host;
    if (host.size() > 2 && host.front() == '[') {
      host = host.substr(1, host.size() - 2);
    }
    asio::connect(*socket, resolver.resolve(host, address_.port));
    return socket;
  }

  // One request on `socket` (`raw` as it is, or made of the rest) and its
  // answer, with the values of the Connection, Content-Type and
  // Content-Length headers; a HEAD's answer is read without a body.
  HttpResult Ask(tcp::socket& socket, http::verb method,
                 const std::string& target,
                 const std::map<std::string, std::string>& headers = {},
                 const std::string& raw = "") {
    beast::error_code ec;
    if (raw.empty()) {
      http::request<http::empty_body> request(method, target, 11);
      request.set(http::field::host, address_.HostHeader());
      for (const auto& h : headers) request.set(h.first, h.second);
      http::write(socket, request, ec);
    } else {
      asio::write(socket, asio::buffer(raw), ec);
    }
    return ec ? HttpResult{} : Answer(socket, method == http::verb::head);
  }

  // The next answer on `socket` (without a body after a HEAD).
  HttpResult Answer(tcp::socket& socket, bool head = false) {
    beast::error_code ec;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(socket, buffer_, parser, ec);
    if (ec) return {};
    HttpResult result{static_cast<int>(parser.get().result_int()),
                      parser.get().body(),
                      {},
                      {}};
    for (const auto field : {http::field::connection, http::field::content_type,
                             http::field::content_length}) {
      const auto found = parser.get().find(field);
      if (found != parser.get().end()) {
        result.headers[std::string(http::to_string(field))] =
            std::string(found->value());
      }
    }
    const auto policy = parser.get().find("Content-Security-Policy");
    if (policy != parser.get().end())
      result.policy = std::string(policy->value());
    return result;
  }

  // Whether the server ends `socket` (nothing more to read but its end)
  // within `timeout`.
  bool EndsWithin(tcp::socket& socket, std::chrono::milliseconds timeout) {
    if (buffer_.size() != 0) return false;
    pollfd readable{socket.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) {
      return false;
    }
    char byte = 0;
    return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
  }

  // The log lines that hold `part`.
  std::vector<std::string> LogLinesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(logMutex_);
    std::vector<std::string> lines;
    for (const std::string& line : log_) {
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // The status that a WebSocket upgrade request gets.
  int UpgradeStatus(const std::string& target, const std::string& origin = "") {
    // These headers make the request a complete version 13 upgrade, so a refusal is due to the
    // token, the origin or the session cap. It goes out as plain HTTP because WsClient reports
    // every refusal as the same 0.
    std::map<std::string, std::string> headers = {
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!origin.empty()) headers["Origin"] = origin;
    return Http(http::verb::get, target, headers).status;
  }

  // For effects that the server reaches on its own threads some time after the client acted, such
  // as a slot given back.
  bool WaitUntil(const std::function<bool()>& done) {
    return Nimbo::test::WaitUntil(done, 10s);
  }

  // Streams of many records each, so that listing the store (every list
  // walks them all) takes a while.
  void AddLongStreams() {
    std::string error;
    auto writer = Nimbo::RecordStore::Writer::Open(
        path_, Nimbo::RecordStore::Writer::OpenMode::kOpenExisting, &error);
    ASSERT_TRUE(writer) << error;
    std::vector<Nimbo::RecordStore::Record> records;
    for (std::uint8_t s = 0; s < 8; ++s) {
      const Nimbo::StreamId id = Nimbo::test::MakeStreamId(10 + s);
      Nimbo::RecordStore::StreamInfo info;
      info.id = id;
      info.name = "lane";
      ASSERT_TRUE(writer->AddStream(info, &error)) << error;
      for (int i = 0; i < 2000; ++i) {
        records.push_back(
            Nimbo::test::MakeRecord(id, kStart + i * 40, i % 25 == 0));
      }
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  }

  // GET /api/streams as a client writes it.
  std::string StreamListRequest() {
    http::request<http::empty_body> list(http::verb::get,
                                         address_.Target("/api/streams"), 11);
    list.set(http::field::host, address_.HostHeader());
    std::ostringstream text;
    text << list;
    return text.str();
  }

  // The range ends at kStart + 4800, which is 40 ms after the last record, so a play covers every
  // record of the streams it names.
  std::string PlayMessage(std::vector<Nimbo::StreamId> ids) {
    std::string streams;
    for (const auto& id : ids) {
      // The comma goes in front of each id but the first, so one id gives no comma and two ids
      // give one between them.
      streams += (streams.empty() ? "\"" : ",\"") + StreamIdText(id) + "\"";
    }
    return R"({"type":"play","streams":[)" + streams + R"(],"from":)" +
           std::to_string(kStart) + R"(,"to":)" +
           std::to_string(kStart + kRecords * 40) + "}";
  }

  const Nimbo::StreamId a_ = Nimbo::test::MakeStreamId(1);
  const Nimbo::StreamId b_ = Nimbo::test::MakeStreamId(2);
  std::string path_;
  std::unique_ptr<Nimbo::RecordStore::Database> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  ServerAddress address_;
  asio::io_context ioc_;
  beast::flat_buffer buffer_;  // Ask's, between the answers on a socket
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST(ServerUrlTest, OnlyAnAddressWithAPortAndATokenIsRead) {
  ServerAddress address;
  ASSERT_TRUE(ParseServerUrl("http://10.0.0.2:8080/?token=abc&x=1", &address));
  EXPECT_EQ(address.host, "10.0.0.2");
  EXPECT_EQ(address.port, "8080");
  EXPECT_EQ(address.token, "abc");
  EXPECT_EQ(address.Target("/ws"), "/ws?token=abc");
  // Among these, the URL without a port still has the colon of its scheme, which must not be taken
  // for the one before a port.
  for (const char* bad :
       {"", "https://127.0.0.1:1/?token=a", "http://127.0.0.1/?token=a",
        "http://:80/?token=a", "http://127.0.0.1:/?token=a",
        "http://127.0.0.1:80/", "http://127.0.0.1:80/?token=",
        "http://127.0.0.1:80?token=a", "127.0.0.1:80/?token=a"}) {
    EXPECT_FALSE(ParseServerUrl(bad, &address)) << bad;
  }
}

TEST_F(ServerLoopbackTest, RequestsAreCheckedBeforeTheyAreServed) {
  StartServer();
  const std::string t = "token=" + kToken;
  struct Case {
    http::verb method;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    const char* bodyHas;
  } cases[] = {
      // A page without a session is answered the login page.
      {http::verb::get, "/", {}, 401, "action=\"/login\""},
      {http::verb::get, "/?token=", {}, 401, "access token"},
      {http::verb::get, "/?token=" + kToken.substr(1), {}, 401, ""},
      {http::verb::get, "/?token=" + kToken + "x", {}, 401, ""},
      {http::verb::get,
       "/api/streams",
       {{"Authorization", "Bearer nope"}},
       401,
       ""},
      {http::verb::get, "/nowhere", {}, 401, ""},
      // The token in a page's address is exchanged for a session cookie.
      {http::verb::get, "/?" + t, {}, 303, ""},
      {http::verb::get,
       "/",
       {{"Authorization", "Bearer " + kToken}},
       200,
       "<html"},
      {http::verb::get, "/api/streams?" + t, {}, 200, "\"streams\""},
      {http::verb::get,
       "/api/streams?" + t + "&from=1",
       {},
       400,
       "unknown parameter"},
      {http::verb::get, "/../etc/passwd?" + t, {}, 404, "no such page"},
      {http::verb::get, "/index.html?" + t, {}, 404, ""},
      // The page's deep link; the page's files, from memory only.
      {http::verb::get,
       "/?streams=x&from=1&to=2&dir=backward&keyframes=1&speed=2",
       {{"Authorization", "Bearer " + kToken}},
       200,
       "id=\"clock\""},
      {http::verb::get, "/?" + t + "&debug=1", {}, 400, "unknown parameter"},
      {http::verb::get, "/assets/player.js?" + t, {}, 200, "WebSocket"},
      {http::verb::get, "/assets/player.css?" + t, {}, 200, "#clock"},
      {http::verb::get, "/assets/player.js", {}, 401, ""},
      {http::verb::get, "/assets/player.js?" + t + "&v=2", {}, 400, ""},
      {http::verb::get, "/assets/index.html?" + t, {}, 404, ""},
      {http::verb::get, "/assets/?" + t, {}, 404, ""},
      {http::verb::get, "/assets/../CMakeLists.txt?" + t, {}, 404, ""},
      {http::verb::get, "/assets/%70layer.js?" + t, {}, 404, ""},
      // Exports: the range and streams are checked before any search.
      {http::verb::get, "/api/export?" + t, {}, 400, "names no stream"},
      {http::verb::get,
       "/api/export?" + t + "&streams=cam&from=1&to=2",
       {},
       400,
       "stream id"},
      {http::verb::get,
       "/api/export?" + t + "&streams=" + StreamIdText(a_) + "&from=5&to=5",
       {},
       400,
       "before"},
      {http::verb::get,
       "/api/export?" + t + "&streams=" + StreamIdText(a_) +
           "&from=1&to=3600002",
       {},
       400,
       "at most 1 hour: export a shorter range"},
      {http::verb::get,
       "/api/export?" + t + "&streams=" + StreamIdText(a_) + "&from=x&to=2",
       {},
       400,
       "milliseconds"},
      {http::verb::get,
       "/api/export?" + t + "&streams=" + StreamIdText(a_) + "," +
           StreamIdText(a_) + "&from=1&to=2",
       {},
       400,
       "twice"},
      {http::verb::get,
       "/api/export?" + t + "&streams=" + StreamIdText(a_) +
           "&from=" + std::to_string(kStart - 60000) +
           "&to=" + std::to_string(kStart - 30000),
       {},
       404,
       "nothing to export"},
      {http::verb::get, "/api/export?" + t + "&token2=1", {}, 400, "unknown"},
      {http::verb::post, "/api/streams?" + t, {}, 405, "Only GET"},
      {http::verb::get, "/ws?" + t, {}, 400, "WebSocket upgrade"},
      {http::verb::get,
       "/?" + t,
       {{"X-Padding", std::string(9000, 'p')}},
       400,
       "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    const HttpResult result = Http(c.method, c.target, c.headers);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.body.find(c.bodyHas), std::string::npos) << result.body;
  }

  // The page's links to its files carry no token.
  const HttpResult page =
      Http(http::verb::get, "/", {{"Authorization", "Bearer " + kToken}});
  EXPECT_NE(page.body.find("assets/player.js"), std::string::npos);
  EXPECT_EQ(page.body.find("token"), std::string::npos);

  const HttpResult streams = Http(http::verb::get, "/api/streams?" + t);
  EXPECT_NE(streams.body.find(StreamIdText(a_)), std::string::npos);
  EXPECT_NE(streams.body.find(R"("name":"yard")"), std::string::npos);
  EXPECT_NE(streams.body.find(R"("spans":[{"from":)" + std::to_string(kStart) +
                              R"(,"to":)" +
                              std::to_string(kStart + (kRecords - 1) * 40)),
            std::string::npos)
      << streams.body;
}

// The page is ES modules: every module that the page imports, directly or
// through another, must be embedded and served (a missing one leaves the page
// blank), to a request that carries a credential only: a module's relative
// imports are same-origin requests that carry the page's session cookie.
TEST_F(ServerLoopbackTest, ThePagesModulesAreEachEmbeddedAndServed) {
  StartServer();
  const std::map<std::string, std::string> bearer{
      {"Authorization", "Bearer " + kToken}};
  auto socket = Connect();
  const HttpResult page = Ask(*socket, http::verb::get, "/", bearer);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  EXPECT_EQ(page.body.find("token"), std::string::npos);
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(
      page.body, entry,
      std::regex(
          "<script type=\"module\" src=\"assets/([A-Za-z0-9_.-]+\\.js)\">")))
      << page.body.substr(0, 2000);
  const std::regex imported("from '\\./([A-Za-z0-9_.-]+\\.js)'");
  std::set<std::string> seen{entry[1].str()};
  std::vector<std::string> pending{entry[1].str()};
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    SCOPED_TRACE(name);
    HttpResult module =
        Ask(*socket, http::verb::get, "/assets/" + name, bearer);
    EXPECT_EQ(module.status, 200);
    EXPECT_EQ(module.headers["Content-Type"], "text/javascript; charset=utf-8");
    for (std::sregex_iterator
             it(module.body.begin(), module.body.end(), imported),
         end;
         it != end; ++it) {
      if (seen.insert((*it)[1].str()).second) pending.push_back((*it)[1].str());
    }
    // Without a credential a module is refused like every other file.
    EXPECT_EQ(Http(http::verb::get, "/assets/" + name).status, 401);
  }
  EXPECT_GT(seen.size(), 5u);
}

// The token is checked before the origin: a wrong token with the right origin gets 401, the right
// token with a foreign origin gets 403.
TEST_F(ServerLoopbackTest, UpgradesNeedTheTokenAndTheServersOrigin) {
  StartServer();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(UpgradeStatus("/ws"), 401);
  EXPECT_EQ(UpgradeStatus("/ws?token=wrong", own), 401);
  EXPECT_EQ(UpgradeStatus("/ws?token=" + kToken, "http://evil.example"), 403);
  // The same host on another port is another origin.
  EXPECT_EQ(UpgradeStatus("/ws?token=" + kToken,
                          "http://127.0.0.1:" + std::to_string(port_ + 1)),
            403);
  // Browsers send the word null for pages without an origin of their own, such as sandboxed ones.
  // It must not pass as a missing header, with which the other tests do connect.
  EXPECT_EQ(UpgradeStatus("/ws?token=" + kToken, "null"), 403);
  // A refused upgrade must not hold a slot.
  EXPECT_EQ(server_->ActiveSessions(), 0u);
  WsClient viewer(ioc_, address_);
  ASSERT_EQ(viewer.Connect("/ws?token=" + kToken, own), 101);
  EXPECT_NE(viewer.NextText().find("\"hello\""), std::string::npos);
}

// A HEAD is answered as the GET of the same target, without the body:
// the next request on the connection is answered as if the HEAD had not
// been asked.
TEST_F(ServerLoopbackTest, HeadIsAnsweredAsGetWithoutTheBody) {
  StartServer();
  const std::string t = "?token=" + kToken;
  for (const std::string& target :
       {"/" + t, "/assets/player.js" + t, "/assets/player.css" + t,
        "/api/streams" + t, "/api/export" + t + "&streams=cam&from=1&to=2",
        "/ws" + t, "/nowhere" + t}) {
    SCOPED_TRACE(target);
    auto socket = Connect();
    HttpResult get = Ask(*socket, http::verb::get, target);
    HttpResult head = Ask(*socket, http::verb::head, target);
    EXPECT_NE(get.status, 0);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_EQ(head.headers["Content-Length"], std::to_string(get.body.size()));
    const HttpResult next = Ask(*socket, http::verb::get, "/api/streams" + t);
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body.find("\"streams\""), std::string::npos) << next.body;
  }
}

// A body framed by anything but chunks alone is refused, and the connection
// ends: what follows it is never read as a request of its own.
TEST_F(ServerLoopbackTest, OnlyChunkedTransferEncodingIsRead) {
  StartServer();
  const std::string head = "GET " + address_.Target("/assets/player.js") +
                           " HTTP/1.1\r\nHost: " + address_.HostHeader() +
                           "\r\n";
  const std::string next = "GET " + address_.Target("/api/streams") +
                           " HTTP/1.1\r\nHost: " + address_.HostHeader() +
                           "\r\n\r\n";
  const struct Case {
    const char* encoding;
    const char* body;
    int status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 200},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", "", 400},
      {"Transfer-Encoding: identity\r\n", "", 400},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto socket = Connect();
    const HttpResult answer = Ask(*socket, http::verb::get, "", {},
                                  head + c.encoding + "\r\n" + c.body + next);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(Answer(*socket).status, 200);
    } else {
      EXPECT_NE(answer.body.find("Transfer-Encoding"), std::string::npos);
      EXPECT_TRUE(EndsWithin(*socket, 10s));
    }
  }
}

// Listening on IPv6's loopback, a page opened as localhost may upgrade, as
// on IPv4's.
TEST_F(ServerLoopbackTest, APageOpenedAsLocalhostMayUpgradeOnIpv6Loopback) {
  {
    tcp::acceptor probe(ioc_);
    beast::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  }
  StartServer(/*maxSessions=*/4, [](ServerSettings& settings) {
    std::string error;
    ASSERT_TRUE(ParseListenAddress("[::1]:0", &settings.listen, &error));
  });
  const std::string port = std::to_string(port_);
  const struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"http://localhost:" + port, 101},
      {"http://[::1]:" + port, 101},
      {"http://localhost:" + std::to_string(port_ + 1), 403},
      {"http://127.0.0.1:" + port, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto socket = Connect();
    EXPECT_EQ(Ask(*socket, http::verb::get, address_.Target("/ws"),
                  {{"Connection", "Upgrade"},
                   {"Upgrade", "websocket"},
                   {"Sec-WebSocket-Version", "13"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                   {"Origin", c.origin}})
                  .status,
              c.status);
  }
}

// The sum of the counts that the log's lines starting with `prefix` begin
// with ("answered N requests ...").
std::size_t Counted(const std::vector<std::string>& log,
                    const std::string& prefix, std::size_t* lines) {
  std::size_t counted = 0;
  *lines = 0;
  for (const std::string& line : log) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    ++*lines;
    counted += std::stoul(line.substr(prefix.size()));
  }
  return counted;
}

// The token never reaches the log, wherever a client puts it: in the query,
// in the path, percent-encoded, with or without a valid token besides.
TEST_F(ServerLoopbackTest, TheTokenIsNeverLogged) {
  StartServer();
  const std::map<std::string, std::string> bearer = {
      {"Authorization", "Bearer " + kToken}};
  const struct Case {
    std::string target;
    const char* logged;  // what the log shows, with the answer's status
  } cases[] = {
      {"/?token=" + kToken, "GET /?token=[redacted] 303"},
      {"/?streams=a&token=" + kToken, "GET /?streams=a&token=[redacted] 303"},
      {"/?Token=" + kToken.substr(1), "GET /?Token=[redacted] 400"},
      {"/" + kToken, "GET /[redacted] 404"},
      {"/assets/" + kToken + ".js", "GET /assets/[redacted].js 404"},
      {"/%3Ftoken=" + kToken.substr(1) + "/", "GET /[redacted]/ 404"},
      {"/api/streams&token=" + kToken.substr(2) + "/x",
       "GET /api/[redacted]/x 404"},
      {"/x;token=" + kToken.substr(3), "GET /[redacted] 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto socket = Connect();
    EXPECT_NE(Ask(*socket, http::verb::get, c.target, bearer).status, 0);
    EXPECT_TRUE(WaitUntil([&] { return !LogLinesWith(c.logged).empty(); }))
        << c.logged;
  }
  // Without a valid token: in the summary line, as the last one.
  auto socket = Connect();
  EXPECT_EQ(Ask(*socket, http::verb::get, "/?token=" + kToken + "x").status,
            401);
  EXPECT_TRUE(WaitUntil([&] {
    return !LogLinesWith("the last: GET /?token=[redacted]").empty();
  }));
  for (const std::string& line : LogLinesWith("GET")) {
    EXPECT_EQ(line.find(kToken.substr(3)), std::string::npos) << line;
  }
}

// A long request is logged cut short, its bytes outside printable ASCII
// escaped; requests without the token, however many, are counted in a
// line a second, not logged one by one.
TEST_F(ServerLoopbackTest, TheLogStaysShortWhateverClientsSend) {
  StartServer();
  const std::map<std::string, std::string> bearer = {
      {"Authorization", "Bearer " + kToken}};
  {
    auto socket = Connect();
    EXPECT_EQ(
        Ask(*socket, http::verb::get, "/" + std::string(8000, 'a'), bearer)
            .status,
        404);
    EXPECT_EQ(Ask(*socket, http::verb::get, "/caf\xc3\xa9\\", bearer).status,
              404);
  }
  const std::vector<std::string> longOne = LogLinesWith("GET /aaaa");
  ASSERT_EQ(longOne.size(), 1u);
  EXPECT_LT(longOne[0].size(), 260u);
  EXPECT_NE(longOne[0].find("a... (8005 bytes) 404"), std::string::npos)
      << longOne[0];
  EXPECT_EQ(LogLinesWith("GET /caf\\xc3\\xa9\\x5c 404").size(), 1u);

  std::size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    before = log_.size();
  }
  constexpr std::size_t kRequests = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kRequests; ++i) {
    auto socket = Connect();
    ASSERT_EQ(
        Ask(*socket, http::verb::get, "/" + std::string(8000, 'b')).status,
        401);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  std::size_t counted = 0;
  std::size_t lines = 0;
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(logMutex_);
    counted = Counted(log_, "answered ", &lines);
    return counted >= kRequests;
  }));
  EXPECT_EQ(counted, kRequests);
  std::lock_guard<std::mutex> lock(logMutex_);
  // A summary a second, and one after the last.
  EXPECT_LE(log_.size() - before, static_cast<std::size_t>(seconds) + 3)
      << log_.back();
  for (std::size_t i = before; i < log_.size(); ++i) {
    EXPECT_LT(log_[i].size(), 400u) << log_[i];
  }
}

TEST_F(ServerLoopbackTest, SessionsPastTheCapAreRefused) {
  StartServer(/*maxSessions=*/2);
  // On the heap, so that the test can close this connection midway by destroying the client.
  auto first = std::make_unique<WsClient>(ioc_, address_);
  WsClient second(ioc_, address_);
  ASSERT_EQ(first->Connect(address_.Target("/ws")), 101);
  ASSERT_EQ(second.Connect(address_.Target("/ws")), 101);
  EXPECT_EQ(UpgradeStatus(address_.Target("/ws")), 503);
  // A viewer that leaves gives its slot back once its service is destroyed.
  first.reset();
  // The server notices the closed socket in its own time. Connecting at once could still meet the
  // full cap.
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveSessions() == 1; }));
  WsClient third(ioc_, address_);
  EXPECT_EQ(third.Connect(address_.Target("/ws")), 101);
}

// Viewers come and go on several threads at once, so that one session's
// service is destroyed (its read query finished) on a worker while another
// opens its read query on the other worker.
TEST_F(ServerLoopbackTest, SessionsOpenWhileOthersClose) {
  // As many viewers as slots, so a new round can find the cap still reached because of a session
  // that is just closing.
  constexpr int kViewers = 4;
  constexpr int kRounds = 25;
  StartServer(/*maxSessions=*/kViewers);
  std::atomic<int> greeted{0};
  std::vector<std::thread> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&] {
      asio::io_context ioc;
      for (int round = 0; round < kRounds; ++round) {
        // A slot is given back once its last viewer's service is destroyed.
        auto viewer = std::make_unique<WsClient>(ioc, address_);
        // A refusal here means that the old session still holds its slot. A stream whose handshake
        // failed is not used again: each retry takes a new client.
        while (viewer->Connect(address_.Target("/ws")) != 101) {
          std::this_thread::sleep_for(1ms);
          viewer = std::make_unique<WsClient>(ioc, address_);
        }
        // Waiting for the greeting makes sure that the session really opened before the client is
        // destroyed at the end of the round.
        if (viewer->NextText().find("\"hello\"") != std::string::npos) {
          ++greeted;
        }
      }
    });
  }
  for (std::thread& t : viewers) t.join();
  // 4 viewers * 25 rounds = 100. Refused connects are repeated, so no round may be missing.
  EXPECT_EQ(greeted.load(), kViewers * kRounds);
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveSessions() == 0; }));
  WsClient last(ioc_, address_);
  ASSERT_EQ(last.Connect(address_.Target("/ws")), 101);
  EXPECT_NE(last.NextText().find("\"hello\""), std::string::npos);
}

// Many connections keep the slow requests' workers busy, each pipelining
// stream lists of a store that takes a while to describe: a new viewer's
// session opens and greets it without waiting behind them. Measured against
// how long the flood goes on after the viewer came, not in absolute time.
TEST_F(ServerLoopbackTest, AFloodOfStreamListsHoldsUpNoNewViewer) {
  constexpr int kConnections = 24;  // one request of each in the workers
  constexpr int kPipelined = 2;
  AddLongStreams();
  StartServer();

  std::vector<std::unique_ptr<tcp::socket>> flood;
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += StreamListRequest();
  for (int i = 0; i < kConnections; ++i) {
    flood.push_back(Connect());
    asio::write(*flood.back(), asio::buffer(requests));
  }
  std::atomic<bool> underway{false};
  int answered = 0;
  std::chrono::steady_clock::time_point floodEnd;
  std::thread reader([&] {
    for (auto& socket : flood) {
      beast::flat_buffer buffer;
      for (int i = 0; i < kPipelined; ++i) {
        http::response<http::string_body> response;
        beast::error_code ec;
        http::read(*socket, buffer, response, ec);
        if (ec) break;
        if (response.result_int() == 200) ++answered;
        underway.store(true);
      }
    }
    floodEnd = std::chrono::steady_clock::now();
  });
  // From the first answer on, every connection has a request queued.
  while (!underway.load()) std::this_thread::sleep_for(1ms);
  const auto came = std::chrono::steady_clock::now();
  WsClient viewer(ioc_, address_);
  const bool upgraded = viewer.Connect(address_.Target("/ws")) == 101;
  EXPECT_TRUE(upgraded);
  if (upgraded) {
    EXPECT_NE(viewer.NextText().find("\"hello\""), std::string::npos);
  }
  const auto greeted = std::chrono::steady_clock::now();
  reader.join();
  EXPECT_EQ(answered, kConnections * kPipelined);
  using ms = std::chrono::milliseconds;
  const auto hello = std::chrono::duration_cast<ms>(greeted - came).count();
  const auto rest = std::chrono::duration_cast<ms>(floodEnd - came).count();
  // Behind the flood's queue the hello would take about half of the rest.
  EXPECT_LT(hello * 4, rest)
      << "hello after " << hello << " ms, the flood's last answer after "
      << rest << " ms";
}

// Past the bound on slow requests queued across connections, a stream list
// is answered 503 with a sentence at once, the connection stays open, and
// the log's summary line counts the refused.
TEST_F(ServerLoopbackTest, StreamListsPastTheQueueBoundAreRefused) {
  constexpr int kConnections = 16;
  AddLongStreams();
  StartServer(/*maxSessions=*/4,
              [](ServerSettings& settings) { settings.maxQueuedRequests = 1; });
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(Connect());
    asio::write(*clients.back(), asio::buffer(StreamListRequest()));
  }
  int busy = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    buffer_.consume(buffer_.size());
    const HttpResult answer = Answer(*clients[i]);
    if (answer.status == 503) {
      ++busy;
      EXPECT_EQ(answer.body,
                "The server is busy with other requests; try again later.\n");
      // Still open: the next request is served once the queue has room.
      EXPECT_TRUE(WaitUntil([&] {
        return Ask(*clients[i], http::verb::get, "", {}, StreamListRequest())
                   .status == 200;
      }));
    } else {
      EXPECT_EQ(answer.status, 200) << answer.body;
    }
  }
  EXPECT_GT(busy, 0);
  // "refused N requests with 503 ... with the queue of slow requests full".
  EXPECT_TRUE(WaitUntil([&] {
    std::uint64_t counted = 0;
    for (const std::string& line :
         LogLinesWith("with the queue of slow requests full (1)")) {
      counted += std::stoul(line.substr(std::string("refused ").size()));
    }
    return counted >= static_cast<std::uint64_t>(busy);
  }));
}

TEST_F(ServerLoopbackTest, BadMessagesAreAnsweredOnTheSocket) {
  StartServer();
  WsClient viewer(ioc_, address_);
  ASSERT_EQ(viewer.Connect(address_.Target("/ws")), 101);
  ASSERT_NE(viewer.NextText().find("hello"), std::string::npos);
  struct Case {
    std::string message;
    bool binary;
    const char* errorHas;
  } cases[] = {
      {"nonsense", false, "not valid JSON"},
      {R"({"type":"jump"})", false, "Unknown message type"},
      {R"({"type":"play","streams":["cam:0"],"from":1,"to":2})", false,
       "stream id"},
      {R"({"type":"seek","from":1,"to":2})", false, "Nothing is playing"},
      {R"({"type":"ack","bytes":5})", false, "more bytes"},
      {"{\"type\":\"pause\"}", true, "not binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    viewer.Send(c.message, c.binary);
    const std::string answer = viewer.NextText();
    EXPECT_NE(answer.find("\"error\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.errorHas), std::string::npos) << answer;
  }
  // Still a working session.
  viewer.Send(PlayMessage({a_}));
  int frames = 0;
  EXPECT_EQ(viewer.NextText(&frames), R"({"read":1,"result":0,"type":"end"})");
  EXPECT_EQ(frames, kRecords);  // the data of each record

  // An oversized message ends the connection; the server goes on.
  viewer.Send(std::string(kMaxMessageBytes + 1, ' '));
  std::string message;
  bool binary = false;
  EXPECT_FALSE(viewer.Read(&message, &binary));
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveSessions() == 0; }));
  EXPECT_EQ(Http(http::verb::get, "/api/streams?token=" + kToken).status, 200);
}

TEST_F(ServerLoopbackTest, AReadIsAnnouncedThenItsMediaArrives) {
  StartServer();
  WsClient viewer(ioc_, address_);
  ASSERT_EQ(viewer.Connect(address_.Target("/ws")), 101);
  ASSERT_NE(viewer.NextText().find("hello"), std::string::npos);
  viewer.Send(PlayMessage({b_}));
  std::string message;
  bool binary = false;
  // Read is used here because NextText would skip the announcement.
  ASSERT_TRUE(viewer.Read(&message, &binary));
  ASSERT_FALSE(binary);
  EXPECT_NE(message.find(R"("type":"read")"), std::string::npos) << message;
  EXPECT_NE(message.find(R"("read":1)"), std::string::npos) << message;
  ASSERT_TRUE(viewer.Read(&message, &binary));
  ASSERT_TRUE(binary);
  // A 4-byte header length, the JSON header, the payload.
  ASSERT_GT(message.size(), 4u);
  // The length is little-endian and only its two low bytes are read, enough for a header under
  // 65536 bytes: a length of 100 is stored as 100, 0. The casts keep bytes above 127 from turning
  // negative where char is signed.
  const std::size_t length = static_cast<std::uint8_t>(message[0]) |
                             (static_cast<std::uint8_t>(message[1]) << 8);
  const std::string header = message.substr(4, length);
  EXPECT_EQ(header, R"({"kind":"data","stream":")" + StreamIdText(b_) +
                        R"(","time":)" + std::to_string(kStart) + "}");
  EXPECT_EQ(message.size(), 4 + length + kPayload);
}

TEST_F(ServerLoopbackTest, AViewerThatStopsReadingStallsNobodyElse) {
  StartServer();
  // Plays both streams (about 8 MB) and never reads a byte.
  WsClient stalled(ioc_, address_);
  ASSERT_EQ(stalled.Connect(address_.Target("/ws")), 101);
  // Sent without reading the greeting, which stays queued until the end of the test.
  stalled.Send(PlayMessage({a_, b_}));

  WsClient reader(ioc_, address_);
  ASSERT_EQ(reader.Connect(address_.Target("/ws")), 101);
  ASSERT_NE(reader.NextText().find("hello"), std::string::npos);
  reader.Send(PlayMessage({a_}));
  int frames = 0;
  EXPECT_EQ(reader.NextText(&frames), R"({"read":1,"result":0,"type":"end"})");
  EXPECT_EQ(frames, kRecords);
  EXPECT_EQ(server_->ActiveSessions(), 2u);

  // The stalled viewer is still held, not dropped; its read goes on once it
  // reads and acks.
  int stalledFrames = 0;
  EXPECT_NE(stalled.NextText().find("hello"), std::string::npos);
  // One play over two streams is one read, so 2 * 120 = 240 frames are followed by a single end
  // message.
  EXPECT_EQ(stalled.NextText(&stalledFrames),
            R"({"read":1,"result":0,"type":"end"})");
  EXPECT_EQ(stalledFrames, 2 * kRecords);
}

// A viewer that never reads but acks far ahead of what it received (small
// receive buffer): an ack counts only up to what its socket has written, so
// the server queues no more than about the window for it, and a viewer that
// plays meanwhile plays to the end.
TEST_F(ServerLoopbackTest, AcksAheadOfWhatWasReceivedQueueNoMore) {
  constexpr std::uint64_t kWindow = 1024 * 1024;
  StartServer(4, [&](ServerSettings& s) { s.windowBytes = kWindow; });
  websocket::stream<tcp::socket> hostile(ioc_);
  hostile.next_layer().open(tcp::v4());
  hostile.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  hostile.next_layer().connect(
      {asio::ip::make_address(address_.host),
       static_cast<std::uint16_t>(std::stoi(address_.port))});
  hostile.handshake(address_.HostHeader(), address_.Target("/ws"));
  auto send = [&](const std::string& text) {
    hostile.text(true);
    hostile.write(asio::buffer(text));
  };
  send(PlayMessage({a_, b_}));  // about 8 MB

  std::atomic<bool> played{false};
  std::thread viewer([&] {
    WsClient reader(ioc_, address_);
    if (reader.Connect(address_.Target("/ws")) != 101) return;
    if (reader.NextText().find("hello") == std::string::npos) return;
    reader.Send(PlayMessage({a_}));
    int frames = 0;
    played =
        reader.NextText(&frames) == R"({"read":1,"result":0,"type":"end"})" &&
        frames == kRecords;
  });
  // Acks at 6.4 MB/s, slower than a session that the acks let go sends,
  // on to past the whole read; those past what was sent are refused (some
  // dozens of error texts, which the server holds).
  std::uint64_t most = 0;
  for (std::uint64_t acked = kWindow / 8; acked < 12 * 1024 * 1024;
       acked += kWindow / 8) {
    send(R"({"type":"ack","bytes":)" + std::to_string(acked) + "}");
    std::this_thread::sleep_for(20ms);
    most = std::max(most, server_->QueuedBytes());
  }
  viewer.join();
  EXPECT_TRUE(played);
  // The window and a message or two past it; the rest of the read waits for
  // the socket.
  EXPECT_LE(most, kWindow + 512 * 1024);
}

// The refusals that the log's summary lines count ("refused N ...").
std::size_t CountedRefusals(const std::vector<std::string>& log,
                            std::size_t* lines) {
  std::size_t counted = 0;
  *lines = 0;
  constexpr std::string_view kRefused = "refused ";
  for (const std::string& line : log) {
    if (line.compare(0, kRefused.size(), kRefused) != 0) continue;
    ++*lines;
    counted += std::stoul(line.substr(kRefused.size()));
  }
  return counted;
}

// A rush of viewers past every limit at once: each is upgraded or answered
// 503 with its reason, none is closed without a word, and the log counts
// the refused in a few summary lines, not one line each.
TEST_F(ServerLoopbackTest, ARushOfViewersIsServedOrToldWhyNot) {
  constexpr std::size_t kSessions = 4;
  constexpr std::size_t kViewers = 300;
  StartServer(kSessions, [](ServerSettings& settings) {
    settings.maxPending = 16;
    settings.maxConnections = 48;
  });
  ASSERT_EQ(server_->SessionLimit(), kSessions);
  ASSERT_EQ(server_->ConnectionLimit(), 48u);
  BurstOptions options;
  const std::vector<UpgradeOutcome> outcomes =
      UpgradeBurst(address_, address_.Target("/ws"), kViewers, options);
  std::size_t upgraded = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const UpgradeOutcome& outcome = outcomes[i];
    if (outcome.status == 101) {
      ++upgraded;
      EXPECT_NE(outcome.firstMessage.find("\"hello\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(outcome.status, 503) << outcome.error;
    EXPECT_NE(outcome.body.find("The server is at its limit of "),
              std::string::npos)
        << outcome.body;
  }
  // The upgraded ones held their sessions through the burst.
  EXPECT_EQ(upgraded, kSessions);

  std::size_t counted = 0;
  std::size_t lines = 0;
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(logMutex_);
    counted = CountedRefusals(log_, &lines);
    return counted >= kViewers - kSessions;
  }));
  EXPECT_EQ(counted, kViewers - kSessions);
  EXPECT_LT(lines, 30u);
}

// Past the limit of connections waiting for their request a connection is
// answered 503 at once, unread; at the connection limit the next one waits
// in the listen queue, and is served once another closes.
TEST_F(ServerLoopbackTest, ConnectionsPastTheLimitsAreAnsweredOrWait) {
  StartServer(/*maxSessions=*/1, [](ServerSettings& settings) {
    settings.maxPending = 2;
    settings.maxConnections = 4;
    // Both waiting ones may be without the token: none is evicted.
    settings.maxUnauthenticated = 2;
  });
  ASSERT_EQ(server_->ConnectionLimit(), 4u);
  tcp::resolver resolver(ioc_);
  const auto endpoints = resolver.resolve(address_.host, address_.port);
  auto connect = [&] {
    auto socket = std::make_unique<tcp::socket>(ioc_);
    asio::connect(*socket, endpoints);
    return socket;
  };
  auto ask = [&](tcp::socket& socket) {
    http::request<http::empty_body> request(
        http::verb::get, address_.Target("/assets/player.js"), 11);
    request.set(http::field::host, address_.HostHeader());
    beast::error_code ec;
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, ec);
    return ec ? HttpResult{}
              : HttpResult{static_cast<int>(response.result_int()),
                           response.body(),
                           {},
                           {}};
  };
  // Two wait for their request (accepted in order: they are the two).
  auto first = connect();
  auto second = connect();
  std::vector<std::unique_ptr<tcp::socket>> refused;
  for (int i = 0; i < 2; ++i) {
    refused.push_back(connect());
    const HttpResult answer = ask(*refused.back());
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(answer.body.find("at its limit of connections waiting"),
              std::string::npos)
        << answer.body;
  }
  // Four open: the fifth is not accepted until one closes.
  auto fifth = connect();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(logMutex_);
    for (const std::string& line : log_) {
      if (line.find("accepting held") != std::string::npos &&
          line.find("connection limit (4)") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  first.reset();
  EXPECT_EQ(ask(*fifth).status, 200);
  EXPECT_EQ(ask(*second).status, 200);
  std::size_t lines = 0;
  std::lock_guard<std::mutex> lock(logMutex_);
  EXPECT_EQ(CountedRefusals(log_, &lines), 2u);
}

// A client without the token holds a connection no longer than its first
// request takes: a 401 says that the connection ends and ends it, a
// connection whose first request has not arrived in time is closed, and one
// that showed the token keeps the usual time between its requests.
TEST_F(ServerLoopbackTest, AConnectionWithoutTheTokenEndsSoon) {
  StartServer(/*maxSessions=*/4, [](ServerSettings& settings) {
    settings.firstRequestTimeout = 1s;
  });
  auto refused = Connect();
  HttpResult answer = Ask(*refused, http::verb::get, "/");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.headers["Connection"], "close");
  EXPECT_TRUE(EndsWithin(*refused, 10s));

  auto silent = Connect();
  EXPECT_TRUE(EndsWithin(*silent, 10s));

  auto viewer = Connect();
  EXPECT_EQ(Ask(*viewer, http::verb::get, address_.Target("/assets/player.js"))
                .status,
            200);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(
      Ask(*viewer, http::verb::get, address_.Target("/api/streams")).status,
      200);
}

// Connections that never show the token, idle or asking without it again
// and again, take no more than their share of the waiting ones: each one
// past it makes the oldest idle one be answered 503, and a viewer with the
// token gets its page and its WebSocket.
TEST_F(ServerLoopbackTest, ClientsWithoutTheTokenCannotLockOthersOut) {
  constexpr std::size_t kShare = 4;
  constexpr std::size_t kIdle = 24;
  StartServer(/*maxSessions=*/2, [](ServerSettings& settings) {
    settings.maxPending = 16;
    settings.maxConnections = 64;
  });
  ASSERT_EQ(server_->UnauthenticatedLimit(), kShare);  // a quarter of 16
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(Connect());
  for (int i = 0; i < 16; ++i) {
    auto asking = Connect();
    EXPECT_EQ(Ask(*asking, http::verb::get, "/").status, 401);
    EXPECT_TRUE(EndsWithin(*asking, 10s));
  }

  auto page = Connect();
  ASSERT_EQ(
      Ask(*page, http::verb::get, address_.Target("/assets/player.js")).status,
      200);
  WsClient viewer(ioc_, address_);
  ASSERT_EQ(viewer.Connect(address_.Target("/ws")), 101);
  EXPECT_NE(viewer.NextText().find("\"hello\""), std::string::npos);

  // The oldest idle ones made room, each with a reason.
  for (std::size_t i = 0; i < kIdle - kShare; ++i) {
    SCOPED_TRACE("idle " + std::to_string(i));
    buffer_.consume(buffer_.size());
    const HttpResult evicted = Answer(*idle[i]);
    EXPECT_EQ(evicted.status, 503);
    EXPECT_NE(evicted.body.find("limit of connections without the access "
                                "token"),
              std::string::npos)
        << evicted.body;
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return !LogLinesWith("waiting without the token").empty(); }));
}

// How long a GET of `target` on a new connection takes to be answered 200;
// `limit` when it is not answered so by then.
std::chrono::milliseconds TimedGet(const ServerAddress& server,
                                   const std::string& target,
                                   std::chrono::milliseconds limit) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, server.HostHeader());
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  bool ok = false;
  const auto start = std::chrono::steady_clock::now();
  stream.expires_after(limit);
  stream.async_connect(
      tcp::endpoint(asio::ip::make_address(server.host),
                    static_cast<std::uint16_t>(std::stoi(server.port))),
      [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(
            stream, request, [&](beast::error_code ec, std::size_t) {
              if (ec) return;
              http::async_read(stream, buffer, response,
                               [&](beast::error_code ec, std::size_t) {
                                 ok = !ec && response.result_int() == 200;
                               });
            });
      });
  ioc.run();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return ok ? took : limit;
}

// Silent connections opened faster than refused ones linger out are
// answered 503 and, past the limit of those held, closed at once: they do
// not fill the connection limit, and a client with the token is answered
// promptly throughout.
TEST_F(ServerLoopbackTest, AFloodOfSilentConnectionsLocksNobodyOut) {
  StartServer(/*maxSessions=*/1, [](ServerSettings& settings) {
    settings.maxPending = 32;
    settings.maxConnections = 64;
  });
  ASSERT_EQ(server_->UnauthenticatedLimit(), 8u);  // a quarter of 32
  // 100 a second for 3 s: held for the 5 s linger, they would pass 64 in
  // well under a second.
  std::atomic<bool> flooding{true};
  std::thread flooder([&] {
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> silent;
    const tcp::endpoint server(
        asio::ip::make_address(address_.host),
        static_cast<std::uint16_t>(std::stoi(address_.port)));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_until(start + i * 10ms);
      auto socket = std::make_unique<tcp::socket>(ioc);
      beast::error_code ec;
      socket->connect(server, ec);
      if (!ec) silent.push_back(std::move(socket));
    }
    flooding.store(false);
  });
  std::this_thread::sleep_for(800ms);
  std::vector<long> took;
  while (flooding.load()) {
    took.push_back(
        TimedGet(address_, address_.Target("/api/streams"), 2000ms).count());
    std::this_thread::sleep_for(200ms);
  }
  flooder.join();
  for (std::size_t i = 0; i < took.size(); ++i) {
    EXPECT_LT(took[i], 1000) << "request " << i;
  }
  EXPECT_GE(took.size(), 3u);
}

// The server as its own process, under an open-file limit that it cannot
// raise (soft = hard): viewers past what the limit holds are told that the
// server is at its limit, never that the store cannot be read, and nobody
// waits without an answer.
TEST_F(ServerLoopbackTest, ViewersPastTheOpenFileLimitAreToldTheServerIsFull) {
  constexpr rlim_t kOpenFiles = 96;
  constexpr std::size_t kViewers = 48;
  const std::string logPath = path_ + ".log";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int logFd =
      ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  std::vector<std::string> args = {NIMBO_SERVER_BINARY, "--db", path_,
                                   "--listen", "127.0.0.1:0"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{kOpenFiles, kOpenFiles};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::dup2(out[1], 1) < 0 ||
        ::dup2(logFd, 2) < 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(logFd);
  // The URL it prints.
  std::string url;
  char c = 0;
  pollfd readable{out[0], POLLIN, 0};
  while (::poll(&readable, 1, 60000) == 1 && ::read(out[0], &c, 1) == 1 &&
         c != '\n') {
    url.push_back(c);
  }
  ServerAddress address;
  const bool started = ParseServerUrl(url, &address);
  std::vector<UpgradeOutcome> outcomes;
  if (started) {
    BurstOptions options;
    // Ten records of one stream: within the server's window.
    options.play = R"({"type":"play","streams":[")" + StreamIdText(a_) +
                   R"("],"from":)" + std::to_string(kStart) + R"(,"to":)" +
                   std::to_string(kStart + 400) + "}";
    outcomes = UpgradeBurst(address, address.Target("/ws"), kViewers, options);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  std::ifstream logFile(logPath);
  const std::string log((std::istreambuf_iterator<char>(logFile)),
                        std::istreambuf_iterator<char>());
  ::unlink(logPath.c_str());
  ASSERT_TRUE(started) << url << "\n" << log;

  std::size_t played = 0;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const UpgradeOutcome& outcome = outcomes[i];
    if (outcome.status == 101) {
      ++played;
      EXPECT_TRUE(outcome.playedToEnd) << outcome.error;
      EXPECT_EQ(outcome.error.find("cannot be read"), std::string::npos);
      continue;
    }
    ++refused;
    EXPECT_EQ(outcome.status, 503) << outcome.error;
    EXPECT_NE(outcome.body.find("at its limit"), std::string::npos)
        << outcome.body;
  }
  EXPECT_GT(played, 0u);
  EXPECT_GT(refused, 0u);
  // It said what its limit holds; the store was not blamed.
  EXPECT_NE(log.find("the open-file limit of 96"), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot be read"), std::string::npos) << log;
  EXPECT_EQ(log.find("unable to open"), std::string::npos) << log;
  EXPECT_EQ(log.find("offers no read"), std::string::npos) << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
}

// Leaves this process `left` new file descriptors, until Release (or the
// destructor): the free numbers below the highest one open are filled, and
// the soft open-file limit is set `left` above.
class ScarceDescriptors {
 public:
  explicit ScarceDescriptors(int left) {
    int highest = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int filler = -1;
    do {
      filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (filler < 0) return;
      fillers_.push_back(filler);
    } while (filler < highest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(filler + 1 + left);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~ScarceDescriptors() { Release(); }
  ScarceDescriptors(const ScarceDescriptors&) = delete;
  ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

  bool ok() const { return ok_; }
  void Release() {
    if (saved_.rlim_max != 0) ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool ok_ = false;
};

// A session whose store open finds no file descriptor at run time (the
// process's limit, lowered here once the viewers are connected, is below
// what the server counted on at start) is answered 503 before the upgrade:
// the server is at its limit; the store is not blamed.
TEST_F(ServerLoopbackTest, ASessionWithoutDescriptorsIsToldTheServerIsFull) {
#ifdef __SANITIZE_ADDRESS__
  // The address build comes with UndefinedBehaviorSanitizer, which checks a
  // vptr by passing its memory through a pipe: with no descriptor left, it
  // reports every virtual call made meanwhile, in any thread.
  GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer";
#endif
  constexpr int kViewers = 12;
  StartServer(/*maxSessions=*/kViewers);
  tcp::resolver resolver(ioc_);
  const auto endpoints = resolver.resolve(address_.host, address_.port);
  std::vector<std::unique_ptr<tcp::socket>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<tcp::socket>(ioc_));
    asio::connect(*viewers.back(), endpoints);
  }
  // Lets the server accept them all (an HTTP request of each proves it).
  for (auto& viewer : viewers) {
    http::request<http::empty_body> request(
        http::verb::get, address_.Target("/assets/player.js"), 11);
    request.set(http::field::host, address_.HostHeader());
    http::write(*viewer, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(*viewer, buffer, response);
    ASSERT_EQ(response.result_int(), 200u);
  }
  // Fewer than the sessions' stores need.
  ScarceDescriptors scarce(4);
  ASSERT_TRUE(scarce.ok());

  std::vector<HttpResult> answers;
  for (auto& viewer : viewers) {
    http::request<http::empty_body> request(http::verb::get,
                                            address_.Target("/ws"), 11);
    request.set(http::field::host, address_.HostHeader());
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    beast::error_code ec;
    http::write(*viewer, request, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(false);
    http::read_header(*viewer, buffer, parser, ec);
    HttpResult answer;
    if (!ec) {
      answer.status = static_cast<int>(parser.get().result_int());
      if (answer.status != 101) http::read(*viewer, buffer, parser, ec);
      answer.body = parser.get().body();
    }
    answers.push_back(answer);
  }
  scarce.Release();

  int upgraded = 0;
  int full = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    if (answers[i].status == 101) {
      ++upgraded;
      continue;
    }
    ++full;
    EXPECT_EQ(answers[i].status, 503);
    EXPECT_NE(answers[i].body.find("at its limit of open files"),
              std::string::npos)
        << answers[i].body;
  }
  EXPECT_GT(full, 0);
  EXPECT_LT(upgraded, kViewers);
  std::size_t lines = 0;
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(logMutex_);
    return CountedRefusals(log_, &lines) == static_cast<std::size_t>(full);
  }));
  std::lock_guard<std::mutex> lock(logMutex_);
  for (const std::string& line : log_) {
    EXPECT_EQ(line.find("offers no read"), std::string::npos) << line;
  }
}

// A connection that the server finds no descriptor to accept waits in the
// listen queue, the log says so (accepting is tried again, not spun on),
// and it is served once descriptors are free again.
TEST_F(ServerLoopbackTest, AConnectionWithoutADescriptorWaitsAndIsServed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer (see "
                  "ASessionWithoutDescriptorsIsToldTheServerIsFull)";
#endif
  StartServer();
  tcp::resolver resolver(ioc_);
  const tcp::endpoint endpoint =
      *resolver.resolve(address_.host, address_.port).begin();
  tcp::socket viewer(ioc_);
  viewer.open(endpoint.protocol());  // before the descriptors run out
  ScarceDescriptors scarce(0);
  ASSERT_TRUE(scarce.ok());
  viewer.connect(endpoint);
  http::request<http::empty_body> request(
      http::verb::get, address_.Target("/assets/player.js"), 11);
  request.set(http::field::host, address_.HostHeader());
  http::write(viewer, request);
  const bool held = WaitUntil([&] {
    std::lock_guard<std::mutex> lock(logMutex_);
    for (const std::string& line : log_) {
      if (line.find("times out of file descriptors") != std::string::npos) {
        return true;
      }
    }
    return false;
  });
  scarce.Release();
  EXPECT_TRUE(held);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(viewer, buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
}

// Exports of real media: a store that the built nimbo-search recorded from a
// clip that the ffmpeg program makes (MPEG-4 Part 2 video, about 10 MB), so
// that a clip is larger than what loopback sockets buffer. Exports use a
// TMPDIR of the test's own.
class ServerExportTest : public ServerLoopbackTest {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/nimbo-server-export-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr ||
        std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
      return;
    }
    dir_ = pattern;
    const std::string source = dir_ + "/source.mp4";
    const std::string db = dir_ + "/store.db";
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -t 16 "
        "-pix_fmt yuv420p -g 25 -c:v mpeg4 -q:v 1 '" +
        source + "' && '" + NIMBO_SEARCH_BIN + "' record '" + source +
        "' --db '" + db + "' --stream '" + StreamIdText(kStream) +
        "' --start 2024-01-01T00:00:00Z >/dev/null";
    if (std::system(make.c_str()) == 0) db_ = db;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (db_.empty()) GTEST_SKIP() << "the ffmpeg program is not installed";
    path_ = db_;
    std::string error;
    store_ = Nimbo::RecordStore::Database::Open(path_, &error);
    ASSERT_TRUE(store_) << error;
    char pattern[] = "/tmp/nimbo-export-tmp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) oldTmp_ = old;
    hadTmp_ = old != nullptr;
    // Read when the server is made; no other thread runs yet.
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    ServerLoopbackTest::TearDown();
    if (tmp_.empty()) return;
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(tmp_);
  }

  // The target of an export of `ms` milliseconds from the recording's start.
  std::string ExportTarget(std::int64_t ms) const {
    return address_.Target("/api/export") +
           "&streams=" + StreamIdText(kStream) +
           "&from=" + std::to_string(kMediaStart) +
           "&to=" + std::to_string(kMediaStart + ms);
  }

  // The server's answers to exports so far, in order ("200", "503", ...).
  std::vector<std::string> ExportStatuses() {
    std::lock_guard<std::mutex> lock(logMutex_);
    std::vector<std::string> statuses;
    const std::string prefix = "GET /api/export ";
    for (const std::string& line : log_) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        statuses.push_back(line.substr(prefix.size(), 3));
      }
    }
    return statuses;
  }

  static constexpr std::int64_t kMediaStart = 1704067200000;  // 2024-01-01
  static inline const Nimbo::StreamId kStream = [] {
    Nimbo::StreamId id;
    ParseStreamIdText("{11111111-2222-4333-8444-555555555555}:0", &id);
    return id;
  }();
  static inline std::string dir_, db_;
  std::string tmp_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

// A client that asks for an export from `local` (an address of 127/8) with
// a small receive buffer, and reads nothing until told.
class StalledExport {
 public:
  StalledExport(asio::io_context& ioc, const ServerAddress& server,
                const std::string& local, const std::string& target)
      : socket_(ioc) {
    socket_.open(tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.bind(tcp::endpoint(asio::ip::make_address(local), 0));
    socket_.connect(
        tcp::endpoint(asio::ip::make_address(server.host),
                      static_cast<std::uint16_t>(std::stoi(server.port))));
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, server.HostHeader());
    http::write(socket_, request);
  }
  HttpResult Read() {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} << 20);
    beast::error_code ec;
    http::read(socket_, buffer, parser, ec);
    if (ec) return {};
    return {static_cast<int>(parser.get().result_int()),
            parser.get().body(),
            {},
            {}};
  }

 private:
  tcp::socket socket_;
};

// The resident memory of this process (the server runs in it), in bytes.
std::uint64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

// Exports whose clients do not read hold their slot until the client is
// gone, within the server's bound and each client address's; the clip is
// sent from its file, so a client that does not read holds no copy of it.
TEST_F(ServerExportTest, ExportsThatAreNotReadStayWithinTheBounds) {
  StartServer(4, [](ServerSettings& s) {
    s.maxExports = 2;
    s.maxExportsPerClient = 1;
  });
  const std::string whole = ExportTarget(16000);
  std::vector<std::unique_ptr<StalledExport>> clients;
  std::vector<std::string> answered;
  // Each request in turn, once the server has answered the one before.
  const auto ask = [&](const std::string& local) {
    clients.push_back(
        std::make_unique<StalledExport>(ioc_, address_, local, whole));
    const std::size_t n = clients.size();
    EXPECT_TRUE(WaitUntil([&] { return ExportStatuses().size() >= n; }));
    const std::vector<std::string> statuses = ExportStatuses();
    answered.push_back(statuses.size() >= n ? statuses[n - 1] : "none");
    if (answered.back() == "503") {
      const HttpResult refused = clients.back()->Read();
      EXPECT_EQ(refused.status, 503);
      EXPECT_NE(refused.body.find("try again"), std::string::npos)
          << refused.body;
    }
  };
  ask("127.0.0.2");
  ask("127.0.0.2");  // the same client: its bound
  ask("127.0.0.3");
  const std::uint64_t before = ResidentBytes();
  constexpr int kMore = 6;  // the server's bound
  for (int i = 0; i < kMore; ++i) ask("127.0.0." + std::to_string(10 + i));
  const std::uint64_t grown =
      ResidentBytes() - std::min(before, ResidentBytes());
  std::vector<std::string> want = {"200", "503", "200"};
  want.insert(want.end(), kMore, "503");
  EXPECT_EQ(answered, want);
  EXPECT_EQ(server_->ActiveExports(), 2u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Generous: a copy of the clip (10 MB) per client would be 60 MB.
  EXPECT_LT(grown, std::uint64_t{24} << 20);
#else
  (void)grown;  // the sanitizers' allocators keep what is freed
#endif

  // Clients that leave give their slots back; a client that reads gets the
  // whole clip.
  clients.clear();
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveExports() == 0; }));
  StalledExport reader(ioc_, address_, "127.0.0.2", whole);
  const HttpResult clip = reader.Read();
  EXPECT_EQ(clip.status, 200);
  EXPECT_GT(clip.body.size(), std::size_t{8} << 20);
  EXPECT_EQ(clip.body.substr(4, 4), "ftyp");
  EXPECT_TRUE(WaitUntil([&] { return server_->ActiveExports() == 0; }));
}

// A client that takes an export slowly, longer in all than the write
// timeout but never stopping for it, gets the whole clip.
TEST_F(ServerExportTest, ASlowClientGetsTheWholeExport) {
  StartServer(4, [](ServerSettings& s) { s.writeTimeout = 2s; });
  tcp::socket socket(ioc_);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(16384));
  socket.connect(
      tcp::endpoint(asio::ip::make_address(address_.host),
                    static_cast<std::uint16_t>(std::stoi(address_.port))));
  http::request<http::empty_body> request(http::verb::get, ExportTarget(16000),
                                          11);
  request.set(http::field::host, address_.HostHeader());
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> header;
  header.body_limit(std::uint64_t{64} << 20);
  http::read_header(socket, buffer, header);
  ASSERT_EQ(header.get().result_int(), 200u);
  ASSERT_TRUE(header.content_length());
  const std::uint64_t length = *header.content_length();
  ASSERT_GT(length, std::uint64_t{8} << 20);  // more than loopback buffers
  std::uint64_t got = buffer.size();
  // Paced to take about 5 s in all, in small reads.
  const auto start = std::chrono::steady_clock::now();
  constexpr auto kSpread = 5000ms;
  std::array<char, 16384> chunk;
  beast::error_code ec;
  while (got < length && !ec) {
    const auto due = start + kSpread * got / length;
    std::this_thread::sleep_until(due);
    got += socket.read_some(asio::buffer(chunk), ec);
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, length);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(LogLinesWith("cut off").empty());
  EXPECT_TRUE(WaitUntil([&] { return server_->ActiveExports() == 0; }));
}

// A client that stops taking its export is cut off after about the write
// timeout, and the log says how much of it was sent.
TEST_F(ServerExportTest, AClientThatStopsReadingIsCutOffAndLogged) {
  StartServer(4, [](ServerSettings& s) { s.writeTimeout = 2s; });
  const auto start = std::chrono::steady_clock::now();
  StalledExport stalled(ioc_, address_, "127.0.0.2", ExportTarget(16000));
  ASSERT_TRUE(WaitUntil(
      [&] { return !LogLinesWith("GET /api/export cut off").empty(); }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  const std::vector<std::string> lines = LogLinesWith("cut off after");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" bytes: the client took none of it"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(WaitUntil([&] { return server_->ActiveExports() == 0; }));
}

// Pending events of the inotify descriptor `fd`: the names created.
std::vector<std::string> Created(int fd) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return names;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0) names.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// An export past the size bound is refused from the store's record lengths
// before anything is written to TMPDIR; one within it makes its folder
// there and leaves nothing once sent.
TEST_F(ServerExportTest, AClipPastTheBoundIsRefusedBeforeItIsWritten) {
  StartServer(4, [](ServerSettings& s) { s.maxExportBytes = 4u << 20; });
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, tmp_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const HttpResult refused = Http(http::verb::get, ExportTarget(16000));
  EXPECT_EQ(refused.status, 413);
  EXPECT_NE(refused.body.find("larger than 4 MiB"), std::string::npos)
      << refused.body;
  EXPECT_EQ(refused.body.find(tmp_), std::string::npos) << refused.body;
  EXPECT_EQ(Created(watch), std::vector<std::string>());

  const HttpResult small = Http(http::verb::get, ExportTarget(2000));
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(small.body.substr(4, 4), "ftyp");
  EXPECT_EQ(Created(watch).size(), 1u);  // its folder
  ::close(watch);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// The clip says when it was recorded and which camera it shows (so that a
// player or a later reader need not guess from the file name), and the
// longest range is the server's setting, refused in words that say what to
// do. (That the clip holds the pictures between the marks exactly, the
// browser stage checks on a store of numbered pictures.)
TEST_F(ServerExportTest, AClipCarriesItsTimeAndCameraAndItsRangeIsASetting) {
  StartServer(4, [](ServerSettings& s) { s.maxExportMs = 5000; });
  const HttpResult refused = Http(http::verb::get, ExportTarget(5001));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("at most 5 seconds: export a shorter range"),
            std::string::npos)
      << refused.body;

  const HttpResult clip = Http(http::verb::get, ExportTarget(5000));
  ASSERT_EQ(clip.status, 200) << clip.body;
  const std::string file = tmp_ + "/probed.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    out << clip.body;
  }
  const std::string probe = tmp_ + "/probe.txt";
  const std::string command =
      "ffprobe -v error -show_entries format_tags=creation_time,title -of "
      "default=noprint_wrappers=1 '" +
      file + "' > '" + probe + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(probe);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  // The recording's day and minute (MP4 keeps whole seconds), not today's.
  EXPECT_NE(text.find("TAG:creation_time=2024-01-01T00:00:0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TAG:title=source.mp4"), std::string::npos) << text;
}

// The longest export is a number of minutes from 1 to a day; anything else
// stops the server before it listens, naming the option.
TEST_F(ServerLoopbackTest, TheExportLimitOptionTakesMinutesOnly) {
  const std::string log = ::testing::TempDir() + "/max-export-minutes.log";
  for (const char* value : {"0", "1441", "ten", "-5", "1.5"}) {
    SCOPED_TRACE(value);
    // (timeout: a value taken by mistake would leave the server listening.)
    const std::string command = std::string("timeout 10 '") +
                                NIMBO_SERVER_BINARY + "' --db '" + path_ +
                                "' --listen 127.0.0.1:0 --max-export-minutes " +
                                value + " > '" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("--max-export-minutes"), std::string::npos) << text;
    EXPECT_EQ(text.find("http://"), std::string::npos) << text;
  }
}

// At start the server removes the export folders of servers that are gone,
// and nothing else.
TEST_F(ServerExportTest, StaleExportFoldersAreRemovedAtStart) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  namespace fs = std::filesystem;
  const fs::path tmp(tmp_);
  const std::string dead = "nimbo-export-" + std::to_string(child);
  fs::create_directories(tmp / (dead + "-a1B2c3") / "inner");
  std::ofstream(tmp / (dead + "-a1B2c3") / "clip.mp4") << "left over";
  // Not ours to remove: a live process's folder, other names, a file.
  const std::vector<std::string> kept = {
      "nimbo-export-1-a1B2c3", dead + "-a1B2c", dead + "-a1B2c3-x",
      "nimbo-export-x-a1B2c3", "other-" + std::to_string(child) + "-a1B2c3"};
  for (const std::string& name : kept) fs::create_directory(tmp / name);
  std::ofstream(tmp / (dead + "-f1l2e3")) << "a file";
  fs::create_directory_symlink(tmp / "nimbo-export-1-a1B2c3",
                               tmp / (dead + "-l1n2k3"));

  StartServer();
  EXPECT_FALSE(fs::exists(tmp / (dead + "-a1B2c3")));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(tmp / name));
  EXPECT_TRUE(fs::exists(tmp / (dead + "-f1l2e3")));
  EXPECT_TRUE(fs::is_symlink(tmp / (dead + "-l1n2k3")));
}

}  // namespace
}  // namespace nimbo_server
