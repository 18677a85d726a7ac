/*
 * Turns HOST:PORT text into a numeric address, writes such an address back as a URL origin, and
 * tells whether it is loopback. Parsing strips the brackets of an IPv6 host and sets a flag
 * instead, which the other functions use to restore them or to pick the address family. No name is
 * looked up.
 */
#include "nimbo-server/ListenAddress.h"

#include <arpa/inet.h>

#include <algorithm>

namespace nimbo_server {

bool ParseListenAddress(const std::string& text, ListenAddress* out,
                        std::string* error) {
  // The last colon splits, so "[::1]:8080" gives "[::1]" and "8080".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error = "--listen takes HOST:PORT, such as 127.0.0.1:8080";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // Length and digits are checked first, so stoul never sees text it would throw on.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    *error = "--listen: the port must be a number from 0 to 65535";
    return false;
  }
  ListenAddress address;
  address.port = static_cast<std::uint16_t>(std::stoul(port));
  // inet_pton takes numeric addresses only, so this one name is mapped by hand.
  if (host == "localhost") host = "127.0.0.1";
  unsigned char buffer[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    address.host = host.substr(1, host.size() - 2);
    address.ipv6 = true;
    if (inet_pton(AF_INET6, address.host.c_str(), buffer) != 1) {
      *error = "--listen: " + host + " is not an IPv6 address";
      return false;
    }
  } else {
    address.host = host;
    if (inet_pton(AF_INET, host.c_str(), buffer) != 1) {
      *error = "--listen: " + host +
               " is not an IPv4 address (write IPv6 in brackets)";
      return false;
    }
  }
  *out = address;
  return true;
}

std::string OriginOf(const ListenAddress& address, bool tls) {
  const std::string host =
      address.ipv6 ? "[" + address.host + "]" : address.host;
  // The port is written even when it is the scheme's default.
  return (tls ? "https://" : "http://") + host + ":" +
         std::to_string(address.port);
}

bool IsLoopback(const ListenAddress& address) {
  unsigned char bytes[16] = {};
  if (!address.ipv6) {
    return inet_pton(AF_INET, address.host.c_str(), bytes) == 1 &&
           bytes[0] == 127;
  }
  if (inet_pton(AF_INET6, address.host.c_str(), bytes) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(bytes, bytes + 16, kLoopback) ||
         (std::equal(bytes, bytes + 12, kMapped) && bytes[12] == 127);
}

}  // namespace nimbo_server
