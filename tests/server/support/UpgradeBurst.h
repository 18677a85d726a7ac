// A burst of WebSocket upgrades to nimbo-server, all opened at once on the
// calling thread, and what each came to: upgraded (and then greeted, and
// its play read to the end), answered with an HTTP status and a sentence,
// or ended without an answer; over TLS (WSS) when the options give a
// client context. Shared by the server's loopback tests; the caller's
// thread runs the burst and nothing else.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ServerClient.h"

namespace nimbo_server_client {

struct UpgradeOutcome {
  int status = 0;            // 101, the status of the answer; 0: none
  std::string body;          // the answer's body (a refusal's sentence)
  std::string error;         // what the client saw when nothing answered
  std::string firstMessage;  // an upgraded viewer's first message
  bool playedToEnd = false;  // it read its play's "end"
};

struct BurstOptions {
  // Sent by each upgraded viewer after its first message; it then reads up
  // to the read's end. The play's media must fit the server's window
  // (nothing is acked). Empty: the viewer only reads its first message.
  std::string play;
  // For the whole burst; what has no outcome by then has none.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // WSS, verifying the server's certificate with this context (its trusted
  // CAs) and the server's host. Null: plain WS. The caller keeps it alive
  // for the call.
  asio::ssl::context* tls = nullptr;
};

// Opens `count` connections at once, each upgrading `target`. Viewers that
// were upgraded stay connected (holding their session) until every
// connection has its outcome; all are closed on return.
std::vector<UpgradeOutcome> UpgradeBurst(const ServerAddress& server,
                                         const std::string& target,
                                         std::size_t count,
                                         const BurstOptions& options);

}  // namespace nimbo_server_client
