// MigrateStore (Backup.h): reads a single-file store's rows in (time, id)
// order per stream and appends them through Writer into a store folder.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "Nimbo/Base/SerialBuffer.h"
#include "Nimbo/RecordStore/Backup.h"
#include "Nimbo/RecordStore/Impl/RecordCodec.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"

namespace Nimbo {
namespace RecordStore {
namespace {

// A group that never ends (a video stream without a key frame for long) is
// split rather than held whole.
constexpr std::uint64_t kMaxHeldBytes = 64u << 20;

// Makes a deep copy that can wait in a batch. The decoded record lies in a buffer reused for the
// next row, and its entries may point into SQLite's blob, which is valid only until the next step.
Record ToRecord(const Ferrow::StreamRecord& r, bool key) {
  Record out;
  out.streamId = r.streamId;
  out.baseTime = r.baseTime;
  out.keyFrame = key;
  for (std::uint64_t i = 0; i < r.videoCount; ++i) {
    const Ferrow::VideoEntry& e = r.videoEntries[i];
    VideoPart p;
    // The length comes from the destination, so the source descriptor must hold at least that many
    // bytes.
    std::memcpy(p.descriptor.data(), e.descriptor, p.descriptor.size());
    p.data.assign(e.data, e.data + e.length);
    out.video.push_back(std::move(p));
  }
  for (std::uint64_t i = 0; i < r.audioCount; ++i) {
    const Ferrow::AudioEntry& e = r.audioEntries[i];
    AudioPart p;
    p.timeOffset = e.timeOffset;
    std::memcpy(p.descriptor.data(), e.descriptor, p.descriptor.size());
    p.data.assign(e.data, e.data + e.length);
    out.audio.push_back(std::move(p));
  }
  for (std::uint64_t i = 0; i < r.extraCount; ++i) {
    const Ferrow::ExtraEntry& e = r.extraEntries[i];
    ExtraPart p;
    p.kind = e.kind;
    p.data.assign(e.data, e.data + e.length);
    out.extra.push_back(std::move(p));
  }
  return out;
}

std::string IdText(const StreamId& id) {
  return id.guid.ToString() + ":" + std::to_string(id.index);
}

// "2024-01-01T00:00:00.000Z (1704067200000 ms)".
std::string TimeText(std::int64_t ms) {
  // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
  // ms this gives second -1 and, below, 999 milliseconds: 1969-12-31T23:59:59.999Z. For -1000 it
  // gives second -1 and 0 milliseconds.
  const std::time_t seconds =
      static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  char text[96] = "";
  // A time too far out for a calendar year makes gmtime_r return null; the text then has only the
  // number of milliseconds.
  if (gmtime_r(&seconds, &tm) != nullptr) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec,
                  static_cast<int>(((ms % 1000) + 1000) % 1000));
  }
  return std::string(text) + "(" + std::to_string(ms) + " ms)";
}

}  // namespace

// Streams are copied one after another, each in batches, and `from` is only read. A false return
// does not undo what was already appended to `to`. `progress` and `stop` may both be empty
// functions.
bool MigrateStore(const std::string& from, const std::string& to,
                  const MigrateProgress& progress,
                  const std::function<bool()>& stop, std::string* error) {
  struct stat st;
  // A server name is never passed to stat, as it is no path. The message below tells a path that
  // does not exist from one that is there but is not a regular file.
  if (IsServerStoreName(from) || ::stat(from.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    SetError(error,
             StoreDisplayName(from) +
                 (IsServerStoreName(from) || ::stat(from.c_str(), &st) == 0
                      ? ": not a single-file store (migrate copies a store "
                        "file into a store folder)"
                      : ": no such file"));
    return false;
  }
  Connection db = OpenStore(from, OpenFor::kReading, error);
  if (!db) return false;
  // One read transaction: the copy is of one moment of OLD.
  if (!Exec(db.get(), from, "BEGIN", error)) return false;
  // `key` is the row id that records refer to; `info` is what the target store is told about the
  // stream.
  struct Stream {
    std::int64_t key = 0;
    StreamInfo info;
  };
  std::vector<Stream> streams;
  std::uint64_t total = 0;
  {
    Statement s =
        Prepare(db.get(), from,
                "SELECT id, sid, name, codec FROM streams ORDER BY sid", error);
    if (!s) return false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      Stream x;
      x.key = sqlite3_column_int64(s.get(), 0);
      // The id is 16 GUID bytes followed by one index byte. The length is checked first, so the
      // memcpy and the read of sid[16] stay inside the blob.
      if (sqlite3_column_bytes(s.get(), 1) != 17) {
        SetError(error, from + ": stream row " + std::to_string(x.key) +
                            " has no 17-byte id");
        return false;
      }
      const auto* sid =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 1));
      std::memcpy(x.info.id.guid.bytes, sid, 16);
      x.info.id.index = sid[16];
      const unsigned char* name = sqlite3_column_text(s.get(), 2);
      // A NULL name leaves the string empty; building a string from a null pointer would be
      // undefined.
      if (name != nullptr) x.info.name = reinterpret_cast<const char*>(name);
      const auto* codec =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 3));
      x.info.codec.assign(codec, codec + sqlite3_column_bytes(s.get(), 3));
      streams.push_back(std::move(x));
    }
    if (rc != SQLITE_DONE) {
      SetError(error, SqliteError(from, "read streams", db.get()));
      return false;
    }
    // Counted inside the same read transaction, so records added to `from` during the copy do not
    // move the total that `progress` is given.
    Statement c =
        Prepare(db.get(), from, "SELECT count(*) FROM records", error);
    if (!c || sqlite3_step(c.get()) != SQLITE_ROW) {
      SetError(error, SqliteError(from, "count records", db.get()));
      return false;
    }
    total = static_cast<std::uint64_t>(sqlite3_column_int64(c.get(), 0));
  }
  Writer::Options options;
  options.form = Writer::Form::kSegments;
  std::unique_ptr<Writer> writer =
      Writer::Open(to, Writer::OpenMode::kCreateIfMissing, options, error);
  if (!writer) return false;
  // One statement serves all streams. INDEXED BY makes the prepare fail if that index is missing,
  // where SQLite would otherwise fall back to another plan, such as sorting every stream. The id
  // settles the order of records with equal times.
  Statement scan = Prepare(db.get(), from,
                           "SELECT time, key, body FROM records"
                           " INDEXED BY records_by_time WHERE stream = ?1"
                           " ORDER BY time, id",
                           error);
  if (!scan) return false;
  std::uint64_t done = 0;
  SerialBuffer buffer;
  std::vector<Record> batch;
  std::uint64_t batchBytes = 0;
  // Appends what is held and empties the batch. An empty batch succeeds without a progress call,
  // and `done` grows only after the append has succeeded, so progress never counts records that
  // were refused.
  auto flush = [&]() {
    if (batch.empty()) return true;
    if (!writer->AppendBatch(batch, error)) return false;
    done += batch.size();
    batch.clear();
    batchBytes = 0;
    if (progress) progress(done, total);
    return true;
  };
  for (const Stream& s : streams) {
    // Runs before the scan, so a stream without records is still carried over, and the writer
    // knows the stream before its first batch arrives.
    if (!writer->AddStream(s.info, error)) return false;
    // SQLite refuses to bind to a statement that has been stepped and not reset, and the scan of
    // the previous stream leaves it in that state.
    sqlite3_reset(scan.get());
    sqlite3_bind_int64(scan.get(), 1, s.key);
    int rc;
    while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
      // Asked before each record, so a stop takes effect quickly; records still held in the batch
      // are not written.
      if (stop && stop()) {
        SetError(error, "interrupted");
        return false;
      }
      const std::int64_t time = sqlite3_column_int64(scan.get(), 0);
      const bool key = sqlite3_column_int(scan.get(), 1) != 0;
      const auto* body =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(scan.get(), 2));
      const auto size =
          static_cast<std::size_t>(sqlite3_column_bytes(scan.get(), 2));
      // The stream id, time and key flag come from the columns and the stream list and are passed
      // in beside the body. One record that does not decode ends the migration; it is not skipped.
      const DecodeResult d = DecodeRecordBody(body, size, s.info.id, time, key,
                                              buffer, BodyBytes::kBorrow);
      if (d != DecodeResult::kOk) {
        SetError(error,
                 StoreDisplayName(from) + ": stream " + IdText(s.info.id) +
                     " (" + s.info.name + "), the record at " + TimeText(time) +
                     ": " +
                     (d == DecodeResult::kInvalid ? "its body does not validate"
                                                  : "out of memory"));
        return false;
      }
      // A batch ends before a key frame, so each holds whole groups.
      if ((key && batchBytes >= kMigrateBatchBytes) ||
          batchBytes >= kMaxHeldBytes) {
        if (!flush()) return false;
      }
      batch.push_back(ToRecord(
          *reinterpret_cast<const Ferrow::StreamRecord*>(buffer.GetBuffer()),
          key));
      // Counts the stored size of the body, not the memory the decoded record takes.
      batchBytes += size;
    }
    // A scan that stops on an error looks like the end of the stream unless the code is checked,
    // and the rest of its records would be lost unnoticed.
    if (rc != SQLITE_DONE) {
      SetError(error, SqliteError(from, "read records", db.get()));
      return false;
    }
    // Flushed at the end of each stream, so a batch never mixes records of two streams and the
    // last group is written even when no key frame follows it.
    if (!flush()) return false;
  }
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo
