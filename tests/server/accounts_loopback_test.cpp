// Accounts on the real server over loopback: logins and their cookies,
// logout, sessions ended by `user passwd` and `user remove` (the CLI run as
// its own process on the file the server reads), the failed-login
// throttle, roles and camera lists, deep links through the login, the
// token for scripts, users files refused at start, and a flood of logins
// that cannot take the server's memory. Also the parts on their own where a
// clock or a table shows the fault better: the throttle's waits and bounds,
// the redirect check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "nimbo-server/Accounts.h"
#include "nimbo-server/Login.h"
#include "nimbo-server/PlayerMessage.h"
#include "nimbo-server/Server.h"
#include "store_test_util.h"

namespace nimbo_server {
namespace {

using namespace nimbo_server_client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Characters that a URL or a header could mangle.
const std::string kToken = "scripts' key: 100% + spaces + more~ =&?#/";
constexpr std::int64_t kStart = 1700000000000;

struct Reply {
  int status = 0;
  std::string body;
  std::string setCookie;
  std::string location;
  std::string retryAfter;
  std::string connection;
  // "nimbo_session=ID" from Set-Cookie, for the next request's Cookie.
  std::string Cookie() const {
    return setCookie.substr(0, setCookie.find(';'));
  }
};

// Runs `command` through the shell with `input` on its stdin; its exit
// status, and its stdout in `output` when given.
int Shell(const std::string& command, const std::string& input,
          std::string* output = nullptr) {
  const std::string in =
      ::testing::TempDir() + "/accounts-stdin-" + std::to_string(::getpid());
  std::ofstream(in, std::ios::binary) << input;
  FILE* pipe = ::popen((command + " < '" + in + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char chunk[512];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) {
    text.append(chunk, n);
  }
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PercentEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

// The peak of this process's resident memory (each test runs on its own).
std::size_t PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/accounts-" + std::to_string(::getpid()) +
           "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    users_ = dir_ + "/users";
    path_ = Nimbo::test::FreshStorePath("accounts");
    std::string error;
    auto writer = Nimbo::RecordStore::Writer::Open(
        path_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    std::vector<Nimbo::RecordStore::Record> records;
    for (const auto& [id, name] : {std::pair{door_, "door"}, {yard_, "yard"}}) {
      Nimbo::RecordStore::StreamInfo info;
      info.id = id;
      info.name = name;
      ASSERT_TRUE(writer->AddStream(info, &error)) << error;
      for (int i = 0; i < 50; ++i) {
        records.push_back(
            Nimbo::test::MakeRecord(id, kStart + i * 40, i % 10 == 0));
      }
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
    store_ = Nimbo::RecordStore::Database::Open(path_, &error);
    ASSERT_TRUE(store_) << error;
  }

  void TearDown() override {
    StopServer();
    std::lock_guard<std::mutex> lock(logMutex_);
    for (const std::string& line : log_) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
    }
  }

  // Adds users through the CLI, as an administrator would.
  void AddUser(const std::string& name, const std::string& role,
               const std::string& password, const std::string& cameras = "*") {
    std::string output;
    ASSERT_EQ(Shell(std::string(NIMBO_SERVER_BINARY) + " user add " + name +
                        " --role " + role + " --cameras '" + cameras +
                        "' --users '" + users_ + "'",
                    password + "\n", &output),
              0)
        << output;
  }

  bool StartServer(const std::function<void(ServerSettings&)>& adjust = {},
                   std::string* failure = nullptr) {
    ServerSettings settings;
    std::string error;
    EXPECT_TRUE(ParseListenAddress("127.0.0.1:0", &settings.listen, &error));
    settings.token = kToken;
    settings.storePath = path_;
    settings.usersFile = users_;
    settings.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(line);
    };
    if (adjust) adjust(settings);
    server_ = std::make_unique<Server>(settings, *store_);
    if (!server_->Start(&error)) {
      if (failure) *failure = error;
      server_.reset();
      return false;
    }
    port_ = std::to_string(server_->Port());
    thread_ = std::thread([this] { server_->Run(false); });
    return true;
  }

  void StopServer() {
    if (!server_) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  // One request on its own connection, from `from` (a loopback address).
  Reply Ask(http::verb method, const std::string& target,
            const std::map<std::string, std::string>& headers = {},
            const std::string& body = "", const std::string& from = "") {
    tcp::socket socket(ioc_);
    tcp::resolver resolver(ioc_);
    const auto endpoints = resolver.resolve("127.0.0.1", port_);
    if (!from.empty()) {
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
      socket.connect(*endpoints.begin());
    } else {
      asio::connect(socket, endpoints);
    }
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1:" + port_);
    for (const auto& h : headers) request.set(h.first, h.second);
    request.body() = body;
    if (!body.empty() || method == http::verb::post) request.prepare_payload();
    beast::error_code ec;
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, ec);
    if (ec) return {};
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    reply.body = response.body();
    const auto field = [&](http::field f) {
      const auto it = response.find(f);
      return it == response.end() ? std::string() : std::string(it->value());
    };
    reply.setCookie = field(http::field::set_cookie);
    reply.location = field(http::field::location);
    reply.retryAfter = field(http::field::retry_after);
    reply.connection = field(http::field::connection);
    return reply;
  }

  Reply Login(const std::string& name, const std::string& password,
              const std::string& from = "", const std::string& next = "") {
    const std::string body =
        "{\"name\":\"" + name + "\",\"password\":\"" + password + "\"" +
        (next.empty() ? "" : ",\"next\":\"" + next + "\"") + "}";
    return Ask(http::verb::post, "/login",
               {{"Content-Type", "application/json"},
                {"Origin", "http://127.0.0.1:" + port_}},
               body, from);
  }

  int Get(const std::string& target, const std::string& cookie) {
    return Ask(http::verb::get, target, {{"Cookie", cookie}}).status;
  }

  std::string Streams(const std::string& cookie) {
    return Ask(http::verb::get, "/api/streams", {{"Cookie", cookie}}).body;
  }

  std::string ExportTarget(const Nimbo::StreamId& id) {
    // A range before the recording: an allowed export finds nothing (404).
    return "/api/export?streams=" + StreamIdText(id) +
           "&from=" + std::to_string(kStart - 60000) +
           "&to=" + std::to_string(kStart - 30000);
  }

  // The first text message that a play of `id` on a new WebSocket gets
  // (other than a read's announcement), or "refused" when the upgrade is.
  std::string PlayAnswer(const std::string& cookie, const Nimbo::StreamId& id) {
    websocket::stream<tcp::socket> ws(ioc_);
    tcp::resolver resolver(ioc_);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port_));
    ws.set_option(
        websocket::stream_base::decorator([cookie](websocket::request_type& r) {
          r.set(http::field::cookie, cookie);
        }));
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + port_, "/ws", ec);
    if (ec) return "refused";
    ws.write(asio::buffer(R"({"type":"play","streams":[")" + StreamIdText(id) +
                          R"("],"from":)" + std::to_string(kStart) +
                          R"(,"to":)" + std::to_string(kStart + 2000) + "}"));
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) return "closed";
      if (ws.got_binary()) continue;
      const std::string text = beast::buffers_to_string(buffer.data());
      if (text.find("\"type\":\"error\"") != std::string::npos ||
          text.find("\"type\":\"read\"") != std::string::npos) {
        return text;
      }
    }
  }

  std::string dir_;
  std::string users_;
  std::string path_;
  const Nimbo::StreamId door_ = Nimbo::test::MakeStreamId(1);
  const Nimbo::StreamId yard_ = Nimbo::test::MakeStreamId(2);
  std::unique_ptr<Nimbo::RecordStore::Database> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string port_;
  asio::io_context ioc_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// A login answers a session cookie that only this server's pages may use;
// with it the page and the list are served; logout ends it for good.
TEST_F(AccountsTest, ALoginMakesASessionCookieAndLogoutEndsIt) {
  AddUser("alice", "viewer", "secret-a");
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(Login("alice", "secret-b").status, 401);
  EXPECT_EQ(Login("nobody", "secret-a").status, 401);
  const Reply login = Login("alice", "secret-a");
  ASSERT_EQ(login.status, 200) << login.body;
  for (const char* attribute :
       {"HttpOnly", "SameSite=Strict", "Path=/", "Max-Age=604800"}) {
    EXPECT_NE(login.setCookie.find(attribute), std::string::npos)
        << login.setCookie;
  }
  EXPECT_EQ(login.setCookie.find("Secure"), std::string::npos);
  // 32 random bytes in hex.
  EXPECT_EQ(login.Cookie().size(), std::string("nimbo_session=").size() + 64);
  EXPECT_EQ(Get("/", login.Cookie()), 200);
  EXPECT_EQ(Get("/api/streams", login.Cookie()), 200);
  EXPECT_EQ(Get("/api/streams", "nimbo_session=" + std::string(64, '0')), 401);

  // A form works without script, and answers with a redirect.
  const Reply form =
      Ask(http::verb::post, "/login",
          {{"Content-Type", "application/x-www-form-urlencoded"}},
          "name=alice&password=secret-a&next=%2F%3Fstreams%3Dx");
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.location, "/?streams=x");

  // Bad logins are answered, and change nothing.
  const struct {
    const char* type;
    std::string body;
  } bad[] = {
      {"application/json", "{\"name\":\"alice\"}"},
      {"application/json", "[1,2]"},
      {"application/json", "{\"name\":\"alice\",\"password\":1}"},
      {"application/json", "{\"name\":\"a b\",\"password\":\"x\"}"},
      {"application/json",
       "{\"name\":\"alice\",\"password\":\"x\",\"admin\":\"1\"}"},
      {"text/plain", "name=alice&password=secret-a"},
      {"application/x-www-form-urlencoded", "name=alice&password=%zz"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(
        Ask(http::verb::post, "/login", {{"Content-Type", c.type}}, c.body)
            .status,
        400);
  }
  // Another site's page may not log a browser in, nor out.
  EXPECT_EQ(Ask(http::verb::post, "/login",
                {{"Content-Type", "application/json"},
                 {"Origin", "http://evil.example"}},
                "{\"name\":\"alice\",\"password\":\"secret-a\"}")
                .status,
            403);
  EXPECT_EQ(Ask(http::verb::post, "/logout",
                {{"Cookie", login.Cookie()}, {"Origin", "http://evil.example"}})
                .status,
            403);
  EXPECT_EQ(Get("/api/streams", login.Cookie()), 200);
  // A form of this server's page under no-referrer says `Origin: null`; the
  // browser's Sec-Fetch-Site tells whose page it was.
  const auto nullOrigin = [&](const char* site) {
    std::map<std::string, std::string> headers = {
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Origin", "null"}};
    if (site != nullptr) headers["Sec-Fetch-Site"] = site;
    return Ask(http::verb::post, "/login", headers,
               "name=alice&password=secret-a")
        .status;
  };
  EXPECT_EQ(nullOrigin(nullptr), 403);
  EXPECT_EQ(nullOrigin("cross-site"), 403);
  EXPECT_EQ(nullOrigin("same-origin"), 303);

  const Reply logout = Ask(
      http::verb::post, "/logout",
      {{"Cookie", login.Cookie()}, {"Origin", "http://127.0.0.1:" + port_}});
  EXPECT_EQ(logout.status, 303);
  EXPECT_NE(logout.setCookie.find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Get("/api/streams", login.Cookie()), 401);
  EXPECT_EQ(Get("/api/streams", form.Cookie()), 200);  // its own session
}

// Without a sessions file (ServerSettings::sessionsFile empty, as for a
// token made at each start) sessions live in memory only: a restart on the
// same users file logs everyone out, and a new login works at once. With
// one, sessions_restart_test.cpp.
TEST_F(AccountsTest, ARestartLogsEveryoneOut) {
  AddUser("alice", "viewer", "secret-a");
  ASSERT_TRUE(StartServer());
  const std::string cookie = Login("alice", "secret-a").Cookie();
  ASSERT_EQ(Get("/api/streams", cookie), 200);
  StopServer();
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(Get("/api/streams", cookie), 401);
  EXPECT_EQ(Get("/api/streams", Login("alice", "secret-a").Cookie()), 200);
}

// The sessions file holds the table's bound too: one with more sessions
// than the limit (lowered since it was written) keeps the most recently
// used.
TEST_F(AccountsTest, ASessionsFileKeepsTheSessionLimit) {
  AddUser("alice", "viewer", "secret-a");
  const auto limit = [this](std::size_t most) {
    return [this, most](ServerSettings& s) {
      s.sessionsFile = users_ + ".sessions";
      s.login.maxSessions = most;
    };
  };
  ASSERT_TRUE(StartServer(limit(3)));
  std::vector<std::string> cookies;
  for (int i = 0; i < 3; ++i)
    cookies.push_back(Login("alice", "secret-a").Cookie());
  StopServer();
  ASSERT_TRUE(StartServer(limit(2)));
  EXPECT_EQ(Get("/api/streams", cookies[0]), 401);
  EXPECT_EQ(Get("/api/streams", cookies[1]), 200);
  EXPECT_EQ(Get("/api/streams", cookies[2]), 200);
}

// A session ends once idle or old, and the table keeps at most its bound,
// ending the one unused for longest: on its own, with a clock of the
// test's.
TEST(SessionTableTest, SessionsExpireAndStayBounded) {
  LoginSettings settings;
  settings.sessionIdle = 60s;
  settings.sessionLifetime = 300s;
  settings.maxSessions = 3;
  SessionTable table(settings);
  LoginClock::time_point now{};
  const std::string a = table.Create("a", "h", now);
  EXPECT_NE(a, table.Create("a", "h", now));  // each its own id
  now += 50s;
  EXPECT_TRUE(table.Find(a, now));  // used: idle from here
  now += 50s;
  EXPECT_TRUE(table.Find(a, now));
  now += 61s;
  EXPECT_FALSE(table.Find(a, now));  // idle too long

  const std::string b = table.Create("b", "h", now);
  for (int i = 0; i < 7; ++i) {
    now += 40s;
    ASSERT_TRUE(table.Find(b, now)) << i;  // never idle...
  }
  now += 40s;
  EXPECT_FALSE(table.Find(b, now));  // ...but older than its lifetime

  const std::string c = table.Create("c", "h", now);
  const std::string d = table.Create("d", "h", now + 1s);
  const std::string e = table.Create("e", "h", now + 2s);
  EXPECT_TRUE(table.Find(c, now + 3s));  // c used last: d is the oldest
  table.Create("f", "h", now + 4s);
  EXPECT_LE(table.Size(), 3u);
  EXPECT_FALSE(table.Find(d, now + 5s));
  EXPECT_TRUE(table.Find(c, now + 5s));
  EXPECT_TRUE(table.Find(e, now + 5s));
  EXPECT_FALSE(table.Find("not an id", now));
}

// One user logging in again and again ends its own oldest sessions, not
// another user's, though the table's bound is well below the logins.
TEST_F(AccountsTest, ManyLoginsOfOneUserKeepOthersSessions) {
  AddUser("root", "admin", "secret-r");
  AddUser("alice", "viewer", "secret-a");
  ASSERT_TRUE(StartServer([](ServerSettings& s) {
    s.login.maxSessions = 6;
    s.login.maxSessionsPerUser = 3;
  }));
  const Reply admin = Login("root", "secret-r");
  ASSERT_EQ(admin.status, 200);
  std::vector<std::string> alice;
  for (int i = 0; i < 10; ++i) {
    const Reply r = Login("alice", "secret-a");
    ASSERT_EQ(r.status, 200) << i;
    alice.push_back(r.Cookie());
  }
  EXPECT_EQ(Get("/api/streams", admin.Cookie()), 200);
  EXPECT_EQ(Get("/api/streams", alice.front()), 401);  // her oldest: gone
  EXPECT_EQ(Get("/api/streams", alice.back()), 200);
}

// A users file on a full file system: an edit that cannot be written
// fails, and leaves the file as it was with no temp file beside it.
TEST_F(AccountsTest, AnEditOnAFullDiskLeavesTheFileAsItWas) {
  const std::string small = dir_ + "/small";
  fs::create_directories(small);
  // One page: the users file takes it, its replacement finds none.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: "
                 << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  users_ = small + "/users";
  AddUser("alice", "viewer", "secret-a");
  const std::string before = ReadAll(users_);
  std::string output;
  EXPECT_NE(Shell(std::string(NIMBO_SERVER_BINARY) +
                      " user add bob --role "
                      "viewer --users '" +
                      users_ + "'",
                  "secret-b\n", &output),
            0);
  EXPECT_NE(output.find("No space left"), std::string::npos) << output;
  EXPECT_EQ(ReadAll(users_), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(small)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"users", "users.lock"}));
  // The server reads it as it was.
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(Login("alice", "secret-a").status, 200);
  EXPECT_EQ(Login("bob", "secret-b").status, 401);
}

TEST_F(AccountsTest, CookiesAreSecureWhenTheServerSaysSo) {
  AddUser("alice", "viewer", "secret-a");
  ASSERT_TRUE(StartServer([](ServerSettings& s) { s.secureCookies = true; }));
  EXPECT_NE(Login("alice", "secret-a").setCookie.find("; Secure"),
            std::string::npos);
}

// The CLI edits the very file the server reads while it runs: a new user
// logs in at once, a changed password or a removal ends that user's
// sessions and nobody else's.
TEST_F(AccountsTest, PasswordChangeAndRemovalEndThatUsersSessions) {
  AddUser("alice", "viewer", "secret-a");
  AddUser("bob", "operator", "secret-b", "door");
  struct stat st {};
  ASSERT_EQ(::stat(users_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(StartServer());
  const std::string alice = Login("alice", "secret-a").Cookie();
  const std::string bob = Login("bob", "secret-b").Cookie();
  ASSERT_EQ(Get("/api/streams", alice), 200);
  ASSERT_EQ(Get("/api/streams", bob), 200);

  const auto run = [&](const std::string& args, const std::string& input,
                       std::string* output = nullptr) {
    return Shell(std::string(NIMBO_SERVER_BINARY) + " user " + args +
                     " --users '" + users_ + "'",
                 input, output);
  };
  std::string list;
  EXPECT_EQ(run("list", "", &list), 0);
  EXPECT_EQ(list, "alice viewer *\nbob operator door\n");

  EXPECT_EQ(run("passwd alice", "secret-a2\n"), 0);
  EXPECT_EQ(Get("/api/streams", alice), 401);
  EXPECT_EQ(Get("/api/streams", bob), 200);
  EXPECT_EQ(Login("alice", "secret-a").status, 401);
  const std::string alice2 = Login("alice", "secret-a2").Cookie();
  EXPECT_EQ(Get("/api/streams", alice2), 200);

  AddUser("carol", "viewer", "secret-c");
  EXPECT_EQ(Login("carol", "secret-c").status, 200);

  EXPECT_EQ(run("remove bob", ""), 0);
  EXPECT_EQ(Get("/api/streams", bob), 401);
  EXPECT_EQ(Login("bob", "secret-b").status, 401);
  EXPECT_EQ(Get("/api/streams", alice2), 200);

  // Refused edits leave the file as it was, with nothing beside it but the
  // edits' lock.
  const std::string before = ReadAll(users_);
  const struct {
    std::string args;
    std::string input;
  } refused[] = {
      {"add alice --role viewer", "x\n"},  // there already
      {"add 'a b' --role viewer", "x\n"},  // not a name
      {"add .x --role viewer", "x\n"},
      {"add dave --role root", "x\n"},  // not a role
      {"add dave --role viewer --cameras 'a,,b'", "x\n"},
      {"add dave --role viewer", ""},    // no password
      {"add dave --role viewer", "\n"},  // an empty one
      {"passwd nobody", "x\n"},
      {"remove nobody", ""},
      {"add dave --role viewer --password x", "x\n"},  // never an argument
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    std::string output;
    EXPECT_NE(run(c.args, c.input, &output), 0);
    EXPECT_FALSE(output.empty());  // says why
  }
  EXPECT_EQ(ReadAll(users_), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"users", "users.lock"}));
}

