#include "Nimbo/HostMedia/OutputFile.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace Nimbo {
namespace HostMedia {

namespace fs = std::filesystem;

std::string TempPathFor(const std::string& path) {
  return path + ".part-" + std::to_string(static_cast<long>(::getpid()));
}

bool CommitFile(const std::string& temp, const std::string& path,
                std::string* error) {
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    *error = "cannot write " + path + ": " + ec.message();
    RemoveFile(temp);
    return false;
  }
  return true;
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  // A directory of that name is not ours to remove.
  if (fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
}

}  // namespace HostMedia
}  // namespace Nimbo
