/*
 * Opens many WebSocket connections from one thread and records how each one ends. UpgradeBurst
 * starts a Viewer per connection, and each goes through connect, TLS if asked for, upgrade, first
 * message and, when there is a play to send, reading up to its "end". Finish closes that chain by
 * storing the error and raising a shared counter, which the burst's loop watches against the
 * deadline. The viewers write through pointers into the burst's own locals, so the handlers left
 * over are run before it returns.
 */
#include "UpgradeBurst.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <type_traits>

namespace nimbo_server_client {
namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Lets one vector own viewers of both stream types and close them alike.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// One viewer, on WS or (Ws = SecureWs) WSS.
template <class Ws>
class Viewer : public Closable,
               public std::enable_shared_from_this<Viewer<Ws>> {
 public:
  // `tls` is empty for plain WS and the client context for WSS; it goes to the stream's
  // constructor. The other arguments are kept as references and pointers, so they must outlive the
  // viewer.
  template <class... Context>
  Viewer(asio::io_context& ioc, const ServerAddress& server,
         const std::string& target, const BurstOptions& options,
         UpgradeOutcome* outcome, std::size_t* done, Context&... tls)
      : ws_(ioc, tls...),
        server_(server),
        target_(target),
        options_(options),
        outcome_(outcome),
        done_(done) {}

  void Start(const tcp::resolver::results_type& endpoints) {
    // Set once and not renewed, so this one deadline covers the later steps too.
    beast::get_lowest_layer(ws_).expires_after(options_.timeout);
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [self = this->shared_from_this()](beast::error_code ec,
                                                     const tcp::endpoint&) {
          if (ec) return self->Finish("connect: " + ec.message());
          self->Secure();
        });
  }

  // Drops the TCP connection without a closing handshake; an operation still pending ends with an
  // error and reaches Finish.
  void Close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // The TLS handshake, the server's certificate checked against the
  // context's CAs and the server's host; nothing on plain WS.
  void Secure() {
    // A compile-time choice, since the plain stream's next layer has no TLS functions to call.
    if constexpr (std::is_same_v<Ws, SecureWs>) {
      auto& tls = ws_.next_layer();
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(server_.host));
      tls.async_handshake(
          asio::ssl::stream_base::client,
          [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->Finish("TLS: " + ec.message());
            self->Upgrade();
          });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    ws_.async_handshake(response_, server_.HostHeader(), target_,
                        [self = this->shared_from_this()](
                            beast::error_code ec) { self->OnHandshake(ec); });
  }

  void OnHandshake(beast::error_code ec) {
    // A refusal is an answer, not a failure: the status and body are kept and the error stays
    // empty.
    if (ec == websocket::error::upgrade_declined) {
      outcome_->status = static_cast<int>(response_.result_int());
      outcome_->body = response_.body();
      return Finish("");
    }
    if (ec) return Finish("handshake: " + ec.message());
    // Set before the first message is read, so a connection lost afterwards shows 101 together
    // with an error.
    outcome_->status = 101;
    ws_.async_read(buffer_, [self = this->shared_from_this()](
                                beast::error_code ec, std::size_t) {
      if (ec) return self->Finish("read: " + ec.message());
      self->outcome_->firstMessage =
          beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->outcome_->firstMessage.find(R"("type":"error")") !=
          std::string::npos) {
        return self->Finish("error message: " + self->outcome_->firstMessage);
      }
      if (self->options_.play.empty()) return self->Finish("");
      self->ws_.text(true);
      // The buffer only points at the text, which lives in the caller's options until the burst
      // returns.
      self->ws_.async_write(asio::buffer(self->options_.play),
                            [self](beast::error_code ec, std::size_t) {
                              if (ec)
                                return self->Finish("write: " + ec.message());
                              self->ReadToEnd();
                            });
    });
  }

  void ReadToEnd() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](
                                beast::error_code ec, std::size_t) {
      if (ec) return self->Finish("read: " + ec.message());
      const std::string message =
          beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      // Only text messages are searched, so media bytes that happen to hold the same characters do
      // not end the play.
      if (self->ws_.got_text() &&
          message.find(R"("type":"end")") != std::string::npos) {
        self->outcome_->playedToEnd = true;
        return self->Finish("");
      }
      if (self->ws_.got_text() &&
          message.find(R"("type":"error")") != std::string::npos) {
        return self->Finish("error message: " + message);
      }
      self->ReadToEnd();
    });
  }

  // The connection stays open after this, since the burst still owns the viewer. The counter needs
  // no lock, as one thread runs all handlers.
  void Finish(const std::string& error) {
    outcome_->error = error;
    ++*done_;
  }

  Ws ws_;
  const ServerAddress& server_;
  const std::string& target_;
  const BurstOptions& options_;
  UpgradeOutcome* outcome_;
  std::size_t* done_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
};

}  // namespace

std::vector<UpgradeOutcome> UpgradeBurst(const ServerAddress& server,
                                         const std::string& target,
                                         std::size_t count,
                                         const BurstOptions& options) {
  // Sized once and never grown, so the pointers given to the viewers stay valid.
  std::vector<UpgradeOutcome> outcomes(count);
  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(server.host, server.port);
  std::size_t done = 0;
  // Declared after `ioc` and thus destroyed before it, as the viewers' sockets depend on it.
  std::vector<std::shared_ptr<Closable>> viewers;
  for (std::size_t i = 0; i < count; ++i) {
    if (options.tls != nullptr) {
      auto viewer = std::make_shared<Viewer<SecureWs>>(
          ioc, server, target, options, &outcomes[i], &done, *options.tls);
      viewer->Start(endpoints);
      viewers.push_back(std::move(viewer));
    } else {
      auto viewer = std::make_shared<Viewer<PlainWs>>(
          ioc, server, target, options, &outcomes[i], &done);
      viewer->Start(endpoints);
      viewers.push_back(std::move(viewer));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Short slices let the count and the deadline be checked in between. An io_context that runs out
  // of work is stopped, and would return at once from then on.
  while (done < count && std::chrono::steady_clock::now() < deadline &&
         !ioc.stopped()) {
    ioc.run_for(std::chrono::milliseconds(50));
  }
  // Taken before the closes, whose handlers raise `done` and fill in errors as well.
  const std::size_t answered = done;
  std::vector<bool> finished(count);
  for (std::size_t i = 0; i < count; ++i) {
    finished[i] = outcomes[i].status != 0 || !outcomes[i].error.empty();
  }
  for (auto& viewer : viewers) viewer->Close();
  // The handlers that the closes ended run here, so that nothing is left
  // pending on the viewers.
  ioc.restart();
  // Returns as soon as no handler is left; 5 s is only the upper bound.
  ioc.run_for(std::chrono::seconds(5));
  if (answered < count) {
    for (std::size_t i = 0; i < count; ++i) {
      // Replaces the error that the close itself caused. A viewer already upgraded but cut off in
      // its play keeps its 101 and the error of its read or write.
      if (!finished[i] && outcomes[i].status == 0) {
        outcomes[i].error = "no answer in time";
      }
    }
  }
  return outcomes;
}

}  // namespace nimbo_server_client
