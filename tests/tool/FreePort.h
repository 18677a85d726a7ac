// A loopback port that was free a moment ago, for the live recording tests'
// camera stand-ins and senders. Another program may take it before the test
// binds it; the tests pick one just before they use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

// A port of 127.0.0.1 for SOCK_DGRAM or SOCK_STREAM; -1 when none was had.
inline int FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

inline int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

}  // namespace test
