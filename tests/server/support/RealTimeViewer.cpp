/*
 * Plays one stream over a WebSocket against a simulated player clock and measures how well
 * delivery keeps up with it. Start leads through Handshake to the Read loop, which hands each
 * message to OnMessage: the server's "hello" triggers the play request, and media fragments push
 * arrived_ forward. The first fragment starts Tick, which rearms itself, moves shown_ towards
 * arrived_, counts stalls and sends acks through Send. Completion handlers run on one strand, so
 * they share the members without a lock, and each holds a shared_ptr to the viewer. Both loops end
 * once finished() is true.
 */
#include "RealTimeViewer.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace nimbo_server_client {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The clock's step; five of them make the 100 ms between ack checks.
constexpr auto kTick = std::chrono::milliseconds(20);
// As the page: the ack is looked at every 100 ms and sent when the picture
// moved by a quarter of the server's time window, the viewer took a
// quarter of its byte window, or the read changed.
constexpr int kTicksPerAckCheck = 5;
// A divisor: with the default windows of 4000 ms and 8 MiB, an ack is due after 1000 ms or 2 MiB.
constexpr int kAckStep = 4;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Each byte is widened before its shift, so a first byte of 0x80 or more cannot reach an int's
// sign bit. The bytes 00 00 01 10 give 272. The caller guarantees four readable bytes.
std::uint32_t BigEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
         std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// The samples (frames) of a moof + mdat: the sample counts of its track
// runs (moof > traf > trun). 32-bit box sizes only, as the server's muxer
// writes them.
std::uint64_t FragmentSamples(const unsigned char* p, std::size_t size,
                              int depth = 0) {
  std::uint64_t samples = 0;
  while (size >= 8) {
    const std::uint32_t box = BigEndian32(p);
    // A size below 8 could not step past its own header (0 would loop forever), and one beyond
    // what is left would read past the end. The count so far is kept.
    if (box < 8 || box > size) break;
    const std::string type(reinterpret_cast<const char*>(p + 4), 4);
    // moof is met at depth 0, traf at 1 and trun at 2, so the recursion goes no deeper than two
    // levels.
    if (depth < 2 && (type == "moof" || type == "traf")) {
      samples += FragmentSamples(p + 8, box - 8, depth + 1);
    } else if (type == "trun" && box >= 16) {
      // The sample count follows 8 bytes of box header and 4 of version and flags, hence offset 12
      // and the minimum of 16 bytes.
      samples += BigEndian32(p + 12);
    }
    p += box;
    size -= box;
  }
  return samples;
}

}  // namespace

// Blocks the caller on an io_context of its own. A failed resolve, connect or read and a missing
// JSON key all throw, and the catch turns them into `error`; `span` may be partly filled by then.
bool FetchFirstSpan(const ServerAddress& t, const std::string& wanted,
                    PlayRange* span, std::string* error) {
  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.connect(resolver.resolve(t.host, t.port));
    http::request<http::empty_body> request(http::verb::get,
                                            t.Target("/api/streams"), 11);
    request.set(http::field::host, t.HostHeader());
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (response.result() != http::status::ok) {
      *error =
          "GET /api/streams answered " + std::to_string(response.result_int());
      return false;
    }
    const Json streams = Json::parse(response.body()).at("streams");
    for (const Json& s : streams) {
      if (!wanted.empty() && s.at("id") != wanted) continue;
      if (s.at("spans").empty()) continue;
      span->stream = s.at("id");
      span->from = s.at("spans")[0].at("from");
      span->to = s.at("spans")[0].at("to");
      return true;
    }
    *error = wanted.empty() ? "the store has no stream with records"
                            : "no stream " + wanted + " with records";
  } catch (const std::exception& e) {
    *error = std::string("GET /api/streams: ") + e.what();
  }
  return false;
}

// ws_ is initialized before tick_, which borrows its strand; the timer and the socket handlers
// thus never overlap, even when several threads run `ioc`.
RealTimeViewer::RealTimeViewer(asio::io_context& ioc,
                               const ServerAddress& server, PlayRange range,
                               int frameMs)
    : ws_(asio::make_strand(ioc)),
      tick_(ws_.get_executor()),
      server_(server),
      range_(std::move(range)),
      frameMs_(frameMs) {}

