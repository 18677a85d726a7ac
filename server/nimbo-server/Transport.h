// Transport is one server connection's byte stream: plain TCP, or TLS over
// it (Beast's ssl_stream on OpenSSL), chosen when the connection is
// accepted. The HTTP connection, its WebSocket and a refused connection
// read and write through it alike, so that the same code serves HTTP and
// HTTPS, WS and WSS. Its timer is the TCP stream's: an expiry ends whatever
// is pending, a TLS handshake or record included.
//
// Threads: as a Beast stream, on its connection's strand only; one read and
// one write may be pending at once. Ownership: the Transport owns its
// socket and moves with it (HTTP connection to WebSocket); the caller keeps
// the TLS context alive until every Transport made with it is destroyed.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace nimbo_server {

class Transport {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // Plain TCP when `tls` is null, else the server's side of TLS (after
  // AsyncHandshake).
  Transport(boost::asio::ip::tcp::socket socket,
            boost::asio::ssl::context* tls) {
    if (tls != nullptr) {
      tls_.emplace(std::move(socket), *tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }
  Transport(Transport&&) = default;
  Transport& operator=(Transport&&) = delete;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool Secure() const { return tls_.has_value(); }

  executor_type get_executor() { return Tcp().get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return Tcp().socket(); }
  void expires_after(std::chrono::steady_clock::duration after) {
    Tcp().expires_after(after);
  }
  void expires_at(std::chrono::steady_clock::time_point at) {
    Tcp().expires_at(at);
  }
  void expires_never() { Tcp().expires_never(); }
  // Ends the pending operations (with operation_aborted).
  void cancel() { Tcp().cancel(); }

  // The server's side of the TLS handshake; `handler(error_code)` runs on
  // the strand. Completes at once (posted) when plain or already done.
  template <class Handler>
  void AsyncHandshake(Handler handler) {
    if (!tls_ || handshaken_) {
      boost::asio::post(get_executor(),
                        [handler = std::move(handler)]() mutable {
                          handler(boost::beast::error_code());
                        });
      return;
    }
    tls_->async_handshake(boost::asio::ssl::stream_base::server,
                          [this, handler = std::move(handler)](
                              boost::beast::error_code ec) mutable {
                            handshaken_ = !ec;
                            handler(ec);
                          });
  }

  // Ends the sending side: over TLS a close_notify first, the peer's then
  // awaited until it comes, the peer closes or the timer expires (set it
  // before); then TCP's shutdown. `handler(error_code)` runs on the strand.
  template <class Handler>
  void AsyncShutdown(Handler handler) {
    if (!tls_ || !handshaken_) {
      boost::beast::error_code ignored;
      socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      boost::asio::post(get_executor(),
                        [handler = std::move(handler)]() mutable {
                          handler(boost::beast::error_code());
                        });
      return;
    }
    tls_->async_shutdown([this, handler = std::move(handler)](
                             boost::beast::error_code ec) mutable {
      boost::beast::error_code ignored;
      socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      handler(ec);
    });
  }

  // The stream concepts that Beast's HTTP and WebSocket operations use.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code,
                                                   std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code,
                                                   std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // How a WebSocket on the Transport closes it (found by Beast through
  // argument-dependent lookup).
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Transport& stream,
                             Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if (stream.tls_) {
      async_teardown(role, *stream.tls_, std::forward<Handler>(handler));
    } else {
      async_teardown(role, *stream.plain_, std::forward<Handler>(handler));
    }
  }
  // How a WebSocket whose timer expired closes it.
  friend void beast_close_socket(Transport& stream) {
    boost::beast::error_code ignored;
    stream.socket().close(ignored);
  }
  friend void teardown(boost::beast::role_type role, Transport& stream,
                       boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (stream.tls_) {
      teardown(role, *stream.tls_, ec);
    } else {
      teardown(role, *stream.plain_, ec);
    }
  }

 private:
  boost::beast::tcp_stream& Tcp() {
    return tls_ ? tls_->next_layer() : *plain_;
  }

  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<TlsStream> tls_;
  bool handshaken_ = false;
};

// Whether a read or write failed in TLS itself (a record that does not
// decrypt, a peer gone without close_notify, a failed handshake): the
// connection has nothing more to say and can only be closed.
inline bool TlsFailed(const boost::beast::error_code& ec) {
  return ec == boost::asio::ssl::error::stream_truncated ||
         ec.category() == boost::asio::error::get_ssl_category();
}

}  // namespace nimbo_server
