// A viewer of nimbo-server that plays one stream forward at real time the
// way the player page does, as a WebSocket client (no browser). Its clock
// starts at its first media, runs at 1x, and stops while it has no media
// for the time it shows (a stall, as a player would wait); it acks the
// bytes it took and the time it shows as the page does (a few times a
// second). Shared by the server's load benchmark and its hostile-client
// suite.
//
// Threads: a viewer runs on a strand of the io_context it is given; the
// caller owns the viewer through a shared_ptr, and reads result() once that
// io_context has stopped running it (or from a handler on it).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "ServerClient.h"

namespace nimbo_server_client {

// A stream and a range of its recording (milliseconds since the epoch).
struct PlayRange {
  std::string stream;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// The stream to play (`wanted`, or the first with records when empty) and
// its first span, from GET /api/streams; false with `error` set otherwise.
bool FetchFirstSpan(const ServerAddress& server, const std::string& wanted,
                    PlayRange* span, std::string* error);

struct ViewerResult {
  bool failed = false;
  std::string error;
  int refusedStatus = 0;  // the upgrade's answer when it was declined
  bool done = false;      // its clock reached the range's end
  int stalls = 0;
  double stallMs = 0;
  double startupMs = -1;     // play sent to first media
  double firstMediaMs = -1;  // Start to first media (connect included)
  double playedMs = 0;       // first media to done, wall time
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;
  std::uint64_t frames = 0;  // samples of every track, video and audio
  double mediaMs = 0;        // recording time received
  double inRangeMs = 0;      // of it, within the range played
  std::uint64_t acks = 0;
};

class RealTimeViewer : public std::enable_shared_from_this<RealTimeViewer> {
 public:
  // `frameMs`: the stream's frame interval (a fragment's last frame shows
  // for one interval).
  RealTimeViewer(asio::io_context& ioc, const ServerAddress& server,
                 PlayRange range, int frameMs);
  RealTimeViewer(const RealTimeViewer&) = delete;
  RealTimeViewer& operator=(const RealTimeViewer&) = delete;

  void Start(const tcp::resolver::results_type& endpoints);
  // Ends the viewer (as failed, "stopped") unless it is finished already.
  void Stop();

  const ViewerResult& result() const { return result_; }
  bool finished() const { return result_.done || result_.failed; }

 private:
  using Clock = std::chrono::steady_clock;

  void Handshake();
  void Read();
  void OnMessage();
  void Tick();
  void Send(std::string text);
  void Write();
  void Fail(const std::string& what, beast::error_code ec);

  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;  // of the upgrade
  asio::steady_timer tick_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  ServerAddress server_;
  PlayRange range_;
  int frameMs_;
  ViewerResult result_;
  Clock::time_point started_;
  Clock::time_point playSent_;
  Clock::time_point firstMediaAt_;
  Clock::time_point lastTick_;
  bool playing_ = false;  // media arrived, the clock runs
  bool stalled_ = false;
  std::int64_t readId_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t windowBytes_ = 8u << 20;  // from the server's "hello"
  std::int64_t windowMs_ = 4000;
  std::int64_t ackedRead_ = 0;  // what the last ack said
  std::int64_t ackedShown_ = 0;
  std::uint64_t ackedBytes_ = 0;
  std::int64_t firstMedia_ = 0;
  std::int64_t arrived_ = 0;
  double shown_ = 0;
  std::uint64_t ticks_ = 0;
};

}  // namespace nimbo_server_client
