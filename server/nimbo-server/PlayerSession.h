// PlayerSession is one viewer's playback: it owns the viewer's
// SearchMediaService on the shared store, turns the page's validated control
// messages into the service's stream commands, and hands what the service
// delivers to an output sink as the page takes it (MediaPackager: fragmented
// MP4 forward, single frames backward and for key-frame scrubbing), with
// flow control.
//
// Reads: every play, seek, add and remove is a new read of all the streams
// that should play, which replaces the one before. The page must see only
// the newest read, and the frames of a replaced read may still arrive for a
// while, so the session tells reads apart by their end-of-stream frames,
// whose timestamp is the read's end time plus or minus 1: each read gets an
// end time of its own (moved by a millisecond when it would repeat one), and
// frames count only while the newest read is the one outstanding. A store
// drops a read that a newer one replaces before it began, without an end;
// so a command that starts a read waits (parked, in order) until the read
// before it has shown that it began (its first frame or its end). The page
// hears {"type":"read","read":N,...} before the first message of read N,
// and {"type":"end","read":N,"result":R} when it ended.
//
// Flow control: the session counts the bytes it has handed to the sink and
// the bytes the page has consumed (ack), and compares the recording time it
// has sent with the time of the picture on the page's screen (ack's
// "shown"). The observer always takes a frame; it answers ResultObserverBusy
// once the page is more than `windowBytes` or `windowMs` ahead, and
// CheckStreamBuffer answers ready once it has played down to half of both.
// The service's own pacing then holds the read: nothing is dropped, and a
// paused or slow viewer holds no more than its window (plus the rest of one
// record and one fragment per stream). An ack counts only up to the bytes
// the sink has written: a page that acks what it never received is held as
// one that acks only those, and so the sink's queue stays within the window.
//
// Threads and ownership:
//  - Open, Handle and Close come from the network side, one at a time (the
//    connection's strand, or a worker for Open and Close).
//  - The observer operations run on the database's thread. They take the
//    session's read lock, as Handle does; under it the session calls only
//    service operations that take the service's lock briefly and never wait
//    (StartStream, StopStream, PauseStream, ResumeStream), and the sink.
//  - Close (and the destructor) calls Destroy, which waits until the
//    database's thread has left the delivery loop: call it off the network
//    threads and without the read lock. After it returns nothing reaches the
//    sink.
//  - The session keeps the sink alive (shared) until it is destroyed; the
//    caller keeps `database` alive until Close returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Nimbo/Ferrow/Database.h"
#include "Nimbo/HostMedia/StreamCodecs.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "nimbo-server/MediaPackager.h"
#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {

// Where a session's output goes. Called on the database's thread (media,
// reads, ends) and on the caller of Handle (errors); an implementation hands
// them over to its own thread and never blocks.
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  // One binary message (see MediaPackager.h).
  virtual void SendBinary(std::string message) = 0;
  // One JSON text message.
  virtual void SendText(std::string text) = 0;
  // The bytes of binary messages written out so far (a socket: writes that
  // completed, not messages queued). Any thread.
  virtual std::uint64_t WrittenBytes() const = 0;
};

struct SessionSettings {
  std::uint64_t clientSessionId = 0;
  std::uint8_t streamFlowId = 0;
  // How far the page may be ahead of its screen before the service is held:
  // bytes not yet consumed, and recording time past the picture shown.
  std::uint64_t windowBytes = 8 * 1024 * 1024;
  std::int64_t windowMs = 4000;
  // The codecs that the store records for its streams (the audio's
  // configuration and whether a stream has audio come from there).
  std::map<Nimbo::StreamId, Nimbo::HostMedia::StreamCodecs> codecs;
};

class PlayerSession : private Nimbo::SearchMediaServiceObserver {
 public:
  PlayerSession(Nimbo::Ferrow::Database& database, SessionSettings settings,
                std::shared_ptr<SessionSink> sink);
  ~PlayerSession() override;
  PlayerSession(const PlayerSession&) = delete;
  PlayerSession& operator=(const PlayerSession&) = delete;

