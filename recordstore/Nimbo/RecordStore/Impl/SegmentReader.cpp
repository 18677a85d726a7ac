// The cursor source of the read rules for a store folder (SegmentStore.h):
// the index's statements as SqliteSource runs them, each row giving where
// its body lies in a segment file, which is read with pread into a buffer
// of the cursor's own (one read of up to kReadAhead covers the records that
// follow in the same segment). A cursor keeps at most the one segment it
// reads open. Reads start no earlier than each stream's floor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Nimbo/RecordStore/Impl/ReadRules.h"
#include "Nimbo/RecordStore/Impl/Reader.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/SegmentStore.h"

namespace Nimbo {
namespace RecordStore {

namespace {

// Columns of kSegmentScanSql and kSegmentScanKeysSql.
constexpr int kTimeColumn = 0;
constexpr int kKeyColumn = 1;
constexpr int kSegmentColumn = 2;
constexpr int kOffsetColumn = 3;
constexpr int kLengthColumn = 4;
constexpr int kIdColumn = 5;

// What one pread of a segment asks for at least.
constexpr std::size_t kReadAhead = 256 * 1024;
// No record body is this long; a row that says so is damaged.
constexpr std::int64_t kMaxBody = std::int64_t{1} << 31;

struct Position {
  std::int64_t time = 0;
  std::int64_t id = 0;
};

bool Below(std::int64_t time, std::int64_t id, const Position& p) {
  return time < p.time || (time == p.time && id < p.id);
}

class SegmentSource {
 public:
  struct Cursor : RuleCursor {
    ~Cursor() { CloseFile(); }
    void CloseFile() {
      if (fd >= 0) ::close(fd);
      fd = -1;
      segment = -1;
      fileSize = 0;
      bufferLength = 0;
    }

    Statement scan;                  // kSegmentScanSql
    Statement scanKeys;              // kSegmentScanKeysSql
    sqlite3_stmt* active = nullptr;  // the one stepping, or null
    // The segment open in `fd`. Ids are never reused, so a file kept open
    // across scans is that segment's even once a prune unlinked it.
    std::int64_t segment = -1;
    int fd = -1;
    std::int64_t fileSize = 0;  // of `fd` when last looked at
    // The bytes of `segment` from `bufferOffset`, read in this scan.
    std::vector<std::uint8_t> buffer;
    std::int64_t bufferOffset = 0;
    std::size_t bufferLength = 0;
  };

  explicit SegmentSource(std::string store) : store_(std::move(store)) {}

  bool Open(std::string* error) {
    db_ = OpenStore(store_, OpenFor::kReading, error);
    if (!db_) return false;
    sqlite3* db = db_.get();
    const std::string index = SegmentIndexPath(store_);
    streamKey_ = Prepare(db, index, kSegmentStreamKeySql, error);
    precedingKey_ =
        streamKey_ ? Prepare(db, index, kPrecedingKeySql, error) : nullptr;
    precedingRecord_ = precedingKey_
                           ? Prepare(db, index, kPrecedingRecordSql, error)
                           : nullptr;
    followingRecord_ = precedingRecord_
                           ? Prepare(db, index, kFollowingRecordSql, error)
                           : nullptr;
    return static_cast<bool>(followingRecord_);
  }

  std::string UnusableText() const {
    return SqliteError(store_, "not a usable record store", db_.get());
  }

  const std::string& display() const { return store_; }

  bool BeginRead(std::string*) {
    floors_.clear();
    return true;
  }

