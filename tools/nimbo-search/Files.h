// Output files appear complete or not at all: each is written under a
// temporary name beside its final one and renamed once it is whole.
#pragma once

#include <string>

namespace nimbo_search {

// "<path>.part-<pid>": in the same directory, so the rename stays within
// one file system.
std::string TempPathFor(const std::string& path);
// Renames `temp` to `path`, replacing it. False with `error` naming `path`.
bool CommitFile(const std::string& temp, const std::string& path,
                std::string* error);
// Removes `path` if it exists; errors are not reported.
void RemoveFile(const std::string& path);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// The last path component.
std::string BaseName(const std::string& path);

// Ctrl-C and SIGTERM set a flag that long runs poll, so they stop cleanly
// (rolling back, removing temporary files) instead of dying half-way.
void InstallInterruptHandler();
bool Interrupted();

}  // namespace nimbo_search
