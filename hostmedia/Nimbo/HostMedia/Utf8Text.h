// Text that is sure to be UTF-8, for stream names: PostgreSQL refuses a
// name that is not, and JSON cannot carry one. File names and command-line
// words are bytes, and SQLite stores of old versions hold such names.
// Plain function; any thread.
#pragma once

#include <string>

namespace Nimbo {
namespace HostMedia {

// `text` with each byte sequence that is not UTF-8 (a stray byte, a cut or
// overlong sequence, a surrogate, a code point past U+10FFFF) replaced by
// U+FFFD; valid text comes back as it was.
std::string ValidUtf8(const std::string& text);

}  // namespace HostMedia
}  // namespace Nimbo
