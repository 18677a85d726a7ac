// Prune of a store folder (SegmentStore.h): whole segments go. Called by
// Prune (Retention.h) for a store name that is a folder.
#pragma once

#include <cstdint>
#include <string>

#include "Nimbo/RecordStore/Retention.h"

namespace Nimbo {
namespace RecordStore {

bool PruneSegments(const std::string& store, std::int64_t before,
                   const PruneOptions& options, PruneResult* result,
                   std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo
