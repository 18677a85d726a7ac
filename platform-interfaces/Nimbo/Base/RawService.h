// RawService declares the lifecycle that every platform service implements.
#pragma once

#include "Nimbo/Base/Thread.h"

namespace Nimbo {

class NIMBO_BASES_API RawService : public Thread {
 public:
  RawService() = default;
  RawService(const RawService&) = default;
  RawService& operator=(const RawService&) = default;
  ~RawService() override;

  virtual int Create() = 0;
  virtual void Destroy() = 0;
  virtual int Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace Nimbo
