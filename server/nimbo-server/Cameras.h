// Cameras records a site's cameras inside nimbo-server: one recorder per
// source (a camera's URL, and its second URL when it has one), each on a
// thread of its own running the host media library's RecordFile (the
// recorder of `nimbo-search record`), into the one store. A recorder that
// ends with an error is started again after a back-off (a quarter of a
// second while its source does not answer, so that a camera that is back
// records within a second; doubling from a second to 30 s for other
// faults); one camera's fault never touches another's thread. A camera
// with `motion` has its motion analysed by the recorder of its second
// source when it has one, else of its first (SiteConfig.h); a camera whose
// URL is a file records it looped, at its own rate.
//
// Health: each recorder tells its thread's Feed what happens (source
// opened or lost, packets, commits, see RecordingEvent); Json() reads
// that under the feed's lock. Sizes on disk are refreshed by a thread of
// Cameras' own, so that a request never waits on the store: every few
// seconds from the sizes of each stream's segment files in a store folder
// (a few stats; a stop is looked at between streams), every few minutes
// from DescribeStreams for a single-file or server store.
//
// Threads: Apply, Stop and the destructor are called from one thread at a
// time (the daemon's signal thread); Json and NotRecording from any thread
// (the server's network threads). Ownership: the caller keeps `store` alive
// until the Cameras is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/RecordStore/Impl/Mutex.h"
#include "nimbo-server/SiteConfig.h"

namespace Nimbo {
namespace RecordStore {
class Database;
class RetentionKeeper;
}  // namespace RecordStore
}  // namespace Nimbo

namespace nimbo_server {

class Feed;

class Cameras {
 public:
  struct Options {
    std::string store;  // the store's name, as RecordFile takes it
    // Receives each log line (already free of passwords); null: stderr.
    std::function<void(const std::string&)> log;
    std::chrono::milliseconds sizeInterval{std::chrono::seconds(5)};
    // A store that is no folder (a single file, a server) is measured by
    // DescribeStreams, which walks the index: at most this often.
    std::chrono::milliseconds describeInterval{std::chrono::minutes(5)};
    // The store's floor of free space as written (SiteConfig::minFree),
    // kept from the start to the end (a reload does not change it).
    std::string minFree;
  };
  // `sizes`: the store DescribeStreams is asked for sizes on disk; may be
  // null (then sizes are not shown).
  Cameras(Options options, Nimbo::RecordStore::Database* sizes);
  ~Cameras();
  Cameras(const Cameras&) = delete;
  Cameras& operator=(const Cameras&) = delete;

  // Makes the recorders match `cameras`: starts the new ones, stops the
  // ones no longer there (each commits what it holds first), restarts
  // those whose sources, id or name changed and leaves the others running
  // (a new retention is only shown). Returns once the stopped ones ended.
  void Apply(const std::vector<CameraConfig>& cameras) EXCLUDES(mutex_);
  // Every recorder commits what it holds and ends; returns once all did.
  void Stop() EXCLUDES(mutex_);

  // GET /api/cameras: {"cameras": [...]} in the configuration's order.
  std::string Json() const EXCLUDES(mutex_);
  // The cameras any of whose recorders is not recording now: not in the
  // "recording" state, or no packet from its source for 3 s.
  std::vector<std::string> NotRecording() const EXCLUDES(mutex_);
  // How many cameras are configured.
  std::size_t Count() const EXCLUDES(mutex_);

 private:
  struct Camera;
  void Log(const std::string& line) const;
  void MeasureSizes() EXCLUDES(sizesMutex_);

  Options options_;
  Nimbo::RecordStore::Database* sizesStore_;
  mutable Nimbo::RecordStore::Mutex mutex_;
  // In the configuration's order.
  std::vector<std::unique_ptr<Camera>> cameras_ GUARDED_BY(mutex_);

  mutable Nimbo::RecordStore::Mutex sizesMutex_;
  std::condition_variable sizesWake_;
  bool stopping_ GUARDED_BY(sizesMutex_) = false;
  // Bytes of each stream (by its id's text), from the last measure.
  std::map<std::string, std::uint64_t> sizes_ GUARDED_BY(sizesMutex_);
  std::thread sizer_;
  // The store's floor (CameraRetention.h), set at construction.
  std::string floorInForce_;
  std::unique_ptr<Nimbo::RecordStore::RetentionKeeper> floor_;
};

}  // namespace nimbo_server
