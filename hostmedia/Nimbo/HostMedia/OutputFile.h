// Output files appear complete or not at all: each is written under a
// temporary name beside its final one and renamed once it is whole. Plain
// functions on std::filesystem; any thread.
#pragma once

#include <string>

namespace Nimbo {
namespace HostMedia {

// "<path>.part-<pid>": in the same directory, so the rename stays within
// one file system.
std::string TempPathFor(const std::string& path);
// Syncs `temp` to the disk, renames it to `path`, replacing it, and syncs
// the folder. False with `error` naming `path`; `temp` is removed when the
// rename did not happen.
bool CommitFile(const std::string& temp, const std::string& path,
                std::string* error);
// Removes the temporary files of `path` ("<path>.part-<pid>" and
// "<path>.part-<pid>.frames") whose process is gone, as a killed run leaves
// them; a live run's stay, and so does any other name.
void RemoveStaleParts(const std::string& path);
// Removes the file `path` if it exists; errors are not reported.
void RemoveFile(const std::string& path);

}  // namespace HostMedia
}  // namespace Nimbo
