/*
 * Turns login sessions into lines of text and back, and reads that text from disk after checks on
 * the file itself. ReadSessionsFile opens the file, checks its kind, mode and size, takes its
 * bytes and hands them to ParseSessions, which goes line by line and fills `stored`;
 * FormatSessions is the way back and must keep to what ParseSessions accepts. Both readers empty
 * `stored` first, but after a failure it may hold the records that came before the bad line, so a
 * caller must look at the result before using it.
 */
#include "nimbo-server/SessionFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "nimbo-server/Accounts.h"

namespace nimbo_server {
namespace {

constexpr std::string_view kHeader = "nimbo-sessions 1 ";

// Two digits a byte, high half first: 0xAB gives "ab". The loop takes unsigned char because a
// negative char, shifted, would index before kDigits.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Upper-case digits give -1, so that a key has one spelling only, the one Hex writes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// kSessionHashBytes from 64 lower-case hex digits.
bool FromHex(std::string_view text, std::string* bytes) {
  // The exact length is checked first; it is even, which keeps text[i + 1] in range in the loop
  // below.
  if (text.size() != 2 * kSessionHashBytes) return false;
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Milliseconds: 1 to 15 digits (past the year 30000), no sign.
bool ParseMs(std::string_view text, std::int64_t* ms) {
  // Fifteen digits stay below 10^15, far under what 64 signed bits hold, so the multiplication
  // below cannot overflow.
  if (text.empty() || text.size() > 15) return false;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *ms = value;
  return true;
}

// Adjacent spaces give an empty field ("a  b" is "a", "", "b") and an empty line gives one, so
// ParseSessions' count of five also catches stray spaces. The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

}  // namespace

std::string FormatSessions(const StoredSessions& stored) {
  std::string out = std::string(kHeader) + Hex(stored.salt) + "\n";
  for (const StoredSession& s : stored.sessions) {
    // An empty user is written as "-", as an empty field would be hard to see and ValidUserName is
    // not asked about "-" on the way back.
    out += Hex(s.key) + " " + (s.user.empty() ? "-" : s.user) + " " +
           Hex(s.fingerprint) + " " + std::to_string(s.createdMs) + " " +
           std::to_string(s.usedMs) + "\n";
  }
  return out;
}

bool ParseSessions(std::string_view text, const std::string& path,
                   StoredSessions* stored, std::string* error) {
  *stored = StoredSessions{};
  std::set<std::string> keys;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto fail = [&](const std::string& what) {
      *error = path + ":" + std::to_string(number) + ": " + what;
      return false;
    };
    // The last line needs its '\n' too: a time cut from 1700000000000 to 17000 would otherwise
    // parse as a valid, wrong one.
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return fail("the file ends within a line (cut short)");
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (number == 1) {
      // The prefix is compared first: it proves the line is at least as long as kHeader, without
      // which the second substr would throw.
      if (line.substr(0, kHeader.size()) != kHeader ||
          !FromHex(line.substr(kHeader.size()), &stored->salt)) {
        return fail("not a sessions file (no 'nimbo-sessions 1 SALT' line)");
      }
      continue;
    }
    const std::vector<std::string_view> f = Fields(line);
    StoredSession s;
    if (f.size() != 5) {
      return fail("a session is KEY USER FINGERPRINT CREATED USED");
    }
    if (!FromHex(f[0], &s.key) || !FromHex(f[2], &s.fingerprint)) {
      return fail("a key or fingerprint is not 64 hex digits");
    }
    if (f[1] != "-") {
      if (!ValidUserName(f[1])) return fail("not a valid user name");
      s.user = std::string(f[1]);
    }
    if (!ParseMs(f[3], &s.createdMs) || !ParseMs(f[4], &s.usedMs)) {
      return fail("a time is not milliseconds since 1970");
    }
    if (!keys.insert(s.key).second) return fail("a key seen before");
    stored->sessions.push_back(std::move(s));
  }
  // Empty text never enters the loop; without this it would pass as a file with an empty salt.
  if (number == 0) {
    *error = path + ": empty";
    return false;
  }
  return true;
}

SessionsFileRead ReadSessionsFile(const std::string& path,
                                  StoredSessions* stored, std::string* error) {
  *stored = StoredSessions{};
  // A symbolic link as the last part of the path fails with ELOOP, reported below as kRefused
  // rather than kBad. The checks that follow use fstat on this descriptor, so they hold for the
  // very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return SessionsFileRead::kMissing;
    *error =
        "cannot read the sessions file " + path + ": " + std::strerror(errno);
    return errno == ELOOP ? SessionsFileRead::kRefused : SessionsFileRead::kBad;
  }
  struct stat st {};
  // Each branch below only sets `result` and `error`, so that all of them reach the one close.
  SessionsFileRead result = SessionsFileRead::kRead;
  std::string text;
  if (::fstat(fd, &st) != 0) {
    *error =
        "cannot read the sessions file " + path + ": " + std::strerror(errno);
    result = SessionsFileRead::kBad;
  } else if (!S_ISREG(st.st_mode)) {
    *error = "the sessions file " + path + " is not a regular file";
    result = SessionsFileRead::kRefused;
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // Whoever may write it could add a session of their own.
    *error = "the sessions file " + path +
             " is open to group or others; chmod 600 it";
    result = SessionsFileRead::kRefused;
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxSessionsFileBytes) {
    *error = path + ": larger than 16 MiB";
    result = SessionsFileRead::kBad;
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < text.size()) {
      const ssize_t got = ::read(fd, &text[have], text.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    // A file that shrank after fstat ends the loop early; the zero bytes never filled are dropped
    // before parsing.
    text.resize(have);
  }
  ::close(fd);
  if (result == SessionsFileRead::kRead &&
      !ParseSessions(text, path, stored, error)) {
    result = SessionsFileRead::kBad;
  }
  return result;
}

std::string SessionsFileFor(const std::string& usersFile,
                            const std::string& tokenFile) {
  if (!usersFile.empty()) return usersFile + ".sessions";
  if (!tokenFile.empty()) return tokenFile + ".sessions";
  return {};
}

}  // namespace nimbo_server