// Failed logins are slowed per name (from any address) and per address
// (for any name), with a wait to retry; a name of its own and an address
// of its own are not held up by others' failures.
TEST_F(AccountsTest, FailedLoginsAreSlowedPerNameAndPerAddress) {
  AddUser("alice", "viewer", "secret-a");
  AddUser("bob", "viewer", "secret-b");
  ASSERT_TRUE(StartServer([](ServerSettings& s) {
    s.login.freeFailuresPerName = 3;
    s.login.freeFailuresPerNameEverywhere = 4;
    s.login.freeFailuresPerAddress = 6;
    // Long enough that no wait ends while the test runs.
    s.login.firstWait = std::chrono::minutes(10);
    s.login.maxWait = std::chrono::minutes(20);
  }));
  // Per name and address: failures from one address hold the name there,
  // even with its right password; elsewhere the right password gets in.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Login("alice", "wrong", "127.0.0.2").status, 401);
  }
  const Reply held = Login("alice", "secret-a", "127.0.0.2");
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_GE(std::stoi(held.retryAfter.empty() ? "0" : held.retryAfter), 500);
  EXPECT_EQ(Login("alice", "secret-a", "127.0.0.5").status, 200);
  EXPECT_EQ(Login("bob", "secret-b", "127.0.0.2").status, 200);
  // Per name everywhere: past its free failures an address that failed for
  // the name itself waits; one that did not is still checked.
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    EXPECT_NE(Login("alice", "wrong", from).status, 200);
  }
  for (const char* from : {"127.0.0.6", "127.0.0.8"}) {
    EXPECT_EQ(Login("alice", "wrong", from).status, 401);
  }
  EXPECT_EQ(Login("alice", "secret-a", "127.0.0.3").status, 429);
  EXPECT_EQ(Login("alice", "secret-a", "127.0.0.7").status, 200);
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                            [](const std::string& line) {
                              return line.find("as alice from 127.0.0.2") !=
                                     std::string::npos;
                            }),
              1);
  }

  // Per address: one address guessing many names is held for every name.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Login("guess" + std::to_string(i), "wrong", "127.0.0.9").status,
              401);
  }
  EXPECT_EQ(Login("bob", "secret-b", "127.0.0.9").status, 429);
  EXPECT_EQ(Login("bob", "secret-b", "127.0.0.10").status, 200);
}

