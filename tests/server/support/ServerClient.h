// What a client of nimbo-server needs before it talks to it, shared by the
// server's loopback tests and its load benchmark: Beast's names, and where
// the server is and its token, read from the URL that the server prints
// ("http://HOST:PORT/?token=TOKEN", https with TLS). Plain values; any
// thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

namespace nimbo_server_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct ServerAddress {
  std::string host;
  std::string port;
  std::string token;
  bool tls = false;  // the server speaks HTTPS and WSS only

  // The Host header of a request.
  std::string HostHeader() const { return host + ":" + port; }
  // `path` with the token as its query ("/ws?token=...").
  std::string Target(const std::string& path) const {
    return path + "?token=" + token;
  }
};

// Reads `url` as the server prints it; false (and `address` unspecified)
// when it is not "http://HOST:PORT/...token=TOKEN" with all three
// non-empty.
bool ParseServerUrl(const std::string& url, ServerAddress* address);
// The same for a server with TLS: "https://HOST:PORT/...token=TOKEN"; sets
// `tls`.
bool ParseSecureServerUrl(const std::string& url, ServerAddress* address);

}  // namespace nimbo_server_client
