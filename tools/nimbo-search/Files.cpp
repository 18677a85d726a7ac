/*
 * Gives output files their temporary name and final rename, answers simple path questions, and
 * keeps a signal flag. A writer fills the file named by TempPathFor, then hands both names to
 * CommitFile, which also deletes the temporary file when the rename fails.
 */
#include "tools/nimbo-search/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace nimbo_search {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) { gInterrupted = 1; }

}  // namespace

std::string TempPathFor(const std::string& path) {
  // The process id keeps two processes apart; two writers of one path within a process would share
  // this name.
  return path + ".part-" + std::to_string(static_cast<long>(::getpid()));
}

bool CommitFile(const std::string& temp, const std::string& path,
                std::string* error) {
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    RemoveFile(temp);
    return false;
  }
  return true;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // A trailing slash leaves nothing: "a/b/" gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void InstallInterruptHandler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return gInterrupted != 0; }

}  // namespace nimbo_search
