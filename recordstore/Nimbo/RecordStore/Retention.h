// Retention: removing the recordings older than a time from a record store,
// on either engine (the store name picks it, as for Database and Writer).
//
// What goes, per stream: whole key-frame groups only. The records before the
// key frame of the group that holds the stream's first record at or after
// `before` go; that group stays whole even where it starts before `before`,
// so that what remains still decodes from its first record. A stream with no
// record at or after `before` loses every record; its row stays (id, name
// and codec), with a record count of 0. A stream whose records there have no
// key frame before them loses only the records before `before` (each such
// record is taken as a group of its own). Each stream's counters
// (record count, first and last time) are made right in the same
// transactions.
//
// A store folder (SegmentStore.h) removes whole segment files only: those
// whose last record lies before a stream's cut; the one that holds the cut
// stays whole until all of it is older. One transaction marks them (and
// raises each stream's floor, which reads respect, and sets its counters);
// then the files are unlinked and the rows dropped in short transactions
// of at most chunkRecords rows. `stopRequested` is asked before the mark
// and before the unlinks; a stop or crash after the mark leaves the rest
// to the next prune or writer's open.
//
// A single-file SQLite store deletes in bounded chunks, each chunk its own
// transaction, so that recorders and readers never wait for long; the file does
// not shrink (its freed pages are reused by later records). A chunk is whole
// groups from the stream's start: it ends before a key frame (a group larger
// than the chunk goes whole in one), so that between any two transactions, and
// after a crash between them, every stream still starts on a key frame. Each
// chunk finds the stream's cut again inside its transaction, so that a
// group a recorder commits meanwhile across `before` stays whole.
// PostgreSQL drops the day partitions that lie wholly before every stream's
// cut, oldest first, each in a short transaction of its own (the day locked
// against writes to it, counted, checked against the cuts again; only the
// DROP takes the lock on `records` that writers and readers wait for, in
// attempts of 20 ms retried up to the lock timeout, 0 being one attempt;
// the rest of a group whose key frame was in the day goes in the same
// transaction), so that a prune that ends early has removed only each
// stream's oldest records and leaves it on a key frame. It then trims a
// partition that straddles a cut in chunks of whole groups, as SQLite
// does: plain DELETEs, which writers' inserts do not wait for, holding the
// stream's row (its own writers wait for one chunk at most). Records that a
// writer adds meanwhile before what a prune has removed are left to the
// next prune on PostgreSQL (SQLite's next chunk may take them).
//
// Prune may run while recorders write the store and readers read it. It is
// a plain function; call it from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {
namespace RecordStore {

struct PruneOptions {
  // Only count what would go; the store is not changed.
  bool dryRun = false;
  // How long each transaction waits for a lock that a recorder holds. 0:
  // SQLite does not wait, and a PostgreSQL drop tries its lock once (the
  // server's other locks then wait without a bound, as lock_timeout 0 does).
  int lockTimeoutMs = 30000;
  // The most records one transaction deletes, but for a key-frame group
  // larger than that, which goes whole.
  int chunkRecords = 2000;
  // Asked between transactions (between chunks, and between partition drops
  // on PostgreSQL), and between the attempts at a lock that a drop waits
  // for; once it answers true, Prune stops there (a drop that waits is
  // rolled back). Called on Prune's thread; null: never stop.
  std::function<bool()> stopRequested;
  // Only these streams lose records; the others are left as they are (a
  // PostgreSQL day partition then goes only by trimming, as it holds the
  // others' records too). Empty: every stream.
  std::vector<StreamId> streams;
};

// Whether `options` lets Prune remove records of `id`.
inline bool PruneSelects(const PruneOptions& options, const StreamId& id) {
  if (options.streams.empty()) return true;
  for (const StreamId& s : options.streams) {
    if (s == id) return true;
  }
  return false;
}

// What Prune removed (or, on a dry run, would remove) of one stream.
struct PrunedStream {
  StreamId id;
  std::string name;
  std::uint64_t removed = 0;  // records
  std::uint64_t kept = 0;     // records left
  // The times of the first and last record left; 0 when none is left.
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
};

struct PruneResult {
  std::vector<PrunedStream> streams;  // every stream, in StreamId order
  std::uint64_t removed = 0;          // records, of all streams
  // PostgreSQL: the day partitions dropped whole and those trimmed.
  std::uint64_t droppedPartitions = 0;
  std::uint64_t trimmedPartitions = 0;
  // Prune stopped early, as `stopRequested` asked.
  bool stopped = false;
};

// Removes from the store named `storeName` the recordings older than
// `before` (ms since the epoch) as the header says. False, with `error`
// naming the store, when it is missing, not a record store, read-only, a
// statement fails, or it was stopped (`result->stopped`); what earlier
// chunks committed stays removed then (each is whole groups, with its
// counters), and `result` holds what went.
bool Prune(const std::string& storeName, std::int64_t before,
           const PruneOptions& options, PruneResult* result,
           std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo
