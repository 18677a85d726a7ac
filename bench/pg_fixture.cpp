/*
 * Builds PostgreSQL databases holding the same rows as a cached SQLite store, and supplies the
 * small libpq wrappers this takes. GetPgStore drives it: it obtains the SQLite source, recreates
 * the database through EmptyPgStore, and then on one connection runs MakeStream and CopyRecords in
 * that order, because the copy looks up the stream row the first step inserted. CopyRecords reads
 * SQLite row by row and feeds a CopyStream, which encodes binary COPY data into a buffer and
 * passes it to libpq. Failures travel back as false with the reason in `why`, and finished stores
 * are remembered for the life of the process.
 */
#include "pg_fixture.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "Nimbo/RecordStore/Impl/PgSchema.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Timing.h"

namespace NimboBench {
namespace {

namespace RS = Nimbo::RecordStore;

// COPY data goes to the server in pieces of about this size.
constexpr std::size_t kCopyChunk = 1 << 20;

// Binary COPY rows (stream, time, id, key, body), sent as they fill a chunk.
class CopyStream {
 public:
  // The connection must already be in COPY IN state before the first flush. The signature is 11
  // bytes because its closing zero byte counts, and here that is the string literal's own
  // terminator.
  explicit CopyStream(PGconn* conn) : conn_(conn) {
    static const char kHead[] = "PGCOPY\n\377\r\n";
    buffer_.assign(kHead, kHead + 11);
    Int32(0);  // flags
    Int32(0);  // header extension length
  }

  bool Row(std::int64_t stream, std::int64_t time, std::int64_t id, bool key,
           const void* body, std::size_t size) {
    // A row is its field count, then each field as a byte length and its data. With the fixed
    // fields that makes 47 bytes plus the body: 2 for the count, 3 x 12 for the integers, 5 for
    // the flag and 4 for the body's length. An empty body has length 0, which is an empty value;
    // NULL would be length -1.
    Int16(5);
    Int32(8);
    Int64(stream);
    Int32(8);
    Int64(time);
    Int32(8);
    Int64(id);
    Int32(1);
    buffer_.push_back(key ? 1 : 0);
    Int32(static_cast<std::int32_t>(size));
    const auto* bytes = static_cast<const char*>(body);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    // The test comes after the append, so a piece holds whole rows here and may run past
    // kCopyChunk by up to the last row.
    return buffer_.size() < kCopyChunk || Flush();
  }

  bool End() {
    // A field count of -1 is the format's trailer. PQputCopyEnd only hands over the end of the
    // data; whether the server accepted the rows shows in the next PQgetResult, which the caller
    // must read.
    Int16(-1);
    return Flush() && PQputCopyEnd(conn_, nullptr) == 1;
  }

 private:
  bool Flush() {
    // libpq takes its own copy of the data, so the buffer can be cleared at once; clearing keeps
    // its capacity for the next chunk.
    const bool ok = PQputCopyData(conn_, buffer_.data(),
                                  static_cast<int>(buffer_.size())) == 1;
    buffer_.clear();
    return ok;
  }
  void Int16(std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    buffer_.push_back(static_cast<char>(u >> 8));
    buffer_.push_back(static_cast<char>(u));
  }
  void Int32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) {
      buffer_.push_back(static_cast<char>(u >> shift));
    }
  }
  void Int64(std::int64_t v) {
    std::uint8_t bytes[8];
    PutBigEndian64(v, bytes);
    buffer_.insert(buffer_.end(), bytes, bytes + 8);
  }

  PGconn* conn_;
  std::vector<char> buffer_;
};

// The engine makes the store (as a writer's first start does); the stream
// goes in as the writer adds one, with no counters yet.
bool MakeStream(PgConnection& conn, std::string* why) {
  if (!RS::EnsureSchema(conn.get(), conn.name(), true, why)) return false;
  std::uint8_t sid[17];
  RS::EncodeStreamId(StoreStream(), sid);
  if (!conn.Prepare(
          "add_stream",
          "INSERT INTO streams (sid, name, codec) VALUES ($1, $2, $3)", 3,
          why)) {
    return false;
  }
  static const char kName[] = "bench video";
  // The name goes without its terminating zero, as 11 bytes. The codec is an empty byte string and
  // not NULL, since Run gives empty values a non-null pointer.
  PgResult added(
      PgParams()
          .Bytes(sid, sizeof sid)
          .Bytes(reinterpret_cast<const std::uint8_t*>(kName), sizeof kName - 1)
          .Bytes(nullptr, 0)
          .Run(conn.get(), "add_stream"));
  if (added.status() != PGRES_COMMAND_OK) {
    *why = "cannot add the stream: " + conn.Error();
    return false;
  }
  return true;
}

// Copies every record of the SQLite store `source` into the store on
// `conn`, in one transaction.
bool CopyRecords(const StoreFile& source, PgConnection& conn,
                 std::string* why) {
  std::uint8_t sid[17];
  RS::EncodeStreamId(StoreStream(), sid);
  if (!conn.Prepare("stream_key", RS::kPgStreamKeySql, 1, why)) return false;
  PgResult key(PgParams().Bytes(sid, sizeof sid).Run(conn.get(), "stream_key"));
  if (key.status() != PGRES_TUPLES_OK || PQntuples(key.get()) != 1) {
    *why = "the store has no stream: " + conn.Error();
    return false;
  }
  // Run asks for binary results, so the key arrives as eight big-endian bytes and not as digits.
  const std::int64_t stream = GetBigEndian64(PQgetvalue(key.get(), 0, 0));

  // The partitions, as the writer makes them (times after 1970 here).
  for (std::int64_t time = source.firstTime; time <= source.lastTime;
       time = RS::PartitionBoundsOf(time).to) {
    if (!RS::EnsurePartition(conn.get(), conn.name(), time, why)) return false;
  }
  if (!conn.Exec("BEGIN", why)) return false;
  // Ids from the store's sequence, as the writer takes them.
  PgResult first(PQexec(conn.get(), "SELECT nextval('records_id_seq')"));
  if (first.status() != PGRES_TUPLES_OK) {
    *why = conn.Error();
    return false;
  }
  // PQexec returns text, unlike PgParams::Run, hence the decimal parsing.
  const std::int64_t firstId =
      std::strtoll(PQgetvalue(first.get(), 0, 0), nullptr, 10);
  // Moves the sequence to the last id the copy will use. With a first id of 1 and 1000 records it
  // is set to 1000, the rows take 1 to 1000, and the next nextval gives 1001. Sequence changes are
  // not undone by a rollback.
  const std::string reserve =
      "SELECT setval('records_id_seq', " +
      std::to_string(firstId + static_cast<std::int64_t>(source.records) - 1) +
      ")";
  if (!conn.Exec(reserve.c_str(), why)) return false;

  sqlite3* db = nullptr;
  sqlite3_stmt* rows = nullptr;
  // The statement must be finalized before the close, as sqlite3_close refuses while one is open.
  // Both calls accept null, so this works after a failed open or prepare too. Error text has to be
  // taken from `db` first.
  auto closeSource = [&] {
    sqlite3_finalize(rows);
    sqlite3_close(db);
  };
  if (sqlite3_open_v2(source.path.c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT time, key, body FROM records ORDER BY id",
                         -1, &rows, nullptr) != SQLITE_OK) {
    *why = source.path + ": " + sqlite3_errmsg(db);
    closeSource();
    return false;
  }
  PgResult copy(PQexec(conn.get(),
                       "COPY records (stream, time, id, key, body) FROM STDIN "
                       "(FORMAT binary)"));
  if (copy.status() != PGRES_COPY_IN) {
    *why = conn.Error();
    closeSource();
    return false;
  }
  CopyStream out(conn.get());
  std::int64_t id = firstId;
  bool sent = true;
  int rc;
  // The blob belongs to SQLite and lasts until the next step, which is enough because Row copies
  // it. The loop also ends on a read error; the comparison of counts further down then catches the
  // missing rows.
  while (sent && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
    sent = out.Row(stream, sqlite3_column_int64(rows, 0), id++,
                   sqlite3_column_int64(rows, 1) != 0,
                   sqlite3_column_blob(rows, 2),
                   static_cast<std::size_t>(sqlite3_column_bytes(rows, 2)));
  }
  closeSource();
  if (!sent || !out.End()) {
    *why = "COPY: " + conn.Error();
    return false;
  }
  // Replaces the COPY IN result with the command's final one. The results after it must be read
  // until null, or libpq will not accept another command on this connection.
  copy.Reset(PQgetResult(conn.get()));
  if (copy.status() != PGRES_COMMAND_OK) {
    *why = "COPY: " + conn.Error();
    return false;
  }
  while (PGresult* more = PQgetResult(conn.get())) PQclear(more);
  // Checked before the commit, so a mismatch leaves the transaction open and the rows are rolled
  // back when the caller's connection closes.
  if (id - firstId != static_cast<std::int64_t>(source.records)) {
    *why = "the SQLite store holds " + std::to_string(id - firstId) +
           " records, not " + std::to_string(source.records);
    return false;
  }
  // The counters commit together with the rows they describe. VACUUM cannot run inside a
  // transaction block, so it has to follow the COMMIT.
  const std::string counters =
      "UPDATE streams SET record_count = " + std::to_string(source.records) +
      ", first_time = " + std::to_string(source.firstTime) +
      ", last_time = " + std::to_string(source.lastTime) +
      " WHERE id = " + std::to_string(stream);
  // What a site's autovacuum would do soon after: statistics for the
  // planner, hint bits and the visibility map.
  return conn.Exec(counters.c_str(), why) && conn.Exec("COMMIT", why) &&
         conn.Exec("VACUUM (ANALYZE) records", why);
}

bool HaveServer(std::string* why) {
  if (!PgServer().empty()) return true;
  *why = "no server: run the PostgreSQL benchmarks with bench/pg_bench.sh";
  return false;
}

}  // namespace

std::string PgServer() {
  const char* name = std::getenv("NIMBO_PG_STORE");
  return name != nullptr ? name : "";
}

std::string PgStoreName(const std::string& database) {
  return PgServer() + " dbname=" + database;
}

PgConnection::~PgConnection() { PQfinish(conn_); }

bool PgConnection::Open(const std::string& conninfo, std::string* why) {
  // Reopening drops any earlier connection; PQfinish ignores null. A failed attempt still leaves a
  // connection object behind, from which Error reads the reason.
  PQfinish(conn_);
  conn_ = PQconnectdb(conninfo.c_str());
  name_ = conninfo;
  if (PQstatus(conn_) != CONNECTION_OK) {
    *why = "cannot connect to the server: " + Error();
    return false;
  }
  return true;
}

bool PgConnection::Exec(const char* sql, std::string* why) {
  PgResult result(PQexec(conn_, sql));
  // Statements such as SELECT setval return rows, so that status counts as success as well; the
  // rows are discarded.
  if (result.status() == PGRES_COMMAND_OK ||
      result.status() == PGRES_TUPLES_OK) {
    return true;
  }
  *why = std::string(sql) + ": " + Error();
  return false;
}

bool PgConnection::Prepare(const char* name, const char* sql, int parameters,
                           std::string* why) {
  // No parameter types are given, so the server infers them from the statement, and the binary
  // values bound later must have the matching width.
  PgResult result(PQprepare(conn_, name, sql, parameters, nullptr));
  if (result.status() == PGRES_COMMAND_OK) return true;
  *why = std::string(sql) + ": " + Error();
  return false;
}

std::string PgConnection::Error() const {
  std::string text = conn_ != nullptr ? PQerrorMessage(conn_) : "no connection";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void PutBigEndian64(std::int64_t value, std::uint8_t out[8]) {
  const auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    // The top byte goes first: 258 gives six zero bytes, then 1 (258 >> 8), then 2.
    out[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  }
}

std::int64_t GetBigEndian64(const char* in) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) {
    // The cast keeps a byte of 128 or more from being sign-extended where char is signed, which
    // would set all the higher bits.
    u = (u << 8) | static_cast<std::uint8_t>(in[i]);
  }
  return static_cast<std::int64_t>(u);
}

PgParams& PgParams::Int8(std::int64_t value) {
  // Eight bytes, not eight bits. Values bind to $1, $2 and so on in the order of the calls.
  values_.emplace_back(8);
  PutBigEndian64(value, values_.back().data());
  return *this;
}

PgParams& PgParams::Bytes(const std::uint8_t* data, std::size_t size) {
  values_.emplace_back(data, data + size);
  return *this;
}

// The pointer arrays refer into values_ and serve only for this call. The caller owns the returned
// result and must clear it, usually by wrapping it in a PgResult.
PGresult* PgParams::Run(PGconn* conn, const char* name) const {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const std::vector<std::uint8_t>& v : values_) {
    // A null pointer would be SQL's NULL; an empty value is not.
    values.push_back(v.empty() ? "" : reinterpret_cast<const char*>(v.data()));
    lengths.push_back(static_cast<int>(v.size()));
    formats.push_back(1);
  }
  return PQexecPrepared(conn, name, static_cast<int>(values.size()),
                        values.data(), lengths.data(), formats.data(), 1);
}

bool EmptyPgStore(const std::string& database, std::string* name,
                  std::string* why) {
  if (!HaveServer(why)) return false;
  PgConnection admin;
  const std::string drop = "DROP DATABASE IF EXISTS " + database;
  const std::string create = "CREATE DATABASE " + database;
  // Connects by the server's own name, since a database cannot be dropped from a session connected
  // to it. DROP and CREATE DATABASE are sent separately because neither may run in a transaction
  // block, which a combined string would imply. The raised message level silences the notice when
  // there is nothing to drop.
  if (!admin.Open(PgServer(), why) ||
      !admin.Exec("SET client_min_messages = warning", why) ||
      !admin.Exec(drop.c_str(), why) || !admin.Exec(create.c_str(), why)) {
    return false;
  }
  *name = PgStoreName(database);
  return true;
}

bool SetBodyStorage(const std::string& name, const char* storage,
                    std::string* why) {
  PgConnection conn;
  // PostgreSQL applies the setting to values written afterwards and does not rewrite existing
  // rows, so it matters when this is called.
  const std::string sql =
      std::string("ALTER TABLE records ALTER COLUMN body SET STORAGE ") +
      storage;
  return conn.Open(name, why) && conn.Exec(sql.c_str(), why);
}

bool GetPgStore(std::uint64_t records, PgStore* store, std::string* why,
                std::size_t payload) {
  // Keyed by record count and payload, with no lock. Only complete stores are entered, so a failed
  // attempt is made again on the next call.
  static std::map<std::pair<std::uint64_t, std::size_t>, PgStore> made;
  const auto found = made.find({records, payload});
  if (found != made.end()) {
    *store = found->second;
    return true;
  }
  PgStore result;
  if (!HaveServer(why) || !GetStore(records, &result.source, why, payload))
    return false;
  // 1000 records of the small payload give nimbo_store_1000; another payload of 65536 bytes gives
  // nimbo_store_1000x65536, so sizes do not overwrite each other.
  const std::string database =
      "nimbo_store_" + std::to_string(records) +
      (payload == kSmallPayload ? "" : "x" + std::to_string(payload));

  if (!EmptyPgStore(database, &result.name, why)) return false;
  std::fprintf(stderr, "loading %llu records of %zu bytes into %s\n",
               static_cast<unsigned long long>(records), payload,
               database.c_str());
  // The time reported covers the schema, the copy and the vacuum, but not making the SQLite source
  // or creating the database.
  const Clock::time_point start = Clock::now();
  PgConnection conn;
  if (!conn.Open(result.name, why) || !MakeStream(conn, why) ||

      !CopyRecords(result.source, conn, why)) {
    *why = database + ": " + *why;
    return false;
  }
  std::fprintf(stderr, "loaded %s in %.1f s\n", database.c_str(),
               NsSince(start) / 1e9);
  made[{records, payload}] = result;
  *store = result;
  return true;
}

}  // namespace NimboBench
