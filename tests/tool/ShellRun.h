// Runs a command line through the shell for the tool's end-to-end tests, with
// its exit code and output captured through files in a folder of the test's,
// so that a test can check what the tool printed as well as how it ended.
// Called on the test's thread; the folder must exist and be writable.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

struct ShellResult {
  int code = -1;    // the exit code, -1 when the command did not exit
  std::string out;  // standard output (and error, when merged)
  std::string err;  // standard error, unless merged into `out`
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class ErrorOutput { kApart, kMerged };

// Runs `command` with no standard input; its output goes through files in
// `dir`, which the next run overwrites.
inline ShellResult RunShell(const std::string& command, const std::string& dir,
                            ErrorOutput error = ErrorOutput::kApart) {
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  const std::string redirect =
      error == ErrorOutput::kMerged ? " 2>&1" : " 2>'" + err + "'";
  const int status = std::system(
      ("( " + command + " ) >'" + out + "'" + redirect + " </dev/null")
          .c_str());
  ShellResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadText(out);
  if (error == ErrorOutput::kApart) r.err = ReadText(err);
  return r;
}

}  // namespace test
