// Replacements of the global allocation functions that refuse large blocks
// on request. A program that links LimitedAllocator.cpp uses them for every
// allocation; they live in a file of their own so that no caller sees their
// bodies.
#pragma once

#include <cstddef>

namespace nimbo_server {

// From now on allocations of at least `bytes` fail (the throwing forms
// throw std::bad_alloc, the nothrow forms return null); 0 lifts the limit.
// Any thread.
void LimitAllocations(std::size_t bytes);

}  // namespace nimbo_server
