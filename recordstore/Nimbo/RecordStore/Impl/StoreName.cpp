#include "Nimbo/RecordStore/StoreName.h"

#include <cstddef>

namespace Nimbo {
namespace RecordStore {

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool IsUri(const std::string& name) {
  return StartsWith(name, "postgresql://") || StartsWith(name, "postgres://");
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsIdentifierChar(char c) {
  return IsIdentifierStart(c) || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URI component with its %XX escapes decoded (a malformed escape stays as
// it is): libpq decodes parameter names too, so "pass%77ord" is a password.
std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
        HexValue(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsPlainUserChar(char c) {
  return IsIdentifierChar(c) || c == '.' || c == '-' || c == '%' || c == '+';
}

std::string DisplayUri(const std::string& name) {
  const std::size_t authority = name.find("://") + 3;
  // libpq takes the userinfo up to an '@' before the first '/', whatever
  // stands between ('?' and '#' included), so the password may hold them.
  // The last such '@' ends it here: a password holding a raw '@' is then
  // still cut whole.
  std::size_t slash = name.find('/', authority);
  if (slash == std::string::npos) slash = name.size();
  std::string out = name.substr(0, authority);
  const std::size_t at =
      slash > authority ? name.rfind('@', slash - 1) : std::string::npos;
  std::size_t hostStart = authority;
  if (at != std::string::npos && at >= authority) {
    const std::size_t colon = name.find(':', authority);
    const std::size_t userEnd = colon < at ? colon : at;
    const std::string user = name.substr(authority, userEnd - authority);
    // A user name of other characters may be a password's remains: left out.
    bool plain = true;
    for (char c : user) plain = plain && IsPlainUserChar(c);
    if (plain) out += user;
    out.push_back('@');
    hostStart = at + 1;
  }
  const std::size_t queryStart = name.find('?', hostStart);
  out.append(
      name, hostStart,
      (queryStart == std::string::npos ? name.size() : queryStart) - hostStart);
  if (queryStart == std::string::npos) return out;
  // Parameters: every one but a password, and a dbname that is itself a
  // connection string shown as such.
  std::string query;
  std::size_t p = queryStart + 1;
  while (p <= name.size()) {
    std::size_t end = name.find('&', p);
    if (end == std::string::npos) end = name.size();
    const std::string param = name.substr(p, end - p);
    const std::size_t eq = param.find('=');
    const std::string key = PercentDecoded(param.substr(0, eq));
    std::string kept = param;
    if (key == "password") {
      kept.clear();
    } else if (key == "dbname" && eq != std::string::npos) {
      const std::string value = PercentDecoded(param.substr(eq + 1));
      if (IsServerStoreName(value)) {
        kept = param.substr(0, eq + 1) + StoreDisplayName(value);
      }
    }
    if (!kept.empty()) {
      if (!query.empty()) query.push_back('&');
      query += kept;
    }
    p = end + 1;
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

// A keyword string: "key = value" pairs, values bare or in single quotes
// with backslash escapes, as libpq reads them.
std::string DisplayKeywords(const std::string& name) {
  std::string out;
  std::size_t p = 0;
  const std::size_t n = name.size();
  while (p < n) {
    while (p < n && IsSpace(name[p])) ++p;
    if (p == n) break;
    const std::size_t keyStart = p;
    while (p < n && !IsSpace(name[p]) && name[p] != '=') ++p;
    const std::string key = name.substr(keyStart, p - keyStart);
    while (p < n && IsSpace(name[p])) ++p;
    if (p == n || name[p] != '=') {
      // Not a pair: libpq refuses the string; show the key alone.
      if (!out.empty()) out.push_back(' ');
      out += key;
      continue;
    }
    ++p;
    while (p < n && IsSpace(name[p])) ++p;
    const std::size_t valueStart = p;
    std::string value;  // unescaped
    if (p < n && name[p] == '\'') {
      ++p;
      while (p < n && name[p] != '\'') {
        if (name[p] == '\\' && p + 1 < n) ++p;
        value.push_back(name[p++]);
      }
      if (p < n) ++p;  // the closing quote
    } else {
      while (p < n && !IsSpace(name[p])) {
        if (name[p] == '\\' && p + 1 < n) ++p;
        value.push_back(name[p++]);
      }
    }
    if (key == "password") continue;
    if (!out.empty()) out.push_back(' ');
    if (key == "dbname" && IsServerStoreName(value)) {
      std::string shown = StoreDisplayName(value);
      std::string quoted = "'";
      for (char c : shown) {
        if (c == '\'' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      out += key + "=" + quoted + "'";
    } else {
      out += key + "=" + name.substr(valueStart, p - valueStart);
    }
  }
  return out;
}

}  // namespace

bool IsServerStoreName(const std::string& name) {
  if (IsUri(name)) return true;
  std::size_t p = 0;
  while (p < name.size() && IsSpace(name[p])) ++p;
  if (p == name.size() || !IsIdentifierStart(name[p])) return false;
  while (p < name.size() && IsIdentifierChar(name[p])) ++p;
  while (p < name.size() && IsSpace(name[p])) ++p;
  return p < name.size() && name[p] == '=';
}

std::string StoreDisplayName(const std::string& name) {
  if (IsUri(name)) return DisplayUri(name);
  if (IsServerStoreName(name)) return DisplayKeywords(name);
  return name;
}

}  // namespace RecordStore
}  // namespace Nimbo
