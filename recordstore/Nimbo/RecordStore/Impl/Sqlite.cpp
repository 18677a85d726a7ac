#include "Nimbo/RecordStore/Impl/Sqlite.h"

#include <cstdio>

#include "Nimbo/RecordStore/Schema.h"

namespace Nimbo {
namespace RecordStore {

namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr const char kCreateSchemaSql[] =
    "CREATE TABLE streams("
    " id INTEGER PRIMARY KEY,"
    " sid BLOB NOT NULL UNIQUE,"
    " name TEXT NOT NULL,"
    " codec BLOB NOT NULL,"
    " record_count INTEGER NOT NULL DEFAULT 0,"
    " first_time INTEGER NOT NULL DEFAULT 0,"
    " last_time INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE records("
    " id INTEGER PRIMARY KEY,"
    " stream INTEGER NOT NULL REFERENCES streams(id),"
    " time INTEGER NOT NULL,"
    " key INTEGER NOT NULL,"
    " body BLOB NOT NULL);"
    "CREATE INDEX records_by_time ON records(stream, time);"
    "CREATE INDEX key_records_by_time ON records(stream, time) WHERE key = 1;";

// The single integer that `pragma` answers, or false on an SQLite error.
bool PragmaValue(sqlite3* db, const std::string& path, const char* pragma,
                 std::int64_t* value, std::string* error) {
  const std::string sql = std::string("PRAGMA ") + pragma;
  Statement s = Prepare(db, path, sql.c_str(), error);
  if (!s) return false;
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) {
    SetError(error, SqliteError(path, "cannot read the file", db));
    return false;
  }
  *value = sqlite3_column_int64(s.get(), 0);
  return true;
}

bool IsEmptyDatabase(sqlite3* db, const std::string& path, bool* empty,
                     std::string* error) {
  std::int64_t pages = 0;
  if (!PragmaValue(db, path, "page_count", &pages, error)) return false;
  if (pages == 0) {
    *empty = true;
    return true;
  }
  Statement s = Prepare(db, path, "SELECT count(*) FROM sqlite_schema", error);
  if (!s) return false;
  if (sqlite3_step(s.get()) != SQLITE_ROW) {
    SetError(error, SqliteError(path, "cannot read the file", db));
    return false;
  }
  std::int64_t app = 0;
  if (!PragmaValue(db, path, "application_id", &app, error)) return false;
  std::int64_t version = 0;
  if (!PragmaValue(db, path, "user_version", &version, error)) return false;
  *empty = sqlite3_column_int64(s.get(), 0) == 0 && app == 0 && version == 0;
  return true;
}

bool CreateSchema(sqlite3* db, const std::string& path, std::string* error) {
  // The journal mode cannot change inside a transaction; WAL persists in
  // the file once it is set.
  Statement wal = Prepare(db, path, "PRAGMA journal_mode=WAL", error);
  if (!wal) return false;
  if (sqlite3_step(wal.get()) != SQLITE_ROW) {
    SetError(error, SqliteError(path, "cannot switch to WAL", db));
    return false;
  }
  wal.reset();
  if (!Exec(db, path, "BEGIN IMMEDIATE", error)) return false;
  bool empty = false;
  if (!IsEmptyDatabase(db, path, &empty, error)) {
    Exec(db, path, "ROLLBACK", nullptr);
    return false;
  }
  if (!empty) {  // another process created it meanwhile
    return Exec(db, path, "COMMIT", error);
  }
  char pragmas[128];
  std::snprintf(pragmas, sizeof(pragmas),
                "PRAGMA application_id=%d; PRAGMA user_version=%d;",
                static_cast<int>(kApplicationId),
                static_cast<int>(kSchemaVersion));
  if (!Exec(db, path, kCreateSchemaSql, error) ||
      !Exec(db, path, pragmas, error) || !Exec(db, path, "COMMIT", error)) {
    Exec(db, path, "ROLLBACK", nullptr);
    return false;
  }
  return true;
}

}  // namespace

std::string SqliteError(const std::string& path, const char* what,
                        sqlite3* db) {
  std::string text = path + ": " + what;
  if (db != nullptr) {
    text += ": ";
    text += sqlite3_errmsg(db);
  }
  return text;
}

Statement Prepare(sqlite3* db, const std::string& path, const char* sql,
                  std::string* error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    SetError(error, SqliteError(path, "not a usable record store", db));
    sqlite3_finalize(s);
    return nullptr;
  }
  return Statement(s);
}

bool Exec(sqlite3* db, const std::string& path, const char* sql,
          std::string* error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    SetError(error, SqliteError(path, "write failed", db));
    return false;
  }
  return true;
}

Connection OpenStore(const std::string& path, OpenFor purpose,
                     std::string* error) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (purpose == OpenFor::kCreating) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    SetError(error,
             SqliteError(path, "cannot open the record store", db.get()));
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);

  bool empty = false;
  {
    std::string detail;
    if (!IsEmptyDatabase(db.get(), path, &empty, &detail)) {
      SetError(error, path + ": not a record store (" +
                          sqlite3_errmsg(db.get()) + ")");
      return nullptr;
    }
  }
  if (empty) {
    if (purpose != OpenFor::kCreating) {
      SetError(error, path + ": not a record store (an empty file)");
      return nullptr;
    }
    if (!CreateSchema(db.get(), path, error)) return nullptr;
  }

  std::int64_t app = 0;
  std::int64_t version = 0;
  if (!PragmaValue(db.get(), path, "application_id", &app, error) ||
      !PragmaValue(db.get(), path, "user_version", &version, error)) {
    return nullptr;
  }
  if (app != kApplicationId) {
    char text[96];
    std::snprintf(text, sizeof(text),
                  ": not a record store (application id 0x%08llX)",
                  static_cast<unsigned long long>(app) & 0xFFFFFFFFull);
    SetError(error, path + text);
    return nullptr;
  }
  if (version != kSchemaVersion) {
    SetError(error, path + ": record store of schema version " +
                        std::to_string(version) +
                        ", this build reads version " +
                        std::to_string(kSchemaVersion));
    return nullptr;
  }

  if (purpose == OpenFor::kReading) {
    if (!Exec(db.get(), path, "PRAGMA query_only=1", error)) return nullptr;
  } else {
    Statement wal = Prepare(db.get(), path, "PRAGMA journal_mode=WAL", error);
    if (!wal || sqlite3_step(wal.get()) != SQLITE_ROW) {
      SetError(error, SqliteError(path, "cannot switch to WAL", db.get()));
      return nullptr;
    }
    wal.reset();
    // NORMAL in WAL mode: a commit survives the death of the process; only
    // a power failure may lose the last commits, never corrupting the file.
    if (!Exec(db.get(), path, "PRAGMA synchronous=NORMAL", error)) {
      return nullptr;
    }
  }
  return db;
}

}  // namespace RecordStore
}  // namespace Nimbo
