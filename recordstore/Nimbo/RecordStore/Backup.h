// BackupStore copies an SQLite record store while recorders keep writing it,
// and MigrateStore copies a single-file store into the folder form. Both are
// plain functions run on the caller's thread; they open connections of their
// own and share nothing with other threads.
//
// A backup of a store folder (SegmentStore.h) holds the store as of one
// commit:
//   1 the index through SQLite's online backup into DEST's index (one
//     consistent snapshot, taken while writers go on);
//   2 per segment that the snapshot names: one that is not the newest of
//     its stream, that no writer holds (its flock) and whose file holds
//     exactly the `bytes` the snapshot commits is closed for good and is
//     hard-linked when DEST lies on the same file system; every other one
//     (the newest of each stream may still grow) is copied up to those
//     `bytes`, so DEST has no row past a file's end and no byte that was
//     not committed;
//   3 every file and folder fsynced, then the temporary folder renamed to
//     DEST and DEST's parent fsynced.
// A single-file store: the online backup of the file, fsynced, renamed.
// DEST is built as "DEST.backup-<pid>" beside it; a backup that fails
// removes it, so a DEST that exists is whole.
//
// A prune that runs at the same time: segments that the snapshot already
// marks deleting are not copied (the next writer that opens DEST drops their
// rows; reads start at the raised floor). A segment that a prune unlinked
// after the snapshot was taken (its file is gone) makes the backup start
// again from step 1 with a new snapshot, up to kBackupAttempts times; then
// it fails with a text that names the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Nimbo {
namespace RecordStore {

constexpr int kBackupAttempts = 5;

struct BackupResult {
  std::uint64_t linked = 0;  // segments hard-linked
  std::uint64_t copied = 0;  // segments copied (all or up to their commit)
  std::uint64_t bytes = 0;   // bytes copied, the index's included
  int attempts = 0;
};

// REQUIRES: `store` is an SQLite store (a folder or a file); `dest` does not
// exist. False with `error` naming the file at fault otherwise, or when the
// copy fails; nothing is left at `dest` then.
bool BackupStore(const std::string& store, const std::string& dest,
                 BackupResult* result, std::string* error);

// How far MigrateStore has come, for a progress line: records copied of
// `total`.
using MigrateProgress =
    std::function<void(std::uint64_t done, std::uint64_t total)>;

// Copies every stream (id, name, codec) and every record of the single-file
// store `from`, in the order of (time, id) per stream, into a new store
// folder `to` through Writer (a batch per run of whole key-frame groups of
// at most about kMigrateBatchBytes), validating each record's body; a record
// that does not validate fails the copy with a text that names its stream
// and time. Memory is bounded by one batch. `stop` is polled between
// records: true fails with "interrupted". REQUIRES: `to` is missing or an
// empty folder; the caller removes it on failure.
constexpr std::uint64_t kMigrateBatchBytes = 8u << 20;
bool MigrateStore(const std::string& from, const std::string& to,
                  const MigrateProgress& progress,
                  const std::function<bool()>& stop, std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo
