// The command line of nimbo-search: one of six commands and its options.
// Parsing only checks the text; whether files exist is found out later.
// Plain values and functions; main calls them once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"

namespace nimbo_search {

struct RecordArgs {
  std::string input;  // a media file or a URL (rtsp://, udp://, ...)
  std::string db;
  bool hasStream = false;  // else a new random stream id
  Nimbo::StreamId stream;
  bool hasName = false;  // --name: the stream of that name (RecordRequest)
  std::string name;
  bool hasStart = false;  // else the current time
  std::int64_t start = 0;
  bool startFromInput = false;  // --start file: the input's creation time
  std::int64_t durationMs = 0;  // 0: until the input ends or Ctrl-C
  int lockTimeoutMs = 30000;    // the wait for another recorder's lock
  bool motion = false;          // --motion: analyse motion while recording
  // --hold-mib: the memory that holds a live recording while the store
  // cannot take it (RecordRequest::heldBytesLimit).
  long long holdMib = 256;
  // --keep-days, --keep-size, --min-free (RetentionPolicy.h); 0: not set.
  std::int64_t keepDays = 0;
  std::uint64_t keepBytes = 0;
  std::uint64_t minFree = 0;
  int minFreePercent = 0;
};

struct StreamsArgs {
  std::string db;
  bool json = false;
  bool local = false;  // times in local time (TZ), else UTC
};

struct SearchArgs {
  std::string db;
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool backward = false;
  std::vector<Nimbo::StreamId> streams;  // empty: every recorded stream
  bool keyFrames = false;
  std::string framesPath;  // empty: no raw frames file
  std::string exportPath;  // empty: no clip
  // The receiver's queue: past this many frames (or bytes) it answers busy.
  std::size_t queueFrames = 256;
  std::size_t queueBytes = 64u << 20;
  // Milliseconds the writer waits per frame: a slow receiver, for trying
  // out the flow control.
  int writerDelayMs = 0;
  bool force = false;  // replace outputs that exist
  bool json = false;   // the summary as JSON
  bool local = false;  // times read and shown in local time (TZ)
};

struct PruneArgs {
  std::string db;
  std::int64_t before = 0;  // records older than this go
  bool dryRun = false;      // only say what would go
  bool local = false;       // --before read in local time (TZ)
  int lockTimeoutMs = 30000;
};

// motion: the events of a camera's motion stream.
struct MotionArgs {
  std::string db;
  std::string stream;  // a stream id, or a stream's name
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool hasRegion = false;
  double region[4] = {0, 0, 1, 1};  // X, Y, W, H in fractions
  int minCells = 1;
  std::int64_t minDurationMs = 0;
  bool json = false;
  bool local = false;
};

// motion-scan: motion streams for recordings made without them.
struct MotionScanArgs {
  std::string db;
  std::string stream;  // empty: every camera of the store
  bool hasFrom = false;
  std::int64_t from = 0;
  bool hasTo = false;
  std::int64_t to = 0;
  bool local = false;
  int lockTimeoutMs = 30000;
};

struct FramesArgs {
  std::string path;  // a --frames file
  bool json = false;
};

struct DemoArgs {
  std::string dir;  // empty: a new directory under the temp directory
};

// migrate OLD NEW and backup STORE DEST: two paths, nothing else.
struct StorePairArgs {
  std::string from;
  std::string to;
};

struct Invocation {
  enum class Command {
    kHelp,
    kVersion,
    kRecord,
    kStreams,
    kSearch,
    kPrune,
    kFrames,
    kDemo,
    kMotion,
    kMotionScan,
    kMigrate,
    kBackup
  };
  Command command = Command::kHelp;
  std::string helpTopic;  // for kHelp: the command asked about, or empty
  RecordArgs record;
  StreamsArgs streams;
  SearchArgs search;
  PruneArgs prune;
  FramesArgs frames;
  DemoArgs demo;
  MotionArgs motion;
  MotionScanArgs motionScan;
  StorePairArgs storePair;  // kMigrate, kBackup
};

// Fills `out` from argv[1..argc). On a usage error returns false with a
// one-line `error`.
bool ParseArguments(int argc, const char* const* argv, Invocation* out,
                    std::string* error);

// The usage text for every command (or for one, by name).
std::string UsageText(const std::string& command = std::string());
// The usage text and what each command and option does.
std::string HelpText(const std::string& command = std::string());

}  // namespace nimbo_search
