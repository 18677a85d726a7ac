// Login sessions across real restarts of the nimbo-server process (kill -9
// and start again on the same users and token files): a session survives
// and plays; one logged out, one whose user's password changed or who was
// removed while the server was down, one of a token since replaced, and
// expired ones do not; the sessions file holds no session id and has mode
// 0600; a sessions file that does not parse is set aside with its file and
// line in the log and everyone logs in again; one open to others is refused
// at start; a write on a full file system loses no session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Writer.h"
#include "ServerClient.h"
#include "nimbo-server/PlayerMessage.h"
#include "store_test_util.h"

namespace {

using namespace nimbo_server_client;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1700000000000;
const std::string kTokenA(40, 'a');
const std::string kTokenB(40, 'b');

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs `command` through the shell with `input` on its stdin; its exit
// status.
int Shell(const std::string& command, const std::string& input,
          const std::string& dir) {
  const std::string in = dir + "/stdin";
  std::ofstream(in, std::ios::binary) << input;
  return ::system((command + " < '" + in + "' > /dev/null 2>&1").c_str());
}

class SessionsRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/sessions-" + std::to_string(::getpid()) +
           "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    users_ = dir_ + "/users";
    token_ = dir_ + "/token";
    WriteAll(token_, kTokenA + "\n");
    store_ = Nimbo::test::FreshStorePath("sessions");
    std::string error;
    auto writer = Nimbo::RecordStore::Writer::Open(
        store_, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    Nimbo::RecordStore::StreamInfo info;
    info.id = door_;
    info.name = "door";
    ASSERT_TRUE(writer->AddStream(info, &error)) << error;
    std::vector<Nimbo::RecordStore::Record> records;
    for (int i = 0; i < 50; ++i) {
      records.push_back(
          Nimbo::test::MakeRecord(door_, kStart + i * 40, i % 10 == 0));
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  }

  void TearDown() override { Kill(); }

  void User(const std::string& command, const std::string& name,
            const std::string& password = "") {
    const std::string role = command == "add" ? " --role viewer" : "";
    ASSERT_EQ(Shell(std::string(NIMBO_SERVER_BINARY) + " user " + command +
                        " " + name + role + " --users '" + users_ + "'",
                    password + "\n", dir_),
              0)
        << command << " " << name;
  }

  // Starts the server as its own process; false when it exits instead
  // (its exit status in `status`). Its log goes to log_ (one per start).
  bool Start(bool withUsers = true, int* status = nullptr) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    log_ = dir_ + "/log-" + std::to_string(++starts_);
    const int logFd =
        ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> args = {
        NIMBO_SERVER_BINARY, "--db",         store_, "--listen",
        "127.0.0.1:0",       "--token-file", token_};
    if (withUsers) {
      args.push_back("--users");
      args.push_back(users_);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(out[1], 1) < 0 || ::dup2(logFd, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(logFd);
    std::string url;
    char c = 0;
    pollfd readable{out[0], POLLIN, 0};
    while (::poll(&readable, 1, 60000) == 1 && ::read(out[0], &c, 1) == 1 &&
           c != '\n') {
      url.push_back(c);
    }
    ::close(out[0]);
    ServerAddress address;
    if (!ParseServerUrl(url, &address)) {
      int got = 0;
      ::waitpid(pid_, &got, 0);
      pid_ = -1;
      if (status) *status = WIFEXITED(got) ? WEXITSTATUS(got) : -1;
      return false;
    }
    port_ = address.port;
    return true;
  }

  void Kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  struct Reply {
    int status = 0;
    std::string cookie;  // "nimbo_session=ID" when one was set
  };
  Reply Ask(http::verb method, const std::string& target,
            const std::map<std::string, std::string>& headers = {},
            const std::string& body = "") {
    tcp::socket socket(ioc_);
    tcp::resolver resolver(ioc_);
    asio::connect(socket, resolver.resolve("127.0.0.1", port_));
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1:" + port_);
    for (const auto& h : headers) request.set(h.first, h.second);
    request.body() = body;
    if (method == http::verb::post) request.prepare_payload();
    beast::error_code ec;
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, ec);
    if (ec) return {};
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    const auto it = response.find(http::field::set_cookie);
    if (it != response.end()) {
      const std::string value(it->value());
      reply.cookie = value.substr(0, value.find(';'));
    }
    return reply;
  }

  std::string Login(const std::string& name, const std::string& password) {
    const Reply reply =
        Ask(http::verb::post, "/login",
            {{"Content-Type", "application/json"},
             {"Origin", "http://127.0.0.1:" + port_}},
            "{\"name\":\"" + name + "\",\"password\":\"" + password + "\"}");
    EXPECT_EQ(reply.status, 200) << name;
    return reply.cookie;
  }

  std::string TokenSession(const std::string& token) {
    const Reply reply = Ask(http::verb::get, "/?token=" + token);
    EXPECT_EQ(reply.status, 303);
    return reply.cookie;
  }

  int Get(const std::string& cookie) {
    return Ask(http::verb::get, "/api/streams", {{"Cookie", cookie}}).status;
  }

  // Whether a play over a WebSocket with `cookie` gets its read started.
  bool Plays(const std::string& cookie) {
    websocket::stream<tcp::socket> ws(ioc_);
    tcp::resolver resolver(ioc_);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port_));
    ws.set_option(
        websocket::stream_base::decorator([cookie](websocket::request_type& r) {
          r.set(http::field::cookie, cookie);
        }));
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + port_, "/ws", ec);
    if (ec) return false;
    ws.write(asio::buffer(R"({"type":"play","streams":[")" +
                          nimbo_server::StreamIdText(door_) + R"("],"from":)" +
                          std::to_string(kStart) + R"(,"to":)" +
                          std::to_string(kStart + 2000) + "}"));
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) return false;
      if (ws.got_binary()) return true;
      const std::string text = beast::buffers_to_string(buffer.data());
      if (text.find("\"type\":\"error\"") != std::string::npos) return false;
      if (text.find("\"type\":\"read\"") != std::string::npos) return true;
    }
  }

  std::string dir_, users_, token_, store_, log_, port_;
  const Nimbo::StreamId door_ = Nimbo::test::MakeStreamId(1);
  pid_t pid_ = -1;
  int starts_ = 0;
  asio::io_context ioc_;
};

