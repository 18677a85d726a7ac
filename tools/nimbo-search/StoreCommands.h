// migrate and backup: the commands that copy a whole store. Each prints its
// result on standard output, its progress and failure on standard error, and
// returns the exit code (0, 1 on failure). Called on main's thread.
#pragma once

#include <string>

#include "nimbo-search/Args.h"

namespace nimbo_search {

// Fills `out` from the command's words (`argv[0]` is the command's name).
// False with a one-line `error` on a usage error.
bool ParseStorePair(int argc, const char* const* argv, StorePairArgs* out,
                    std::string* error);

int RunMigrate(const StorePairArgs& args);
int RunBackup(const StorePairArgs& args);

extern const char kUsageMigrate[];
extern const char kUsageBackup[];
// What the two commands do, for the help text.
extern const char kHelpStoreCommands[];

}  // namespace nimbo_search