// Wrong logins sent at once, all waiting for a password check together:
// only the free failures are checked; the rest are told to wait.
TEST_F(AccountsTest, ConcurrentWrongLoginsGetNoMoreThanTheFreeFailures) {
  AddUser("alice", "viewer", "secret-a");
  ASSERT_TRUE(StartServer([](ServerSettings& s) {
    s.login.freeFailuresPerName = 3;
    s.login.freeFailuresPerAddress = 1000;
    s.login.firstWait = std::chrono::minutes(10);
    s.login.maxWait = std::chrono::minutes(20);
    s.login.checkThreads = 2;
    s.login.maxWaitingChecks = 32;
  }));
  constexpr int kLogins = 18;
  std::atomic<int> checked{0};
  std::atomic<int> held{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < kLogins; ++i) {
    burst.emplace_back([&] {
      const int status = Login("alice", "wrong").status;
      if (status == 401) ++checked;
      if (status == 429) ++held;
    });
  }
  for (std::thread& t : burst) t.join();
  EXPECT_EQ(checked + held, kLogins);
  EXPECT_LE(checked.load(), 3);
}

// The throttle's waits double up to their cap, a quiet name starts afresh,
// and its tables stay within their bound: on its own, with a clock of the
// test's.
TEST(LoginThrottleTest, WaitsDoubleToTheirCapAndTablesStayBounded) {
  LoginSettings settings;
  settings.freeFailuresPerName = 2;
  settings.freeFailuresPerAddress = 100;
  settings.firstWait = 1s;
  settings.maxWait = 8s;
  settings.forgetFailures = 3600s;
  settings.maxThrottled = 4;
  LoginThrottle throttle(settings);
  LoginClock::time_point now{};
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(throttle.Wait("a", "alice", now).count(), 0);
    throttle.Failed("a", "alice", now);
    waits.push_back(
        static_cast<long>(throttle.Wait("a", "alice", now).count()));
    now += std::chrono::seconds(waits.back());  // waits as told
  }
  EXPECT_EQ(waits, (std::vector<long>{0, 1, 2, 4, 8, 8, 8}));
  // A success clears the name.
  throttle.Succeeded("a", "alice");
  throttle.Failed("a", "alice", now);
  EXPECT_EQ(throttle.Wait("a", "alice", now).count(), 0);
  // Quiet for long enough: afresh.
  throttle.Failed("a", "alice", now);
  now += 3601s;
  throttle.Failed("a", "alice", now);
  EXPECT_EQ(throttle.Wait("a", "alice", now).count(), 0);

  // Many names, each failing twice: the table holds the 4 newest only.
  for (int i = 0; i < 50; ++i) {
    const std::string name = "n" + std::to_string(i);
    throttle.Failed("b" + std::to_string(i), name, now);
    throttle.Failed("b" + std::to_string(i), name, now);
    now += 1ms;
  }
  EXPECT_GT(throttle.Wait("b49", "n49", now).count(), 0);
  EXPECT_EQ(throttle.Wait("b0", "n0", now).count(), 0);  // forgotten
}

// Viewers watch; operators also export; a camera list filters the streams
// and refuses a play or an export of the others. The token is admin.
TEST_F(AccountsTest, RolesAndCameraListsDecideWhatAUserReaches) {
  AddUser("vera", "viewer", "secret-v", "door");
  AddUser("otto", "operator", "secret-o");
  AddUser("opal", "operator", "secret-p", StreamIdText(yard_));
  // One export after another from one address: an export's slot is given
  // back once its connection is done, which may be after its answer came.
  ASSERT_TRUE(StartServer([](ServerSettings& s) {
    s.maxExports = 8;
    s.maxExportsPerClient = 8;
  }));
  const std::string vera = Login("vera", "secret-v").Cookie();
  const std::string otto = Login("otto", "secret-o").Cookie();
  const std::string opal = Login("opal", "secret-p").Cookie();

  // By name (door) and by id (yard's).
  EXPECT_NE(Streams(vera).find(StreamIdText(door_)), std::string::npos);
  EXPECT_EQ(Streams(vera).find(StreamIdText(yard_)), std::string::npos);
  EXPECT_EQ(Streams(opal).find(StreamIdText(door_)), std::string::npos);
  EXPECT_NE(Streams(opal).find(StreamIdText(yard_)), std::string::npos);
  EXPECT_NE(Streams(otto).find(StreamIdText(yard_)), std::string::npos);

  EXPECT_EQ(Get(ExportTarget(door_), vera), 403);
  EXPECT_EQ(Get(ExportTarget(door_), otto), 404);  // allowed: nothing there
  EXPECT_EQ(Get(ExportTarget(door_), opal), 403);  // not its camera
  EXPECT_EQ(Get(ExportTarget(yard_), opal), 404);
  EXPECT_EQ(Ask(http::verb::get, ExportTarget(door_),
                {{"Authorization", "Bearer " + kToken}})
                .status,
            404);

  EXPECT_NE(PlayAnswer(vera, yard_).find("may not watch"), std::string::npos);
  EXPECT_NE(PlayAnswer(vera, door_).find("\"type\":\"read\""),
            std::string::npos);
  EXPECT_NE(PlayAnswer(otto, yard_).find("\"type\":\"read\""),
            std::string::npos);
}

// A shared link carries no secret: opened without a session it is the
// login page, and the login goes back to it; nowhere else than this server.
TEST_F(AccountsTest, DeepLinksGoThroughTheLoginAndBack) {
  AddUser("alice", "viewer", "secret-a");
  ASSERT_TRUE(StartServer());
  const std::string link = "/?streams=" + PercentEncode(StreamIdText(door_)) +
                           "&from=" + std::to_string(kStart + 1000) +
                           "&dir=forward";
  const Reply page = Ask(http::verb::get, link);
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find("action=\"/login\""), std::string::npos);
  // The login page and its files need no login, and hold no connection
  // open for a client without one.
  for (const char* target :
       {"/login", "/login?next=%2F", "/assets/login.js", "/assets/login.css"}) {
    const Reply r = Ask(http::verb::get, target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.connection, "close") << target;
  }
  EXPECT_EQ(Ask(http::verb::get, "/assets/login.nope").status, 404);
  EXPECT_EQ(Ask(http::verb::get, "/login?x=1").status, 400);
  EXPECT_EQ(Ask(http::verb::put, "/login").status, 405);
  EXPECT_EQ(Ask(http::verb::get, "/assets/player.js").status, 401);

  const Reply login = Login("alice", "secret-a", "", link);
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "{\"next\":\"" + link + "\"}");
  EXPECT_EQ(Get(link, login.Cookie()), 200);

  for (const std::string next :
       {"//evil.example/", "/\\\\evil.example", "https://evil.example/",
        "javascript:alert(1)", "evil.example", "/login?next=//evil.example",
        "/logout", "/%0d%0a\\\\x"}) {
    SCOPED_TRACE(next);
    const Reply r = Login("alice", "secret-a", "", next);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"next\":\"/\"}");
  }
  const Reply form =
      Ask(http::verb::post, "/login",
          {{"Content-Type", "application/x-www-form-urlencoded"}},
          "name=alice&password=secret-a&next=%2F%2Fevil.example%2F");
  EXPECT_EQ(form.location, "/");
}

