#include "Nimbo/RecordStore/Impl/Sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/SegmentStore.h"

namespace Nimbo {
namespace RecordStore {

namespace {

// The page size of a new store. Records are a few KiB to a few hundred
// (one video access unit each): with 16 KiB pages most fit on one page,
// which spares the overflow chains that 4 KiB pages need.
constexpr int kPageSize = 16384;
// The index of a store folder holds small rows only.
constexpr int kSegmentPageSize = 4096;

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

constexpr const char kCreateSegmentSchemaSql[] =
    "CREATE TABLE streams("
    " id INTEGER PRIMARY KEY,"
    " sid BLOB NOT NULL UNIQUE,"
    " name TEXT NOT NULL,"
    " codec BLOB NOT NULL,"
    " record_count INTEGER NOT NULL DEFAULT 0,"
    " first_time INTEGER NOT NULL DEFAULT 0,"
    " last_time INTEGER NOT NULL DEFAULT 0,"
    " floor_time INTEGER NOT NULL DEFAULT -9223372036854775808,"
    " floor_id INTEGER NOT NULL DEFAULT -9223372036854775808);"
    // AUTOINCREMENT: an id is never handed out again once its row is
    // dropped, so a writer or a reader that holds a segment by id never
    // meets another segment under it.
    "CREATE TABLE segments("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " stream INTEGER NOT NULL REFERENCES streams(id),"
    " bytes INTEGER NOT NULL DEFAULT 0,"
    " records INTEGER NOT NULL DEFAULT 0,"
    " first_time INTEGER NOT NULL,"
    " last_time INTEGER NOT NULL,"
    " state INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX segments_by_stream ON segments(stream, last_time);"
    "CREATE TABLE records("
    " id INTEGER PRIMARY KEY,"
    " stream INTEGER NOT NULL REFERENCES streams(id),"
    " time INTEGER NOT NULL,"
    " key INTEGER NOT NULL,"
    " segment INTEGER NOT NULL,"
    " offset INTEGER NOT NULL,"
    " length INTEGER NOT NULL);"
    "CREATE INDEX records_by_time ON records(stream, time);"
    "CREATE INDEX key_records_by_time ON records(stream, time) WHERE key = 1;";

std::int32_t ApplicationIdOf(StoreForm form) {
  return form == StoreForm::kSegments ? kSegmentApplicationId : kApplicationId;
}
std::int32_t SchemaVersionOf(StoreForm form) {
  return form == StoreForm::kSegments ? kSegmentSchemaVersion : kSchemaVersion;
}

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

bool CreateSchema(sqlite3* db, const std::string& path, StoreForm form,
                  std::string* error) {
  // The page size holds only while the file is empty; the journal mode
  // cannot change inside a transaction. Both persist in the file.
  char pageSize[48];
  std::snprintf(pageSize, sizeof(pageSize), "PRAGMA page_size=%d",
                form == StoreForm::kSegments ? kSegmentPageSize : kPageSize);
  if (!Exec(db, path, pageSize, error)) return false;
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
                static_cast<int>(ApplicationIdOf(form)),
                static_cast<int>(SchemaVersionOf(form)));
  if (!Exec(db, path,
            form == StoreForm::kSegments ? kCreateSegmentSchemaSql
                                         : kCreateSchemaSql,
            error) ||
      !Exec(db, path, pragmas, error) || !Exec(db, path, "COMMIT", error)) {
    Exec(db, path, "ROLLBACK", nullptr);
    return false;
  }
  return true;
}

// `path` as an SQLite URI with `immutable=1`: every byte outside the
// unreserved set is percent-encoded, so that no character of the path is
// read as URI syntax.
std::string ImmutableUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An absolute path takes an empty authority ("file:///..."), so that a
  // path starting with "//" is not read as one.
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~' || c == '/') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri + "?immutable=1";
}

Connection OpenConnection(const std::string& path, const char* target,
                          int flags, int busyTimeoutMs, std::string* error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(target, &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    SetError(error,
             SqliteError(path, "cannot open the record store", db.get()));
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), busyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  // Some builds of SQLite zero every freed page by default, which doubles
  // what a prune writes (each freed page goes through the WAL once more).
  // The store keeps no secret that its live pages do not hold too, and
  // freed pages are reused by later records.
  if (!Exec(db.get(), path, "PRAGMA secure_delete=OFF", error)) return nullptr;
  return db;
}

// Whether the last failure on `db` came from files that this process may
// not create or write (the -wal and -shm files of a WAL store).
bool IsPermissionFailure(sqlite3* db) {
  const int primary = sqlite3_extended_errcode(db) & 0xFF;
  return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN ||
         primary == SQLITE_PERM;
}

// Whether the store's -wal file holds anything (commits not yet folded
// into the file).
bool WalHoldsCommits(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path + "-wal", ec);
  return !ec && size > 0;
}

