// Raw loopback clients of nimbo-server for the hostile-client suite: many
// non-blocking TCP connections driven by one poll loop, each a small state
// machine that a subclass writes (what it sends on connect, on each tick, on
// what it reads), and WebSocket frames written byte by byte, so that a client
// can send what no well-behaved library would (unmasked frames, reserved
// opcodes, lengths past any limit).
//
// Threads: a Flood and its connections belong to the thread that calls
// Run; `stop` is the only thing another thread touches.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ServerClient.h"

namespace nimbo_hostile {

using Clock = std::chrono::steady_clock;

// The server: its socket address, and its URL's parts (the Host header,
// and the token, put into a target by ServerAddress::Target alone).
struct Target {
  sockaddr_in address{};
  nimbo_server_client::ServerAddress server;
};

// One masked client frame (RFC 6455): `opcode` with FIN set unless `fin` is
// false; `rsv` ORs into the first byte; `masked` false writes it unmasked.
std::string Frame(unsigned opcode, const std::string& payload, bool fin = true,
                  unsigned rsv = 0, bool masked = true);

// The upgrade request of `path` (with its query).
std::string UpgradeRequest(const Target& target, const std::string& path);

struct Conn {
  int fd = -1;
  int index = 0;  // its place in the flood
  bool connecting = false;
  bool reading = true;    // polled for reading; false: the socket is not read
  bool upgraded = false;  // an upgrade's 101 (its headers) was read
  Clock::time_point opened;
  Clock::time_point reopenAt;  // when closed: when to open it again
  Clock::time_point lastTick;
  std::string in;          // what was read and not yet taken
  std::string out;         // what is still to be written
  std::uint64_t step = 0;  // the subclass's own
};

class Flood {
 public:
  // `count` connections at once; a closed one is opened again after
  // `reopen`; OnTick is called every `tick` on each open connection.
  Flood(const Target& target, int count, std::chrono::milliseconds reopen,
        std::chrono::milliseconds tick);
  virtual ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Until `stop`; every connection is closed on return.
  void Run(const std::atomic<bool>& stop);

  std::uint64_t opened() const { return opened_; }
  std::uint64_t closedByServer() const { return closedByServer_; }

 protected:
  virtual void OnOpen(Conn&) {}
  virtual void OnData(Conn&) {}  // `in` grew
  virtual void OnTick(Conn&) {}
  // The local address of connection `index` (nullptr: any) and its
  // receive buffer (0: the system's).
  virtual const char* LocalAddress(int /*index*/) const { return nullptr; }
  virtual int ReceiveBuffer() const { return 0; }

  void Send(Conn& c, const std::string& bytes);
  // Closes `c` (with a reset when `reset`); opened again after `reopen`.
  void Close(Conn& c, bool reset = false);
  // Consumes one HTTP status line from `c.in` ("HTTP/1.1 NNN"); its status
  // or 0 when none is complete. Bodies are skipped by searching on.
  int TakeStatus(Conn& c);
  // For an upgrade: true once the 101's headers are read (they are taken
  // from `in`); sets `upgraded`.
  bool TakeUpgrade(Conn& c);

  const Target& target_;

 private:
  void Open(Conn& c);
  void Flush(Conn& c);

  std::vector<Conn> conns_;
  std::chrono::milliseconds reopen_;
  std::chrono::milliseconds tick_;
  std::uint64_t opened_ = 0;
  std::uint64_t closedByServer_ = 0;
};

}  // namespace nimbo_hostile
