/*
 * Splits a server's URL into host, port and token by plain string searches; the two public
 * functions differ only in the scheme they require, which also decides `tls`.
 */
#include "ServerClient.h"

namespace nimbo_server_client {
namespace {

bool ParseUrl(const std::string& url, const std::string& scheme,
              ServerAddress* address) {
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const auto slash = url.find('/', scheme.size());
  // Searching backwards from the slash finds the port's colon even after an IPv6 host:
  // "[::1]:8080/" gives "[::1]" and "8080". Without a port it finds the scheme's colon, rejected
  // below.
  const auto colon = url.rfind(':', slash);
  const auto token = url.find("token=");
  if (slash == std::string::npos || colon == std::string::npos ||
      colon < scheme.size() || token == std::string::npos) {
    return false;
  }
  address->host = url.substr(scheme.size(), colon - scheme.size());
  address->port = url.substr(colon + 1, slash - colon - 1);
  address->token = url.substr(token + 6);
  const auto amp = address->token.find('&');
  if (amp != std::string::npos) address->token.resize(amp);
  address->tls = scheme == "https://";
  return !address->host.empty() && !address->port.empty() &&
         !address->token.empty();
}

}  // namespace

bool ParseServerUrl(const std::string& url, ServerAddress* address) {
  return ParseUrl(url, "http://", address);
}

bool ParseSecureServerUrl(const std::string& url, ServerAddress* address) {
  return ParseUrl(url, "https://", address);
}

}  // namespace nimbo_server_client