TEST(SafeNextTest, OnlyPathsOfThisServer) {
  const struct {
    const char* next;
    const char* safe;
  } cases[] = {
      {"/", "/"},
      {"/?streams=a&from=1", "/?streams=a&from=1"},
      {"", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"/a\\b", "/"},
      {"/a b", "/"},
      {"/a\tb", "/"},
      {"/\xC3\xA9", "/"},
      {"http://x/", "/"},
      {"/login", "/"},
      {"/logout?x", "/"},
      {"/loginx", "/loginx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeNext(c.next), c.safe) << c.next;
  }
  EXPECT_EQ(SafeNext("/" + std::string(3000, 'a')), "/");
}

// Scripts keep the token: as a Bearer header compared as sent, whatever it
// holds; in a page's address it is taken once, for a session cookie and a
// redirect to the same address without it.
TEST_F(AccountsTest, TheTokenStaysForScripts) {
  ASSERT_TRUE(StartServer([](ServerSettings& s) { s.usersFile.clear(); }));
  const std::map<std::string, std::string> bearer = {
      {"Authorization", "Bearer " + kToken}};
  EXPECT_EQ(Ask(http::verb::get, "/api/streams", bearer).status, 200);
  EXPECT_EQ(Ask(http::verb::get, "/api/streams",
                {{"Authorization", "Bearer " + kToken.substr(1)}})
                .status,
            401);
  EXPECT_EQ(Ask(http::verb::get, "/api/streams",
                {{"Authorization", "Bearer " + PercentEncode(kToken)}})
                .status,
            401);

  const std::string query = "streams=x&from=" + std::to_string(kStart);
  const Reply exchanged =
      Ask(http::verb::get, "/?token=" + PercentEncode(kToken) + "&" + query);
  ASSERT_EQ(exchanged.status, 303);
  EXPECT_EQ(exchanged.location, "/?" + query);
  EXPECT_NE(exchanged.setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(Get("/?" + query, exchanged.Cookie()), 200);
  EXPECT_EQ(Get(ExportTarget(door_), exchanged.Cookie()), 404);  // admin

  // As a form encodes it ('+' for a space), and wrong ones.
  std::string plus = PercentEncode(kToken);
  for (std::size_t at = plus.find("%20"); at != std::string::npos;
       at = plus.find("%20")) {
    plus.replace(at, 3, "+");
  }
  EXPECT_EQ(Ask(http::verb::get, "/?token=" + plus).status, 303);
  EXPECT_EQ(
      Ask(http::verb::get, "/?token=" + PercentEncode(kToken) + "x").status,
      401);
  EXPECT_EQ(Ask(http::verb::get, "/?token=%zz").status, 401);
  // Without a users file nobody logs in by name.
  EXPECT_EQ(Login("alice", "secret-a").status, 401);
}

// A users file that others may read, or that does not parse, stops the
// server at start with the file, the line and what is wrong.
TEST_F(AccountsTest, BadUsersFilesAreRefusedAtStart) {
  std::string hash;
  std::string error;
  ASSERT_TRUE(HashPassword("secret-a", &hash, &error)) << error;
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    std::string errorHas;
  } cases[] = {
      {"mode", "alice viewer * " + hash + "\n", 0644,
       "open to group or others"},
      {"fields", "# users\nalice viewer " + hash + "\n", 0600,
       ":2: a user's line is NAME ROLE CAMERAS HASH"},
      {"role", "alice root * " + hash + "\n", 0600, ":1: the role \"root\""},
      {"name", "al/ice viewer * " + hash + "\n", 0600, ":1: the name"},
      {"twice", "alice viewer * " + hash + "\nalice admin * " + hash + "\n",
       0600, ":2: the user alice is there twice"},
      {"hash", "alice viewer * secret-a\n", 0600, ":1: the password hash"},
      {"cameras", "alice viewer door,,yard " + hash + "\n", 0600,
       ":1: the camera"},
      {"missing", "", 0, "cannot read the users file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/users-" + c.name;
    if (c.mode != 0) {
      std::ofstream(path) << c.text;
      ::chmod(path.c_str(), c.mode);
    }
    std::string failure;
    EXPECT_FALSE(
        StartServer([&](ServerSettings& s) { s.usersFile = path; }, &failure));
    EXPECT_NE(failure.find(path), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.errorHas), std::string::npos) << failure;
  }
  // The binary says so and exits.
  const std::string bad = dir_ + "/users-role";
  std::string output;
  EXPECT_NE(Shell(std::string(NIMBO_SERVER_BINARY) + " --db '" + path_ +
                      "' --listen 127.0.0.1:0 --users '" + bad + "'",
                  "", &output),
            0);
  EXPECT_NE(output.find(bad + ":1: the role"), std::string::npos) << output;

  // A file that turns bad while the server runs lets nobody in, sessions
  // included, until it parses again: an edit that removed a user and broke
  // a line must not leave the removed user in. Logged once, with the line.
  const std::string good = "alice viewer * " + hash + "\n";
  const std::string bob = "bob viewer * " + hash + "\n";
  std::ofstream(users_) << good << bob;
  ::chmod(users_.c_str(), 0600);
  ASSERT_TRUE(StartServer());
  const Reply session = Login("bob", "secret-a");
  ASSERT_EQ(session.status, 200);
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
  } turns[] = {
      {"broken line", good + "alice viewer\n", 0600},
      {"open mode", good, 0640},
  };
  for (const auto& t : turns) {
    SCOPED_TRACE(t.name);
    std::ofstream(users_) << t.text;
    ::chmod(users_.c_str(), t.mode);
    EXPECT_EQ(Login("bob", "secret-a").status, 401);
    EXPECT_EQ(Login("alice", "secret-a").status, 401);
    EXPECT_EQ(Get("/api/streams", session.Cookie()), 401);
  }
  std::ofstream(users_) << good;
  ::chmod(users_.c_str(), 0600);
  EXPECT_EQ(Login("alice", "secret-a").status, 200);
  EXPECT_EQ(Login("bob", "secret-a").status, 401);
  std::lock_guard<std::mutex> lock(logMutex_);
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [&](const std::string& line) {
                            return line.find(users_ + ":2:") !=
                                   std::string::npos;
                          }),
            1);
}

