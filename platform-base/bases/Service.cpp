#include "Nimbo/Base/Service.h"

namespace Nimbo {

Cs::Cs() = default;
Cs::~Cs() = default;
// The lock's own implementation: the analysis cannot see that std::mutex is
// the capability that Cs names, so it stays out of these four.
void Cs::Lock() const NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
void Cs::Unlock() const NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

CsLocker::CsLocker(const Cs& cs) NO_THREAD_SAFETY_ANALYSIS : cs_(cs) {
  cs_.Lock();
}
CsLocker::~CsLocker() NO_THREAD_SAFETY_ANALYSIS { cs_.Unlock(); }

Service::Service() : refCount_(0) {}
Service::Service(const Service& other) : RawService(other), refCount_(0) {}
Service::~Service() = default;

std::uint64_t Service::AddRef() { return ++refCount_; }

std::uint64_t Service::Release() {
  std::uint64_t count = refCount_.load();
  while (count != 0 && !refCount_.compare_exchange_weak(count, count - 1)) {
  }
  return count == 0 ? 0 : count - 1;
}

}  // namespace Nimbo
