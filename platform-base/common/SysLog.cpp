/*
 * Filters, formats and delivers log lines. WriteLog checks the level first, then expands the
 * format into a growing buffer, and hands the line to the installed sink or, without one, writes
 * it to stderr as UTF-8. The level is an atomic that is read from the environment on first use
 * unless SetLevel came earlier. A single mutex guards the sink and also serialises delivery.
 */
#include "Nimbo/Base/SysLog.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <type_traits>
#include <vector>

#include "Nimbo/Base/StringUtil.h"

namespace Nimbo {

namespace {

// Marks a level not chosen yet; it lies outside the 0 to 100 that the environment may give.
constexpr int kUnset = -1000;
std::atomic<int> gLevel{kUnset};

// A local static is built on first use, so logging also works from the initialisers of other
// static objects.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

SysLog::Sink& SinkSlot() {  // Guarded by SinkMutex().
  static SysLog::Sink sink;
  return sink;
}

// Accepts a whole decimal number from 0 to 100. An unset or empty variable, trailing characters as
// in "3x", or a value out of range falls back to kError.
int LevelFromEnvironment() {
  const char* text = std::getenv("NIMBO_LOG_LEVEL");
  if (text == nullptr || *text == '\0') return SysLog::kError;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 100) {
    return SysLog::kError;
  }
  return static_cast<int>(value);
}

// Writes one code point in one to four bytes: U+00E9 becomes C3 A9. It does not check for
// surrogates, so AppendUtf8 replaces them before calling.
void AppendCodePoint(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A wide text as UTF-8. A 16-bit wchar_t (Windows) holds UTF-16, so a
// surrogate pair is one code point; a surrogate without its other half, or
// a value past U+10FFFF, becomes U+FFFD rather than bytes that are not UTF-8.
void AppendUtf8(std::string& out, const std::wstring& text) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Through the unsigned type of its width: a signed wchar_t must not
    // extend its sign.
    using Unit =
        std::conditional_t<sizeof(wchar_t) == 2, std::uint16_t, std::uint32_t>;
    std::uint32_t c = static_cast<Unit>(text[i]);
    if (IsHighSurrogate(c) && i + 1 < text.size()) {
      const std::uint32_t next = static_cast<Unit>(text[i + 1]);
      if (IsLowSurrogate(next)) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
        // extra increment of i skips the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0x10FFFF) {
      c = kReplacement;
    }
    AppendCodePoint(out, c);
  }
}

const char* LevelName(int level) {
  switch (level) {
    case SysLog::kCritical:
      return "CRIT";
    case SysLog::kError:
      return "ERROR";
    case SysLog::kWarning:
      return "WARN";
    case SysLog::kTrace:
      return "TRACE";
    default:
      return "DEBUG";
  }
}

}  // namespace

int SysLog::GetLevel() {
  int level = gLevel.load();
  if (level == kUnset) {
    int expected = kUnset;
    // Stores only if the level is still unset, so a SetLevel that runs meanwhile on another thread
    // wins; the reload then returns whichever value was kept.
    gLevel.compare_exchange_strong(expected, LevelFromEnvironment());
    level = gLevel.load();
  }
  return level;
}

void SysLog::SetLevel(int level) { gLevel.store(level); }

void SysLog::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  SinkSlot() = std::move(sink);
}

// Lower numbers are more urgent: a line passes when its level is at most the current one. The
// module plays no part.
bool SysLog::IsEnabled(const wchar_t*, Level level) {
  return static_cast<int>(level) <= GetLevel();
}

bool SysLog::WriteLog(const wchar_t* module, Level level,
                      const Location& location, const wchar_t* format, ...) {
  if (!IsEnabled(module, level) || format == nullptr) return false;
  std::vector<wchar_t> buffer(256);
  // vswprintf reports a short buffer only as a negative result, without the size needed, so the
  // buffer grows fourfold from 256 up to 1048576 characters before giving up. The arguments are
  // restarted on each try because a pass consumes them.
  for (;;) {
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < buffer.size()) break;
    if (buffer.size() >= (1u << 20)) return false;  // a broken format
    buffer.resize(buffer.size() * 4);
  }
  Line line{module != nullptr ? module : L"",
            level,
            location.function != nullptr ? location.function : "",
            location.file != nullptr ? location.file : "",
            location.line,
            buffer.data()};

  // Held while the sink runs, so sinks see one line at a time and SetSink waits for a running
  // call. A sink must not call WriteLog at an enabled level or SetSink itself, because this mutex
  // is not recursive.
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (SinkSlot()) {
    SinkSlot()(line);
    return true;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string out;
  AppendUtf8(out, ToSimpleString(static_cast<std::int64_t>(now)));
  out += ' ';
  AppendUtf8(out, line.module);
  out += ' ';
  out += LevelName(level);
  out += ' ';
  out += line.function;
  out += " (";
  out += line.file;
  out += ':';
  out += std::to_string(line.line);
  out += ") ";
  AppendUtf8(out, line.text);
  out += '\n';
  // The line is assembled first and written in one call, under the lock, so lines from different
  // threads don't mix.
  std::fwrite(out.data(), 1, out.size(), stderr);
  return true;
}

}  // namespace Nimbo
