// SegmentAppender is the part of a Writer of a store folder that puts
// record bodies into segment files (SegmentStore.h has the layout and the
// durability contract). The Writer calls it inside its batches, on its
// connection to the index, from the Writer's thread only.
//
// Per stream it keeps the one segment it appends to open (with an
// exclusive flock) and its own end of it (the committed length). A batch's
// records of one stream always go into one segment: a new segment is begun
// only at a batch's first record of the stream, once the open one spans
// more than the span (plus a stagger derived from the stream id), and for a
// stream that has key frames only when that record is a key frame.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"

namespace Nimbo {
namespace RecordStore {

class SegmentAppender {
 public:
  // `db` is the Writer's connection; it outlives the appender.
  SegmentAppender(sqlite3* db, std::string store, std::int64_t spanMs);
  // Closes the segments (their committed bytes stay).
  ~SegmentAppender();
  SegmentAppender(const SegmentAppender&) = delete;
  SegmentAppender& operator=(const SegmentAppender&) = delete;

  bool Prepare(std::string* error);

  // REQUIRES: a batch is open (the write lock held). Appends `body` to the
  // batch's bytes of stream `key` and says where in its segment it goes;
  // Flush writes them.
  bool Append(std::int64_t key, const StreamId& id, std::int64_t time,
              bool keyFrame, const std::uint8_t* body, std::size_t size,
              std::int64_t* segment, std::int64_t* offset, std::string* error);

  // REQUIRES: a batch is open. Writes the batch's bytes (one pwrite per
  // stream at the writer's end), syncs them (and the folders of new files)
  // and writes the segments' rows; the caller commits next.
  bool Flush(std::string* error);
  // The batch committed: its appends become the segments' committed ends.
  void Committed();
  // The batch was rolled back: cuts off what it appended and removes the
  // files it made.
  void RolledBack();

  // Whether the last failure of Append or Flush was a full file system
  // (ENOSPC or EDQUOT). Cleared when a batch begins.
  bool DiskFull() const { return diskFull_; }
  void ClearDiskFull() { diskFull_ = false; }

 private:
  struct Open {
    std::int64_t id = 0;
    std::string path;
    int fd = -1;
    std::int64_t end = 0;      // committed length
    std::int64_t written = 0;  // bytes of the open batch after `end`
    std::int64_t firstTime = 0;
    std::int64_t lastTime = 0;  // committed
    std::int64_t batchLast = 0;
    std::int64_t batchRecords = 0;
    bool isNew = false;    // made by the open batch
    bool inBatch = false;  // written by the open batch
  };
  struct Stream {
    Open current;        // fd -1: none
    Open previous;       // closed at commit when the batch began a new one
    std::string folder;  // of its files
    bool hasKeys = false;
    // The open batch's bodies of the stream, written at Flush.
    std::vector<std::uint8_t> pending;
  };

  bool Begin(std::int64_t key, const StreamId& id, std::int64_t time, Stream* s,
             std::string* error);
  // Whether `o` (of stream `key`) is still a live segment of the stream
  // whose file is still linked.
  bool StillLive(std::int64_t key, const Open& o, bool* live,
                 std::string* error);
  std::int64_t SpanOf(const StreamId& id) const;
  static void Close(Open* o);
  // Notes whether `err` says the file system is full.
  void NoteErrno(int err);

  sqlite3* const db_;
  const std::string store_;
  const std::int64_t spanMs_;
  std::map<std::int64_t, Stream> streams_;  // by stream key
  bool mediaMade_ = false;
  bool diskFull_ = false;
  Statement insertSegment_;
  Statement updateSegment_;
  Statement segmentState_;
};

}  // namespace RecordStore
}  // namespace Nimbo
