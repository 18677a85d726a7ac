// Where the server listens, as given on the command line: "HOST:PORT" with
// an IPv4 address, a bracketed IPv6 address or "localhost" (127.0.0.1), and a
// port from 0 (any free port) to 65535. A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace nimbo_server {

struct ListenAddress {
  std::string host = "127.0.0.1";  // an address literal, IPv6 without brackets
  std::uint16_t port = 8080;
  bool ipv6 = false;
};

// False, with a sentence in `error`, for any other text.
bool ParseListenAddress(const std::string& text, ListenAddress* out,
                        std::string* error);

// "http://HOST:PORT" (IPv6 in brackets), "https://..." with `tls`: the
// origin of the server's page.
std::string OriginOf(const ListenAddress& address, bool tls = false);

// Whether only this machine can reach the address: 127.0.0.0/8, ::1 and
// IPv4-mapped 127.x. A wildcard (0.0.0.0, ::) is not.
bool IsLoopback(const ListenAddress& address);

}  // namespace nimbo_server
