/*
 * Walks the text one sequence at a time with FFmpeg's UTF-8 decoder, copying what decodes and
 * substituting a marker for what does not.
 */
#include "Nimbo/HostMedia/Utf8Text.h"

#include <cstdint>

extern "C" {
#include <libavutil/avstring.h>
}

namespace Nimbo {
namespace HostMedia {

std::string ValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint8_t* const end = p + text.size();
  std::string out;
  out.reserve(text.size());
  while (p < end) {
    const std::uint8_t* const from = p;
    std::int32_t code = 0;
    // U+FFFE and U+FFFF are valid UTF-8, though no characters.
    if (av_utf8_decode(&code, &p, end, AV_UTF8_FLAG_ACCEPT_NON_CHARACTERS) <
        0) {
      // The decoder advances p even on failure, so the loop ends: "a\xFFb" gives a, U+FFFD, b.
      out += "\xEF\xBF\xBD";
    } else {
      // Copies the source bytes themselves; `code` is never re-encoded.
      out.append(reinterpret_cast<const char*>(from),
                 static_cast<std::size_t>(p - from));
    }
  }
  return out;
}

}  // namespace HostMedia
}  // namespace Nimbo
