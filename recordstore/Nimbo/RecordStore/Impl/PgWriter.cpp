#include "Nimbo/RecordStore/Impl/PgWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "Nimbo/RecordStore/Impl/PgSchema.h"
#include "Nimbo/RecordStore/Impl/PgStreamList.h"
#include "Nimbo/RecordStore/Impl/RecordCodec.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

void Set(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string StreamText(const StreamId& id) {
  return id.guid.ToString() + ":" + std::to_string(id.index);
}

// The largest bytea PostgreSQL keeps in one field: 1 GiB less one byte, its
// 4-byte length header included.
constexpr std::size_t kMaxBody = (std::size_t{1} << 30) - 1 - 4;

// Binary COPY: the signature, flags and header extension length, then per
// tuple a 16-bit field count and each field as a 32-bit length and its
// bytes (big-endian), then -1 as the count.
constexpr char kCopySignature[] = "PGCOPY\n\377\r\n";  // and its NUL: 11
constexpr std::size_t kCopyHeaderSize = 11 + 4 + 4;
constexpr int kTupleFields = 4;  // stream, time, key, body
// Where the stream's key lies in a tuple: after the count and its length.
constexpr std::size_t kTupleStreamOffset = 2 + 4;

void PutInt16(std::vector<std::uint8_t>* out, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  out->push_back(static_cast<std::uint8_t>(u >> 8));
  out->push_back(static_cast<std::uint8_t>(u));
}
void PutInt32(std::vector<std::uint8_t>* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<std::uint8_t>(u >> shift));
  }
}
void PutInt64(std::vector<std::uint8_t>* out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out->push_back(static_cast<std::uint8_t>(u >> shift));
  }
}
void SetInt64(std::uint8_t* at, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  }
}

// The day of `time` (floor division), which names its partition.
std::int64_t DayOf(std::int64_t time) {
  constexpr std::int64_t kDayMs = 86400000;
  return time / kDayMs - (time % kDayMs < 0 ? 1 : 0);
}

// Read committed whatever the server's default: each statement sees what
// committed before it began, which the look for a stream's name after the
// name's lock relies on (and the counters' UPDATE, which waits for another
// writer's update of the row rather than failing).
constexpr const char kBeginSql[] = "BEGIN ISOLATION LEVEL READ COMMITTED";

constexpr const char kAddCountersSql[] =
    "UPDATE streams SET"
    " first_time = CASE WHEN record_count = 0 THEN $3"
    "   ELSE least(first_time, $3) END,"
    " last_time = CASE WHEN record_count = 0 THEN $4"
    "   ELSE greatest(last_time, $4) END,"
    " record_count = record_count + $2"
    " WHERE id = $1";

}  // namespace

PgWriter::PgWriter(std::string name, int lockTimeoutMs)
    : name_(std::move(name)),
      display_(StoreDisplayName(name_)),
      lockTimeoutMs_(lockTimeoutMs) {}

std::unique_ptr<PgWriter> PgWriter::Open(const std::string& name, bool create,
                                         std::string* error,
                                         int lockTimeoutMs) {
  std::unique_ptr<PgWriter> w(new PgWriter(name, lockTimeoutMs));
  w->conn_ = PgConnect(name, error);
  if (!w->conn_ ||
      !EnsureSchema(w->conn_.get(), name, create, error, lockTimeoutMs) ||
      !w->SetLockTimeout(error) || !w->LoadKeys(error)) {
    return nullptr;
  }
  return w;
}

bool PgWriter::Connected() const {
  return conn_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

bool PgWriter::Ready(std::string* error) {
  return Connected() || Connect(error);
}

bool PgWriter::Connect(std::string* error) {
  conn_.reset();
  PgConnection conn = PgConnect(name_, error);
  // A server that came back as a standby, or a database that was emptied,
  // is refused as at Open.
  if (!conn || !EnsureSchema(conn.get(), name_, false, error, lockTimeoutMs_)) {
    return false;
  }
  conn_ = std::move(conn);
  return SetLockTimeout(error) && LoadKeys(error);
}

bool PgWriter::SetLockTimeout(std::string* error) {
  // For the session: every batch's statements wait at most this long.
  PgParams timeout;
  timeout.Text(std::to_string(lockTimeoutMs_ < 0 ? 0 : lockTimeoutMs_));
  return static_cast<bool>(PgExec(
      conn_.get(), display_, "cannot set the lock timeout",
      "SELECT set_config('lock_timeout', $1::text, false)", &timeout, error));
}

bool PgWriter::LoadKeys(std::string* error) {
  PgResult r = PgExec(conn_.get(), display_, "cannot read the streams",
                      "SELECT sid, id FROM streams", nullptr, error);
  if (!r) return false;
  keys_.clear();
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    const std::uint8_t* sid = nullptr;
    std::size_t size = 0;
    std::int64_t key = 0;
    if (!PgGetBytes(r.get(), row, 0, &sid, &size) || size != 17 ||
        !PgGetInt64(r.get(), row, 1, &key)) {
      continue;  // not a stream of ours; ReadStreams reports it
    }
    StreamId id;
    std::memcpy(id.guid.bytes, sid, 16);
    id.index = sid[16];
    keys_[id] = key;
  }
  return true;
}

bool PgWriter::AddStream(const StreamInfo& stream, bool ownName, bool inBatch,
                         std::string* error) {
  nameTaken_ = false;
  if (!Ready(error)) return false;
  if (AddedInBatch(stream.id) || keys_.count(stream.id) != 0) {
    Set(error,
        display_ + ": stream " + StreamText(stream.id) + " exists already");
    return false;
  }
  if (inBatch) {
    newStreams_.push_back({stream, ownName});
    return true;
  }
  std::int64_t key = 0;
  if (!InsertStream(stream, &key, error)) return false;
  keys_[stream.id] = key;
  return true;
}

bool PgWriter::AddedInBatch(const StreamId& id) const {
  return std::any_of(newStreams_.begin(), newStreams_.end(),
                     [&](const NewStream& s) { return s.info.id == id; });
}

bool PgWriter::InsertStream(const StreamInfo& stream, std::int64_t* key,
                            std::string* error) {
  std::uint8_t sid[17];
  EncodeStreamId(stream.id, sid);
  PgParams p;
  p.Bytes(sid, sizeof sid)
      .Text(stream.name)
      .Bytes(stream.codec.data(), stream.codec.size());
  PgResult r = PgExec(conn_.get(), display_, "cannot add a stream",
                      "INSERT INTO streams(sid, name, codec)"
                      " VALUES ($1, $2, $3) RETURNING id",
                      &p, error);
  if (r && !PgGetInt64(r.get(), 0, 0, key)) {
    Set(error, display_ + ": cannot add a stream");
    return false;
  }
  return static_cast<bool>(r);
}

bool PgWriter::LockNames(std::string* error) {
  // In name order, so that batches with several such names never wait for
  // each other in a circle. The two-key form of the lock (the application
  // id, the name's hash) is a key space apart from PgSchema's one-key
  // locks; names of one hash share a lock, which only makes them take
  // turns.
  std::set<std::string> names;
  for (const NewStream& s : newStreams_) {
    if (s.ownName) names.insert(s.info.name);
  }
  for (const std::string& name : names) {
    PgParams p;
    p.Int32(kApplicationId).Text(name);
    if (!PgExec(conn_.get(), display_, "cannot lock a stream's name",
                "SELECT pg_advisory_xact_lock($1, hashtext($2))", &p, error,
                &lockTimedOut_)) {
      return false;
    }
  }
  return true;
}

bool PgWriter::NameFree(const StreamInfo& stream, std::string* error) {
  PgParams p;
  p.Text(stream.name);
  PgResult r = PgExec(conn_.get(), display_, "cannot look for a stream's name",
                      "SELECT sid FROM streams WHERE name = $1"
                      " ORDER BY id LIMIT 1",
                      &p, error);
  if (!r) return false;
  if (PQntuples(r.get()) == 0) return true;
  const std::uint8_t* sid = nullptr;
  std::size_t size = 0;
  std::string other = "of another writer";
  if (PgGetBytes(r.get(), 0, 0, &sid, &size) && size == 17) {
    StreamId id;
    std::memcpy(id.guid.bytes, sid, 16);
    id.index = sid[16];
    other = StreamText(id);
  }
  nameTaken_ = true;
  Set(error, display_ + ": stream " + other + " is named '" + stream.name +
                 "' already");
  return false;
}

bool PgWriter::ListStreams(std::vector<StreamSummary>* streams,
                           std::string* error) {
  if (!Ready(error) || !PgReadStreamList(conn_.get(), name_, streams, error)) {
    return false;
  }
  // The open batch's streams and counters, as the batch will commit them.
  for (const NewStream& added : newStreams_) {
    StreamSummary s;
    s.info = added.info;
    streams->insert(
        std::upper_bound(streams->begin(), streams->end(), s,
                         [](const StreamSummary& a, const StreamSummary& b) {
                           return a.info.id < b.info.id;
                         }),
        std::move(s));
  }
  for (StreamSummary& s : *streams) {
    const auto a = added_.find(s.info.id);
    if (a == added_.end()) continue;
    const bool none = s.recordCount == 0;
    s.firstTime =
        none ? a->second.firstTime : std::min(s.firstTime, a->second.firstTime);
    s.lastTime =
        none ? a->second.lastTime : std::max(s.lastTime, a->second.lastTime);
    s.recordCount += static_cast<std::uint64_t>(a->second.count);
  }
  return true;
}

bool PgWriter::FindStream(const StreamId& id, bool* found,
                          StreamSummary* summary, std::string* error) {
  *found = false;
  std::vector<StreamSummary> streams;
  if (!ListStreams(&streams, error)) return false;
  for (const StreamSummary& s : streams) {
    if (s.info.id != id) continue;
    *found = true;
    *summary = s;
    // Another writer may have added it since this one loaded the keys.
    if (!AddedInBatch(id) && keys_.count(id) == 0) return LoadKeys(error);
    return true;
  }
  return true;
}

bool PgWriter::RecordsWithin(const StreamId& id, std::int64_t from,
                             std::int64_t to, bool* any, std::int64_t* first,
                             std::int64_t* last, std::string* error) {
  *any = false;
  if (!Ready(error)) return false;
  const auto key = keys_.find(id);
  if (key == keys_.end() || to < from) return true;
  const auto edge = [&](const char* sql, std::int64_t time, std::int64_t rowId,
                        bool* has, std::int64_t* out) {
    PgParams p;
    p.Int64(key->second).Int64(time).Int64(rowId);
    PgResult r = PgExec(conn_.get(), display_, "cannot read the stream's times",
                        sql, &p, error);
    if (!r) return false;
    *has = PQntuples(r.get()) == 1 && PgGetInt64(r.get(), 0, 0, out);
    return true;
  };
  bool has = false;
  if (!edge(kPgFollowingRecordSql, from, INT64_MIN, &has, first)) return false;
  if (!has || *first > to) return true;
  if (!edge(kPgPrecedingRecordSql, to, INT64_MAX, &has, last)) return false;
  *any = has;
  return true;
}

bool PgWriter::BeginBatch(std::string* error) {
  if (inBatch_) {
    Set(error, display_ + ": a batch is open already");
    return false;
  }
  lockTimedOut_ = false;
  nameTaken_ = false;
  if (!Ready(error)) return false;
  Clear();
  inBatch_ = true;
  return true;
}

bool PgWriter::Append(const Record& record, std::string* error) {
  if (!inBatch_) {
    Set(error, display_ + ": no batch is open");
    return false;
  }
  if (keys_.count(record.streamId) == 0 && !AddedInBatch(record.streamId)) {
    Set(error, display_ + ": unknown stream " + StreamText(record.streamId));
    return false;
  }
  if (!EncodeRecordBody(record, &body_)) {
    Set(error, display_ + ": a record entry of stream " +
                   StreamText(record.streamId) + " holds 2^32 bytes or more");
    return false;
  }
  if (body_.size() > kMaxBody) {
    Set(error, display_ + ": a record of stream " +
                   StreamText(record.streamId) +
                   " holds 1 GiB or more, more than a server field holds");
    return false;
  }
  tuples_.push_back({copy_.size(), record.streamId, record.baseTime});
  PutInt16(&copy_, kTupleFields);
  PutInt32(&copy_, 8);
  PutInt64(&copy_, 0);  // the stream's key, set at the commit
  PutInt32(&copy_, 8);
  PutInt64(&copy_, record.baseTime);
  PutInt32(&copy_, 1);
  copy_.push_back(record.keyFrame ? 1 : 0);
  PutInt32(&copy_, static_cast<std::int32_t>(body_.size()));
  copy_.insert(copy_.end(), body_.begin(), body_.end());

  added_[record.streamId].Add(record.baseTime);
  return true;
}

bool PgWriter::CommitBatch(std::string* error) {
  if (!inBatch_) {
    Set(error, display_ + ": no batch is open");
    return false;
  }
  bool ok = (tuples_.empty() && newStreams_.empty()) || Send(error);
  if (!ok && noPartition_) {
    // A day this writer had seen was dropped meanwhile (a prune): once
    // more, with the days looked up again.
    for (const NewStream& s : newStreams_) keys_.erase(s.info.id);
    ok = Send(error);
  }
  if (!ok && lockTimedOut_ && error != nullptr) {
    char wait[32];
    std::snprintf(wait, sizeof(wait), "%.1f s", lockTimeoutMs_ / 1000.0);
    *error += std::string(
                  "; another session held the lock for longer than "
                  "the lock timeout (") +
              wait + ")";
  }
  const std::vector<NewStream> added = std::move(newStreams_);
  Clear();
  inBatch_ = false;
  if (!ok) {
    // The batch's streams may have keys from the failed transaction.
    for (const NewStream& s : added) keys_.erase(s.info.id);
  }
  return ok;
}

void PgWriter::RollbackBatch() {
  inBatch_ = false;
  Clear();
}

void PgWriter::Clear() {
  newStreams_.clear();
  added_.clear();
  tuples_.clear();
  copy_.clear();
}

void PgWriter::Failed(std::string* error, const char* outcome) {
  if (error != nullptr) *error += outcome;
  days_.clear();
  if (!conn_) return;
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    conn_.reset();  // the next call connects again
    return;
  }
  if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
    PgResult(PQexec(conn_.get(), "ROLLBACK"));
  }
}

bool PgWriter::Send(std::string* error) {
  noPartition_ = false;
  lockTimedOut_ = false;
  nameTaken_ = false;
  PGconn* conn = conn_.get();
  const char* const kRolledBack = " (the batch was rolled back)";
  if (!Ready(error)) {
    if (error != nullptr) *error += kRolledBack;
    return false;
  }
  conn = conn_.get();
  PgResult begun(PQexec(conn, kBeginSql));
  if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK &&
      PQstatus(conn) != CONNECTION_OK) {
    // A connection that dropped while idle (a server restart, a terminated
    // session) is found here, before anything of the batch was sent: one
    // new connection, then the batch goes as if nothing happened.
    if (!Connect(error)) {
      Failed(error, kRolledBack);
      return false;
    }
    conn = conn_.get();
    begun.reset(PQexec(conn, kBeginSql));
  }
  if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    Set(error, PgError(display_, "cannot begin a batch", begun.get()));
    Failed(error, kRolledBack);
    return false;
  }
  // Partitions first: their creation locks `records`, which this
  // transaction must not hold yet. Days seen to exist are not looked up
  // again (a round trip per batch); a failed commit forgets them, so that a
  // day dropped by a prune is made again.
  for (const Tuple& t : tuples_) {
    const std::int64_t day = DayOf(t.time);
    if (days_.count(day) != 0) continue;
    if (!EnsurePartition(conn, name_, t.time, error, lockTimeoutMs_,
                         &lockTimedOut_)) {
      Failed(error, kRolledBack);
      return false;
    }
    days_.insert(day);
  }
  // A stream that must be the only one of its name is looked for with its
  // name locked: a writer that adds the name at the same time waits for
  // this commit, then finds this stream.
  if (!LockNames(error)) {
    Failed(error, kRolledBack);
    return false;
  }
  for (const NewStream& s : newStreams_) {
    std::int64_t key = 0;
    if ((s.ownName && !NameFree(s.info, error)) ||
        !InsertStream(s.info, &key, error)) {
      Failed(error, kRolledBack);
      return false;
    }
    keys_[s.info.id] = key;
  }
  // A stream row gone from the server since this writer learned its key (a
  // database restored from an older copy) fails the batch, not the process.
  for (const auto& entry : added_) {
    if (keys_.count(entry.first) == 0) {
      Set(error, display_ + ": stream " + StreamText(entry.first) +
                     " is no longer in the store");
      Failed(error, kRolledBack);
      return false;
    }
  }
  if (!tuples_.empty() && !Copy(error)) {
    Failed(error, kRolledBack);
    return false;
  }
  // Each stream's own row, in StreamId order (added_ is a map), so that
  // writers that share a stream take its row lock in one order.
  for (const auto& [id, a] : added_) {
    PgParams p;
    p.Int64(keys_.at(id)).Int64(a.count).Int64(a.firstTime).Int64(a.lastTime);
    if (!PgExec(conn, display_, "cannot update the stream counters",
                kAddCountersSql, &p, error, &lockTimedOut_)) {
      Failed(error, kRolledBack);
      return false;
    }
  }
  PgResult done(PQexec(conn, "COMMIT"));
  if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) {
    Set(error, PgError(display_, "cannot commit a batch", done.get()));
    // A connection lost at COMMIT leaves the outcome unknown.
    Failed(error, PQstatus(conn) == CONNECTION_OK
                      ? kRolledBack
                      : " (the connection was lost while the batch "
                        "committed: it may or may not be in the store)");
    return false;
  }
  return true;
}

bool PgWriter::Copy(std::string* error) {
  PGconn* conn = conn_.get();
  for (const Tuple& t : tuples_) {
    SetInt64(&copy_[t.offset + kTupleStreamOffset], keys_.at(t.stream));
  }
  PgResult start(PQexec(
      conn,
      "COPY records (stream, time, key, body) FROM STDIN (FORMAT binary)"));
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
    Set(error, PgError(display_, "cannot append records", start.get()));
    lockTimedOut_ = PgLockTimedOut(start.get());
    return false;
  }
  std::vector<std::uint8_t> head(kCopySignature, kCopySignature + 11);
  PutInt32(&head, 0);  // flags
  PutInt32(&head, 0);  // header extension
  static_assert(sizeof(kCopySignature) == 11, "the signature ends in a NUL");
  std::vector<std::uint8_t> tail;
  PutInt16(&tail, -1);
  const auto put = [&](const std::vector<std::uint8_t>& bytes) {
    // Sent in pieces that an int holds.
    constexpr std::size_t kPiece = std::size_t{1} << 24;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      if (PQputCopyData(conn, reinterpret_cast<const char*>(bytes.data() + at),
                        static_cast<int>(n)) != 1) {
        return false;
      }
    }
    return true;
  };
  if (head.size() != kCopyHeaderSize || !put(head) || !put(copy_) ||
      !put(tail) || PQputCopyEnd(conn, nullptr) != 1) {
    Set(error, PgError(display_, "cannot append records", conn));
    AbandonCopy();
    return false;
  }
  // The copy's result, then null. Bounded: a connection still in the copy
  // would answer PGRES_COPY_IN for ever.
  constexpr int kMaxAnswers = 4;
  bool ok = true;
  for (int answers = 0;; ++answers) {
    PgResult r(PQgetResult(conn));
    if (!r) break;
    const ExecStatusType status = PQresultStatus(r.get());
    if (answers == kMaxAnswers || status == PGRES_COPY_IN) {
      Set(error, display_ +
                     ": cannot append records: the server did not "
                     "end the copy");
      AbandonCopy();
      return false;
    }
    if (ok && status != PGRES_COMMAND_OK) {
      Set(error, PgError(display_, "cannot append records", r.get()));
      // check_violation: no partition holds a row's time.
      const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      noPartition_ = state != nullptr && std::strcmp(state, "23514") == 0;
      lockTimedOut_ = PgLockTimedOut(r.get());
      ok = false;
    }
  }
  return ok;
}

void PgWriter::AbandonCopy() {
  // Ended, so that the batch is rolled back on this connection; one that
  // cannot leave the copy is closed instead (which rolls it back on the
  // server) and the next call connects again.
  if (!PgAbandonCopy(conn_.get(), "the batch was abandoned")) conn_.reset();
}

}  // namespace RecordStore
}  // namespace Nimbo