  // Replaces the codecs of SessionSettings. REQUIRES: before Open.
  void SetCodecs(
      std::map<Nimbo::StreamId, Nimbo::HostMedia::StreamCodecs> codecs) {
    settings_.codecs = std::move(codecs);
  }
  // Registers the observer, sets the ids, Create and Start; sends the page a
  // "hello" message. False (with `error`) when the store has no read query.
  bool Open(std::string* error);
  // Carries out one command (or parks it, see above); a command that cannot
  // be carried out sends an "error" message to the sink and changes
  // nothing. False then.
  bool Handle(const PlayerCommand& command);
  // Destroys the service (blocks until its delivery loop has left); safe to
  // call again.
  void Close();

  // For tests and the server's statistics.
  std::uint64_t SentBytes() const { return sentBytes_.load(); }
  std::uint64_t AckedBytes() const { return ackedBytes_.load(); }
  // Bytes handed to the sink that it has not written yet.
  std::uint64_t QueuedBytes() const {
    const std::uint64_t written = sink_->WrittenBytes();  // before the sent
    return sentBytes_.load() - written;
  }
  int BusyAnswers() const { return busyAnswers_.load(); }
  // Whether the page's pause holds the service.
  bool Paused() { return service_.IsManualPauseStream() == 1; }

  // Most commands that wait for the read before them.
  static constexpr std::size_t kMaxParked = 16;

 private:
  // What should play, as this session last asked for it.
  struct Wanted {
    Nimbo::StreamSet streams;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int32_t mode = -1;
    std::int32_t direction = 1;
    bool keyFramesOnly = false;
  };
  // A read that was asked for and has not ended.
  struct Outstanding {
    std::uint64_t id = 0;
    std::int64_t endStamp = 0;  // the timestamp of its end-of-stream frame
    std::uint8_t direction = 0;
    Wanted wanted;
  };

  int OnStreamData(Nimbo::SearchMediaService* service,
                   std::uint8_t* frame) override;
  int CheckStreamBuffer(Nimbo::SearchMediaService* service) override;

  bool Execute(const PlayerCommand& command);
  bool Ack(const PlayerCommand& command);
  // Starts a read of `wanted`; it becomes the newest outstanding read.
  bool StartRead(Wanted wanted);
  // The newest read has begun: the commands parked behind it run.
  void Began(const Outstanding& newest);
  void RunParked();
  void EndOfStream(const Nimbo::FrameView& view);
  void Deliver(const Nimbo::FrameView& view);
  // A forward read passed its range: stops the service and ends the read.
  void EndPastRange();
  bool Error(const std::string& message);
  std::int64_t AheadMs() const;
  // Bytes sent that the page has not consumed, counting its acks only up to
  // what the sink has written.
  std::uint64_t BehindBytes() const;

  SessionSettings settings_;
  const std::shared_ptr<SessionSink> sink_;
  std::atomic<bool> closed_{false};  // Close may run on a worker.

  // The read lock: Handle and the observer.
  std::mutex mutex_;
  bool started_ = false;
  bool playing_ = false;  // a read of one or more streams was asked for
  Wanted wanted_;
  // The service's current condition's end time (a read that repeats it
  // with the same start would be merged into it).
  std::int64_t serviceTo_ = 0;
  std::deque<Outstanding> outstanding_;
  bool newestBegan_ = true;
  std::deque<PlayerCommand> parked_;
  std::uint64_t nextReadId_ = 0;
  // The read the page is shown (the newest, once it began); its packager.
  std::uint64_t liveRead_ = 0;
  std::unique_ptr<MediaPackager> packager_;
  bool passedEnd_ = false;         // backward reads
  bool deliveredInRange_ = false;  // a frame of the live read, not past end
  std::int64_t sentLow_ = 0;       // recording times sent in the live read
  std::int64_t sentHigh_ = 0;
  bool sentAny_ = false;
  std::uint64_t shownRead_ = 0;
  std::int64_t shown_ = 0;

  std::atomic<std::uint64_t> sentBytes_{0};
  std::atomic<std::uint64_t> ackedBytes_{0};
  std::atomic<int> busyAnswers_{0};
  // Last: destroyed (and so Destroyed) before the sink and the counters.
  Nimbo::SearchMediaService service_;
};

}  // namespace nimbo_server