// Removes the temporary store `temp` that this process made, with the side
// files SQLite may have left beside it.
void RemoveTemporary(const std::string& temp) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((temp + suffix).c_str());
  }
}

// Makes the store at `path` if no file is there: its schema goes into a file
// of our own temporary name beside it, which is then hard-linked to `path`;
// link() fails when a file is there already, so a store that another process
// made meanwhile is never replaced, and every process ends up opening the
// same one. Only the temporary name is ever unlinked.
bool CreateStoreFile(const std::string& path, StoreForm form, int busyTimeoutMs,
                     std::string* error) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  // A name of our own: O_EXCL makes sure no other process has it. Made
  // with the mode a plain new file gets (0666 less the umask), as SQLite
  // makes its files.
  std::random_device random;
  std::string tempPath;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof(suffix), ".new-%ld-%08x",
                  static_cast<long>(::getpid()), random());
    tempPath = path + suffix;
    fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    SetError(error, path +
                        ": cannot open the record store: cannot create a "
                        "file in its folder (" +
                        std::strerror(errno) + ")");
    return false;
  }
  ::close(fd);
  bool ok;
  {
    Connection db = OpenConnection(path, tempPath.c_str(),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                   busyTimeoutMs, error);
    ok = db && CreateSchema(db.get(), path, form, error) &&
         Exec(db.get(), path, "PRAGMA wal_checkpoint(TRUNCATE)", error);
    // Closing the last connection folds the WAL into the file and removes
    // the -wal and -shm files: the linked file is the whole store.
  }
  if (ok && ::link(tempPath.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    SetError(error, path + ": cannot create the record store (" +
                        std::strerror(errno) + ")");
    ok = false;
  }
  RemoveTemporary(tempPath);
  return ok;
}

// Makes the store folder `store` if nothing is there: the index and the
// media folder go into a folder of our own temporary name beside it, which
// is then renamed into place; rename() fails when a folder is there
// already, so every writer that creates at once sees a whole store and
// opens the same one. Only the temporary folder is ever removed.
bool CreateStoreFolder(const std::string& store, int busyTimeoutMs,
                       std::string* error) {
  std::random_device random;
  char suffix[40];
  std::snprintf(suffix, sizeof(suffix), ".new-%ld-%08x",
                static_cast<long>(::getpid()), random());
  const std::string temp = store + suffix;
  bool made = false;
  if (!MakeFolder(temp, &made, error)) {
    if (error != nullptr) {
      *error = store +
               ": cannot open the record store: cannot create a "
               "folder beside it (" +
               *error + ")";
    }
    return false;
  }
  bool ok = MakeFolder(SegmentMediaPath(temp), &made, error) &&
            CreateStoreFile(SegmentIndexPath(temp), StoreForm::kSegments,
                            busyTimeoutMs, error) &&
            SyncFolder(temp, error);
  if (ok && ::rename(temp.c_str(), store.c_str()) != 0) {
    if (errno != EEXIST && errno != ENOTEMPTY) {
      SetError(error, store + ": cannot create the record store (" +
                          std::strerror(errno) + ")");
      ok = false;
    }
  } else if (ok) {
    const std::size_t slash = store.rfind('/');
    SyncFolder(slash == std::string::npos ? "." : store.substr(0, slash),
               nullptr);
    return true;
  }
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
  return ok;
}

}  // namespace

