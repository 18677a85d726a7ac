/*
 * Makes, loads and compares the access token. MakeToken and ReadTokenFile both fill `token` and
 * return true, or return false with a sentence in `error`. ReadTokenFile checks the file's type
 * and mode before it opens it, then its length and characters, and writes `token` only once all
 * have passed.
 */
#include "nimbo-server/Token.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace nimbo_server {

bool MakeToken(std::string* token, std::string* error) {
  unsigned char bytes[kTokenBytes];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `have` until the array is full.
    const ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = std::string("no randomness for the access token: ") +
               std::strerror(errno);
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  static const char kHex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char b : bytes) {
    // High half first: 0xA7 becomes "a7".
    token->push_back(kHex[b >> 4]);
    token->push_back(kHex[b & 0x0F]);
  }
  return true;
}

bool ReadTokenFile(const std::string& path, std::string* token,
                   std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot read the token file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "the token file " + path + " is not a regular file";
    return false;
  }
  // 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error =
        "the token file " + path + " is open to group or others; chmod 600 it";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the token file " + path;
    return false;
  }
  std::string text;
  // One byte past the longest token tells a file that is too long.
  text.resize(kMaxTokenLength + 3);
  // Room for 256 + 3 = 259 bytes: a longest token with CR LF takes 258, and a full buffer still
  // has 257 after stripping, so it is refused.
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // One line break goes; a second stays and fails the character check.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    *error = "the token file " + path + " is empty";
    return false;
  }
  if (text.size() < kMinTokenLength) {
    *error = "the token in " + path + " is shorter than " +
             std::to_string(kMinTokenLength) + " characters";
    return false;
  }
  if (text.size() > kMaxTokenLength) {
    *error = "the token in " + path + " is longer than " +
             std::to_string(kMaxTokenLength) + " characters";
    return false;
  }
  for (char c : text) {
    // Spaces too: the token is compared as sent, in a header, or decoded
    // from a query.
    if (c < ' ' || c > '~') {
      *error = "the token in " + path +
               " holds a character that is not printable ASCII";
      return false;
    }
  }
  *token = text;
  return true;
}

bool TokenEquals(std::string_view given, std::string_view expected) {
  // The expected token's length is no secret (a made token is always 64).
  if (given.size() != expected.size()) return false;
  // volatile keeps the compiler from ending the loop early.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Differing bits stay set: 'a' ^ 'c' leaves 0x02.
    diff = diff | static_cast<std::uint8_t>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

}  // namespace nimbo_server
