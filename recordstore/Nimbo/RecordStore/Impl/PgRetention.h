// Prune (Retention.h) on a store on a PostgreSQL server; Retention.cpp
// calls it for server store names.
#pragma once

#include <cstdint>
#include <string>

#include "Nimbo/RecordStore/Retention.h"

namespace Nimbo {
namespace RecordStore {

// Day partitions that lie wholly before every stream's cut go by DROP
// TABLE, oldest first, each in a transaction of its own that takes
// `records` in ACCESS EXCLUSIVE mode just before the DROP, in short
// attempts, so writers and readers wait for one drop at most; then the
// records before a cut in the partitions left go by DELETE, in chunks of
// whole groups, each chunk a transaction with the stream's counters
// (Retention.h).
bool PrunePg(const std::string& name, std::int64_t before,
             const PruneOptions& options, PruneResult* result,
             std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo
