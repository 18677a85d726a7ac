// The Writer's engine for a store on a PostgreSQL server (Writer.h says what
// a Writer does; this says how it differs on a server).
//
// A batch is gathered on the client: Append checks and encodes each record
// (unknown stream, entry sizes) into a binary COPY buffer, and AddStream in
// a batch holds the stream back; nothing reaches the server before
// CommitBatch, which sends it all in one transaction: the day partitions
// the records need (EnsurePartition, first, before the transaction holds a
// lock on `records`), the batch's streams (for those that must be the only
// ones of their names, each name's advisory lock first, then a look for
// another stream of it), the records by binary COPY (ids
// from records_id_seq as the column's default, in append order), each
// stream's counters (its own row only, in StreamId order), COMMIT. So a
// batch holds locks only while it commits, writers of different streams
// never wait for each other's rows, and a failed commit leaves nothing.
//
// Inside a batch FindStream and ListStreams see the server's last commit
// with the batch's streams and counters added; RecordsWithin sees the
// server's records only. A stream that another writer adds between a
// FindStream and the commit makes the commit fail (its id is unique). So
// does, for a stream added as the only one of its name, a stream of that
// name that another writer committed first: a name's lock is held until the
// commit ends, so of writers that add one name together the first to get
// the lock adds its stream and every other finds it.
//
// A connection that the server or the network drops fails the call under
// way; the next call connects again (with the schema checked again), so a
// recorder goes on once the server is back. Used from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Impl/BatchCounters.h"
#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace RecordStore {

class PgWriter {
 public:
  // Connects to the server store `name` and checks its schema (`create`:
  // an empty database becomes a store). Null with `error` set on failure,
  // also for a read-only server.
  static std::unique_ptr<PgWriter> Open(const std::string& name, bool create,
                                        std::string* error, int lockTimeoutMs);
  PgWriter(const PgWriter&) = delete;
  PgWriter& operator=(const PgWriter&) = delete;

  // `ownName`: the stream must be the only one of its name (checked at
  // CommitBatch). REQUIRES: inBatch when ownName.
  bool AddStream(const StreamInfo& stream, bool ownName, bool inBatch,
                 std::string* error);
  bool ListStreams(std::vector<StreamSummary>* streams, std::string* error);
  bool FindStream(const StreamId& id, bool* found, StreamSummary* summary,
                  std::string* error);
  bool RecordsWithin(const StreamId& id, std::int64_t from, std::int64_t to,
                     bool* any, std::int64_t* first, std::int64_t* last,
                     std::string* error);
  bool BeginBatch(std::string* error);
  bool Append(const Record& record, std::string* error);
  bool CommitBatch(std::string* error);
  void RollbackBatch();

  // Whether the connection is up (false once a call found it dropped; the
  // next call connects again).
  bool Connected() const;
  // Whether the last CommitBatch failed waiting for a lock held by another
  // session (a LOCK on a table) past the lock timeout.
  bool LockTimedOut() const { return lockTimedOut_; }
  // Whether the last CommitBatch failed because a stream of the batch that
  // must be the only one of its name found another of that name.
  bool NameTaken() const { return nameTaken_; }

 private:
  PgWriter(std::string name, int lockTimeoutMs);

  // A record of the batch: where its tuple starts in `copy_`, so that its
  // stream's key goes in once the batch's streams have theirs.
  struct Tuple {
    std::size_t offset;
    StreamId stream;
    std::int64_t time;
  };
  // A stream added in the open batch.
  struct NewStream {
    StreamInfo info;
    bool ownName;  // the only stream of its name
  };

  // Connects (again) when there is no live connection.
  bool Ready(std::string* error);
  bool Connect(std::string* error);
  bool SetLockTimeout(std::string* error);
  bool LoadKeys(std::string* error);
  bool AddedInBatch(const StreamId& id) const;
  // INSERT of the stream's row; its key in `*key`.
  bool InsertStream(const StreamInfo& stream, std::int64_t* key,
                    std::string* error);
  // In Send: the names of the batch's streams that must be the only ones
  // of them, locked until the transaction ends.
  bool LockNames(std::string* error);
  // In Send, with the name locked: false (nameTaken_ set) when the store
  // holds a stream named as `stream`.
  bool NameFree(const StreamInfo& stream, std::string* error);
  bool Send(std::string* error);
  bool Copy(std::string* error);
  // Takes the connection out of a copy that failed midway, or drops it.
  void AbandonCopy();
  void Clear();
  // `error` plus what became of the batch; drops a dead connection.
  void Failed(std::string* error, const char* outcome);

  const std::string name_;
  const std::string display_;
  const int lockTimeoutMs_;
  PgConnection conn_;
  std::map<StreamId, std::int64_t> keys_;  // committed streams' keys
  std::set<std::int64_t> days_;            // days whose partition exists
  bool noPartition_ = false;   // the last Send failed for a dropped day
  bool lockTimedOut_ = false;  // the last Send waited too long for a lock
  bool nameTaken_ = false;     // the last Send found a name taken
  bool inBatch_ = false;
  std::vector<NewStream> newStreams_;        // added in the open batch
  std::map<StreamId, BatchCounters> added_;  // the open batch's counters
  std::vector<Tuple> tuples_;
  std::vector<std::uint8_t> copy_;  // the batch's COPY data, no header
  std::vector<std::uint8_t> body_;  // reused for every record
};

}  // namespace RecordStore
}  // namespace Nimbo
