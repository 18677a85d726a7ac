// Recording a media input into a record store: demuxes a file, or a live
// source that FFmpeg opens by URL (rtsp://, udp://, srt://, tcp://, ...), at
// the pace it comes, and writes its video, audio and data as one stream (see
// RecordGrouper for how packets become records).
//
// Records are committed as they come, one batch per key-frame group (at most
// about a second of media, or of waiting): a search sees a record within
// about a second of its arrival, and a recorder that is killed loses at most
// its last group. The store's write lock is taken only for the write of a
// batch, so several recorders (processes or threads, each with its own
// request) share one store. A missing store file is created at the first
// commit: a recording that fails before it leaves the store as it was (or
// absent). A store on a PostgreSQL server (a postgresql:// name) is reached
// before anything is recorded, an empty database there becoming a store.
// When its connection drops, the recording goes on: the groups not
// committed are held in memory (up to 256 MiB, the oldest going first past
// that) and committed once the server answers again, tried after 0.5 s,
// doubling to every 8 s, each step said in a notice; what is still held
// when the recording ends is tried once more, and said lost if the server
// is still away.
//
// A live source that drops (an error, its end, or no packet for
// kStallTimeoutMs, also when it answers an open and then sends nothing) is
// opened again every kReopenPauseMs until the recording ends, so that a
// source that is back is recorded again within about that much and its open;
// each of those opens must be answered (a TCP connection up, an RTSP
// session set up, a UDP port bound) within kAwayAnswerMs, or twice what
// the first connection's answer took if that is longer, rather than the
// first open's kOpenTimeoutMs: a source that vanished without refusing (a
// blackholed address, an unplugged camera, whose connects are never
// answered) is tried again about every 1.25 s, not every 10 s. The bound is
// the recorder's FFmpeg interrupt callback, which FFmpeg polls every 100 ms
// in a TCP connect and between reads for every scheme (tcp, rtsp over tcp,
// http, srt, udp): the protocols' own options (tcp's and rtsp's `timeout`,
// http's `rw_timeout`, srt's `connect_timeout`) are not set, as all but
// srt's would also bound each read of the recording once it is open.
// the recording goes on as the same stream, its times the wall time at
// which each connection's media arrived, so the outage is a gap.
// Timestamps that jump (more than kBackwardJumpMs back, or kForwardJumpMs
// ahead, of a stream's previous packet) are reported with their place and
// the recording goes on from its last time.
//
// RecordFile runs on the caller's thread and calls the request's hooks
// there; it opens and closes the store itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/HostMedia/MotionAnalyser.h"
#include "Nimbo/HostMedia/RecordGrouper.h"
#include "Nimbo/HostMedia/StreamCodecs.h"

