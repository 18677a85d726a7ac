// Database is the reading half of a record store: the Ferrow::Database that a
// host hands to a SearchMediaService. Its QueryInterface answers the
// read-query id with a ReadQuery of its own; each such ReadQuery has its own
// connection and its own thread, on which it calls its observer. The store's
// name picks the engine (StoreName.h): an SQLite file or a database on a
// PostgreSQL server (a primary or a hot standby, read alike); both keep the
// rules below.
//
// Ownership: the Database owns every ReadQuery it hands out. A ReadQuery
// lives until its Finish (which releases its connection, its thread and its
// memory; the caller forgets the pointer then, as the service does in
// Destroy) or until the Database is destroyed. The host keeps the Database
// alive until every service that uses it has been destroyed. REQUIRES: the
// Database is not destroyed on one of its own threads (from inside a result
// callback).
//
// What a read delivers (ReadQuery::Query with a ReadCondition):
//  - Streams: those of `streamSet1` and `streamSet2` together (a stream in
//    both is read once). Stream ids the store does not hold are passed over.
//    Both sets empty select no stream.
//  - Every accepted Query gets its callback (from the observer registered
//    when its read begins; with none registered the read is dropped), even
//    one that selects nothing: that result answers DbNoMoreRecords at once
//    (ReadRecord and MoveNext), so the service still sends an end-of-stream
//    frame.
//  - A stream takes part in a read only when it has a record inside the
//    range (from `beginTime` to `endTime` forward, from `endTime` to
//    `beginTime` backward, both inclusive): a range before a stream's first
//    record, after its last or in a gap between two of its recordings
//    delivers nothing of it.
//  - Forward (`direction` nonzero): each stream that takes part starts at
//    its last key-frame record at or before `beginTime`, so that a decoder
//    can start; records before `beginTime` are the frame builder's "before
//    the range" frames. A stream without such a key frame starts at its
//    first key frame after `beginTime`, since nothing before it decodes (a
//    stream whose start was cut inside a group), and takes no part when
//    that lies after `endTime`; a stream without any key frame there starts
//    at its first record at or after `beginTime`. The read runs up to and
//    including `endTime`. Records of several streams
//    come merged in ascending baseTime; equal times come in StreamId order,
//    and within a stream in the order they were appended.
//  - Backward (`direction` 0): from `beginTime` down to `endTime`, by key-frame
//    groups: a group is a key-frame record and the records that follow it up
//    to the next key frame. Groups come in descending order, the records of a
//    group in ascending order, because a decoder can only decode a group from
//    its key frame on: reverse playback decodes each group forwards and shows
//    it backwards, and plain descending order would force it to re-read every
//    group. The first group is the one that holds the last record at or
//    before `beginTime` (cut at `beginTime`), the last is the first whose
//    key frame lies at or before `endTime`; its records below `endTime` are
//    the frame builder's "past the end" frames. In a stream that has a key
//    frame, the records before its first one are not delivered (nothing
//    decodes them); in a stream without any, each record is a group of its
//    own (plain descending order), delivered only when it lies at or above
//    `endTime`. Groups of several streams are merged by the
//    time of their first record, descending (equal times in StreamId order);
//    a group is delivered whole before the next is chosen.
//  - An inverted range (forward with `endTime` < `beginTime`, backward with
//    `beginTime` < `endTime`) selects no record.
//  - `mode` kModeKeyFramesOnly reads key-frame records only (scrubbing),
//    with the same start and merge rules; any other `mode` (the default is
//    -1) reads every record. `kind` and the options are not used.
//  - Supersede: a Query accepted while a read is being delivered ends that
//    read at its next ReadRecord or MoveNext, both of which answer
//    DbNoMoreRecords from then on. The receiver thus gets the end-of-stream
//    frame of the old read as the boundary: every frame after it belongs to
//    the new read. ReadRecord answers it too, so that no record of the old
//    read is framed with the new read's condition. A read superseded before
//    its callback began is dropped without a callback.
//  - A cut read (superseded by a Query, or ended by Finish) ends with
//    DbNoMoreRecords like a complete one, so the service's end-of-stream
//    frame for it carries 0, as for a read that ran to its end: the store
//    does not report as a failure what the host asked for, and an end other
//    than DbNoMoreRecords or DbRecordFailure would leave the receiver
//    without the end-of-stream frame that marks the boundary. A host knows
//    a cut from its own calls: the first end-of-stream frame after a
//    StartStream or StopStream that replaced the read closes the old read,
//    whether it ran to its end or not. 1723 (ResultReadAborted) means a
//    failure of the store, never a cut.
//  - One callback at a time per ReadQuery. Query copies the condition and
//    never waits (it takes a lock that no callback or SQL step holds).
//  - Finish ends the running read (as a supersede does), drops a pending
//    one, joins the thread and deletes the ReadQuery: the observer is not
//    called after it returns, and nothing may be called on the ReadQuery
//    then. Called on the ReadQuery's own thread (a host that destroys its
//    service from inside OnStreamData), it ends the read and returns without
//    joining; the running callback may go on calling the result (which
//    answers DbNoMoreRecords) and Query (StoreFinished). Once the callback
//    has returned the thread closes the connection and leaves; the next
//    QueryInterface or the Database's destructor deletes the ReadQuery. The
//    destructor joins, and its return is what tells such a host that the
//    callback has returned and the service may be deleted.
//  - Failures: a database error while reading (on a server also a dropped
//    connection or a restart), or a record blob that does not validate
//    (entry counts and every length within the blob), is DbRecordFailure,
//    logged at level 2 with the store's display name, stream and time.
//    ReadRecord hands out only records that validated. On a server the next
//    read connects again when the connection was lost.
//  - Stream ids and times reach SQL as bound parameters only.
//  - A read may not see records committed after it started. While a read is
//    being delivered it holds an SQLite read transaction: a read paused for
//    long keeps the writer's checkpoints from shrinking the WAL past it. On
//    a server a read fetches pages of records, each page a statement of its
//    own, and may see records committed while it runs (in order, none
//    twice). It holds no transaction between pages; a page asked for ahead
//    that a paused read has not taken may keep its statement (and its share
//    lock on the records) open until the read goes on. Writers, new days
//    included, never wait for that lock; a prune that drops days does, up
//    to its lock timeout, in short attempts that writers queued behind it
//    wait no longer than.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/Base/ThreadAnnotations.h"
#include "Nimbo/Ferrow/Database.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/RecordStore/Impl/Mutex.h"
#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace RecordStore {