// The whole life of sessions across kill -9: kept, logged out, voided by a
// password change, a removal and a new token while the server was down.
TEST_F(SessionsRestartTest, SessionsSurviveAKillUnlessVoided) {
  for (const char* name : {"alice", "bob", "carol", "dave"}) {
    User("add", name, std::string("secret-") + name);
  }
  ASSERT_TRUE(Start());
  std::map<std::string, std::string> cookie;
  for (const char* name : {"alice", "bob", "carol", "dave"}) {
    cookie[name] = Login(name, std::string("secret-") + name);
  }
  cookie["token"] = TokenSession(kTokenA);
  EXPECT_EQ(
      Ask(http::verb::post, "/logout",
          {{"Cookie", cookie["bob"]}, {"Origin", "http://127.0.0.1:" + port_}})
          .status,
      303);
  Kill();
  User("passwd", "carol", "secret-new");
  User("remove", "dave");

  ASSERT_TRUE(Start()) << ReadAll(log_);
  EXPECT_TRUE(Plays(cookie["alice"]));
  EXPECT_EQ(Get(cookie["token"]), 200);
  for (const char* name : {"bob", "carol", "dave"}) {
    EXPECT_EQ(Get(cookie[name]), 401) << name;
  }
  EXPECT_NE(ReadAll(log_).find("2 kept from " + users_ +
                               ".sessions, 2 "
                               "dropped"),
            std::string::npos)
      << ReadAll(log_);
  // The file: only its owner may read it, and it holds no id of a session
  // (the cookie's value), nor a password hash.
  const std::string file = users_ + ".sessions";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(file);
  EXPECT_EQ(Lines(text).size(), 3u) << text;  // the header, alice, token
  for (const auto& [name, value] : cookie) {
    const std::string id = value.substr(value.find('=') + 1);
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(text.find(id), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("argon2"), std::string::npos);

  // A new token voids the sessions made from the old one; a login's stays.
  Kill();
  WriteAll(token_, kTokenB + "\n");
  ASSERT_TRUE(Start());
  EXPECT_EQ(Get(cookie["token"]), 401);
  EXPECT_EQ(Get(cookie["alice"]), 200);
  EXPECT_EQ(Ask(http::verb::get, "/?token=" + kTokenA).status, 401);
  // A logout on the restarted server lasts past the next restart too.
  Ask(http::verb::post, "/logout",
      {{"Cookie", cookie["alice"]}, {"Origin", "http://127.0.0.1:" + port_}});
  Kill();
  ASSERT_TRUE(Start());
  EXPECT_EQ(Get(cookie["alice"]), 401);
}

// Without a users file the token's sessions are kept beside the token file;
// a clean stop writes the last use, which viewing alone does not write.
TEST_F(SessionsRestartTest, TokenSessionsAreKeptBesideTheTokenFile) {
  ASSERT_TRUE(Start(/*withUsers=*/false));
  const std::string cookie = TokenSession(kTokenA);
  Kill();
  const std::string file = token_ + ".sessions";
  const auto times = [&] {
    std::vector<std::string> lines = Lines(ReadAll(file));
    std::string key, user, fingerprint;
    std::int64_t created = 0, used = 0;
    if (lines.size() == 2) {
      std::istringstream(lines[1]) >> key >> user >> fingerprint >> created >>
          used;
    }
    return std::pair{created, used};
  };
  const auto made = times();
  ASSERT_GT(made.first, 0) << ReadAll(file);
  EXPECT_EQ(made.first, made.second);
  ASSERT_TRUE(Start(/*withUsers=*/false));
  EXPECT_TRUE(Plays(cookie));
  EXPECT_EQ(times(), made);  // a use is not written at once
  Kill(SIGTERM);
  const auto stopped = times();
  EXPECT_EQ(stopped.first, made.first);
  EXPECT_GT(stopped.second, made.second);
}

// Sessions that expired while the server was down are dropped at start:
// the file's times edited as if the server had been down that long.
TEST_F(SessionsRestartTest, ExpiredSessionsAreDroppedAtStart) {
  using std::chrono::hours;
  const auto ms = [](hours h) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(h).count();
  };
  const struct {
    const char* name;
    std::int64_t createdAgoMs;
    std::int64_t usedAgoMs;
    int status;
  } cases[] = {
      {"idle", ms(hours(13)), ms(hours(13)), 401},       // idle > 12 h
      {"old", ms(hours(8 * 24)), 0, 401},                // older than 7 days
      {"fresh", ms(hours(6 * 24)), ms(hours(11)), 200},  // within both
  };
  for (const auto& c : cases) User("add", c.name, "secret-x");
  ASSERT_TRUE(Start());
  std::map<std::string, std::string> cookie;
  for (const auto& c : cases) cookie[c.name] = Login(c.name, "secret-x");
  Kill();
  const std::string file = users_ + ".sessions";
  std::string edited;
  const std::int64_t now = WallMs();
  for (const std::string& line : Lines(ReadAll(file))) {
    std::istringstream fields(line);
    std::string key, user, fingerprint;
    fields >> key >> user >> fingerprint;
    std::string out = line;
    for (const auto& c : cases) {
      if (user == c.name) {
        out = key + " " + user + " " + fingerprint + " " +
              std::to_string(now - c.createdAgoMs) + " " +
              std::to_string(now - c.usedAgoMs);
      }
    }
    edited += out + "\n";
  }
  WriteAll(file, edited);
  ASSERT_TRUE(Start());
  for (const auto& c : cases)
    EXPECT_EQ(Get(cookie[c.name]), c.status) << c.name;
}