namespace Nimbo {
namespace HostMedia {

// What a monitor of a recording is told (RecordRequest::observe).
struct RecordingEvent {
  enum class Kind {
    kSourceOpened,  // the source answered: at the start, or back after a loss
    kSourceLost,    // `text` says why; it is being opened again
    kPacket,        // a packet went into the recording: `video`, `bytes`
    kCommitted,     // a batch is in the store: `timeMs`, its newest record's
  };
  Kind kind = Kind::kPacket;
  bool video = false;
  std::size_t bytes = 0;
  std::int64_t timeMs = 0;  // store time
  std::string text;
  Nimbo::StreamId stream;  // kCommitted: the recorded stream
};

struct RecordRequest {
  // A media file, or a URL with a scheme ("rtsp://camera/stream"); a URL's
  // user name and password are never written out.
  std::string input;
  std::string db;          // the store, created when missing
  bool hasStream = false;  // else a new random stream id
  // A new stream, or one of the store's, which the recording then extends
  // (refused when it holds records in the recording's span, or when its
  // codecs differ).
  Nimbo::StreamId stream;
  // The stream of the store that bears `name` (the recording then extends
  // it, as it would `stream`), or a new one given that name; refused when
  // several streams bear it. With `hasStream` the two must agree: a stream
  // of the store with that id must bear the name, and a new id takes it
  // only when no stream does. Without: a file's name, or a URL's text
  // (InputText). Names are stored as UTF-8 (see ValidUtf8).
  bool hasName = false;
  std::string name;
  bool hasStart = false;   // else the current time
  std::int64_t start = 0;  // store time of the input's start
  // The input's own creation time as the start (refused when it carries
  // none). Not with `hasStart`.
  bool startFromInput = false;
  // Above 0: the recording ends once it spans this many milliseconds.
  std::int64_t durationMs = 0;
  // How long a commit waits for another recorder's lock on the store.
  int lockTimeoutMs = 30000;
  // The most that groups held in memory while the store is out of reach
  // take; past it the oldest go (said in a notice, and counted in
  // RecordOutcome::droppedRecords).
  std::size_t heldBytesLimit = std::size_t{256} << 20;
  // Also analyses the video's motion (MotionAnalyser.h) into the stream's
  // motion stream (MotionRecord.h), added when missing; each group's motion
  // record goes into the commit of that group's video. Refused without
  // video.
  bool motion = false;
  MotionSettings motionSettings;
  // With `motion`: the motion goes into this stream rather than the
  // recorded stream's own (MotionStreamOf), so that a camera analysed on
  // its second stream has its motion on its first stream's motion stream;
  // `motionName` names it when it is added.
  bool hasMotionStream = false;
  Nimbo::StreamId motionStream;
  std::string motionName;
  // A file input played at its own rate (each packet recorded at the wall
  // time its media time comes to, as a camera would send it) and started
  // again at its end, its times going on across loops one frame after the
  // last, until stopped or `durationMs`: a site without cameras. Not for
  // live inputs.
  bool loop = false;
  // Asked between packets and while a live source is awaited; true ends
  // the recording, keeping what it recorded. Empty: never.
  std::function<bool()> stopRequested;
  // Told after each packet how far the input has been read (0 to 1, or
  // below 0 when its size is unknown, as for live sources) and how many
  // records were made. Empty: nothing.
  std::function<void(double fraction, std::uint64_t records)> progress;
  // Told what the recording reports on its way (streams left out, timestamp
  // jumps, a source lost and back), one line each. Empty: standard error.
  std::function<void(const std::string& line)> notice;
  // Told on the recording's thread how the recording goes (for a health
  // display). Empty: nothing.
  std::function<void(const RecordingEvent& event)> observe;
};

struct RecordOutcome {
  Nimbo::StreamId stream;
  StreamCodecs codecs;
  RecordGrouper::Stats stats;        // over every connection
  std::uint64_t skippedStreams = 0;  // audio or video we cannot carry
  std::int64_t start = 0;            // the store time of the input's start
  bool extended = false;             // the stream was in the store before
  std::uint64_t commits = 0;
  // Records made but not in the store: the oldest held groups, dropped
  // while the store was out of reach for longer than memory holds.
  std::uint64_t droppedRecords = 0;
  std::uint64_t droppedKeyFrameRecords = 0;  // of those
  std::uint64_t reconnections = 0;  // a live source lost and opened again
  std::uint64_t timestampJumps = 0;
  Nimbo::StreamId motionStream;  // with RecordRequest::motion
  MotionStats motion;            // over every connection
  std::string ending;            // why it ended: "the input ended", ...
};

constexpr std::int64_t kStallTimeoutMs = 5000;
// The first open of a live source may take this long to be answered.
constexpr std::int64_t kOpenTimeoutMs = 10000;
// An open of a live source that was lost (see above).
constexpr std::int64_t kAwayAnswerMs = 1000;
// Between two tries to open a lost live source (a refused try is cheap).
constexpr std::int64_t kReopenPauseMs = 250;
constexpr std::int64_t kBackwardJumpMs = 1000;
constexpr std::int64_t kForwardJumpMs = 10000;

// Whether `input` names a live source (a URL with a scheme other than
// file:) rather than a file.
bool IsLiveInput(const std::string& input);
// `input` without a URL's user name and password, for messages.
std::string InputText(const std::string& input);

// False with `error` naming the input or store at fault. Batches committed
// before a failure stay in the store (the error says so).
bool RecordFile(const RecordRequest& request, RecordOutcome* outcome,
                std::string* error);

// What a finished recording did, as the record command prints it.
std::string DescribeRecording(const RecordRequest& request,
                              const RecordOutcome& outcome);

// A random stream id with index 0.
Nimbo::StreamId NewStreamId();

}  // namespace HostMedia
}  // namespace Nimbo