// The viewer must already be owned by a shared_ptr, or shared_from_this throws.
void RealTimeViewer::Start(const tcp::resolver::results_type& endpoints) {
  started_ = Clock::now();
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(ws_).async_connect(
      endpoints,
      [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return self->Fail("connect", ec);
        self->Handshake();
      });
}

// Posted to the strand, so a call from another thread does not race with the handlers.
void RealTimeViewer::Stop() {
  asio::post(ws_.get_executor(),
             [self = shared_from_this()] { self->Fail("stopped", {}); });
}

void RealTimeViewer::Handshake() {
  // The 30 s deadline of Start would otherwise stay armed and cut the session; the WebSocket
  // layer's own timeouts take over.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(
      websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws_.async_handshake(
      response_, server_.HostHeader(), server_.Target("/ws"),
      [self = shared_from_this()](beast::error_code ec) {
        if (ec == websocket::error::upgrade_declined) {
          self->result_.refusedStatus = self->response_.result_int();
          // The server's answer says why (a 503 names the limit).
          std::string body = self->response_.body();
          while (!body.empty() && body.back() == '\n') body.pop_back();
          return self->Fail("refused " +
                                std::to_string(self->response_.result_int()) +
                                " (" + body + ")",
                            {});
        }
        if (ec) return self->Fail("handshake", ec);
        self->Read();
      });
}

void RealTimeViewer::Read() {
  ws_.async_read(
      buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
          // Once done, the viewer's own close ends the pending read with an error, which is the
          // normal end.
          if (!self->result_.done) self->Fail("read", ec);
          return;
        }
        self->OnMessage();
        // OnMessage reads through pointers into buffer_, so the bytes are dropped only after it.
        // The next read appends, and would join two messages otherwise.
        self->buffer_.consume(self->buffer_.size());
        if (!self->finished()) self->Read();
      });
}

void RealTimeViewer::OnMessage() {
  const auto data = buffer_.data();
  const char* bytes = static_cast<const char*>(data.data());
  if (ws_.got_text()) {
    // Parsing without exceptions: malformed text yields a non-object, an empty type, and is
    // ignored.
    const Json m = Json::parse(bytes, bytes + data.size(), nullptr, false);
    const std::string type = m.is_object() ? m.value("type", "") : "";
    if (type == "hello") {
      windowBytes_ = m.value("windowBytes", windowBytes_);
      windowMs_ = m.value("windowMs", windowMs_);
      Send(Json{
          {"type", "play"},
          {"streams", {range_.stream}},
          {"from", range_.from},
          {"to", range_.to},
          {"direction",
           1}}.dump());
      playSent_ = Clock::now();
    } else if (type == "read") {
      readId_ = m.value("read", 0);
    } else if (type == "error") {
      result_.failed = true;
      result_.error = m.value("message", "error");
    }
    return;
  }
  // Counted before the checks below, so that acks also cover binary messages that are then
  // skipped.
  consumed_ += data.size();
  result_.bytes += data.size();
  std::uint32_t length = 0;
  if (data.size() < 4) return;
  std::memcpy(&length, bytes, 4);  // little-endian, as is this machine
  // A binary message is a 4-byte length, a JSON header of that length, then the fragment: of 1000
  // bytes with length 50, the fragment is the 946 bytes from offset 54.
  if (length > data.size() - 4) return;
  const Json header =
      Json::parse(bytes + 4, bytes + 4 + length, nullptr, false);
  if (!header.is_object() || header.value("kind", "") != "fragment") return;
  ++result_.fragments;
  result_.frames += FragmentSamples(
      reinterpret_cast<const unsigned char*>(bytes) + 4 + length,
      data.size() - 4 - length);
  const std::int64_t from = header.value("from", std::int64_t{0});
  const std::int64_t to = header.value("to", std::int64_t{0});
  // A fragment's last frame shows for one frame interval.
  arrived_ = std::max(arrived_, to + frameMs_);
  if (!playing_) {
    playing_ = true;
    // Media may begin before the range. With a range from 10000 and a fragment from 9200, the
    // received time counts from 9200 but the clock starts at 10000.
    firstMedia_ = std::min(from, range_.from);
    shown_ = std::max(from, range_.from);
    lastTick_ = Clock::now();
    firstMediaAt_ = lastTick_;
    result_.startupMs = MsBetween(playSent_, lastTick_);
    result_.firstMediaMs = MsBetween(started_, lastTick_);
    Tick();
  }
  result_.mediaMs = static_cast<double>(arrived_ - firstMedia_);
  // The overlap of received media and range, never negative: media 9200 to 12000 in a range from
  // 10000 to 20000 gives mediaMs 2800 and inRangeMs 2000.
  result_.inRangeMs = static_cast<double>(std::max<std::int64_t>(
      0, std::min(arrived_, range_.to) - std::max(firstMedia_, range_.from)));
}

