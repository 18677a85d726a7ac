/*
 * Answers questions about a record store and hands out read queries on it, choosing by its name
 * between a Postgres server store and SQLite, as a single file or as an index with segment files.
 * A Database keeps the path and no open connection: listing, describing and measuring each open
 * one of their own and drop it on return. Read queries are different: they are owned in a list
 * guarded by a mutex, and callers get plain pointers. They leave the list through Release, Reap or
 * the destructor, which take them out under the lock but destroy them after it, since destroying
 * one can wait for its thread.
 */
#include "Nimbo/RecordStore/Database.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Impl/PgSchema.h"
#include "Nimbo/RecordStore/Impl/PgStreamList.h"
#include "Nimbo/RecordStore/Impl/ReadQueryImpl.h"
#include "Nimbo/RecordStore/Impl/Reader.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Impl/StoreLog.h"
#include "Nimbo/RecordStore/Impl/StreamList.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

Database::Database(std::string path) : path_(std::move(path)) {}

// Pointers handed out by QueryInterface are invalid after this. The list is swapped out under the
// lock and cleared outside it, so a query's thread that needs the lock to finish cannot deadlock
// with the join.
Database::~Database() {
  std::vector<std::unique_ptr<ReadQueryImpl>> queries;
  {
    MutexLock lock(mutex_);
    queries.swap(queries_);
  }
  queries.clear();  // each finishes and joins
}

std::unique_ptr<Database> Database::Open(const std::string& path,
                                         std::string* error) {
  // A reader checks the store and that every read's statements can be
  // prepared on it.
  if (!OpenReader(path, error)) return nullptr;
  // The reader opened for the check is already gone here. Later calls open the store again and can
  // fail on their own if it has changed since.
  return std::unique_ptr<Database>(new Database(path));
}

// The pointer put in `*out` is borrowed: queries_ owns the query until Release or Reap removes it.
// On an error `*out` is left as it was.
int Database::QueryInterface(const Guid& id, Ferrow::Unknown** out) {
  if (out == nullptr) return ResultInvalidArgument;
  if (id != Ferrow::kReadQueryInterfaceId) return StoreNoInterface;
  // Finished queries are collected when a new one is asked for, so the list does not keep growing
  // with them.
  Reap();
  std::string error;
  std::unique_ptr<ReadQueryImpl> query =
      ReadQueryImpl::Create(path_, this, &error);
  if (!query) {
    NIMBO_STORE_FAILURE(error);
    return DbRecordFailure;
  }
  // Taken only after Create, so opening the store does not block other callers. The push and the
  // read of back() share one lock, as another thread could change the last element in between.
  // Growth of the vector moves the owning pointers, not the queries, so pointers given out earlier
  // stay valid.
  MutexLock lock(mutex_);
  queries_.push_back(std::move(query));
  *out = queries_.back().get();
  return 0;
}

// Looks the query up by address; a pointer that is not in the list changes nothing.
void Database::Release(ReadQueryImpl* query) {
  std::unique_ptr<ReadQueryImpl> gone;
  {
    MutexLock lock(mutex_);
    for (auto& q : queries_) {
      if (q.get() != query) continue;
      gone = std::move(q);
      // Fills the gap with the last element, as order does not matter. If the match is itself the
      // last, this moves an already emptied pointer onto itself and pop_back drops it.
      q = std::move(queries_.back());
      queries_.pop_back();
      break;
    }
  }
  // `gone` is deleted here, outside the lock; its thread was joined.
}

void Database::Reap() {
  std::vector<std::unique_ptr<ReadQueryImpl>> gone;
  {
    MutexLock lock(mutex_);
    // The index stays put after a removal, because the element moved into its place is still
    // unchecked. With A, B, C and A reapable, C moves to position 0 and is tested next.
    for (std::size_t i = 0; i < queries_.size();) {
      if (queries_[i]->Reapable()) {
        gone.push_back(std::move(queries_[i]));
        queries_[i] = std::move(queries_.back());
        queries_.pop_back();
      } else {
        ++i;
      }
    }
  }
  // Deleted outside the lock: each join waits at most for a thread that is
  // returning.
}

namespace {

// A connection to the server store `name` that holds a store.
PgConnection ConnectToStore(const std::string& name, std::string* error) {
  // Returns null both when the connection fails and when the schema check does, so callers need a
  // single test before they query.
  PgConnection conn = PgConnect(name, error);
  if (!conn || !CheckSchema(conn.get(), name, error)) return nullptr;
  return conn;
}

}  // namespace

bool Database::ListStreams(std::vector<StreamSummary>* streams,
                           std::string* error) {
  if (IsServerStoreName(path_)) {
    PgConnection conn = ConnectToStore(path_, error);
    return conn && PgReadStreamList(conn.get(), path_, streams, error);
  }
  Connection db = OpenStore(path_, OpenFor::kReading, error);
  if (!db) return false;
  return ReadStreamList(db.get(), path_, streams, error);
}

bool Database::DescribeStreams(std::vector<StreamDetails>* streams,
                               std::string* error,
                               const StreamDetailOptions& options) {
  if (IsServerStoreName(path_)) {
    PgConnection conn = ConnectToStore(path_, error);
    return conn &&
           PgReadStreamDetails(conn.get(), path_, options, streams, error);
  }
  Connection db = OpenStore(path_, OpenFor::kReading, error);
  if (!db) return false;
  return ReadStreamDetails(db.get(), path_, options, streams, error);
}

bool Database::MeasureRange(const std::vector<StreamId>& streams,
                            std::int64_t from, std::int64_t to, RangeSize* size,
                            std::string* error) {
  *size = RangeSize();
  if (IsServerStoreName(path_)) {
    PgConnection conn = ConnectToStore(path_, error);
    return conn &&
           PgMeasureRange(conn.get(), path_, streams, from, to, size, error);
  }
  Connection db = OpenStore(path_, OpenFor::kReading, error);
  if (!db) return false;
  // The qualifier is needed: inside this method the plain name would find the member and not the
  // free function.
  return RecordStore::MeasureRange(db.get(), path_, streams, from, to, size,
                                   error);
}

bool Database::DiskBytes(std::uint64_t* bytes, std::string* error) {
  *bytes = 0;
  if (IsServerStoreName(path_)) {
    PgConnection conn = ConnectToStore(path_, error);
    if (!conn) return false;
    // Sums the whole partition tree of `records`, because the size of a partitioned table does not
    // include its partitions. The function counts indexes and TOAST data too. The cast is there
    // because a sum of bigint values is numeric in Postgres, while PgGetInt64 reads an integer.
    PgResult r =
        PgExec(conn.get(), StoreDisplayName(path_), "cannot read its size",
               "SELECT ((SELECT coalesce(sum(pg_total_relation_size(relid)), 0)"
               " FROM pg_partition_tree('records'))"
               " + pg_total_relation_size('streams')"
               " + pg_total_relation_size('nimbo_store'))::bigint",
               nullptr, error);
    std::int64_t total = 0;
    if (!r) return false;
    // The sign is checked before the cast to unsigned, which would turn -1 into an enormous size.
    if (PQntuples(r.get()) != 1 || !PgGetInt64(r.get(), 0, 0, &total) ||
        total < 0) {
      PgSetError(error, StoreDisplayName(path_) +
                            ": cannot read its size: the server's answer "
                            "is not a size");
      return false;
    }
    *bytes = static_cast<std::uint64_t>(total);
    return true;
  }
  std::error_code ec;
  if (IsSegmentStorePath(path_)) {
    // The index with its WAL, and every segment file of the media folder
    // (what else the folder holds is not the store's).
    const std::string index = SegmentIndexPath(path_);
    const std::uintmax_t file = std::filesystem::file_size(index, ec);
    if (ec) {
      PgSetError(error, path_ + ": cannot read its size: " + ec.message());
      return false;
    }
    std::uint64_t total = file;
    // The -wal and -shm files may be absent, so an error here just adds nothing. The value must
    // not be used without the test, as file_size returns the largest integer on failure.
    const std::uintmax_t wal = std::filesystem::file_size(index + "-wal", ec);
    if (!ec) total += wal;
    const std::uintmax_t shm = std::filesystem::file_size(index + "-shm", ec);
    if (!ec) total += shm;
    // `ec` may still hold the error of a missing -shm file; the constructor clears it on success,
    // so the loop does run.
    for (std::filesystem::recursive_directory_iterator
             it(SegmentMediaPath(path_), ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".seg") continue;
      // A separate error code, so that a segment removed between listing and measuring is skipped
      // without ending the loop, which tests `ec`.
      std::error_code sizeError;
      const std::uintmax_t size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
    *bytes = total;
    return true;
  }
  const std::uintmax_t file = std::filesystem::file_size(path_, ec);
  if (ec) {
    PgSetError(error, StoreDisplayName(path_) +
                          ": cannot read its size: " + ec.message());
    return false;
  }
  // No WAL (none yet, or removed by the last connection to close) is none.
  const std::uintmax_t wal = std::filesystem::file_size(path_ + "-wal", ec);
  *bytes = file + (ec ? 0 : wal);
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo
