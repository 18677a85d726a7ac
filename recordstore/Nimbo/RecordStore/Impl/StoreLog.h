// The store's failure lines: module name "RecordStore", level 2, formatted
// only when the level is enabled.
#pragma once

#include <string>

namespace Nimbo {
namespace RecordStore {

// Writes `text` (UTF-8) at level 2 with `function` and `line` as location.
void LogFailure(const char* function, int line, const std::string& text);

}  // namespace RecordStore
}  // namespace Nimbo

#define NIMBO_STORE_FAILURE(text) \
  ::Nimbo::RecordStore::LogFailure(__func__, __LINE__, (text))
