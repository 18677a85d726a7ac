// Writer is the recorder's half of a record store: it creates or opens the
// store's SQLite file, adds streams and appends records in batches.
//
// A batch is one SQLite transaction: nothing of it is visible to readers, or
// survives a crash or kill of the writing process, until CommitBatch returns
// true; a process killed in the middle of a batch leaves the store as it was
// after the last committed batch. Committed batches survive the death of the
// process (WAL, synchronous=NORMAL); a power failure may lose the last
// commits but never corrupts the file.
//
// One Writer per store at a time (SQLite lets one writer in; a second one
// waits up to 5 s for the lock, then fails). Readers (Database) may run in
// other threads or processes while it writes. A Writer is used from one
// thread at a time. Every failure answers false and, when `error` is not
// null, sets it to a text that names the file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace RecordStore {

class Writer {
 public:
  enum class OpenMode {
    kOpenExisting,     // the store must exist
    kCreateIfMissing,  // a missing or empty file becomes a new store
  };

  // The writer of the store at `path`, or null (with `error` set) when the
  // file cannot be opened, is not a record store or has another schema
  // version.
  static std::unique_ptr<Writer> Open(const std::string& path, OpenMode mode,
                                      std::string* error);

  // Rolls back a batch that is still open.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds a stream; its id must be new to the store. Outside a batch it
  // commits at once; inside one it belongs to the batch.
  bool AddStream(const StreamInfo& stream, std::string* error);

  // Every stream of the store in StreamId order, with its record count and
  // first and last baseTime as of the last commit (and this writer's open
  // batch).
  bool ListStreams(std::vector<StreamSummary>* streams, std::string* error);

  // REQUIRES: no batch is open.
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

  // BeginBatch, Append of each record, CommitBatch: all of `records` or,
  // on any failure, none of them.
  bool AppendBatch(const std::vector<Record>& records, std::string* error);

  const std::string& path() const { return path_; }

 private:
  struct Impl;
  Writer(std::string path, std::unique_ptr<Impl> impl);

  std::string path_;
  std::unique_ptr<Impl> impl_;
  bool inBatch_ = false;
};

}  // namespace RecordStore
}  // namespace Nimbo
