// A MediaFrame is one contiguous heap buffer that the search media service
// hands to its observer: a 109-byte header, the payload and an extension of
// tagged items. The observer owns each frame it receives and releases it with
// ReleaseFrame.
#pragma once

#include <cstdint>
#include <new>

namespace Nimbo {

// Frames come from the global allocation function.
inline void ReleaseFrame(std::uint8_t* frame) { ::operator delete(frame); }

}  // namespace Nimbo
