// An export under a memory limit: while the test arms it, every allocation
// of at least 4 MiB fails (as it would for a server given little memory),
// so that an export that copied its clip (about 10 MB) into memory would
// fail where it copies. The server, started in-process on a store that the
// built nimbo-search recorded from a clip the ffmpeg program makes, sends
// the clip from its file and goes on serving. Its own binary: it replaces
// the global allocation functions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "LimitedAllocator.h"
#include "Nimbo/RecordStore/Database.h"
#include "ServerClient.h"
#include "nimbo-server/PlayerMessage.h"
#include "nimbo-server/Server.h"

namespace nimbo_server {
namespace {

using namespace nimbo_server_client;

const char kStream[] = "{11111111-2222-4333-8444-555555555555}:0";
constexpr std::int64_t kStart = 1704067200000;  // 2024-01-01T00:00:00Z

struct Limit {
  explicit Limit(std::size_t bytes) { LimitAllocations(bytes); }
  ~Limit() { LimitAllocations(0); }
};

class ExportMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbo-export-memory-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the ffmpeg program is not installed";
    }
    const std::string source = dir_ + "/source.mp4";
    const std::string db = dir_ + "/store.db";
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -t 16 "
        "-pix_fmt yuv420p -g 25 -c:v mpeg4 -q:v 1 '" +
        source + "' && '" + NIMBO_SEARCH_BIN + "' record '" + source +
        "' --db '" + db + "' --stream '" + kStream +
        "' --start 2024-01-01T00:00:00Z >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string error;
    store_ = Nimbo::RecordStore::Database::Open(db, &error);
    ASSERT_TRUE(store_) << error;
    ServerSettings settings;
    ASSERT_TRUE(ParseListenAddress("127.0.0.1:0", &settings.listen, &error));
    settings.token = std::string(48, 'm');
    settings.storePath = db;
    settings.log = [](const std::string&) {};
    server_ = std::make_unique<Server>(settings, *store_);
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(ParseServerUrl(server_->Url(), &address_));
    thread_ = std::thread([this] { server_->Run(false); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The status and body size of GET `target`, read in pieces (the client
  // holds no large buffer either); `starts` gets the first bytes.
  int Get(const std::string& target, std::size_t* size, std::string* starts) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    tcp::resolver resolver(ioc);
    asio::connect(socket, resolver.resolve(address_.host, address_.port));
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, address_.HostHeader());
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(std::uint64_t{64} << 20);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) return 0;
    *size = 0;
    char piece[65536];
    while (!parser.is_done()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      http::read(socket, buffer, parser, ec);
      if (ec && ec != http::error::need_buffer) return 0;
      const std::size_t got = sizeof piece - parser.get().body().size;
      if (starts->size() < 8)
        starts->append(piece, std::min<std::size_t>(got, 8));
      *size += got;
    }
    return static_cast<int>(parser.get().result_int());
  }

  std::string dir_;
  std::unique_ptr<Nimbo::RecordStore::Database> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  ServerAddress address_;
};

TEST_F(ExportMemoryTest, AClipIsSentWithoutACopyOfItInMemory) {
  const std::string target = address_.Target("/api/export") +
                             "&streams=" + std::string(kStream) +
                             "&from=" + std::to_string(kStart) +
                             "&to=" + std::to_string(kStart + 16000);
  std::size_t size = 0;
  std::string starts;
  {
    Limit limit(std::size_t{4} << 20);
    EXPECT_EQ(Get(target, &size, &starts), 200);
  }
  EXPECT_GT(size, std::size_t{8} << 20);
  EXPECT_EQ(starts.substr(4, 4), "ftyp");
  // The server goes on.
  std::size_t pageSize = 0;
  std::string page;
  EXPECT_EQ(Get(address_.Target("/api/streams"), &pageSize, &page), 200);
}

}  // namespace
}  // namespace nimbo_server
