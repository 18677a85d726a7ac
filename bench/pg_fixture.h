// Record stores on a PostgreSQL server for the server engine's benchmarks.
//
// The server is the one bench/pg_cluster.sh starts: NIMBO_PG_STORE names it
// (a libpq keyword string; the password comes from PGPASSFILE). Each store
// is a database of its own on it, holding the same records as the SQLite
// store of the same size that StoreFixture makes (made first, and kept in
// its cache), so that the two engines read the same rows. The engine's own
// schema code makes the store; the stream and then the records go in as a
// site would import an archive, the records with one binary COPY, their ids
// taken from the store's sequence and the stream's counters set as the
// writer keeps them.
//
// Used from the benchmark's thread only, apart from PgConnection, which a
// thread may own.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "StoreFixture.h"

namespace NimboBench {

// The server's store name from NIMBO_PG_STORE, or empty when it is unset.
std::string PgServer();

// The name of database `database` on the server: the server's name with
// its dbname replaced (in a keyword string the last one counts).
std::string PgStoreName(const std::string& database);

// One libpq connection, closed by the destructor. Not copyable.
class PgConnection {
 public:
  PgConnection() = default;
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  bool Open(const std::string& conninfo, std::string* why);
  // Runs `sql` (no parameters); false, with `why` set, unless it succeeds.
  bool Exec(const char* sql, std::string* why);
  // Prepares `sql` as statement `name`.
  bool Prepare(const char* name, const char* sql, int parameters,
               std::string* why);
  PGconn* get() const { return conn_; }
  const std::string& name() const { return name_; }
  std::string Error() const;

 private:
  PGconn* conn_ = nullptr;
  std::string name_;
};

// A result, cleared by the destructor.
class PgResult {
 public:
  explicit PgResult(PGresult* result = nullptr) : result_(result) {}
  ~PgResult() { PQclear(result_); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  void Reset(PGresult* result) {
    PQclear(result_);
    result_ = result;
  }
  PGresult* get() const { return result_; }
  ExecStatusType status() const { return PQresultStatus(result_); }

 private:
  PGresult* result_;
};

// Big-endian integers, as binary parameters and results carry them.
void PutBigEndian64(std::int64_t value, std::uint8_t out[8]);
std::int64_t GetBigEndian64(const char* in);

// Binary parameters of a prepared statement: int8 values and byte strings,
// kept here until the call.
class PgParams {
 public:
  PgParams& Int8(std::int64_t value);
  PgParams& Bytes(const std::uint8_t* data, std::size_t size);
  // Runs prepared statement `name` with binary results.
  PGresult* Run(PGconn* conn, const char* name) const;

 private:
  std::vector<std::vector<std::uint8_t>> values_;
};

// Makes database `database` anew, empty, and sets `name` to its store name.
// `database` is one of the benchmarks' own names (an SQL identifier).
bool EmptyPgStore(const std::string& database, std::string* name,
                  std::string* why);

// Sets the `body` column of the store `name` to PostgreSQL's storage
// `storage` ("external": long bodies out of line, uncompressed; "extended",
// the default: compressed first when that saves room). Partitions made later
// take it from `records`. For what-if runs: coded video does not compress,
// and trying costs every write.
bool SetBodyStorage(const std::string& name, const char* storage,
                    std::string* why);

struct PgStore {
  std::string name;  // the store name the engine opens
  StoreFile source;  // the SQLite store it copies
};

// The store of `records` records of `payload` bytes: made on first use in
// this process (the cluster is thrown away at the end of the run).
bool GetPgStore(std::uint64_t records, PgStore* store, std::string* why,
                std::size_t payload = kSmallPayload);

}  // namespace NimboBench
