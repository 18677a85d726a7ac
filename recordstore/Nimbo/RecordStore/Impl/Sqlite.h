// Thin owners of SQLite handles, and the store's common opening and error
// texts. Every text names the store's file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Nimbo {
namespace RecordStore {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// How long a connection waits for a lock another connection holds, unless
// its opener says otherwise.
constexpr int kDefaultBusyTimeoutMs = 5000;

// "<path>: <what>: <SQLite's message>". When the failure is a lock that
// another connection held past the busy timeout, the text says so and how
// long it waited.
std::string SqliteError(const std::string& path, const char* what, sqlite3* db);

// Prepares `sql` for repeated use; null (with `error` set) on failure.
Statement Prepare(sqlite3* db, const std::string& path, const char* sql,
                  std::string* error);

// Runs statements that return no rows; false (with `error` set) on failure.
bool Exec(sqlite3* db, const std::string& path, const char* sql,
          std::string* error);

// The two forms of an SQLite store: one file (Schema.h), or a folder of an
// index and segment files (SegmentStore.h).
enum class StoreForm { kSingleFile, kSegments };

enum class OpenFor {
  kReading,  // the store must exist; the connection never writes
  kWriting,  // the store must exist
  kCreating  // a missing or empty file becomes a new store
};

// Opens the record store at `path`: checks that it is an SQLite file with
// our application id and schema version (creating the schema first for
// kCreating on an empty file). Null, with `error` set, otherwise. The
// connection is in multi-thread mode: one thread at a time uses it.
//
// kReading opens read-only, so a store the process may only read opens. When
// the store's -shm file can be neither opened nor created (a read-only
// directory or mount) and no -wal file holds commits, it is opened as an
// immutable file; with such a -wal file it is refused with a text that says
// so. kWriting and kCreating refuse a store that cannot be written here
// with a text that says it is read-only.
//
// kCreating makes a missing store atomically: the schema is written into a
// file of its own temporary name in the same folder, which is then linked
// into place only if no other process put a store there meanwhile (when one
// did, that one is opened). No file but that temporary one is ever removed.
//
// `busyTimeoutMs` bounds every wait for a lock held by another connection.
//
// Every connection has secure_delete off, whatever SQLite was built with:
// freed pages (of pruned records) keep their old bytes until a later record
// reuses them, rather than being zeroed, which would write each of them
// through the WAL once more. Pruned media therefore stays readable in the
// file's free pages until they are reused: a site that must make pruned
// footage unreadable needs the file's disk encrypted, or a VACUUM of the
// store after the prune.
//
// A store that is a folder (SegmentStore.h) opens its index; kCreating on a
// missing name makes a folder when `createAs` is kSegments, else a file.
Connection OpenStore(const std::string& path, OpenFor purpose,
                     std::string* error,
                     int busyTimeoutMs = kDefaultBusyTimeoutMs,
                     StoreForm createAs = StoreForm::kSegments);

// Sets `*error` when `error` is not null.
inline void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace RecordStore
}  // namespace Nimbo
