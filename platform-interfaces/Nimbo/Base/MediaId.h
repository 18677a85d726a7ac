// Process-wide media ids. Thread-safe. An id is unique among the ids that are
// live (taken and not given back); 0 is never given.
#pragma once

#include <cstdint>

#include "Nimbo/Base/Export.h"

namespace Nimbo {

NIMBO_COMMON_API std::uint64_t CreateMediaId();
// Gives `id` back and sets it to 0. An id that is not live is ignored.
NIMBO_COMMON_API void DestroyMediaId(std::uint64_t& id);
// Whether `id` is live; for tests and diagnostics.
NIMBO_COMMON_API bool IsMediaIdLive(std::uint64_t id);

}  // namespace Nimbo
