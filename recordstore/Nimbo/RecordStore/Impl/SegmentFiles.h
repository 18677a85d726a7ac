// The files of a store of the segment form (SegmentStore.h): their names,
// folder syncs, the repair that a writer's open makes, and the finishing of
// marked deletions that prune and that repair share. Plain functions; the
// caller's thread, on a connection the caller owns.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {
namespace RecordStore {

// Whether `path` names a store folder (an existing directory).
bool IsSegmentStorePath(const std::string& path);

// "STORE/index.sqlite".
std::string SegmentIndexPath(const std::string& store);
// "STORE/media".
std::string SegmentMediaPath(const std::string& store);
// The stream id's 17 bytes in lower-case hex (34 characters).
std::string StreamFolderName(const StreamId& id);
// "STORE/media/<sid>".
std::string StreamFolderPath(const std::string& store, const StreamId& id);
// "STORE/media/<sid>/<segment>.seg".
std::string SegmentFilePath(const std::string& store, const StreamId& id,
                            std::int64_t segment);

// fsync of the folder `path`; false with `error` set on failure.
bool SyncFolder(const std::string& path, std::string* error);

// Makes folder `path` if missing (and fsyncs its parent then); `*made` says
// whether it did. False with `error` set on failure.
bool MakeFolder(const std::string& path, bool* made, std::string* error);

// What a writer's open repairs (SegmentStore.h), on `db` (a writing
// connection to the store's index with no transaction open): under the
// write lock, live segment files longer than their committed bytes that no
// writer holds are cut to that length, and `.seg` files that no row names
// and no writer holds are removed; then FinishDeletions. False with `error`
// set when the index cannot be read or written; a file that cannot be
// repaired is left as it is (reads of it fail cleanly).
bool RepairSegmentStore(sqlite3* db, const std::string& store,
                        std::string* error);

// Unlinks the files of the segments marked deleting, fsyncs their folders,
// then drops their record rows in transactions of at most `chunkRecords`
// rows each and finally their segment rows. `*removedSegments` (when not
// null) counts the segments finished. False with `error` set when a
// transaction fails (what went before stays done).
bool FinishDeletions(sqlite3* db, const std::string& store, int chunkRecords,
                     std::uint64_t* removedSegments, std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo
