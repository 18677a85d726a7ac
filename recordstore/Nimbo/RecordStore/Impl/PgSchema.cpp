#include "Nimbo/RecordStore/Impl/PgSchema.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

constexpr std::int64_t kDayMs = 86400000;

// Advisory lock keys: the application id in the high half, what the lock
// guards in the low one.
constexpr std::int64_t kSchemaLockKey =
    (static_cast<std::int64_t>(kApplicationId) << 32) | 1;
constexpr std::int64_t kPartitionLockKey =
    (static_cast<std::int64_t>(kApplicationId) << 32) | 2;

constexpr const char kCreateSchemaSql[] =
    "CREATE TABLE nimbo_store("
    " application_id integer NOT NULL,"
    " schema_version integer NOT NULL);"
    "CREATE TABLE streams("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " sid bytea NOT NULL UNIQUE,"
    " name text NOT NULL,"
    " codec bytea NOT NULL,"
    " record_count bigint NOT NULL DEFAULT 0,"
    " first_time bigint NOT NULL DEFAULT 0,"
    " last_time bigint NOT NULL DEFAULT 0);"
    "CREATE SEQUENCE records_id_seq AS bigint;"
    "CREATE TABLE records("
    " stream bigint NOT NULL,"
    " time bigint NOT NULL,"
    " id bigint NOT NULL DEFAULT nextval('records_id_seq'),"
    " key boolean NOT NULL,"
    " body bytea NOT NULL) PARTITION BY RANGE (time);"
    "ALTER SEQUENCE records_id_seq OWNED BY records.id;"
    "CREATE INDEX records_by_time ON records (stream, time, id);"
    "CREATE INDEX key_records_by_time ON records (stream, time, id)"
    " WHERE key;";

// The columns a store's tables must have, with their types.
struct Column {
  const char* table;
  const char* name;
  const char* type;
};
constexpr Column kColumns[] = {
    {"nimbo_store", "application_id", "integer"},
    {"nimbo_store", "schema_version", "integer"},
    {"streams", "id", "bigint"},
    {"streams", "sid", "bytea"},
    {"streams", "name", "text"},
    {"streams", "codec", "bytea"},
    {"streams", "record_count", "bigint"},
    {"streams", "first_time", "bigint"},
    {"streams", "last_time", "bigint"},
    {"records", "stream", "bigint"},
    {"records", "time", "bigint"},
    {"records", "id", "bigint"},
    {"records", "key", "boolean"},
    {"records", "body", "bytea"},
};

// Which of the store's relations exist (in the connection's search_path).
constexpr const char kRelationsSql[] =
    "SELECT to_regclass('nimbo_store') IS NOT NULL,"
    " to_regclass('streams') IS NOT NULL,"
    " to_regclass('records') IS NOT NULL,"
    " to_regclass('records_by_time') IS NOT NULL,"
    " to_regclass('key_records_by_time') IS NOT NULL";

constexpr const char kColumnsSql[] =
    "SELECT c.relname::text, a.attname::text,"
    " format_type(a.atttypid, a.atttypmod)"
    " FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
    " WHERE a.attrelid IN (to_regclass('nimbo_store'), to_regclass('streams'),"
    " to_regclass('records')) AND a.attnum > 0 AND NOT a.attisdropped";

std::string Text(const PGresult* r, int row, int column) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!PgGetBytes(r, row, column, &data, &size)) return std::string();
  return std::string(reinterpret_cast<const char*>(data), size);
}

enum class Found { kStore, kEmpty, kFailed };

