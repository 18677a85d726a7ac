// Retention kept by the recorders: per stream, records older than a number
// of days and bytes on disk beyond a size go, oldest first; per store, a
// floor of free space on the file system that holds it, below which the
// store's oldest segments go (across streams, oldest first). Everything goes
// through Prune (Retention.h), so whole key-frame groups (in a store folder,
// whole segment files) go and what remains decodes from its first record.
//
// Several recorders of one store agree on who prunes: a pass runs under an
// exclusive flock of a file beside the index (STORE/retention.lock in a
// store folder, STORE.retention.lock beside a single file), taken without
// waiting; a recorder that finds it held skips its turn. PostgreSQL stores
// take no file lock (their prune's own locks keep concurrent prunes apart).
//
// The floor needs a store folder (only there do removed records free the
// disk); a single file or a server store is refused with a text that names
// `nimbo-search migrate`. There keep-days and keep-size work through the
// same Prune; keep-size counts the bodies' bytes over the stream's rows (a
// walk of the stream, so a keeper runs it once a minute), and a single file
// does not shrink (its freed pages take later records).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/RecordStore/Impl/Mutex.h"

namespace Nimbo {
namespace RecordStore {

struct RetentionPolicy {
  std::int64_t keepDays = 0;    // above 0: records older than this go
  std::uint64_t keepBytes = 0;  // above 0: a stream's bytes beyond it go
  std::uint64_t minFree = 0;    // above 0: the floor of free space, bytes
  int minFreePercent = 0;       // above 0: the floor as % of the file system
  bool Any() const {
    return keepDays > 0 || keepBytes > 0 || minFree > 0 || minFreePercent > 0;
  }
};

// "auto" as --min-free: 5 % of the file system, at most 4 GiB (a small
// disk keeps a useful share; a large one does not idle terabytes).
constexpr int kAutoMinFreePercent = 5;
constexpr std::uint64_t kAutoMinFreeCap = std::uint64_t{4} << 30;

// --keep-days N: a whole number from 1 to 36500. False with `error`.
bool ParseKeepDays(const std::string& text, std::int64_t* days,
                   std::string* error);
// A size: bytes, or a number with K, M, G, T (powers of 1024; "KiB", "MB"
// and "GB" spellings too, all of 1024), above 0. False with `error`.
bool ParseRetentionSize(const std::string& text, std::uint64_t* bytes,
                        std::string* error);
// --min-free: a size, "N%" (1 to 50), or "auto". False with `error`.
bool ParseMinFree(const std::string& text, RetentionPolicy* policy,
                  std::string* error);

// The floor in bytes on a file system of `totalBytes`.
std::uint64_t MinFreeBytes(const RetentionPolicy& policy,
                           std::uint64_t totalBytes);

// Whether `policy` can be kept on the store `storeName`; false with `error`
// for a floor on a store that is not a folder.
bool CheckRetention(const std::string& storeName, const RetentionPolicy& policy,
                    std::string* error);

struct RetentionPass {
  bool ran = false;           // false: another recorder held the lock
  std::uint64_t removed = 0;  // records
  // What the free space grew by over the pass (store folders; other
  // writers of the file system count too).
  std::uint64_t freedBytes = 0;
};

// One pass over the store: keepDays and keepBytes for `streams` (empty:
// every stream), then the floor for the whole store. `nowMs` is the store
// time that the days count back from. `reserveBytes` is kept above the floor
// (what commits add before the next pass). In a store folder neither
// keepBytes nor the floor removes a stream's newest segment (its recorder
// appends to it). False with `error` when a prune fails; what went stays
// gone. Any thread.
bool ApplyRetention(const std::string& storeName,
                    const std::vector<StreamId>& streams,
                    const RetentionPolicy& policy, std::int64_t nowMs,
                    std::uint64_t reserveBytes, RetentionPass* pass,
                    std::string* error);

// Keeps a policy on its own thread: a pass every `intervalMs`, and soon
// after Nudge when the free space nears the floor. Owns its thread, which
// Stop (or the destructor) joins. `notice` is called on that thread with
// one line per thing worth a log line (a pass that removed something, an
// error, once: a single file that does not shrink); it must outlive Stop.
class RetentionKeeper {
 public:
  struct Options {
    std::string store;
    std::vector<StreamId> streams;  // empty: every stream
    // The per-stream limits wait for a stream of AddStream (or `streams`)
    // rather than covering every stream.
    bool streamsFromCommits = false;
    RetentionPolicy policy;
    int intervalMs = 2000;
    std::function<std::int64_t()> now;  // empty: the wall clock, ms
    std::function<void(const std::string&)> notice;
  };
  explicit RetentionKeeper(Options options);
  ~RetentionKeeper();
  RetentionKeeper(const RetentionKeeper&) = delete;
  RetentionKeeper& operator=(const RetentionKeeper&) = delete;

  // Adds a stream to those the per-stream policy covers (a recorder whose
  // stream id is known only after its first commit). Any thread.
  void AddStream(const StreamId& id) EXCLUDES(mutex_);
  // After a commit: checks the free space (one statvfs) and wakes the
  // thread early when it is within two reserves of the floor. Never waits
  // for a pass. Any thread.
  void Nudge() EXCLUDES(mutex_);
  void Stop() EXCLUDES(mutex_);
  std::uint64_t passes() const { return passes_.load(); }
  std::uint64_t removed() const { return removed_.load(); }

 private:
  void Run() EXCLUDES(mutex_);

  const Options options_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool nudged_ GUARDED_BY(mutex_) = false;
  std::vector<StreamId> streams_ GUARDED_BY(mutex_);
  // Kept above the floor: twice what the free space fell by over the last
  // interval (every writer of the file system counted). Set by the thread,
  // read by Nudge's callers; atomic.
  std::atomic<std::uint64_t> reserve_{1u << 20};
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::uint64_t> removed_{0};
  std::thread thread_;
};

}  // namespace RecordStore
}  // namespace Nimbo
