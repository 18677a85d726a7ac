// Prune (Retention.h) on a store on a PostgreSQL server; Retention.cpp
// calls it for server store names.
#pragma once

#include <cstdint>
#include <string>

#include "Nimbo/RecordStore/Retention.h"

namespace Nimbo {
namespace RecordStore {

// Day partitions that lie wholly before every stream's cut go by DROP
// TABLE; the records before a cut in the partitions left go by DELETE; the
// counters follow; all in one transaction with the options' lock_timeout.
// When a partition is dropped, that transaction first takes `records` in
// ACCESS EXCLUSIVE mode (a dropped partition needs it; taken first, it
// cannot deadlock with a writer), so writers and readers wait for it to
// end; a prune that only deletes lets them go on.
bool PrunePg(const std::string& name, std::int64_t before,
             const PruneOptions& options, PruneResult* result,
             std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo
