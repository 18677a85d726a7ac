// Allocation failures on demand, for the one test program that links
// allocation_failures.cpp: it replaces the global allocation functions. An
// allocation that fails throws std::bad_alloc, or answers null for the
// nothrow forms.
#pragma once

#include <cstddef>

namespace Nimbo {
namespace test {

// Counting from 0 on the calling thread, the allocation numbered `n` fails
// (once).
void FailAllocationOnThisThread(long n);
// Whether that allocation came and failed.
bool AllocationFailedOnThisThread();
// Every allocation of exactly `size` bytes fails, on any thread; 0 stops.
void FailAllocationsOfSize(std::size_t size);
// Stops both on the calling thread.
void StopFailingAllocations();

// While one lives, the calling thread's allocations neither count nor fail
// by number, so test doubles can allocate freely.
class PausedAllocationFailures {
 public:
  PausedAllocationFailures();
  ~PausedAllocationFailures();
  PausedAllocationFailures(const PausedAllocationFailures&) = delete;
  PausedAllocationFailures& operator=(const PausedAllocationFailures&) = delete;

 private:
  bool was_;
};

}  // namespace test
}  // namespace Nimbo
