#include "PgCluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace Nimbo {
namespace test {

namespace {

const char kBinDir[] = "/usr/lib/postgresql/15/bin/";
// The cluster's superuser, the user of every store name.
const char kUser[] = "nimbo";

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Who runs the server's programs: the `postgres` user when this program runs
// as root (the server refuses root), else this program's user.
struct ServerUser {
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string missing;  // why there is none
};

const ServerUser& GetServerUser() {
  static const ServerUser user = [] {
    ServerUser u;
    u.uid = ::getuid();
    u.gid = ::getgid();
    if (u.uid != 0) return u;
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
      u.missing = "no `postgres` user to run the server as (this runs as root)";
      return u;
    }
    u.switchUser = true;
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    return u;
  }();
  return user;
}

// Makes `path` a folder that the server's user owns, mode 0700.
bool MakeServerFolder(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    *error = Errno("mkdir " + path);
    return false;
  }
  const ServerUser& user = GetServerUser();
  if (user.switchUser && ::chown(path.c_str(), user.uid, user.gid) != 0) {
    *error = Errno("chown " + path);
    return false;
  }
  return true;
}

// Where clusters are made: TMPDIR, unless the server's user could not pass
// through it (a private folder of root's), then /tmp.
std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') return "/tmp";
  struct stat info {};
  if (GetServerUser().switchUser &&
      (::stat(tmp, &info) != 0 || (info.st_mode & S_IXOTH) == 0)) {
    return "/tmp";
  }
  return tmp;
}

// Writes `text` to the file `path` (made or emptied), mode 0600, owned by
// the server's user when `serverOwned`.
bool WritePrivateFile(const std::string& path, const std::string& text,
                      bool serverOwned, std::string* error) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("open " + path);
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
  const ServerUser& user = GetServerUser();
  const bool owned =
      !serverOwned || !user.switchUser || ::fchown(fd, user.uid, user.gid) == 0;
  ::close(fd);
  if (!written || !owned) {
    *error = Errno("write " + path);
    return false;
  }
  return true;
}

bool WriteServerFile(const std::string& path, const std::string& text,
                     std::string* error) {
  return WritePrivateFile(path, text, /*serverOwned=*/true, error);
}

std::string ReadTail(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  return s.size() > n ? s.substr(s.size() - n) : s;
}

std::string RandomPassword() {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string password;
  for (int i = 0; i < 32; ++i) password += kChars[pick(device)];
  return password;
}

// The program's password file, named by PGPASSFILE from before main (every
// connection of the program and of the processes it forks finds it there),
// with a line per running cluster. Rewritten whole through a rename, so that
// a connection never reads half of it.
class ProgramPassFile {
 public:
  ProgramPassFile() {
    path_ = TempRoot() + "/nimbo-pg-" + std::to_string(::getpid()) + ".pgpass";
    ::unlink(path_.c_str());
    ::setenv("PGPASSFILE", path_.c_str(), 1);
    // A password from the environment would be tried instead of the file's.
    ::unsetenv("PGPASSWORD");
  }
  ~ProgramPassFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

  bool Set(int port, const std::string& password, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (password.empty()) {
      lines_.erase(port);
    } else {
      lines_[port] = "127.0.0.1:" + std::to_string(port) + ":*:" + kUser + ":" +
                     password + "\n";
    }
    std::string text;
    for (const auto& line : lines_) text += line.second;
    const std::string temp = path_ + ".new";
    if (!WritePrivateFile(temp, text, /*serverOwned=*/false, error)) {
      return false;
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
      *error = Errno("rename " + temp);
      return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::string path_;
  std::map<int, std::string> lines_;  // Guarded by mutex_.
};

ProgramPassFile& PassFile() {
  static ProgramPassFile file;
  return file;
}
// Names PGPASSFILE before main, while there is one thread.
const ProgramPassFile& kPassFileAtStart = PassFile();

// Runs the server's program `args[0]` (in kBinDir) as the server's user,
// with `env` added to a copy of this program's environment without its PG*
// variables, its output appended to `output`; waits for it to end.
bool RunProgram(const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& cwd,
                const std::string& output, std::string* error) {
  std::vector<std::string> argStrings = args;
  argStrings[0] = kBinDir + args[0];
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PG", 2) != 0 && std::strncmp(*e, "LC_", 3) != 0 &&
        std::strncmp(*e, "LANG", 4) != 0) {
      envStrings.push_back(*e);
    }
  }
  envStrings.push_back("LC_ALL=C");
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  const int out =
      ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = Errno("open " + output);
    return false;
  }
  const ServerUser& user = GetServerUser();
  if (user.switchUser && ::fchown(out, user.uid, user.gid) != 0) {
    *error = Errno("chown " + output);
    ::close(out);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: this program has threads.
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(out, 2) < 0) {
      ::_exit(126);
    }
    // The server inherits nothing of this program's files and sockets.
    ::close_range(3, ~0U, 0);
    if (user.switchUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
         ::setuid(user.uid) != 0)) {
      ::_exit(126);
    }
    // A program that dies takes initdb, pg_ctl or pg_basebackup with it (set
    // after the change of user, which clears it); the watchdog stops the
    // server.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(126);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) {
    *error = Errno("fork");
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = Errno("waitpid");
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string line = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
  *error = line + " failed (" +
           (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status))) +
           "): " + ReadTail(output, 1500);
  return false;
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A process's parent and state from /proc; false when it is gone. Read
// with plain calls: a process that ends while its file is read fails the
// read (ESRCH), which a stream would throw.
bool ProcessState(int pid, int* parent, char* state) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const char* close = std::strrchr(text, ')');
  return close != nullptr &&
         std::sscanf(close + 1, " %c %d", state, parent) == 2;
}

// The processes whose parent is `pid`.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long child = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // not a process
    int parent = 0;
    char state = 0;
    if (ProcessState(static_cast<int>(child), &parent, &state) &&
        parent == pid) {
      children.push_back(static_cast<int>(child));
    }
  }
  ::closedir(proc);
  return children;
}

std::unique_ptr<PgCluster>& SharedSlot() {
  static std::unique_ptr<PgCluster> cluster;
  return cluster;
}

// Stops the shared cluster when the program's tests end.
class SharedClusterEnvironment : public testing::Environment {
 public:
  void TearDown() override { SharedSlot().reset(); }
};

testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new SharedClusterEnvironment);

}  // namespace

std::string PgCluster::Missing() {
  for (const char* program :
       {"initdb", "pg_ctl", "postgres", "pg_basebackup"}) {
    const std::string path = std::string(kBinDir) + program;
    if (::access(path.c_str(), X_OK) != 0) {
      return "PostgreSQL server programs missing: no " + path +
             " (Debian package postgresql-15)";
    }
  }
  return GetServerUser().missing;
}

PgCluster* PgCluster::Shared() {
  static std::string failure;
  std::unique_ptr<PgCluster>& slot = SharedSlot();
  if (!slot && failure.empty()) {
    slot = Create(PgClusterOptions{}, &failure);
    if (!slot && failure.empty()) failure = "cannot start";
  }
  if (!slot) ADD_FAILURE() << "the test cluster did not start: " << failure;
  return slot.get();
}

std::unique_ptr<PgCluster> PgCluster::Create(const PgClusterOptions& options,
                                             std::string* error) {
  std::unique_ptr<PgCluster> cluster(new PgCluster);
  if (!cluster->Init(RandomPassword(), error)) return nullptr;
  // Not synced: the cluster is thrown away, and a kill of the server loses
  // nothing that the OS holds.
  const std::vector<std::string> initdb = {"initdb",
                                           "-D",
                                           cluster->data_,
                                           "-U",
                                           kUser,
                                           "--auth=scram-sha-256",
                                           "--pwfile=" + cluster->run_ + "/pw",
                                           "--locale=C",
                                           "--encoding=UTF8",
                                           "--no-sync",
                                           "--no-instructions"};
  if (!WriteServerFile(cluster->run_ + "/pw", cluster->password_ + "\n",
                       error)) {
    return nullptr;
  }
  const bool made = RunProgram(initdb, {}, cluster->folder_,
                               cluster->run_ + "/programs.log", error);
  ::unlink((cluster->run_ + "/pw").c_str());
  if (!made || !cluster->WriteConfig(options, error) ||
      !cluster->StartOnFreePort(error)) {
    return nullptr;
  }
  return cluster;
}

