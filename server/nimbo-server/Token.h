// The server's access token: 32 random bytes from the operating system as 64
// hex digits, made at start or read from a file, that every HTTP request and
// WebSocket must present. Free functions on values; no state, any thread.
// The token is a secret: callers keep it out of logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbo_server {

// Bytes of randomness in a made token, and the shortest token a file may
// hold.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMinTokenLength = 32;
// Longer tokens are refused, so a token fits in any header or URL.
constexpr std::size_t kMaxTokenLength = 256;

// A new token from getrandom(2). False (with `error`) when the system has no
// randomness to give.
bool MakeToken(std::string* token, std::string* error);

// The token in the file at `path`: its contents without the trailing line
// break. Refused, with a sentence in `error`: a file that cannot be read,
// that group or others may read or write, a token shorter than
// kMinTokenLength or longer than kMaxTokenLength, or one with characters
// outside printable ASCII (spaces are printable: any of them may be in it).
bool ReadTokenFile(const std::string& path, std::string* token,
                   std::string* error);

// Whether `given` equals `expected`, in time that depends on their lengths
// only, not on where they differ.
bool TokenEquals(std::string_view given, std::string_view expected);

}  // namespace nimbo_server
