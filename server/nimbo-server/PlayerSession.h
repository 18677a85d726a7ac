// PlayerSession is one viewer's playback: it owns the viewer's
// SearchMediaService on the shared store, turns the page's validated control
// messages into the service's stream commands, and passes every frame the
// service delivers to an output sink, with flow control.
//
// Flow control: the session counts the bytes of the frames it has handed to
// the sink and the bytes the page says it has consumed (ack). The observer
// always takes a frame; it answers ResultObserverBusy once the page is more
// than `windowBytes` behind, and CheckStreamBuffer answers ready once the page
// has caught up to half the window. The service's own pacing then holds the
// read: nothing is dropped, and a viewer that stops consuming holds at most
// one window (plus the rest of one record) in the sink.
//
// Threads and ownership:
//  - Open, Handle and Close come from the network side, one at a time (the
//    connection's strand, or a worker for Close). Handle calls the service's
//    control operations, which take the service's lock only briefly and never
//    wait; no lock of the session is held around them.
//  - The observer operations run on the database's thread. They touch only
//    atomics and the sink, and take no lock that Handle holds.
//  - Close (and the destructor) calls Destroy, which waits until the
//    database's thread has left the delivery loop: call it off the network
//    threads. After it returns no frame reaches the sink.
//  - The session keeps the sink alive (shared) until it is destroyed; the
//    caller keeps `database` alive until Close returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Nimbo/Ferrow/Database.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {

struct FrameDeleter {
  void operator()(std::uint8_t* frame) const { Nimbo::ReleaseFrame(frame); }
};
using FramePtr = std::unique_ptr<std::uint8_t, FrameDeleter>;

// Where a session's output goes. Both are called on the database's thread
// (frames, end of stream) and on the caller of Handle (errors); an
// implementation hands them over to its own thread and never blocks.
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  // One media frame of `size` bytes, as the module made it.
  virtual void SendFrame(FramePtr frame, std::size_t size) = 0;
  // One JSON text message.
  virtual void SendText(std::string text) = 0;
};

struct SessionSettings {
  std::uint64_t clientSessionId = 0;
  std::uint8_t streamFlowId = 0;
  // How far the page may be behind before the service is held.
  std::uint64_t windowBytes = 8 * 1024 * 1024;
};

class PlayerSession : private Nimbo::SearchMediaServiceObserver {
 public:
  PlayerSession(Nimbo::Ferrow::Database& database,
                const SessionSettings& settings,
                std::shared_ptr<SessionSink> sink);
  ~PlayerSession() override;
  PlayerSession(const PlayerSession&) = delete;
  PlayerSession& operator=(const PlayerSession&) = delete;

  // Registers the observer, sets the ids, Create and Start; sends the page a
  // "hello" message. False (with `error`) when the store has no read query.
  bool Open(std::string* error);
  // Carries out one command; a command that cannot be carried out sends an
  // "error" message to the sink and changes nothing. False then.
  bool Handle(const PlayerCommand& command);
  // Destroys the service (blocks until its delivery loop has left); safe to
  // call again.
  void Close();

  // For tests and the server's statistics.
  std::uint64_t SentBytes() const { return sentBytes_.load(); }
  std::uint64_t AckedBytes() const { return ackedBytes_.load(); }
  int BusyAnswers() const { return busyAnswers_.load(); }
  // Whether the page's pause holds the service.
  bool Paused() { return service_.IsManualPauseStream() == 1; }

 private:
  // The read that the service holds as current, as this session last set
  // it (the service keeps it after a StopStream that stops it).
  struct Current {
    bool exists = false;
    Nimbo::StreamSet streams;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int32_t mode = -1;
    std::int32_t direction = 1;
  };

  int OnStreamData(Nimbo::SearchMediaService* service,
                   std::uint8_t* frame) override;
  int CheckStreamBuffer(Nimbo::SearchMediaService* service) override;

  bool Play(const PlayerCommand& command);
  bool Seek(const PlayerCommand& command);
  bool Add(const PlayerCommand& command);
  bool Remove(const PlayerCommand& command);
  bool Ack(const PlayerCommand& command);
  // StartStream with `command`; on success `current_` follows what the
  // service made current.
  bool Query(Nimbo::MediaService::Command command);
  bool Error(const std::string& message);
  bool Playing() const { return started_ && !current_.streams.empty(); }

  const SessionSettings settings_;
  const std::shared_ptr<SessionSink> sink_;
  // Network side only (one caller at a time).
  Current current_;
  bool started_ = false;
  std::atomic<bool> closed_{false};  // Close may run on a worker.
  // Written on the database's thread, read on both.
  std::atomic<std::uint64_t> sentBytes_{0};
  // Written by Handle, read on the database's thread.
  std::atomic<std::uint64_t> ackedBytes_{0};
  std::atomic<int> busyAnswers_{0};
  // Last: destroyed (and so Destroyed) before the sink and the counters.
  Nimbo::SearchMediaService service_;
};

}  // namespace nimbo_server
