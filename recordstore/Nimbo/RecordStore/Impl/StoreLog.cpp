#include "Nimbo/RecordStore/Impl/StoreLog.h"

#include "Nimbo/Base/SysLog.h"

namespace Nimbo {
namespace RecordStore {

namespace {
constexpr const wchar_t kModule[] = L"RecordStore";
}  // namespace

void LogFailure(const char* function, int line, const std::string& text) {
  if (!SysLog::IsEnabled(kModule, SysLog::kError)) return;
  // File names and SQLite's messages are UTF-8; bytes outside ASCII are
  // widened byte by byte (Latin-1), which keeps ASCII paths readable.
  std::wstring wide;
  wide.reserve(text.size());
  for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
  const SysLog::Location location{function, "recordstore", line};
  SysLog::WriteLog(kModule, SysLog::kError, location, L"%ls", wide.c_str());
}

}  // namespace RecordStore
}  // namespace Nimbo