bool PgCluster::Init(const std::string& password, std::string* error) {
  if (!Missing().empty()) {
    *error = Missing();
    return false;
  }
  // Orphans of the server's session (the postmaster once pg_ctl has left, a
  // killed postmaster's backends) come to this program to be reaped, so
  // that none is left a zombie whose pid keeps a restart from starting.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string pattern = TempRoot() + "/nimbo-pg-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    *error = Errno("mkdtemp " + pattern);
    return false;
  }
  folder_ = pattern;
  data_ = folder_ + "/data";
  run_ = folder_ + "/run";
  passFile_ = run_ + "/pgpass";
  password_ = password;
  // The server's user owns the folder, so that the watchdog (as that
  // user) can remove it.
  const ServerUser& user = GetServerUser();
  if (user.switchUser && ::chown(folder_.c_str(), user.uid, user.gid) != 0) {
    *error = Errno("chown " + folder_);
    return false;
  }
  if (!StartWatchdog(error)) return false;
  return MakeServerFolder(data_, error) && MakeServerFolder(run_, error) &&
         WriteServerFile(
             passFile_,
             "127.0.0.1:*:*:" + std::string(kUser) + ":" + password_ + "\n",
             error);
}

bool PgCluster::WriteConfig(const PgClusterOptions& options,
                            std::string* error) {
  std::ofstream conf(data_ + "/postgresql.conf", std::ios::app);
  conf << "\n# Test cluster\n"
       << "listen_addresses = '127.0.0.1'\n"
       << "unix_socket_directories = '" << run_ << "'\n"
       << "fsync = " << (options.durable ? "on" : "off") << "\n"
       << "shared_buffers = 16MB\n"
       << "max_connections = 100\n"
       << "max_wal_senders = 4\n"
       << "wal_level = replica\n"
       << "hot_standby = on\n"
       << "lc_messages = 'C'\n";
  conf.close();
  if (!conf) {
    *error = "cannot write " + data_ + "/postgresql.conf";
    return false;
  }
  return true;
}

std::unique_ptr<PgCluster> PgCluster::CreateStandby(bool synchronous,
                                                    std::string* error) {
  std::unique_ptr<PgCluster> standby(new PgCluster);
  // A copy of this cluster: the same password.
  if (!standby->Init(password_, error)) return nullptr;
  if (!RunProgram({"pg_basebackup", "-D", standby->data_, "-R", "-X", "stream",
                   "-c", "fast", "--no-sync", "-h", "127.0.0.1", "-p",
                   std::to_string(port_), "-U", kUser, "-w"},
                  {"PGPASSFILE=" + passFile_}, standby->folder_,
                  standby->run_ + "/programs.log", error)) {
    return nullptr;
  }
  {
    std::ofstream conf(standby->data_ + "/postgresql.conf", std::ios::app);
    conf << "unix_socket_directories = '" << standby->run_ << "'\n";
  }
  if (!standby->StartOnFreePort(error)) return nullptr;
  if (!synchronous) return standby;
  if (!Query("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'",
             nullptr, error) ||
      !Query("postgres", "SELECT pg_reload_conf()", nullptr, error)) {
    return nullptr;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string syncs;
    if (!Query("postgres",
               "SELECT count(*) FROM pg_stat_replication WHERE sync_state = "
               "'sync'",
               &syncs, error)) {
      return nullptr;
    }
    if (syncs == "1") return standby;
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "the standby did not become synchronous: " + LogTail();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PgCluster::~PgCluster() {
  std::string error;
  if (running_ && !Stop(&error)) Kill(&error);
  if (port_ != 0) PassFile().Set(port_, "", &error);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  if (watchdog_ > 0) {
    // Told that all is done, the watchdog leaves without a word.
    if (::write(watchdogPipe_, "x", 1) != 1) {
      ::kill(watchdog_, SIGKILL);
    }
    ::close(watchdogPipe_);
    ::waitpid(watchdog_, nullptr, 0);
  }
}

bool PgCluster::StartWatchdog(std::string* error) {
  // sh -c 'pg_ctl ... stop -m immediate; rm -rf FOLDER', made before the
  // fork: the child of a program with threads may only make safe calls.
  // The folder name is mkdtemp's (letters, digits, '/', '-', '_').
  const std::string script = std::string(kBinDir) + "pg_ctl -D '" + data_ +
                             "' -m immediate -w stop >/dev/null 2>&1; "
                             "for i in 1 2 3 4 5; do rm -rf '" +
                             folder_ + "' 2>/dev/null && break; sleep 1; done";
  std::string shell = "/bin/sh", dashC = "-c", command = script;
  char* argv[] = {&shell[0], &dashC[0], &command[0], nullptr};
  char pathVar[] = "PATH=/usr/bin:/bin";
  char* envp[] = {pathVar, nullptr};
  const std::string passFile = PassFile().path();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = Errno("pipe");
    return false;
  }
  const ServerUser& user = GetServerUser();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own session: a test runner that ends the program's process group
    // does not end the watchdog with it.
    ::setsid();
    const int in = fds[0];
    if (::dup2(in, 0) < 0) ::_exit(126);
    ::close_range(1, ~0U, 0);
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(0, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) ::_exit(0);  // the cluster's owner has cleaned up
    // The program died without stopping its cluster: stop and remove it,
    // and the program's password file with it.
    ::unlink(passFile.c_str());
    if (user.switchUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
         ::setuid(user.uid) != 0)) {
      ::_exit(126);
    }
    if (::chdir("/") != 0) ::_exit(126);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    *error = Errno("fork");
    return false;
  }
  watchdog_ = pid;
  watchdogPipe_ = fds[1];
  return true;
}

bool PgCluster::StartOnFreePort(std::string* error) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      *error = Errno("no free loopback port");
      return false;
    }
    if (!PassFile().Set(port_, password_, error)) return false;
    if (Start(error)) return true;
    PassFile().Set(port_, "", error);
    // Another program took the port between the probe and the bind.
    const std::string log = ReadTail(run_ + "/server.log", 4000);
    if (log.find("could not bind") == std::string::npos &&
        log.find("already in use") == std::string::npos) {
      port_ = 0;
      return false;
    }
  }
  port_ = 0;
  *error = "no free loopback port after 5 tries: " + *error;
  return false;
}

bool PgCluster::Start(std::string* error) {
  if (!RunProgram({"pg_ctl", "-D", data_, "-l", run_ + "/server.log", "-w",
                   "-t", "60", "-o", "-p " + std::to_string(port_), "start"},
                  {}, folder_, run_ + "/programs.log", error)) {
    *error += "\nserver log: " + ReadTail(run_ + "/server.log", 1500);
    return false;
  }
  running_ = true;
  return true;
}

bool PgCluster::Stop(std::string* error) {
  const int pid = PostmasterPid();
  bool stopped = RunProgram(
      {"pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", "60", "stop"}, {},
      folder_, run_ + "/programs.log", error);
  if (!stopped) {
    stopped =
        RunProgram({"pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"}, {},
                   folder_, run_ + "/programs.log", error);
  }
  if (!stopped) return false;
  running_ = false;
  if (pid > 0) WaitGone(pid, std::chrono::seconds(30));
  return true;
}