// Checks the layout; kEmpty when none of the store's tables exists.
Found Inspect(PGconn* conn, const std::string& display, std::string* error) {
  PgResult r = PgExec(conn, display, "cannot read the database's tables",
                      kRelationsSql, nullptr, error);
  if (!r) return Found::kFailed;
  bool has[5] = {};
  for (int i = 0; i < 5; ++i) {
    if (!PgGetBool(r.get(), 0, i, &has[i])) {
      PgSetError(error, display + ": cannot read the database's tables");
      return Found::kFailed;
    }
  }
  if (!has[0] && !has[1] && !has[2]) {
    PgSetError(error, display + ": not a record store (an empty database)");
    return Found::kEmpty;
  }
  if (!has[0]) {
    PgSetError(error, display +
                          ": not a record store (it holds a streams or records "
                          "table but no nimbo_store)");
    return Found::kFailed;
  }

  PgResult store = PgExec(
      conn, display, "not a record store",
      "SELECT application_id, schema_version FROM nimbo_store", nullptr, error);
  if (!store) return Found::kFailed;
  std::int32_t app = 0;
  std::int32_t version = 0;
  if (PQntuples(store.get()) != 1 || !PgGetInt32(store.get(), 0, 0, &app) ||
      !PgGetInt32(store.get(), 0, 1, &version)) {
    PgSetError(error,
               display +
                   ": not a record store (its nimbo_store table does not "
                   "hold one row of two integers)");
    return Found::kFailed;
  }
  if (app != kApplicationId) {
    char text[64];
    std::snprintf(text, sizeof text,
                  ": not a record store (application id 0x%08X)",
                  static_cast<unsigned>(app));
    PgSetError(error, display + text);
    return Found::kFailed;
  }
  if (version != kPgSchemaVersion) {
    PgSetError(error, display + ": record store of schema version " +
                          std::to_string(version) +
                          ", this build reads version " +
                          std::to_string(kPgSchemaVersion));
    return Found::kFailed;
  }

  PgResult columns = PgExec(conn, display, "cannot read the database's tables",
                            kColumnsSql, nullptr, error);
  if (!columns) return Found::kFailed;
  std::set<std::pair<std::string, std::string>> have;
  for (int row = 0; row < PQntuples(columns.get()); ++row) {
    have.emplace(
        Text(columns.get(), row, 0) + "." + Text(columns.get(), row, 1),
        Text(columns.get(), row, 2));
  }
  for (const Column& c : kColumns) {
    const std::string name = std::string(c.table) + "." + c.name;
    if (have.count({name, c.type}) == 0) {
      PgSetError(error, display +
                            ": not a record store (a table of another "
                            "shape: no column " +
                            name + " of type " + c.type + ")");
      return Found::kFailed;
    }
  }
  if (!has[1] || !has[2] || !has[3] || !has[4]) {
    PgSetError(error, display +
                          ": not a record store (a table or an index of "
                          "the store is missing)");
    return Found::kFailed;
  }
  return Found::kStore;
}

// Sets the transaction's lock_timeout and takes the advisory lock `key`;
// `lockTimedOut` (may be null) says whether a failure was the timeout's.
bool LockWithin(PGconn* conn, const std::string& display, std::int64_t key,
                int lockTimeoutMs, std::string* error,
                bool* lockTimedOut = nullptr) {
  PgParams timeout;
  timeout.Text(std::to_string(lockTimeoutMs < 0 ? 0 : lockTimeoutMs));
  if (!PgExec(conn, display, "cannot set the lock timeout",
              "SELECT set_config('lock_timeout', $1::text, true)", &timeout,
              error)) {
    return false;
  }
  PgParams lock;
  lock.Int64(key);
  if (!PgExec(conn, display,
              "another writer held the store's lock for longer than the lock "
              "timeout",
              "SELECT pg_advisory_xact_lock($1)", &lock, error, lockTimedOut)) {
    return false;
  }
  // What the lock's last holder created must be seen now: the session's
  // catalog caches take in other sessions' changes only when it locks a
  // relation (an advisory lock does not), and to_regclass reads those
  // caches. Reading pg_class locks it.
  return static_cast<bool>(PgExec(conn, display, "cannot read the catalog",
                                  "SELECT 1 FROM pg_catalog.pg_class LIMIT 0",
                                  nullptr, error));
}

}  // namespace

