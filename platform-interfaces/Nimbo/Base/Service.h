// Service adds a reference count and the service's lock to RawService.
//
// The count is advisory: AddRef and Release report it to hosts that share a
// service between parts of their own, and Release never deletes the object.
// Whoever constructed the service destroys it.
#pragma once

#include <atomic>
#include <cstdint>

#include "Nimbo/Base/Cs.h"
#include "Nimbo/Base/RawService.h"

namespace Nimbo {

class NIMBO_BASES_API Service : public RawService {
 public:
  ~Service() override;

  // Both return the count after the change. Release at 0 stays at 0.
  virtual std::uint64_t AddRef();
  virtual std::uint64_t Release();

  Service& operator=(const Service&) = delete;

 protected:
  Service();
  // A copy gets a lock and a count of its own.
  Service(const Service& other);

  // The service's lock. Derived classes say which fields it guards
  // (GUARDED_BY(GetCs())); clang sees through this accessor to cs_.
  const Cs& GetCs() const RETURN_CAPABILITY(cs_) { return cs_; }

 private:
  Cs cs_;
  std::atomic<std::uint64_t> refCount_;
};

}  // namespace Nimbo
