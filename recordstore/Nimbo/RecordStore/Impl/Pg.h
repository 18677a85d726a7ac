// Thin owners of libpq handles and the store's common texts for a store on
// a PostgreSQL server: connecting, binary parameters, statements with binary
// results, and readers of binary columns that check each value's length.
// Every error text names the store by its display name (no password).
//
// A connection is used by one thread at a time; the functions here block on
// the server unless they say otherwise.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Nimbo {
namespace RecordStore {

struct PgConnectionCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionCloser>;

struct PgResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

// How long a connection attempt may take unless the name says otherwise
// (its own connect_timeout wins).
constexpr int kDefaultConnectTimeoutS = 10;

// Connects to the server store `name` (a URI or keyword string, see
// StoreName.h). Null, with `error` set ("<display>: cannot connect: ..."),
// when no connection can be had. TCP keepalives and a user timeout make a
// call on a server that vanished without a word fail after about 30 s
// (unless the name sets its own). The connection drops the server's notices
// (a CREATE ... IF NOT EXISTS would print them on stderr).
PgConnection PgConnect(const std::string& name, std::string* error,
                       int connectTimeoutS = kDefaultConnectTimeoutS);

// "<display>: <what>: <the server's or libpq's message>", one line.
std::string PgError(const std::string& display, const char* what,
                    const PGconn* conn);
std::string PgError(const std::string& display, const char* what,
                    const PGresult* result);

// The message of a failed `result` (or of `conn` when there is no result),
// on one line, without a store name.
std::string PgMessage(const PGresult* result, const PGconn* conn);

// Bound parameters in binary form; the values are copied in.
class PgParams {
 public:
  PgParams& Int64(std::int64_t v);
  PgParams& Int32(std::int32_t v);
  PgParams& Bool(bool v);
  PgParams& Bytes(const void* data, std::size_t size);
  PgParams& Text(const std::string& text);  // sent in text form
  void Clear();

  int count() const { return static_cast<int>(lengths_.size()); }
  // Valid until the next change of the parameters.
  const char* const* values();
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  const Oid* types() const { return types_.data(); }

 private:
  void Add(Oid type, const void* data, std::size_t size, int format);

  std::vector<char> bytes_;
  std::vector<std::size_t> offsets_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<Oid> types_;
  std::vector<const char*> pointers_;
};

// Runs `sql` with `params` (binary results). Null, with `error` set to
// PgError(display, what, ...), unless the status is PGRES_COMMAND_OK or
// PGRES_TUPLES_OK; then `*lockTimedOut`, when not null, tells whether the
// statement waited for a lock past the session's lock_timeout.
PgResult PgExec(PGconn* conn, const std::string& display, const char* what,
                const char* sql, PgParams* params, std::string* error,
                bool* lockTimedOut = nullptr);
// As PgExec, for a statement prepared under `statement`.
PgResult PgExecPrepared(PGconn* conn, const std::string& display,
                        const char* what, const char* statement,
                        PgParams* params, std::string* error);
// Prepares `sql` under `statement` with the parameter types of `params`.
bool PgPrepare(PGconn* conn, const std::string& display, const char* statement,
               const char* sql, PgParams* params, std::string* error);

// Rolls back the transaction it began unless it was committed, however the
// work ends.
class PgTransaction {
 public:
  explicit PgTransaction(PGconn* conn) : conn_(conn) {}
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;

  // Runs `begin` ("BEGIN", or one with an isolation level).
  bool Begin(const std::string& display, std::string* error,
             const char* begin = "BEGIN");
  bool Commit(const std::string& display, std::string* error);

 private:
  PGconn* const conn_;
  bool open_ = false;
};

// Sets `*error` when `error` is not null.
inline void PgSetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Whether `result` holds an error's or a good status.
bool PgOk(const PGresult* result);

// Whether a failed `result` is a wait for a lock that ran past the
// session's lock_timeout (SQLSTATE 55P03, lock_not_available).
bool PgLockTimedOut(const PGresult* result);

// Ends a COPY FROM STDIN that cannot go on (a send failed, or the server
// did not close it): tells the server to abandon it with `why`, then
// collects its answers until there are none, a bounded number of them.
// True when the connection is out of the copy (its transaction, if one is
// open, failed and waits for a ROLLBACK); false when it is lost or still in
// the copy: it is of no further use then, and closing it rolls back.
bool PgAbandonCopy(PGconn* conn, const char* why);

// Binary column readers: false when the value is null or not of the size of
// its type (a column of another type than the schema's).
bool PgGetInt64(const PGresult* r, int row, int column, std::int64_t* v);
bool PgGetInt32(const PGresult* r, int row, int column, std::int32_t* v);
bool PgGetBool(const PGresult* r, int row, int column, bool* v);
// The bytes of a bytea or text column; they live as long as `r`.
bool PgGetBytes(const PGresult* r, int row, int column,
                const std::uint8_t** data, std::size_t* size);

// Big-endian integers as the binary protocol sends them.
inline std::int64_t PgReadInt64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace RecordStore
}  // namespace Nimbo
