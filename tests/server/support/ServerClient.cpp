/*
 * Splits a server URL into host, port and token by searching for its separators, without decoding
 * anything.
 */
#include "ServerClient.h"

namespace nimbo_server_client {

bool ParseServerUrl(const std::string& url, ServerAddress* address) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const auto slash = url.find('/', scheme.size());
  const auto colon = url.rfind(':', slash);
  const auto token = url.find("token=");
  // Without a port, the search backwards from the slash finds the colon of the scheme at index 4,
  // which is below 7 and is refused.
  if (slash == std::string::npos || colon == std::string::npos ||
      colon < scheme.size() || token == std::string::npos) {
    return false;
  }
  address->host = url.substr(scheme.size(), colon - scheme.size());
  address->port = url.substr(colon + 1, slash - colon - 1);
  address->token = url.substr(token + 6);
  const auto amp = address->token.find('&');
  if (amp != std::string::npos) address->token.resize(amp);
  return !address->host.empty() && !address->port.empty() &&
         !address->token.empty();
}

}  // namespace nimbo_server_client
