// Replacements of the global allocation functions that fail on request. A
// program that links failing_allocator.cpp uses them for every allocation;
// they live in a file of their own so that no caller sees their bodies.
#pragma once

namespace Nimbo {

// Counts allocations from now on; the one numbered `failAt` (from 0) fails:
// the throwing forms throw std::bad_alloc, the nothrow form returns null.
void FailAllocation(int failAt);
// Every allocation succeeds again.
void StopFailingAllocations();

}  // namespace Nimbo