bool PgCluster::Kill(std::string* error) {
  const int pid = PostmasterPid();
  if (pid <= 0) {
    *error = "no postmaster.pid in " + data_;
    return false;
  }
  // Its children first (each leads a session of its own), so that none
  // lives on to finish its work once the postmaster is gone.
  const std::vector<int> children = ChildrenOf(pid);
  if (::kill(pid, SIGKILL) != 0) {
    *error = Errno("kill " + std::to_string(pid));
    return false;
  }
  for (int child : children) ::kill(child, SIGKILL);
  running_ = false;
  bool gone = WaitGone(pid, std::chrono::seconds(30));
  for (int child : children) {
    gone = WaitGone(child, std::chrono::seconds(30)) && gone;
  }
  if (!gone) {
    *error = "the killed server's processes did not end";
    return false;
  }
  return true;
}

bool PgCluster::WaitGone(int pid, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int parent = 0;
    char state = 0;
    if (!ProcessState(pid, &parent, &state)) return true;
    if (state == 'Z') {
      if (parent == ::getpid()) {
        ::waitpid(pid, nullptr, WNOHANG);
        continue;
      }
      return true;  // another's zombie: it holds nothing of the server
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int PgCluster::PostmasterPid() const {
  std::ifstream in(data_ + "/postmaster.pid");
  int pid = 0;
  in >> pid;
  return in ? pid : 0;
}

bool PgCluster::Promote(std::string* error) {
  return RunProgram({"pg_ctl", "-D", data_, "-w", "-t", "60", "promote"}, {},
                    folder_, run_ + "/programs.log", error);
}

bool PgCluster::WaitReplayed(const PgCluster& standby, std::string* error,
                             std::chrono::milliseconds timeout) const {
  std::string lsn;
  if (!Query("postgres", "SELECT pg_current_wal_lsn()", &lsn, error)) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string replayed;
    if (!standby.Query("postgres",
                       "SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn",
                       &replayed, error, {lsn})) {
      return false;
    }
    if (replayed == "t") return true;
    if (std::chrono::steady_clock::now() > deadline) {
      *error =
          "the standby did not replay up to " + lsn + ": " + standby.LogTail();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string PgCluster::StoreName(const std::string& db) const {
  return "postgresql://" + std::string(kUser) +
         "@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

bool PgCluster::Query(const std::string& db, const std::string& sql,
                      std::string* value, std::string* error,
                      const std::vector<std::string>& params) const {
  const std::string name = StoreName(db);
  PGconn* conn = PQconnectdb((name + "?connect_timeout=10").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = name + ": " + PQerrorMessage(conn);
    PQfinish(conn);
    return false;
  }
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  PGresult* result =
      PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                   values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) {
    *error = name + ": " + sql + ": " + PQresultErrorMessage(result);
  } else if (value != nullptr) {
    *value = PQntuples(result) > 0 && PQnfields(result) > 0
                 ? PQgetvalue(result, 0, 0)
                 : "";
  }
  PQclear(result);
  PQfinish(conn);
  return ok;
}

bool PgCluster::CreateDatabase(const std::string& name, std::string* error) {
  PGconn* conn =
      PQconnectdb((StoreName("postgres") + "?connect_timeout=10").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = StoreName("postgres") + ": " + PQerrorMessage(conn);
    PQfinish(conn);
    return false;
  }
  char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
  bool ok = quoted != nullptr;
  if (ok) {
    PGresult* result =
        PQexec(conn, (std::string("CREATE DATABASE ") + quoted).c_str());
    ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
      *error = "CREATE DATABASE " + name + ": " + PQresultErrorMessage(result);
    PQclear(result);
    PQfreemem(quoted);
  } else {
    *error = PQerrorMessage(conn);
  }
  PQfinish(conn);
  return ok;
}

std::string PgCluster::FreshDatabase() {
  static std::atomic<int> counter{0};
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) +
                                           "_" + info->name()
                                     : "none";
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return plain ? c : '_';
  });
  // Names are at most 63 bytes; the counter keeps cut names apart.
  name = name.substr(0, 50) + "_" + std::to_string(counter++);
  std::string error;
  if (!CreateDatabase(name, &error)) {
    ADD_FAILURE() << error;
    return "";
  }
  return StoreName(name);
}

std::string PgCluster::LogTail() const {
  return ReadTail(run_ + "/server.log", 2000);
}

}  // namespace test
}  // namespace Nimbo