bool IsReadOnlyServer(PGconn* conn, const std::string& name, bool* readOnly,
                      std::string* error) {
  const std::string display = StoreDisplayName(name);
  PgResult r = PgExec(conn, display, "cannot ask the server whether it writes",
                      "SELECT pg_is_in_recovery() OR"
                      " current_setting('transaction_read_only') = 'on'",
                      nullptr, error);
  if (!r) return false;
  if (!PgGetBool(r.get(), 0, 0, readOnly)) {
    PgSetError(error, display + ": cannot ask the server whether it writes");
    return false;
  }
  return true;
}

bool CheckSchema(PGconn* conn, const std::string& name, std::string* error) {
  return Inspect(conn, StoreDisplayName(name), error) == Found::kStore;
}

bool EnsureSchema(PGconn* conn, const std::string& name, bool create,
                  std::string* error, int lockTimeoutMs) {
  const std::string display = StoreDisplayName(name);
  bool readOnly = false;
  if (!IsReadOnlyServer(conn, name, &readOnly, error)) return false;
  if (readOnly) {
    PgSetError(error,
               display +
                   " is a read-only server (a hot standby): record on the "
                   "primary");
    return false;
  }
  const Found found = Inspect(conn, display, error);
  if (found == Found::kStore) return true;
  if (!create) return false;
  // Writers that start together on an empty database: the first makes the
  // store, the others find it once they have the lock. Without the lock a
  // look may also have caught a store being made half (its tables are
  // looked up one by one, and the maker's commit may fall between): only
  // the look under the lock counts.
  PgTransaction transaction(conn);
  if (!transaction.Begin(display, error) ||
      !LockWithin(conn, display, kSchemaLockKey, lockTimeoutMs, error)) {
    return false;
  }
  const Found again = Inspect(conn, display, error);
  if (again == Found::kFailed) return false;
  if (again == Found::kEmpty) {
    PgResult created(PQexec(conn, kCreateSchemaSql));
    if (!PgOk(created.get())) {
      PgSetError(error, PgError(display, "cannot create the record store",
                                created.get()));
      return false;
    }
    PgParams values;
    values.Int32(kApplicationId).Int32(kPgSchemaVersion);
    if (!PgExec(conn, display, "cannot create the record store",
                "INSERT INTO nimbo_store(application_id, schema_version)"
                " VALUES ($1, $2)",
                &values, error)) {
      return false;
    }
  }
  if (!transaction.Commit(display, error)) return false;
  // The first look's "an empty database" is no failure once the store is
  // there: callers may print whatever `error` holds.
  if (error != nullptr) error->clear();
  return true;
}

PartitionBounds PartitionBoundsOf(std::int64_t time) {
  PartitionBounds b;
  std::int64_t day = time / kDayMs;
  if (time % kDayMs < 0) --day;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (day < kMin / kDayMs || (day == kMin / kDayMs && kMin % kDayMs != 0)) {
    b.fromMin = true;
    b.from = kMin;
  } else {
    b.from = day * kDayMs;
  }
  if (b.from > kMax - kDayMs) {
    b.toMax = true;
    b.to = kMax;
  } else {
    b.to = (b.fromMin ? (day + 1) * kDayMs : b.from + kDayMs);
  }
  return b;
}

