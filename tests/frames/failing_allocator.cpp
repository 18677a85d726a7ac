/*
 * Routes global new and delete to malloc and free, with a counter that makes one chosen allocation
 * fail.
 */
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

int g_allocations = 0;
// Negative means that no failure is armed and nothing is counted.
int g_failAt = -1;

bool NextAllocationFails() {
  if (g_failAt < 0) return false;
  // Only an exact match fails: with 2, the third allocation fails and the fourth succeeds.
  return g_allocations++ == g_failAt;
}

}  // namespace

namespace Nimbo {

void FailAllocation(int failAt) {
  g_allocations = 0;
  g_failAt = failAt;
}

void StopFailingAllocations() { g_failAt = -1; }

}  // namespace Nimbo

void* operator new(std::size_t size) {
  if (NextAllocationFails()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (NextAllocationFails()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
