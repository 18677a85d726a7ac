// The module's log lines: module name "Nimbo", level 2 for failures and 4 for
// traces, each formatted only after SysLog::IsEnabled answered true, with the
// qualified function name, the last three components of the source path and
// the line.
#pragma once

#include <cstddef>

#include "Nimbo/Base/StringUtil.h"
#include "Nimbo/Base/SysLog.h"

// Wide printf conversions as this platform's runtime spells them. The
// platform's own texts say "%s" for a wide string and "%I64d" for an int64;
// glibc's wide printf wants "%ls" and "%lld".
#if defined(_WIN32)
#define NIMBO_FMT_WSTR L"%ls"
#define NIMBO_FMT_I64 L"%I64d"
#else
#define NIMBO_FMT_WSTR L"%ls"
#define NIMBO_FMT_I64 L"%lld"
#endif

#if defined(_MSC_VER)
#define NIMBO_FUNCTION_SIGNATURE __FUNCTION__
#define NIMBO_PATH_SEPARATOR '\\'
#else
#define NIMBO_FUNCTION_SIGNATURE __PRETTY_FUNCTION__
#define NIMBO_PATH_SEPARATOR '/'
#endif

namespace Nimbo {
namespace log_internal {

constexpr const wchar_t kModule[] = L"Nimbo";

// Writes the qualified name of the function that `signature` describes
// ("int Nimbo::A::F(int)" gives "Nimbo::A::F") into `out`, cut to fit.
void QualifiedFunctionName(const char* signature, char* out, std::size_t size);

// The last three components of `path`, or the whole path when it has fewer.
inline const char* ShortPath(const char* path) {
  const char* cut = strrnthchr(path, NIMBO_PATH_SEPARATOR, 3);
  return cut != nullptr ? cut + 1 : path;
}

}  // namespace log_internal
}  // namespace Nimbo

#define NIMBO_LOG(level, ...)                                                  \
  do {                                                                         \
    if (::Nimbo::SysLog::IsEnabled(::Nimbo::log_internal::kModule, (level))) { \
      char nimboFunction_[256];                                                \
      ::Nimbo::log_internal::QualifiedFunctionName(                            \
          NIMBO_FUNCTION_SIGNATURE, nimboFunction_, sizeof(nimboFunction_));   \
      const ::Nimbo::SysLog::Location nimboLocation_{                          \
          nimboFunction_, ::Nimbo::log_internal::ShortPath(__FILE__),          \
          __LINE__};                                                           \
      ::Nimbo::SysLog::WriteLog(::Nimbo::log_internal::kModule, (level),       \
                                nimboLocation_, __VA_ARGS__);                  \
    }                                                                          \
  } while (0)

#define NIMBO_LOG_ERROR(...) NIMBO_LOG(::Nimbo::SysLog::kError, __VA_ARGS__)
#define NIMBO_LOG_TRACE(...) NIMBO_LOG(::Nimbo::SysLog::kTrace, __VA_ARGS__)