// The player's clock: 1x while there is media for it, stopped otherwise.
void RealTimeViewer::Tick() {
  const Clock::time_point now = Clock::now();
  const double elapsed = MsBetween(lastTick_, now);
  lastTick_ = now;
  const double want = shown_ + elapsed;
  // Once media reaches the range's end nothing more is awaited, so the clock runs out without a
  // stall.
  if (want > static_cast<double>(arrived_) && arrived_ < range_.to) {
    if (!stalled_) ++result_.stalls;
    stalled_ = true;
    // Only the part of the step without media counts. From shown 1000 with arrived 1005 and 20 ms
    // elapsed, want is 1020, 15 ms are stalled and shown_ stops at 1005. The max keeps the clock
    // from going back when all media so far lies before it.
    const double missing = want - std::max(shown_, double(arrived_));
    result_.stallMs += std::min(elapsed, missing);
    shown_ = std::max(shown_, static_cast<double>(arrived_));
  } else {
    stalled_ = false;
    shown_ = want;
  }
  if (shown_ >= static_cast<double>(range_.to)) {
    result_.done = true;
    result_.playedMs = MsBetween(firstMediaAt_, now);
    Send("");  // closes once what is queued is written
    return;
  }
  if (++ticks_ % kTicksPerAckCheck == 0) {
    const auto shown = readId_ != 0 ? static_cast<std::int64_t>(shown_) : 0;
    // The last condition applies before the server has announced a read: new bytes are then acked
    // however few they are.
    const bool due = readId_ != ackedRead_ ||
                     std::abs(shown - ackedShown_) >= windowMs_ / kAckStep ||
                     consumed_ - ackedBytes_ >= windowBytes_ / kAckStep ||
                     (readId_ == 0 && consumed_ != ackedBytes_);
    if (due) {
      // The byte count is the total since the start, not the amount since the last ack.
      Json ack{{"type", "ack"}, {"bytes", consumed_}};
      if (readId_ != 0) {
        ack["read"] = readId_;
        ack["shown"] = shown;
      }
      ackedRead_ = readId_;
      ackedShown_ = shown;
      ackedBytes_ = consumed_;
      ++result_.acks;
      Send(ack.dump());
    }
  }
  tick_.expires_after(kTick);
  tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // The finished() check also stops a wait that had already expired when Fail cancelled the
    // timer.
    if (!ec && !self->finished()) self->Tick();
  });
}

// One write at a time; an empty message is the close.
void RealTimeViewer::Send(std::string text) {
  outbox_.push_back(std::move(text));
  // The message being written stays at the front until its write completes, so a size of 1 means
  // that no write is under way.
  if (outbox_.size() == 1) Write();
}

void RealTimeViewer::Write() {
  // The close is never popped, so anything sent after it stays queued and unwritten.
  if (outbox_.front().empty()) {
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
    return;
  }
  ws_.text(true);
  ws_.async_write(
      asio::buffer(outbox_.front()),
      [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->Fail("write", ec);
        self->outbox_.pop_front();
        if (!self->outbox_.empty()) self->Write();
      });
}

// The first outcome stands: closing the socket makes pending operations fail, and their calls here
// return at once. Runs on the strand, as it touches the timer and the socket.
void RealTimeViewer::Fail(const std::string& what, beast::error_code ec) {
  if (result_.failed || result_.done) return;
  result_.failed = true;
  result_.error = ec ? what + ": " + ec.message() : what;
  tick_.cancel();
  beast::get_lowest_layer(ws_).close();
}

}  // namespace nimbo_server_client
