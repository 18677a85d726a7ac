/*
 * Replaces the global operator new and delete with versions over malloc and free that first ask
 * whether the allocation must fail, by its number on the thread or by its exact size. A test arms
 * a failure, runs its code, asks whether the failure came and stops it; the numbering is per
 * thread, the size shared by all threads.
 */
#include "allocation_failures.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local long t_allocations = 0;
thread_local long t_failAt = -1;
thread_local bool t_failed = false;
thread_local bool t_paused = false;
std::atomic<std::size_t> g_failSize{0};

bool AllocationFails(std::size_t size) {
  // Tested before the pause, so a paused thread still fails allocations of this size.
  if (size != 0 && size == g_failSize.load()) return true;
  if (t_failAt < 0 || t_paused) return false;
  // Compares, then counts: with n = 2 the allocations 0 and 1 pass, the third fails, and later
  // ones pass again.
  if (t_allocations++ != t_failAt) return false;
  t_failed = true;
  return true;
}

}  // namespace

namespace Nimbo {
namespace test {

void FailAllocationOnThisThread(long n) {
  t_allocations = 0;
  t_failed = false;
  t_failAt = n;
}

bool AllocationFailedOnThisThread() { return t_failed; }

void FailAllocationsOfSize(std::size_t size) { g_failSize.store(size); }

void StopFailingAllocations() {
  t_failAt = -1;
  g_failSize.store(0);
}

PausedAllocationFailures::PausedAllocationFailures() : was_(t_paused) {
  t_paused = true;
}

PausedAllocationFailures::~PausedAllocationFailures() { t_paused = was_; }

}  // namespace test
}  // namespace Nimbo

void* operator new(std::size_t size) {
  if (AllocationFails(size)) throw std::bad_alloc();
  // malloc(0) may answer null, which would look like a failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (AllocationFails(size)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
  return operator new(size, t);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
