#include "Nimbo/HostMedia/OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <filesystem>
#include <system_error>

namespace Nimbo {
namespace HostMedia {

namespace fs = std::filesystem;

std::string TempPathFor(const std::string& path) {
  return path + ".part-" + std::to_string(static_cast<long>(::getpid()));
}

namespace {

// Flushes what the file (or folder) `path` holds to the disk: an output
// reported complete stays so after a power loss.
bool Sync(const std::string& path, int flags, std::string* why) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) *why = std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool CommitFile(const std::string& temp, const std::string& path,
                std::string* error) {
  std::string why;
  if (!Sync(temp, O_RDONLY, &why)) {
    *error = "cannot write " + path + ": " + why;
    RemoveFile(temp);
    return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    *error = "cannot write " + path + ": " + ec.message();
    RemoveFile(temp);
    return false;
  }
  // The rename itself lasts once the folder's entry is on the disk.
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (!Sync(dir.string(), O_RDONLY | O_DIRECTORY, &why)) {
    *error = "cannot write " + path + ": its folder did not sync (" + why + ")";
    return false;
  }
  return true;
}

void RemoveStaleParts(const std::string& path) {
  const fs::path target(path);
  const std::string prefix = target.filename().string() + ".part-";
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t digits = prefix.size();
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
      ++digits;
    }
    if (digits == prefix.size() || digits - prefix.size() > 9) continue;
    // Only the names this code gives: the pid, or the pid and ".frames" (an
    // export's spool); "clip.mp4.part-2024.txt" is someone's file.
    const std::string rest = name.substr(digits);
    if (!rest.empty() && rest != ".frames") continue;
    const long pid = std::stol(name.substr(prefix.size(), digits));
    // Gone: no such process. A live one (or one we may not signal) keeps
    // its file.
    if (pid == static_cast<long>(::getpid()) ||
        ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      continue;
    }
    RemoveFile(it->path().string());
  }
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  // A directory of that name is not ours to remove.
  if (fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
}

}  // namespace HostMedia
}  // namespace Nimbo
