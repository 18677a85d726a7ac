// A host of the installed module: it runs a search media service on a
// database without a read query, derives a media service of its own, as the
// platform's services do, and reaches the platform libraries through the
// module's package.
#include <cstdio>
#include <cwchar>

#include "Nimbo/Base/Guid.h"
#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Ferrow/Database.h"
#include "Platform/MediaService/MediaService.h"
#include "Platform/MediaService/SearchMediaService.h"

namespace {

class HostService : public Nimbo::MediaService {
 public:
  int Create() override { return 0; }
  void Destroy() override {}
  int Start() override { return 0; }
  void Stop() override {}
};

class EmptyDatabase : public Nimbo::Ferrow::Database {
 public:
  int QueryInterface(const Nimbo::Guid&, Nimbo::Ferrow::Unknown**) override {
    return 1;
  }
};

int Fail(const char* what) {
  std::fprintf(stderr, "host: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  EmptyDatabase database;
  Nimbo::SearchMediaService search(database);
  HostService own;
  if (search.GetMediaId() == 0 || search.GetMediaId() == own.GetMediaId()) {
    return Fail("the services do not hold distinct media ids");
  }
  if (search.Create() != Nimbo::ResultNoReadQuery) {
    return Fail("Create on a database without a read query");
  }
  search.Destroy();
  Nimbo::MediaService& base = own;
  if (base.StartStream(nullptr) != 0 || base.StopStream(nullptr) != 0) {
    return Fail("the default stream operations do not answer 0");
  }
  Nimbo::Guid guid;
  if (!Nimbo::Guid::Parse("{90BE5588-79DA-4C61-94D1-3AA60DDF074D}", &guid) ||
      std::wcslen(Nimbo::ResultString(Nimbo::ResultNoMemory)) == 0) {
    return Fail("the platform libraries do not answer");
  }
  std::printf("host ran against the installed package\n");
  return 0;
}