// A users file in a folder that others may write, a lock file that is a
// symlink, and a lock that another edit keeps: refused with a sentence, and
// nothing written where the symlink points.
TEST_F(AccountsTest, UserEditsRefuseUnsafePlacesAndGiveUpOnAHeldLock) {
  const std::string user = std::string(NIMBO_SERVER_BINARY) + " user add bob";
  const std::string open = dir_ + "/open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  const std::string sticky = dir_ + "/sticky";
  fs::create_directories(sticky);
  ::chmod(sticky.c_str(), 01777);
  const std::string target = dir_ + "/elsewhere";
  const std::string linked = dir_ + "/linked/users";
  fs::create_directories(dir_ + "/linked");
  fs::create_symlink(target, linked + ".lock");
  const struct {
    const char* name;
    std::string file;
    int status;
    std::string outputHas;
  } cases[] = {
      {"open folder", open + "/users", 1, "may be written by group or others"},
      {"sticky folder", sticky + "/users", 0, ""},
      {"symlinked lock", linked, 1, "cannot lock " + linked + ".lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_EQ(Shell(user + " --role viewer --users '" + c.file + "'",
                    "secret-b\n", &output),
              c.status)
        << output;
    EXPECT_NE(output.find(c.outputHas), std::string::npos) << output;
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(open + "/users"));
  std::string failure;
  EXPECT_FALSE(StartServer(
      [&](ServerSettings& s) { s.usersFile = open + "/users"; }, &failure));
  EXPECT_NE(failure.find("may be written by group or others"),
            std::string::npos)
      << failure;

  // Another edit holds the lock: the command gives up after a few seconds.
  AddUser("alice", "viewer", "secret-a");
  const int held = ::open((users_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::string output;
  EXPECT_EQ(Shell(user + " --role viewer --users '" + users_ + "'",
                  "secret-b\n", &output),
            1);
  EXPECT_NE(output.find("another edit holds"), std::string::npos) << output;
  ::close(held);
  EXPECT_EQ(ReadAll(users_).find("bob "), std::string::npos);
}

// Listening on every address, a page's origin must name this machine: a
// page of another name that resolves here (DNS rebinding) sends a Host of
// its own, which alone proves nothing.
TEST_F(AccountsTest, OnAWildcardAddressOnlyOriginsOfThisMachinePass) {
  AddUser("alice", "viewer", "secret-a");
  ASSERT_TRUE(StartServer([](ServerSettings& s) {
    std::string error;
    EXPECT_TRUE(ParseListenAddress("0.0.0.0:0", &s.listen, &error));
    s.allowedOriginHosts = {"cams.example"};
  }));
  const struct {
    std::string host;
    int status;  // a wrong password: 401 once past the origin check
  } cases[] = {
      {"evil.example", 403}, {"127.0.0.1", 401},
      {"localhost", 401},    {"cams.example", 401},
      {"CAMS.example", 401}, {"cams.example.evil.example", 403},
      {"192.0.2.1", 403},  // an address of no interface here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string host = c.host + ":" + port_;
    const std::string body = "{\"name\":\"alice\",\"password\":\"no\"}";
    const Reply r = Ask(http::verb::post, "/login",
                        {{"Content-Type", "application/json"},
                         {"Host", host},
                         {"Origin", "http://" + host}},
                        body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

// A flood of logins waits for a few password checks (64 MiB each) or is
// answered 503: the server's memory does not grow with the flood.
TEST_F(AccountsTest, AFloodOfLoginsIsBoundedInMemory) {
  AddUser("alice", "viewer", "secret-a");
  ASSERT_TRUE(StartServer([](ServerSettings& s) {
    s.login.checkThreads = 2;
    s.login.maxWaitingChecks = 4;
    s.login.freeFailuresPerAddress = 1000;
    s.login.freeFailuresPerName = 1000;
  }));
  ASSERT_EQ(Login("alice", "secret-a").status, 200);  // the decoy is made
  const std::size_t before = PeakRssKiB();
  constexpr int kLogins = 48;
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kLogins; ++i) {
    flood.emplace_back([&, i] {
      asio::io_context ioc;
      tcp::socket socket(ioc);
      tcp::resolver resolver(ioc);
      asio::connect(socket, resolver.resolve("127.0.0.1", port_));
      http::request<http::string_body> request(http::verb::post, "/login", 11);
      request.set(http::field::host, "127.0.0.1:" + port_);
      request.set(http::field::content_type, "application/json");
      request.body() = "{\"name\":\"u" + std::to_string(i % 4) +
                       "\",\"password\":\"wrong\"}";
      request.prepare_payload();
      beast::error_code ec;
      http::write(socket, request, ec);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(socket, buffer, response, ec);
      if (response.result_int() == 503) ++refused;
      if (response.result_int() == 401) ++wrong;
    });
  }
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(refused + wrong, kLogins);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GE(wrong.load(), 2);
  // Two checks at once take 128 MiB; 48 would take 3 GiB.
  const std::size_t grew = PeakRssKiB() - before;
  EXPECT_LT(grew, std::size_t{2 * 64 + 96} << 10) << grew << " KiB";
  RecordProperty("peak_growth_kib", static_cast<int>(grew));
  // A viewer gets in right after.
  EXPECT_EQ(Login("alice", "secret-a").status, 200);
}

}  // namespace
}  // namespace nimbo_server
