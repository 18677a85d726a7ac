// The segment form of an SQLite record store: a folder that holds a small
// index (SQLite) and the record bodies in append-only segment files, one
// folder of them per stream. A store name that is an existing folder is a
// store of this form; an existing file is the single-file form (Schema.h),
// which keeps working as before. Writer::Open makes this form for a missing
// name unless told otherwise (Writer::Form).
//
//   STORE/index.sqlite (+ -wal, -shm)   WAL journal, 4 KiB pages,
//                                        application_id kSegmentApplicationId,
//                                        user_version kSegmentSchemaVersion
//   STORE/media/<sid>/<segment>.seg     <sid>: the stream's 17-byte id
//                                        (EncodeStreamId) in lower-case hex;
//                                        <segment>: the segment's row id
//   STORE/retention.lock                 empty; its flock says which
//                                        recorder prunes (RetentionPolicy.h)
// Nothing else is written in the folder; any other file there is left alone
// and never read.
//
// The index:
//   streams(id INTEGER PRIMARY KEY, sid, name, codec, record_count,
//           first_time, last_time, floor_time, floor_id)
//     as in Schema.h, plus the floor: reads deliver no record before
//     (floor_time, floor_id) (a prune raises it before it unlinks files).
//   segments(id INTEGER PRIMARY KEY AUTOINCREMENT, stream, bytes, records,
//            first_time, last_time, state)
//     ids are never reused, so a segment held by id (a writer's open one,
//     a reader's open file) is never another's; `bytes` the committed
//     length of the file, `records` the rows that point into it; `state` 0
//     live, 1 deleting.
//   records(id INTEGER PRIMARY KEY, stream, time, key, segment, offset,
//           length)
//     one row per record; its body, exactly the blob of Impl/RecordCodec.h
//     that the single-file form keeps in `records.body`, is the `length`
//     bytes at `offset` of the segment's file. The same two indexes as the
//     single-file form, so the read statements of Schema.h keep their plans.
//
// Durability contract. One Writer appends to a segment it made itself (it
// holds an exclusive flock on each segment it has open); nobody else ever
// appends to it. Before each batch it checks that its open segment is still
// a live one of its stream and its file still linked; else it begins a new
// segment.
//   step                                   synced first      a crash leaves
//   1 BEGIN IMMEDIATE (the write lock)      -                 nothing
//   2 new segment: its row in the batch,    -                 a file no row
//     mkdir/creat the file (O_CREAT)                          names
//   3 pwrite of the batch's bodies at the   -                 bytes past the
//     writer's own end                                        committed end
//   4 fdatasync of every segment written,   -                 as 3
//     fsync of the folders made or added to
//   5 index rows (records, segments.bytes,  4                 the batch
//     stream counters) committed                              committed
// A row never points past what step 4 synced. The index commits as the
// single-file form does (WAL, synchronous=NORMAL): a commit survives the
// death of the process; a power failure may lose the last index commits,
// whose synced bytes are then past the committed end and are cut off. The next
// Writer that opens the store repairs, under the write lock, what a crash left:
// a live segment file longer than its `bytes` that no writer holds is cut to
// `bytes`; a
// `.seg` file that no row names and no writer holds is removed; deletions
// marked and not finished are finished (below). A batch that fails (ENOSPC,
// EIO) changes nothing committed; its writer cuts off what it appended
// before its next batch.
//
// Deleting (Prune): whole segments only, those whose last record lies
// before the stream's cut (Retention.h).
//   1 one transaction: each stream's floor raised past the segments that
//     go, its counters set to the rows at or after the floor (what reads
//     deliver: with two writers of a stream, rows of a segment that stays
//     may lie below it), those segments marked deleting; committed with
//     synchronous=FULL, so the mark is on disk before any unlink
//   2 their files unlinked, the stream folders fsynced
//   3 their record rows dropped in short transactions of bounded size, then
//     the segment rows
// A crash after 1 or 2 leaves marked segments that the next writer's open
// (or the next prune) unlinks and drops. A read that began before step 1 and
// opens a file unlinked in step 2 ends with DbRecordFailure (the host's
// 1723 frame); a read that had the file open reads it to its end (the file
// lives on while open). Reads that begin after step 1 start at the floor.
//
// Reads open segment files read-only with pread (no mapping: a file cut
// under a mapping would kill the process). A file shorter than a row says
// fails that read with DbRecordFailure, found from the file's size before
// any buffer is sized for the row.
#pragma once

#include <cstdint>

namespace Nimbo {
namespace RecordStore {

constexpr std::int32_t kSegmentApplicationId = 0x4E524373;  // "NRCs"
constexpr std::int32_t kSegmentSchemaVersion = 1;

// The index inside a store folder, and the folder of the media.
inline constexpr const char kSegmentIndexName[] = "index.sqlite";
inline constexpr const char kSegmentMediaName[] = "media";

// As kScanSql and kScanKeysSql of Schema.h. Rows: time, key, segment,
// offset, length, id in ascending (time, id).
inline constexpr const char kSegmentScanSql[] =
    "SELECT time, key, segment, offset, length, id FROM records"
    " INDEXED BY records_by_time"
    " WHERE stream = ?1 AND time >= ?2 AND time <= ?4"
    " AND (time > ?2 OR id >= ?3) AND (time < ?4 OR id <= ?5)"
    " ORDER BY time, id";
inline constexpr const char kSegmentScanKeysSql[] =
    "SELECT time, key, segment, offset, length, id FROM records"
    " INDEXED BY key_records_by_time"
    " WHERE stream = ?1 AND key = 1 AND time >= ?2 AND time <= ?4"
    " AND (time > ?2 OR id >= ?3) AND (time < ?4 OR id <= ?5)"
    " ORDER BY time, id";

// Binds ?1 = sid. Row: id, floor_time, floor_id.
inline constexpr const char kSegmentStreamKeySql[] =
    "SELECT id, floor_time, floor_id FROM streams WHERE sid = ?1";

}  // namespace RecordStore
}  // namespace Nimbo