// The `mode` of a ReadCondition that reads key-frame records only.
constexpr std::int32_t kModeKeyFramesOnly = 1;

// A span in which a stream has no record: `from` and `to` are the times of
// the records on its two sides, `to` - `from` more than kGapFactor times the
// stream's frame interval.
struct StreamGap {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// A gap is an interval between a stream's consecutive records longer than
// this many frame intervals.
constexpr std::int64_t kGapFactor = 5;
// Streams with fewer intervals between records than this have no gaps: too
// few to tell a typical interval.
constexpr std::uint64_t kMinIntervalsForGaps = 8;

// How much DescribeStreams reads.
struct StreamDetailOptions {
  // Gaps listed per stream (the first ones in time); the rest are counted.
  std::size_t maxGaps = 20;
  // Records whose body lengths are read per stream: a stream with more has
  // its bytes estimated from a uniform sample of this many.
  std::size_t byteSample = 4096;
};

// A stream with what its records tell, from DescribeStreams.
struct StreamDetails {
  StreamSummary summary;
  // The sum of the record bodies' lengths: exact when `bytesEstimated` is
  // false, else the sample's mean length times the record count.
  std::uint64_t bytes = 0;
  bool bytesEstimated = false;
  // The median of the positive intervals between consecutive records, in
  // ms (to a power of two above 65535 ms); 0 with fewer than
  // kMinIntervalsForGaps of them.
  std::int64_t frameInterval = 0;
  std::vector<StreamGap> gaps;  // the first maxGaps, in time order
  std::uint64_t gapCount = 0;   // all of them, listed or not
};

// What a forward read of some streams over a range takes of the store,
// from MeasureRange.
struct RangeSize {
  // The sum of the record bodies' lengths and the records counted: per
  // stream, from the record before its last key-frame record at or before
  // the range's start (a read starts at that key frame; an export may take
  // the one before for its audio) up to the range's end. Never less than
  // what the read delivers of their video and audio.
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
};

class ReadQueryImpl;

class Database : public Ferrow::Database {
 public:
  // The database of the store `name` (a file path or a server name, see
  // StoreName.h), or null (with `error` set to a text that names the store
  // by its display name) when it is missing or cannot be reached, is not a
  // record store (an empty server database is none) or has another schema
  // version.
  static std::unique_ptr<Database> Open(const std::string& name,
                                        std::string* error);