std::string SqliteError(const std::string& path, const char* what,
                        sqlite3* db) {
  std::string text = path + ": " + what;
  if (db != nullptr) {
    if ((sqlite3_extended_errcode(db) & 0xFF) == SQLITE_BUSY) {
      text +=
          ": another process held the store's lock for longer than this "
          "one waits";
    }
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

Connection OpenStore(const std::string& store, OpenFor purpose,
                     std::string* error, int busyTimeoutMs,
                     StoreForm createAs) {
  std::string path = store;
  if (purpose == OpenFor::kCreating && createAs == StoreForm::kSegments &&
      !IsSegmentStorePath(store)) {
    std::error_code ec;
    if (!std::filesystem::exists(store, ec) &&
        !CreateStoreFolder(store, busyTimeoutMs, error)) {
      return nullptr;
    }
  }
  const StoreForm form =
      IsSegmentStorePath(store) ? StoreForm::kSegments : StoreForm::kSingleFile;
  if (form == StoreForm::kSegments) {
    path = SegmentIndexPath(store);
    if (purpose == OpenFor::kCreating) {
      bool made = false;
      if (!MakeFolder(SegmentMediaPath(store), &made, error)) return nullptr;
    }
  }
  const bool reading = purpose == OpenFor::kReading;
  if (purpose == OpenFor::kCreating &&
      !CreateStoreFile(path, form, busyTimeoutMs, error)) {
    return nullptr;
  }
  // Reading asks for no write access, so that stores the user may only read
  // (an archive, another user's file, a read-only mount) open too.
  int flags = (reading ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
              SQLITE_OPEN_NOMUTEX;
  // A missing file is never created here: CreateStoreFile made it, and a
  // store removed since is a failure rather than a new empty file.
  Connection db =
      OpenConnection(path, path.c_str(), flags, busyTimeoutMs, error);
  if (!db) return nullptr;
  if (!reading && sqlite3_db_readonly(db.get(), "main") == 1) {
    // SQLite fell back to reading: the file is not writable here.
    SetError(error, path +
                        ": the record store is read-only here (no write "
                        "permission on the file, or a read-only mount); it "
                        "can be read, not written");
    return nullptr;
  }

  bool empty = false;
  std::string detail;
  bool ok = IsEmptyDatabase(db.get(), path, &empty, &detail);
  if (!ok && IsPermissionFailure(db.get())) {
    if (!reading) {
      SetError(error, path +
                          ": the record store cannot be written here: its "
                          "-wal and -shm files cannot be made or written "
                          "next to it (a read-only directory or mount)");
      return nullptr;
    }
    // A WAL store needs a -shm file, which this process may neither open
    // nor create beside the store. Without a -wal file the store file holds
    // every commit and reads as an unchanging file; with one, reading the
    // file alone would miss its commits.
    if (WalHoldsCommits(path)) {
      SetError(error, path +
                          ": cannot read the record store here: its -wal "
                          "file holds commits, which need a -shm file that "
                          "cannot be made next to it (a read-only directory "
                          "or mount); open it once where it can be written, "
                          "or copy it with its -wal file");
      return nullptr;
    }
    const std::string uri = ImmutableUri(path);
    db = OpenConnection(path, uri.c_str(), flags | SQLITE_OPEN_URI,
                        busyTimeoutMs, error);
    if (!db) return nullptr;
    ok = IsEmptyDatabase(db.get(), path, &empty, &detail);
  }
  if (!ok) {
    SetError(error,
             path + ": not a record store (" + sqlite3_errmsg(db.get()) + ")");
    return nullptr;
  }
  if (empty) {
    if (purpose != OpenFor::kCreating) {
      SetError(error, path + ": not a record store (an empty file)");
      return nullptr;
    }
    if (!CreateSchema(db.get(), path, form, error)) return nullptr;
  }

  std::int64_t app = 0;
  std::int64_t version = 0;
  if (!PragmaValue(db.get(), path, "application_id", &app, error) ||
      !PragmaValue(db.get(), path, "user_version", &version, error)) {
    return nullptr;
  }
  if (app != ApplicationIdOf(form)) {
    char text[96];
    std::snprintf(text, sizeof(text),
                  ": not a record store (application id 0x%08llX)",
                  static_cast<unsigned long long>(app) & 0xFFFFFFFFull);
    SetError(error, path + text);
    return nullptr;
  }
  if (version != SchemaVersionOf(form)) {
    SetError(error, path + ": record store of schema version " +
                        std::to_string(version) +
                        ", this build reads version " +
                        std::to_string(SchemaVersionOf(form)));
    return nullptr;
  }

  if (reading) {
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