std::string PartitionName(std::int64_t time) {
  std::int64_t z = time / kDayMs;
  if (time % kDayMs < 0) --z;
  // Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
  // civil_from_days).
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe =
      (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++year;
  char text[48];
  std::snprintf(text, sizeof text, "records_d%s%04lld%02lld%02lld",
                year < 0 ? "n" : "",
                static_cast<long long>(year < 0 ? -year : year),
                static_cast<long long>(m), static_cast<long long>(d));
  return text;
}

std::string PgDayReadSql(const char* recordsSql, std::int64_t time) {
  static constexpr const char kFrom[] = " FROM records WHERE ";
  const std::string sql = recordsSql;
  const std::size_t at = sql.find(kFrom);
  if (at == std::string::npos || sql.find(kFrom, at + 1) != std::string::npos) {
    return std::string();
  }
  // PartitionName makes letters, digits and '_' only: quoting needs no
  // escapes, in the identifier nor in the literal of its regclass.
  const std::string table = "\"" + PartitionName(time) + "\"";
  return sql.substr(0, at) + " FROM " + table +
         " WHERE (SELECT relispartition FROM pg_class WHERE oid = '" + table +
         "'::regclass) AND " + sql.substr(at + sizeof kFrom - 1);
}

bool EnsurePartition(PGconn* conn, const std::string& name, std::int64_t time,
                     std::string* error, int lockTimeoutMs,
                     bool* lockTimedOut) {
  if (lockTimedOut != nullptr) *lockTimedOut = false;
  const std::string display = StoreDisplayName(name);
  const std::string partition = PartitionName(time);
  PgParams relation;
  relation.Text(partition);
  const char* const kExistsSql = "SELECT to_regclass($1::text) IS NOT NULL";
  PgResult exists = PgExec(conn, display, "cannot look up a partition",
                           kExistsSql, &relation, error);
  bool found = false;
  if (!exists) return false;
  if (!PgGetBool(exists.get(), 0, 0, &found)) {
    PgSetError(error, display + ": cannot look up a partition");
    return false;
  }
  if (found) return true;

  PgTransaction own(conn);
  const bool inside = PQtransactionStatus(conn) != PQTRANS_IDLE;
  if (!inside && !own.Begin(display, error)) return false;
  PgResult previous =
      PgExec(conn, display, "cannot read the lock timeout",
             "SELECT current_setting('lock_timeout')", nullptr, error);
  if (!previous) return false;
  const std::string restore = Text(previous.get(), 0, 0);
  if (!LockWithin(conn, display, kPartitionLockKey, lockTimeoutMs, error,
                  lockTimedOut)) {
    return false;
  }
  // Another writer may have made the day while this one waited for the
  // lock: only a look under the lock decides (a fresh read of the catalog,
  // not a name lookup that may still answer from before the wait).
  const char* const kMadeSql =
      "SELECT EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n"
      " ON n.oid = c.relnamespace"
      " WHERE c.relname = $1 AND n.nspname = current_schema())";
  PgResult made = PgExec(conn, display, "cannot look up a partition", kMadeSql,
                         &relation, error);
  if (!made) return false;
  bool madeMeanwhile = false;
  if (!PgGetBool(made.get(), 0, 0, &madeMeanwhile)) {
    PgSetError(error, display + ": cannot look up a partition");
    return false;
  }
  if (!madeMeanwhile) {
    // Names and bounds come from integers only: nothing of the caller's
    // reaches the statements' text. The day is made apart and attached:
    // attaching takes a lock on `records` that neither readers nor other
    // writers' batches wait for, where creating it as a partition would
    // lock them all out until this transaction ends.
    const PartitionBounds b = PartitionBoundsOf(time);
    const std::string create =
        "CREATE TABLE " + partition + " (LIKE records INCLUDING DEFAULTS)";
    const std::string attach =
        "ALTER TABLE records ATTACH PARTITION " + partition +
        " FOR VALUES FROM (" +
        (b.fromMin ? std::string("MINVALUE") : std::to_string(b.from)) +
        ") TO (" + (b.toMax ? std::string("MAXVALUE") : std::to_string(b.to)) +
        ")";
    if (!PgExec(conn, display, "cannot create a partition", create.c_str(),
                nullptr, error, lockTimedOut) ||
        !PgExec(conn, display, "cannot attach a partition", attach.c_str(),
                nullptr, error, lockTimedOut)) {
      return false;
    }
  }
  PgParams timeout;
  timeout.Text(restore);
  if (!PgExec(conn, display, "cannot set the lock timeout",
              "SELECT set_config('lock_timeout', $1::text, true)", &timeout,
              error)) {
    return false;
  }
  return inside || own.Commit(display, error);
}

}  // namespace RecordStore
}  // namespace Nimbo