  // Finishes every ReadQuery and joins their threads.
  ~Database() override EXCLUDES(mutex_);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // For Ferrow::kReadQueryInterfaceId: a new ReadQuery, with its own
  // connection and thread, and 0. Any other id: StoreNoInterface. A store
  // that can no longer be opened: DbRecordFailure (logged at level 2).
  int QueryInterface(const Guid& id, Ferrow::Unknown** out) override
      EXCLUDES(mutex_);

  // Every stream of the store in StreamId order, as of the last commit.
  // Reads the streams table only.
  bool ListStreams(std::vector<StreamSummary>* streams, std::string* error);

  // As ListStreams, with each stream's bytes, frame interval and gaps, all
  // from one snapshot. Walks each stream's entries of the (stream, time)
  // index once, and again up to its last listed gap when it has gaps (on 10^7
  // records from the page cache, 1.4 s without gaps, 2.6 s with the last gap
  // near the end), and reads the length of at most `byteSample` records per
  // stream (a table page each, never overflow pages). On a server the same,
  // in one REPEATABLE READ READ ONLY transaction. False, with `error`
  // naming the store, on a database error, a stream row that does not
  // decode or a damaged index.
  bool DescribeStreams(std::vector<StreamDetails>* streams, std::string* error,
                       const StreamDetailOptions& options = {});

  // The size of a forward read of `streams` from `from` to `to` (see
  // RangeSize), all from one snapshot; stream ids the store does not hold
  // count nothing. Index seeks and the stored length of each record in the
  // range (SQLite reads the row's header, a server the stored length: no
  // body is read). False, with `error` naming the store, on a database
  // error.
  bool MeasureRange(const std::vector<StreamId>& streams, std::int64_t from,
                    std::int64_t to, RangeSize* size, std::string* error);

  // What the whole store takes on disk, in bytes: on SQLite its file and
  // its WAL (a store folder: its index with its WAL and -shm, and its
  // segment files; nothing else the folder holds); on a server its tables (the
  // day partitions of the records and the streams table) with their indexes and
  // TOAST, as pg_total_relation_size counts them. A few file stats or one
  // catalog query. False, with `error` naming the store, when it cannot be had.
  bool DiskBytes(std::uint64_t* bytes, std::string* error);

  // The name it was opened with (it may hold a password: show
  // StoreDisplayName of it).
  const std::string& path() const { return path_; }

 private:
  friend class ReadQueryImpl;

  explicit Database(std::string path);
  // Deletes `query`, whose Finish has joined its thread.
  void Release(ReadQueryImpl* query) EXCLUDES(mutex_);
  // Deletes the queries finished on their own threads that have left.
  void Reap() EXCLUDES(mutex_);

  const std::string path_;
  Mutex mutex_;
  std::vector<std::unique_ptr<ReadQueryImpl>> queries_ GUARDED_BY(mutex_);
};

}  // namespace RecordStore
}  // namespace Nimbo
