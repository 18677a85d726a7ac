#include "Platform/MediaService/Impl/Log.h"

#include <cstring>

namespace Nimbo {
namespace log_internal {

void QualifiedFunctionName(const char* signature, char* out, std::size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  if (signature == nullptr) return;
  // The name ends at the first '(' outside template brackets and starts
  // after the last space before it outside them (past the return type).
  const char* begin = signature;
  const char* end = signature + std::strlen(signature);
  int depth = 0;
  for (const char* p = signature; *p != '\0'; ++p) {
    if (*p == '<') {
      ++depth;
    } else if (*p == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0 && *p == ' ') {
      begin = p + 1;
    } else if (depth == 0 && *p == '(' && p != signature) {
      end = p;
      break;
    }
  }
  std::size_t n = static_cast<std::size_t>(end - begin);
  if (n >= size) n = size - 1;
  std::memcpy(out, begin, n);
  out[n] = '\0';
}

}  // namespace log_internal
}  // namespace Nimbo
