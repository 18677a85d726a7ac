// The file that keeps login sessions (Login.h's SessionTable) across
// restarts of nimbo-server: its text format, and reading it. Free
// functions on values; no state, any thread.
//
// One record a line, fields apart by one space, each line ending in '\n':
//
//   nimbo-sessions 1 SALT
//   KEY USER FINGERPRINT CREATED USED
//
// SALT: 64 hex digits, random for each new file; the key of the
// fingerprints. KEY: 64 hex digits, crypto_generichash of the session's id
// (the cookie's value); the id itself is never written, so the file does not
// let anyone in. USER: a user name, or "-" for a session made from the
// access token. FINGERPRINT: 64 hex digits, crypto_generichash keyed with
// SALT of what the session was made from: the user's password hash as the
// users file held it, or the access token; a new password or token no
// longer matches it. CREATED, USED: milliseconds since the Unix epoch.
//
// The file is written whole through ReplaceFile (Accounts.h): temp file in
// its folder, fsync, rename, fsync of the folder, mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo_server {

// Bytes of a salt, key and fingerprint.
constexpr std::size_t kSessionHashBytes = 32;
// A larger file is set aside unread (10000 sessions take about 2 MiB).
constexpr std::size_t kMaxSessionsFileBytes = 16 << 20;

struct StoredSession {
  std::string key;          // kSessionHashBytes raw bytes
  std::string user;         // empty: the access token
  std::string fingerprint;  // kSessionHashBytes raw bytes
  std::int64_t createdMs = 0;
  std::int64_t usedMs = 0;
};

struct StoredSessions {
  std::string salt;  // kSessionHashBytes raw bytes
  std::vector<StoredSession> sessions;
};

std::string FormatSessions(const StoredSessions& stored);
// The sessions in `text`, the contents of `path` (named in errors). False,
// with "PATH:LINE: what is wrong" in `error`, for a line of another shape,
// a repeated key, or a last line cut short.
bool ParseSessions(std::string_view text, const std::string& path,
                   StoredSessions* stored, std::string* error);

enum class SessionsFileRead {
  kMissing,  // no file: no sessions
  kRead,     // `stored` holds it
  kBad,      // unreadable or does not parse: `error` says where
  kRefused,  // not a regular file, or open to group or others
};
SessionsFileRead ReadSessionsFile(const std::string& path,
                                  StoredSessions* stored, std::string* error);

// Where the sessions are kept: beside the users file, else beside the token
// file ("PATH.sessions"); empty with neither (a token made at each start
// voids every session anyway).
std::string SessionsFileFor(const std::string& usersFile,
                            const std::string& tokenFile);

}  // namespace nimbo_server