  bool FindStream(const StreamId& id, bool* found, std::int64_t* key,
                  std::string* why) {
    std::uint8_t sid[17];
    EncodeStreamId(id, sid);
    sqlite3_stmt* s = streamKey_.get();
    sqlite3_bind_blob(s, 1, sid, sizeof(sid), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    *found = rc == SQLITE_ROW;
    if (*found) {
      *key = sqlite3_column_int64(s, 0);
      floors_[*key] = {sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)};
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      *why =
          std::string("cannot look up a stream: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  bool Seek(SeekTo to, std::int64_t key, std::int64_t time, std::int64_t id,
            bool* found, std::int64_t* foundTime, std::int64_t* foundId,
            std::string* why) {
    const Position floor = FloorOf(key);
    if (to == SeekTo::kFollowingRecord && Below(time, id, floor)) {
      time = floor.time;
      id = floor.id;
    }
    sqlite3_stmt* s = to == SeekTo::kPrecedingKey      ? precedingKey_.get()
                      : to == SeekTo::kPrecedingRecord ? precedingRecord_.get()
                                                       : followingRecord_.get();
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, time);
    sqlite3_bind_int64(s, 3, id);
    const int rc = sqlite3_step(s);
    *found = rc == SQLITE_ROW;
    if (*found) {
      *foundTime = sqlite3_column_int64(s, 0);
      *foundId = sqlite3_column_int64(s, 1);
      // Below the floor lie records of segments that a prune removes.
      if (Below(*foundTime, *foundId, floor)) *found = false;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      *why = std::string("cannot seek: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  bool InitCursor(Cursor* c, std::string* why) {
    c->scan = Prepare(db_.get(), store_, kSegmentScanSql, nullptr);
    c->scanKeys = Prepare(db_.get(), store_, kSegmentScanKeysSql, nullptr);
    if (!c->scan || !c->scanKeys) {
      *why = std::string("cannot prepare a scan: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  bool Scan(Cursor* c, bool keysOnly, std::int64_t fromTime,
            std::int64_t fromId, std::int64_t toTime, std::int64_t toId,
            std::string* why) {
    const Position floor = FloorOf(c->key);
    if (Below(fromTime, fromId, floor)) {
      fromTime = floor.time;
      fromId = floor.id;
    }
    sqlite3_stmt* s = keysOnly ? c->scanKeys.get() : c->scan.get();
    if (c->active != nullptr) sqlite3_reset(c->active);
    c->active = s;
    // A new scan may see rows committed after the buffer was read (the
    // buffer may hold bytes appended past the committed end then).
    c->bufferLength = 0;
    sqlite3_bind_int64(s, 1, c->key);
    sqlite3_bind_int64(s, 2, fromTime);
    sqlite3_bind_int64(s, 3, fromId);
    sqlite3_bind_int64(s, 4, toTime);
    sqlite3_bind_int64(s, 5, toId);
    return Step(c, why);
  }

  bool Step(Cursor* c, std::string* why) {
    const int rc = sqlite3_step(c->active);
    if (rc == SQLITE_ROW) {
      c->hasRow = true;
      c->time = sqlite3_column_int64(c->active, kTimeColumn);
      return true;
    }
    c->hasRow = false;
    if (rc != SQLITE_DONE) {
      *why = std::string("cannot read: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  bool Record(Cursor* c, const std::uint8_t** body, std::size_t* size,
              bool* key, std::string* why) {
    sqlite3_stmt* s = c->active;
    const std::int64_t segment = sqlite3_column_int64(s, kSegmentColumn);
    const std::int64_t offset = sqlite3_column_int64(s, kOffsetColumn);
    const std::int64_t length = sqlite3_column_int64(s, kLengthColumn);
    *key = sqlite3_column_int64(s, kKeyColumn) != 0;
    if (offset < 0 || length < 0 || length > kMaxBody ||
        offset > INT64_MAX - length) {
      *why = "a record row with an impossible place in segment " +
             std::to_string(segment);
      return false;
    }
    if (segment == c->segment && offset >= c->bufferOffset &&
        offset + length <=
            c->bufferOffset + static_cast<std::int64_t>(c->bufferLength)) {
      *body = c->buffer.data() + (offset - c->bufferOffset);
      *size = static_cast<std::size_t>(length);
      return true;
    }
    if (segment != c->segment) {
      c->CloseFile();
      const std::string path = SegmentFilePath(store_, c->streamId, segment);
      c->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (c->fd < 0) {
        *why = "cannot open " + path + " (" + std::strerror(errno) +
               (errno == ENOENT ? "; a prune may have removed it)" : ")");
        return false;
      }
      c->segment = segment;
    }
    // The file's size bounds what a row may claim before any buffer is
    // sized for it; it is looked at again when a row lies past it, since a
    // writer may have appended since.
    if (offset + length > c->fileSize) {
      struct stat st;
      if (::fstat(c->fd, &st) != 0) {
        *why = "cannot look at segment " + std::to_string(segment) + " (" +
               std::strerror(errno) + ")";
        return false;
      }
      c->fileSize = static_cast<std::int64_t>(st.st_size);
    }
    if (offset + length > c->fileSize) {
      c->bufferLength = 0;
      *why = "segment " + std::to_string(segment) +
             " ends before a record that the index places in it";
      return false;
    }
    const std::size_t want = static_cast<std::size_t>(std::max(
        length, std::min<std::int64_t>(kReadAhead, c->fileSize - offset)));
    try {
      if (want <= kReadAhead && c->buffer.size() > kReadAhead) {
        // Back to the read-ahead after a large record.
        std::vector<std::uint8_t>(kReadAhead).swap(c->buffer);
      }
      const std::size_t size = std::max(want, kReadAhead);
      if (c->buffer.size() < size) c->buffer.resize(size);
    } catch (const std::bad_alloc&) {
      *why = "no memory for a record body";
      return false;
    }
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(c->fd, c->buffer.data() + got, want - got,
                                static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        c->bufferLength = 0;
        *why = "cannot read segment " + std::to_string(segment) + " (" +
               std::strerror(errno) + ")";
        return false;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    c->bufferOffset = offset;
    c->bufferLength = got;
    if (got < static_cast<std::size_t>(length)) {
      *why = "segment " + std::to_string(segment) +
             " ends before a record that the index places in it";
      return false;
    }
    *body = c->buffer.data();
    *size = static_cast<std::size_t>(length);
    return true;
  }

  std::int64_t RecordId(const Cursor* c) const {
    return sqlite3_column_int64(c->active, kIdColumn);
  }

  void Release(Cursor* c) {
    if (c->active != nullptr) sqlite3_reset(c->active);
    c->active = nullptr;
    c->CloseFile();
  }

 private:
  Position FloorOf(std::int64_t key) const {
    const auto f = floors_.find(key);
    return f != floors_.end()
               ? f->second
               : Position{std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::min()};
  }

  const std::string store_;
  Connection db_;
  Statement streamKey_;
  Statement precedingKey_;
  Statement precedingRecord_;
  Statement followingRecord_;
  std::map<std::int64_t, Position> floors_;  // of this read's streams
};

}  // namespace

std::unique_ptr<Reader> OpenSegmentReader(const std::string& store,
                                          std::string* error) {
  auto r = std::make_unique<RuleReader<SegmentSource>>(store);
  if (!r->source().Open(error)) return nullptr;
  std::string why;
  if (!r->Prepare(&why)) {
    SetError(error, r->source().UnusableText());
    return nullptr;
  }
  return r;
}

}  // namespace RecordStore
}  // namespace Nimbo
