#include "RawClients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbo_hostile {

std::string Frame(unsigned opcode, const std::string& payload, bool fin,
                  unsigned rsv, bool masked) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | (opcode & 0xf)));
  const unsigned mask = masked ? 0x80 : 0;
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(mask | size));
  } else if (size < 65536) {
    frame.push_back(static_cast<char>(mask | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  } else {
    frame.push_back(static_cast<char>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((size >> shift) & 0xff));
    }
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0)));
  }
  return frame;
}

std::string UpgradeRequest(const Target& target, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + target.server.HostHeader() +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

Flood::Flood(const Target& target, int count, std::chrono::milliseconds reopen,
             std::chrono::milliseconds tick)
    : target_(target), conns_(count), reopen_(reopen), tick_(tick) {
  for (int i = 0; i < count; ++i) conns_[i].index = i;
}

Flood::~Flood() {
  for (Conn& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

void Flood::Open(Conn& c) {
  const int index = c.index;
  const std::uint64_t step = c.step;
  c = Conn{};
  c.index = index;
  c.step = step;
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    c.reopenAt = Clock::now() + reopen_;
    return;
  }
  if (const int size = ReceiveBuffer(); size > 0) {
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (const char* local = LocalAddress(c.index)) {
    sockaddr_in bind{};
    bind.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &bind.sin_addr);
    ::bind(c.fd, reinterpret_cast<const sockaddr*>(&bind), sizeof bind);
  }
  const int rc =
      ::connect(c.fd, reinterpret_cast<const sockaddr*>(&target_.address),
                sizeof target_.address);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(c.fd);
    c.fd = -1;
    c.reopenAt = Clock::now() + reopen_;
    return;
  }
  ++opened_;
  c.connecting = rc != 0;
  c.opened = c.lastTick = Clock::now();
  if (!c.connecting) OnOpen(c);
}

void Flood::Send(Conn& c, const std::string& bytes) {
  if (c.fd < 0) return;
  c.out += bytes;
  if (!c.connecting) Flush(c);
}

void Flood::Flush(Conn& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close(c);
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

void Flood::Close(Conn& c, bool reset) {
  if (c.fd < 0) return;
  if (reset) {
    const linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(c.fd);
  c.fd = -1;
  c.reopenAt = Clock::now() + reopen_;
}

int Flood::TakeStatus(Conn& c) {
  const auto at = c.in.find("HTTP/1.1 ");
  if (at == std::string::npos || c.in.size() < at + 12) {
    // Keep what may be the start of the next status line.
    if (at == std::string::npos && c.in.size() > 16) {
      c.in.erase(0, c.in.size() - 16);
    }
    return 0;
  }
  const int status = std::atoi(c.in.substr(at + 9, 3).c_str());
  c.in.erase(0, at + 12);
  return status;
}

bool Flood::TakeUpgrade(Conn& c) {
  if (c.upgraded) return true;
  const auto end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  c.upgraded = c.in.compare(0, 12, "HTTP/1.1 101") == 0;
  c.in.erase(0, end + 4);
  return c.upgraded;
}

void Flood::Run(const std::atomic<bool>& stop) {
  for (Conn& c : conns_) Open(c);
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  char buffer[64 * 1024];
  while (!stop.load()) {
    fds.clear();
    polled.clear();
    const Clock::time_point now = Clock::now();
    for (Conn& c : conns_) {
      if (c.fd < 0) {
        if (now >= c.reopenAt) Open(c);
        continue;
      }
      if (now - c.lastTick >= tick_ && !c.connecting) {
        c.lastTick = now;
        OnTick(c);
        if (c.fd < 0) continue;
      }
      short events = 0;
      if (c.connecting || !c.out.empty()) events |= POLLOUT;
      if (c.reading) events |= POLLIN;
      fds.push_back({c.fd, events, 0});
      polled.push_back(&c);
    }
    if (fds.empty()) {
      ::usleep(10000);
      continue;
    }
    if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Conn& c = *polled[i];
      const short got = fds[i].revents;
      if (got == 0 || c.fd != fds[i].fd) continue;
      if (c.connecting && (got & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          Close(c);
          continue;
        }
        c.connecting = false;
        OnOpen(c);
        if (c.fd < 0) continue;
      }
      if (!c.out.empty() && (got & POLLOUT)) Flush(c);
      if (c.fd < 0 || !c.reading || !(got & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
        OnData(c);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++closedByServer_;
        Close(c);
      }
    }
  }
  for (Conn& c : conns_) Close(c);
}

}  // namespace nimbo_hostile
