// A host of the installed module: it derives a media service, as the
// platform's own services do, and reaches the platform libraries through the
// module's package.
#include <cstdio>
#include <cwchar>

#include "Nimbo/Base/Guid.h"
#include "Nimbo/Base/ResultCode.h"
#include "Platform/MediaService/MediaService.h"

namespace {

class HostService : public Nimbo::MediaService {
 public:
  int Create() override { return 0; }
  void Destroy() override {}
  int Start() override { return 0; }
  void Stop() override {}
};

}  // namespace

int main() {
  HostService first;
  HostService second;
  if (first.GetMediaId() == 0 || first.GetMediaId() == second.GetMediaId()) {
    std::fprintf(stderr, "media ids %llu and %llu\n",
                 static_cast<unsigned long long>(first.GetMediaId()),
                 static_cast<unsigned long long>(second.GetMediaId()));
    return 1;
  }
  Nimbo::MediaService& service = first;
  if (service.StartStream(nullptr) != 0 || service.StopStream(nullptr) != 0) {
    std::fprintf(stderr, "the default stream operations do not answer 0\n");
    return 1;
  }
  Nimbo::Guid guid;
  if (!Nimbo::Guid::Parse("{90BE5588-79DA-4C61-94D1-3AA60DDF074D}", &guid) ||
      std::wcslen(Nimbo::ResultString(Nimbo::ResultNoMemory)) == 0) {
    std::fprintf(stderr, "the platform libraries do not answer\n");
    return 1;
  }
  std::printf("host ran against the installed package\n");
  return 0;
}
