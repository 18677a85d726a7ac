// SysLog is the platform's log. Callers ask IsEnabled first and format a line
// only when it answers true.
//
// The enabled level comes from the environment variable NIMBO_LOG_LEVEL (a
// number; levels up to and including it are written), read once at the first
// call; default kError, failures only. Lines go to standard error, one line a
// call, unless a sink is installed.
#pragma once

#include <functional>
#include <string>

#include "Nimbo/Base/Export.h"

namespace Nimbo {

class NIMBO_COMMON_API SysLog {
 public:
  enum Level : int {
    kCritical = 1,
    kError = 2,  // failures
    kWarning = 3,
    kTrace = 4,  // traces
    kDebug = 5,
  };

  // Where a line comes from. `function` is the qualified function name,
  // `file` the text to show for the source file.
  struct Location {
    const char* function;
    const char* file;
    int line;
  };

  // One written line, as a sink receives it.
  struct Line {
    std::wstring module;
    Level level;
    std::string function;
    std::string file;
    int line;
    std::wstring text;
  };
  using Sink = std::function<void(const Line&)>;

  static bool IsEnabled(const wchar_t* module, Level level);
  // Formats with the platform's wide printf rules. Returns false when the
  // level is not enabled or the format fails.
  static bool WriteLog(const wchar_t* module, Level level,
                       const Location& location, const wchar_t* format, ...);

  // For tests and hosts: overrides the enabled level (and the environment).
  static void SetLevel(int level);
  static int GetLevel();
  // Replaces standard error as the destination; an empty sink restores it.
  // The sink is called under the log's lock, one line at a time.
  static void SetSink(Sink sink);
};

}  // namespace Nimbo
