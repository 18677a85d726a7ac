/*
 * Backs the replaced forms of operator new with malloc, after a check against one shared atomic
 * limit, and the matching deletes with free.
 */
#include "LimitedAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace nimbo_server {
namespace {

std::atomic<std::size_t> gLimit{0};  // 0: none

void* Allocate(std::size_t size) {
  // Loaded once, so both tests below see the same limit even if another thread changes it in
  // between.
  const std::size_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) return nullptr;
  // malloc(0) may return null, which the callers would take for a refusal, so an empty request
  // asks for one byte.
  return std::malloc(size != 0 ? size : 1);
}

}  // namespace

void LimitAllocations(std::size_t bytes) { gLimit.store(bytes); }

}  // namespace nimbo_server

void* operator new(std::size_t size) {
  if (void* p = nimbo_server::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = nimbo_server::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return nimbo_server::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return nimbo_server::Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
