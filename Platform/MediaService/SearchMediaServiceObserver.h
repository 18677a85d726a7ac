// SearchMediaServiceObserver is the host's receiver of media frames. Both
// operations are called on the database's thread, never with the service's
// lock held, so they may call the service's control operations (PauseStream,
// Stop, even Destroy); they must not delete the service.
#pragma once

#include <cstdint>

namespace Nimbo {

class SearchMediaService;

class SearchMediaServiceObserver {
 public:
  // Receives one frame (see MediaFrame.h). The observer owns `frame` from
  // this call on, whatever it returns, and releases it with ReleaseFrame.
  // 0: taken. ResultObserverBusy (136): taken, but no room for more now; the
  // service then polls CheckStreamBuffer every 50 ms. Other values: failure.
  virtual int OnStreamData(SearchMediaService* service,
                           std::uint8_t* frame) = 0;
  // Polled while the observer is busy; 0 means it takes frames again.
  virtual int CheckStreamBuffer(SearchMediaService* service) = 0;

 protected:
  virtual ~SearchMediaServiceObserver() = default;
};

}  // namespace Nimbo