// A sessions file that does not parse: the server starts, says which file
// and line in one log line, keeps the bad file as .sessions.bad, and
// everyone logs in again. One open to others is refused at start.
TEST_F(SessionsRestartTest, BadSessionsFilesAreSetAside) {
  User("add", "alice", "secret-a");
  ASSERT_TRUE(Start());
  const std::string cookie = Login("alice", "secret-a");
  Kill();
  const std::string file = users_ + ".sessions";
  const std::string good = ReadAll(file);
  const std::vector<std::string> lines = Lines(good);
  ASSERT_EQ(lines.size(), 2u);
  const struct {
    const char* what;
    std::string text;
    std::string where;  // ":LINE: " in the log
  } cases[] = {
      {"garbage", std::string("\x01\xff garbage\n", 11), ":1: "},
      {"cut short", good.substr(0, good.size() - 20), ":2: "},
      {"another shape", lines[0] + "\n" + lines[1] + " extra\n", ":2: "},
      {"a bad time", lines[0] + "\n" + lines[1] + "x\n", ":2: "},
      {"a repeated key", good + lines[1] + "\n", ":3: "},
      {"empty", "", ": empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(file, c.text);
    ASSERT_TRUE(Start());
    const std::string log = ReadAll(log_);
    EXPECT_NE(log.find(file + c.where), std::string::npos) << log;
    EXPECT_NE(log.find("set aside as " + file + ".bad"), std::string::npos)
        << log;
    EXPECT_EQ(ReadAll(file + ".bad"), c.text);
    EXPECT_EQ(Get(cookie), 401);
    Kill();
  }
  // After all that, logins work and are kept again.
  ASSERT_TRUE(Start());
  const std::string again = Login("alice", "secret-a");
  Kill();
  ASSERT_TRUE(Start());
  EXPECT_EQ(Get(again), 200);
  Kill();

  // Whoever may write the file could add a session: refused at start.
  fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
  int status = 0;
  EXPECT_FALSE(Start(true, &status));
  EXPECT_NE(status, 0);
  EXPECT_NE(ReadAll(log_).find(file + " is open to group or others"),
            std::string::npos)
      << ReadAll(log_);
}

// A full file system: a login whose write fails still logs in (the session
// is kept in memory, the log says why), the file stays as it was with no
// temp file beside it, and the next write once there is room holds it.
TEST_F(SessionsRestartTest, AFullDiskLosesNoSession) {
  const std::string small = dir_ + "/small";
  fs::create_directories(small);
  // Three pages: the users file, the sessions file and its replacement.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=12k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: "
                 << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  users_ = small + "/users";
  const std::string file = users_ + ".sessions";
  for (const char* name : {"alice", "bob", "carol"}) User("add", name, "pw-x");
  ASSERT_TRUE(Start());
  const std::string alice = Login("alice", "pw-x");
  const std::string before = ReadAll(file);
  // The last page taken.
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    filler << std::string(64 << 10, 'x');
  }
  const std::string bob = Login("bob", "pw-x");
  EXPECT_EQ(Get(bob), 200);
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_NE(ReadAll(log_).find("No space left"), std::string::npos)
      << ReadAll(log_);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(small)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "users", "users.lock",
                                             "users.sessions"}));
  fs::remove(small + "/filler");
  const std::string carol = Login("carol", "pw-x");
  Kill();
  ASSERT_TRUE(Start());
  for (const std::string& cookie : {alice, bob, carol}) {
    EXPECT_EQ(Get(cookie), 200);
  }
}

}  // namespace
