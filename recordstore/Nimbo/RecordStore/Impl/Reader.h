// Reader positions one read at a time over a store's connection and is the
// ReadQueryResult that the observer is handed. The read rules (Database.h)
// live once, in ReadRules.h, over a source per engine: SQLite's statements
// or a PostgreSQL server's paged scans.
//
// Used on one thread at a time (the ReadQuery's thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Nimbo/Ferrow/ReadCondition.h"
#include "Nimbo/Ferrow/ReadQuery.h"

namespace Nimbo {
namespace RecordStore {

class Reader : public Ferrow::ReadQueryResult {
 public:
  ~Reader() override = default;

  // Positions on the first record of `condition`'s read. The read ends
  // (DbNoMoreRecords) as soon as `*generation` differs from `mine`.
  // REQUIRES: `generation` outlives the read; End was called after the
  // previous Start.
  virtual void Start(const ReadCondition& condition,
                     const std::atomic<std::uint64_t>* generation,
                     std::uint64_t mine) = 0;
  // Releases what the read holds (statements, SQLite's read transaction,
  // pages of results).
  virtual void End() = 0;
};

// A reader of the store `name` (an SQLite path or a server name, see
// StoreName.h) with its own connection, or null with `error` set (naming
// the store by its display name).
std::unique_ptr<Reader> OpenReader(const std::string& name, std::string* error);

std::unique_ptr<Reader> OpenSqliteReader(const std::string& path,
                                         std::string* error);
// A store folder (SegmentStore.h).
std::unique_ptr<Reader> OpenSegmentReader(const std::string& store,
                                          std::string* error);
std::unique_ptr<Reader> OpenPgReader(const std::string& name,
                                     std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo
