// nimbo-search record into a store on a small tmpfs that the test mounts
// and fills with a file of its own: a live recorder (on an ffmpeg -re
// sender over UDP) goes on through the full disk, holds what its memory
// window holds, commits again once the file is removed, and leaves every
// committed record readable; a file's import into a full disk ends with an
// error and leaves the store as it was. The tests run as root; where the
// machine refuses the mount they are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kTool[] = NIMBO_SEARCH_BIN;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t Count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + word.size())) {
    ++n;
  }
  return n;
}

// A process in a group of its own, its output in a file; killed with its
// group when it goes.
class Peer {
 public:
  Peer(const std::vector<std::string>& args, std::string out)
      : out_(std::move(out)) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      std::FILE* f = std::freopen(out_.c_str(), "w", stdout);
      if (f == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      std::freopen("/dev/null", "r", stdin);
      std::vector<char*> argv;
      for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Peer() { Kill(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Its exit code once it ended within `timeout`; -1 otherwise (then it is
  // killed).
  int Wait(std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    return -1;
  }
  std::string Output() const { return ReadText(out_); }
  // Waits until the output holds `text`; false after `timeout`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// A tmpfs of `size` mounted on a folder, unmounted (lazily, so that a
// process still in it cannot keep it) when the guard goes.
class TmpfsMount {
 public:
  TmpfsMount(std::string path, const std::string& size)
      : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    const std::string options = "size=" + size;
    mounted_ =
        ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::string("mount -t tmpfs: ") + strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// Writes `path` until the file system has no more room; the bytes written.
std::int64_t Fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  std::vector<char> chunk(64 * 1024, 'x');
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

// What a store folder's index says, checked against its segment files.
struct Checked {
  bool opened = false;
  std::int64_t records = 0;   // rows of the stream with video
  std::int64_t pastEnd = 0;   // rows whose bytes lie past their file's end
  std::int64_t segments = 0;  // segments whose committed bytes the file lacks
  std::string error;
};

Checked CheckStore(const std::string& store) {
  Checked c;
  sqlite3* db = nullptr;
  const std::string index = store + "/index.sqlite";
  if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    c.error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return c;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* q = nullptr;
  // Each segment's file, and the furthest byte its rows reach.
  const char* sql =
      "SELECT lower(hex(st.sid)), s.id, s.bytes,"
      " (SELECT coalesce(max(r.offset + r.length), 0) FROM records r"
      "  WHERE r.segment = s.id),"
      " (SELECT count(*) FROM records r WHERE r.segment = s.id)"
      " FROM segments s JOIN streams st ON st.id = s.stream"
      " WHERE s.state = 0";
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) {
    c.error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return c;
  }
  c.opened = true;
  while (sqlite3_step(q) == SQLITE_ROW) {
    const std::string sid =
        reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    const std::string file = store + "/media/" + sid + "/" +
                             std::to_string(sqlite3_column_int64(q, 1)) +
                             ".seg";
    struct stat st {};
    const std::int64_t size = ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
    if (sqlite3_column_int64(q, 2) > size) ++c.segments;
    if (sqlite3_column_int64(q, 3) > size) ++c.pastEnd;
    c.records += sqlite3_column_int64(q, 4);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return c;
}

class DiskFullRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbo-diskfull-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs_ = dir_ + "/fs";
    store_ = fs_ + "/store";
  }
  void TearDown() override {
    sender_.reset();
    recorder_.reset();
    mount_.reset();
    std::filesystem::remove_all(dir_);
  }
  // False (the reason in why_) where the machine refuses the mount.
  bool Mount(const std::string& size) {
    mount_ = std::make_unique<TmpfsMount>(fs_, size);
    why_ = mount_->why();
    return mount_->mounted();
  }
  static bool HaveFfmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  }

  std::string dir_;
  std::string fs_;
  std::string store_;
  std::string why_;
  std::unique_ptr<Peer> sender_;
  std::unique_ptr<Peer> recorder_;
  std::unique_ptr<TmpfsMount> mount_;  // last out: processes go first
};

TEST_F(DiskFullRecordTest, LiveRecordingHoldsThroughAFullDiskAndGoesOn) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  if (!Mount("24m")) GTEST_SKIP() << why_;
  const int port = test::FreeUdpPort();
  ASSERT_GT(port, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  // About 600 KB/s: a memory window of 1 MiB is full in two seconds.
  sender_ = std::make_unique<Peer>(
      std::vector<std::string>{"ffmpeg",
                               "-v",
                               "error",
                               "-re",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=640x480:rate=25",
                               "-t",
                               "30",
                               "-pix_fmt",
                               "yuv420p",
                               "-g",
                               "25",
                               "-c:v",
                               "mpeg4",
                               "-q:v",
                               "2",
                               "-f",
                               "mpegts",
                               url + "?pkt_size=1316"},
      dir_ + "/sender.txt");
  recorder_ = std::make_unique<Peer>(
      std::vector<std::string>{kTool, "record", url, "--db", store_,
                               "--hold-mib", "1", "--duration", "16"},
      dir_ + "/recorder.txt");
  const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && CheckStore(store_).records == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(CheckStore(store_).records, 0) << recorder_->Output();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const std::string filler = fs_ + "/filler";
  ASSERT_GT(Fill(filler), 0);
  ASSERT_TRUE(recorder_->WaitFor("holding the recording in memory",
                                 std::chrono::seconds(10)))
      << recorder_->Output();
  const Checked during = CheckStore(store_);
  EXPECT_TRUE(during.opened) << during.error;
  EXPECT_EQ(during.pastEnd, 0);
  EXPECT_EQ(during.segments, 0);
  // Long enough for the memory window to fill and drop.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(
      recorder_->WaitFor("space on the disk again", std::chrono::seconds(10)))
      << recorder_->Output();

  const int rc = recorder_->Wait(std::chrono::seconds(30));
  const std::string said = recorder_->Output();
  EXPECT_EQ(rc, 0) << said;
  // Said once, however many groups came while the disk was full.
  EXPECT_EQ(Count(said, "holding the recording in memory"), 1u) << said;
  EXPECT_EQ(Count(said, "space on the disk again"), 1u) << said;
  EXPECT_NE(said.find("groups ("), std::string::npos) << said;
  EXPECT_NE(said.find("lost: "), std::string::npos) << said;

  // Every committed row lies within its file; `records:` is what is stored.
  const Checked after = CheckStore(store_);
  ASSERT_TRUE(after.opened) << after.error;
  EXPECT_EQ(after.pastEnd, 0);
  EXPECT_EQ(after.segments, 0);
  const std::size_t records = said.find("records: ");
  ASSERT_NE(records, std::string::npos) << said;
  EXPECT_EQ(std::atoll(said.c_str() + records + 9), after.records) << said;

  // The store reads back whole, and the loss is a gap of the stream.
  Peer search(
      {kTool, "search", "--db", store_, "--from", "0", "--to", "9999999999999"},
      dir_ + "/search.txt");
  EXPECT_EQ(search.Wait(std::chrono::seconds(30)), 0) << search.Output();
  Peer streams({kTool, "streams", "--db", store_}, dir_ + "/streams.txt");
  ASSERT_EQ(streams.Wait(std::chrono::seconds(20)), 0) << streams.Output();
  EXPECT_NE(streams.Output().find("  gap "), std::string::npos)
      << streams.Output() << said;
}

TEST_F(DiskFullRecordTest, FileImportIntoAFullDiskFailsAndKeepsTheStore) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
  if (!Mount("8m")) GTEST_SKIP() << why_;
  // Off the small file system: a second, and twenty (12 MB) of the same.
  const auto make = [&](const std::string& path, int seconds) {
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -t " +
        std::to_string(seconds) +
        " -pix_fmt yuv420p -g 25 -c:v mpeg4 -q:v 2 -f mpegts " + path;
    return std::system(cmd.c_str()) == 0;
  };
  const std::string small = dir_ + "/small.ts";
  const std::string big = dir_ + "/big.ts";
  ASSERT_TRUE(make(small, 1));
  ASSERT_TRUE(make(big, 20));
  Peer first({kTool, "record", small, "--db", store_, "--name", "cam",
              "--start", "1000000"},
             dir_ + "/first.txt");
  ASSERT_EQ(first.Wait(std::chrono::seconds(30)), 0) << first.Output();
  const Checked before = CheckStore(store_);
  ASSERT_GT(before.records, 0) << before.error;

  // Into the rest of the space, and with none left.
  for (const bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "no space at all" : "less space than the file");
    if (fill) {
      ASSERT_GT(Fill(fs_ + "/filler"), 0);
    }
    // Each after what the store holds.
    Peer second({kTool, "record", big, "--db", store_, "--name", "cam",
                 "--start", fill ? "3000000" : "2000000"},
                dir_ + "/second.txt");
    const int rc = second.Wait(std::chrono::seconds(30));
    const std::string said = second.Output();
    EXPECT_NE(rc, 0) << said;
    EXPECT_NE(rc, -1) << said;
    EXPECT_TRUE(said.find("No space left on device") != std::string::npos ||
                said.find("disk is full") != std::string::npos)
        << said;
    const Checked after = CheckStore(store_);
    ASSERT_TRUE(after.opened) << after.error;
    EXPECT_EQ(after.pastEnd, 0);
    EXPECT_EQ(after.segments, 0);
    // What went in before is there; what this import committed is whole.
    EXPECT_GE(after.records, before.records);
    Peer streams({kTool, "streams", "--db", store_}, dir_ + "/streams.txt");
    EXPECT_EQ(streams.Wait(std::chrono::seconds(20)), 0) << streams.Output();
  }
}

}  // namespace
