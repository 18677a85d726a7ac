// Writer is the recorder's half of a record store: it creates or opens the
// store (an SQLite store folder or file, or a database on a PostgreSQL
// server: the name picks the engine, see StoreName.h), adds streams and
// appends records in batches. What follows holds for SQLite; a store folder
// (the form new stores take, SegmentStore.h) keeps the bodies in segment
// files that each batch appends to and syncs before its index rows commit
// (the durability contract is written there). Impl/PgWriter.h says where a
// server store differs (a batch is gathered on the client and sent at
// CommitBatch, so writers of different streams do not take turns, and a
// dropped connection is made again by the next call).
//
// A batch is one SQLite transaction: nothing of it is visible to readers, or
// survives a crash or kill of the writing process, until CommitBatch returns
// true; a process killed in the middle of a batch leaves the store as it was
// after the last committed batch. Committed batches survive the death of the
// process (WAL, synchronous=NORMAL); a power failure may lose the last
// commits but never corrupts the file.
//
// Several Writers, in this process or others, may write one store. A batch
// holds the store's write lock from BeginBatch to CommitBatch (or its
// rollback), so writers take turns batch by batch: a recorder keeps its
// batches short (one key-frame group) and gathers them before BeginBatch. A
// writer that finds the lock held waits for it up to its lock timeout, then
// fails with a text that names the store and the wait. Readers (Database)
// may run in other threads or processes while it writes. A Writer is used
// from one thread at a time. Every failure answers false and, when `error`
// is not null, sets it to a text that names the file.
//
// Checkpoints (folding the WAL into the file, which syncs both) run on a
// thread of the Writer's own, with a connection of its own, so that commits
// do not wait for the disk; only a WAL that grows past its limit (a writer
// that outruns the disk) makes a commit wait for a checkpoint. The Writer
// stops that thread when it is destroyed; the last connection to close
// folds in the rest and removes the WAL.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace RecordStore {

class PgWriter;

class Writer {
 public:
  enum class OpenMode {
    kOpenExisting,     // the store must exist
    kCreateIfMissing,  // a missing or empty file becomes a new store
  };

  // How long a writer waits for the write lock unless told otherwise.
  static constexpr int kDefaultLockTimeoutMs = 30000;

  // The form of SQLite store that kCreateIfMissing makes of a missing name.
  // An existing store keeps its form, and an existing empty folder becomes
  // a store folder whatever `form` says.
  enum class Form {
    kSegments,    // a folder: index and segment files (SegmentStore.h)
    kSingleFile,  // one SQLite file that holds the bodies (Schema.h)
  };

  struct Options {
    int lockTimeoutMs = kDefaultLockTimeoutMs;
    Form form = Form::kSegments;
    // A store folder's segments are closed and new ones begun at a batch
    // boundary once they span this long (plus a stagger per stream).
    std::int64_t segmentSpanMs = 60000;
  };

  // The writer of the store at `path` (a file path or a server store name),
  // or null (with `error` set) when the store cannot be opened, is not a
  // record store, has another schema version or is on a read-only server.
  // kCreateIfMissing makes a missing store atomically: writers that start
  // together on a missing store all open the one that the first of them made,
  // and no failure removes a file that may hold another's records.
  // `lockTimeoutMs` bounds each wait for the store's locks.
  static std::unique_ptr<Writer> Open(
      const std::string& path, OpenMode mode, std::string* error,
      int lockTimeoutMs = kDefaultLockTimeoutMs);
  static std::unique_ptr<Writer> Open(const std::string& path, OpenMode mode,
                                      const Options& options,
                                      std::string* error);

  // Whether the store is an SQLite store of the single-file form (a store
  // made by earlier versions, or made so on purpose).
  bool SingleFile() const;

  // Rolls back a batch that is still open.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // What a stream's name promises when it is added.
  enum class StreamName {
    kShared,  // other streams may have the name too
    kOwn,     // the stream is the only one of its name (see AddStream)
  };

  // Adds a stream; its id must be new to the store. Outside a batch it
  // commits at once; inside one it belongs to the batch.
  //
  // With StreamName::kOwn the add fails, and NameTaken() then says why, when
  // the store holds another stream of the name as the stream goes in: on
  // SQLite at this call (the batch holds the store's write lock), on a
  // server store at CommitBatch, which fails the batch. Writers that add
  // streams of one name with kOwn at the same time take turns on the name
  // (on a server store under a lock on it that each commit holds), so only
  // the first of them adds its stream. Streams added with kShared (the
  // two-argument form) are not checked.
  bool AddStream(const StreamInfo& stream, std::string* error);
  bool AddStream(const StreamInfo& stream, StreamName name, std::string* error);

  // Every stream of the store in StreamId order, with its record count and
  // first and last baseTime as of the last commit (and this writer's open
  // batch).
  bool ListStreams(std::vector<StreamSummary>* streams, std::string* error);

  // Whether the store holds stream `id` (added by any writer), with what it
  // holds of it in `*summary` when it does. Inside a batch it sees the
  // store as the batch does, so that a check and the appends that rely on
  // it are one transaction. A stream found can then be appended to.
  bool FindStream(const StreamId& id, bool* found, StreamSummary* summary,
                  std::string* error);

  // The first and last time of the records of stream `id` from `from` to
  // `to` (inclusive); `*any` false when there is none.
  bool RecordsWithin(const StreamId& id, std::int64_t from, std::int64_t to,
                     bool* any, std::int64_t* first, std::int64_t* last,
                     std::string* error);

  // REQUIRES: no batch is open. Takes the store's write lock, waiting for
  // it up to the lock timeout.
  bool BeginBatch(std::string* error);
  // REQUIRES: a batch is open. Appends `record` to it; its stream must have
  // been added. A record that fails (unknown stream, an entry of 2^32 bytes
  // or more) changes nothing, and the batch stays open.
  bool Append(const Record& record, std::string* error);
  // REQUIRES: a batch is open. Makes the batch durable and visible; on
  // failure the batch is rolled back.
  bool CommitBatch(std::string* error);
  // Drops the open batch, if any.
  void RollbackBatch();
  bool InBatch() const { return inBatch_; }

  // False while a server store's connection is down (a call found it
  // dropped; the next call connects again). Always true for SQLite.
  bool Connected() const;

  // Whether the batch last begun failed because another writer, or another
  // session's lock on a table, held the store's lock past the lock timeout:
  // nothing of it was written, and the same batch may go in later.
  bool LockTimedOut() const;

  // Whether the batch last begun failed because the store's file system is
  // full (ENOSPC or EDQUOT, on the index or a segment's write or sync):
  // the batch was rolled back and cut off its segments, so nothing of it
  // was written, and the same batch may go in once there is space. Always
  // false for a server store.
  bool DiskFull() const;

  // Whether the last AddStream, or the batch last begun, failed because a
  // stream added with StreamName::kOwn found another stream of its name in
  // the store: nothing of it was written.
  bool NameTaken() const;

  // BeginBatch, Append of each record, CommitBatch: all of `records` or,
  // on any failure, none of them.
  bool AppendBatch(const std::vector<Record>& records, std::string* error);

 private:
  struct Impl;
  Writer(std::string path, std::unique_ptr<Impl> impl,
         std::unique_ptr<PgWriter> pg);

  std::string path_;
  std::unique_ptr<Impl> impl_;    // SQLite's, or null
  std::unique_ptr<PgWriter> pg_;  // a server store's, or null
  bool inBatch_ = false;
};

}  // namespace RecordStore
}  // namespace Nimbo
