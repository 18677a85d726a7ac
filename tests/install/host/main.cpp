// A host of the installed module: it runs a search media service on a
// database without a read query, derives a media service of its own, as the
// platform's services do, and reaches the platform libraries through the
// module's package. It calls every member that the module exports, the
// protected ones through a subclass and the private virtual one through the
// database's observer interface, so that linking it proves each is exported.
#include <cstdio>
#include <cwchar>

#include "Nimbo/Base/Guid.h"
#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Ferrow/Database.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Platform/MediaService/MediaDesc.h"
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

// Reaches the protected members, as a platform's derived service would.
class DerivedSearch : public Nimbo::SearchMediaService {
 public:
  using SearchMediaService::EraseStreams;
  using SearchMediaService::GetPauseState;
  using SearchMediaService::IsStopStreaming;
  using SearchMediaService::MergeStreams;
  using SearchMediaService::QueryStreams;
  using SearchMediaService::SearchMediaService;
};

class NullObserver : public Nimbo::SearchMediaServiceObserver {
 public:
  int OnStreamData(Nimbo::SearchMediaService*, std::uint8_t*) override {
    return 0;
  }
  int CheckStreamBuffer(Nimbo::SearchMediaService*) override { return 0; }
};

int Fail(const char* what) {
  std::fprintf(stderr, "host: %s\n", what);
  return 1;
}

int CallEveryMember(EmptyDatabase& database) {
  DerivedSearch search(database);
  NullObserver observer;
  search.SetObserver(&observer);
  if (search.SetSessionId(7) != 1 || search.GetSessionId() != 7 ||
      search.SetClientSessionId(8) != 1 || search.GetClientSessionId() != 8 ||
      search.SetStreamFlowId(9) != 1 || search.GetStreamFlowId() != 9) {
    return Fail("the identifiers do not read back");
  }
  if (search.Create() != Nimbo::ResultNoReadQuery) {
    return Fail("Create on a database without a read query");
  }
  if (search.Start() != 0) return Fail("Start");
  Nimbo::MediaService::Command command;
  if (search.StartStream(&command) != Nimbo::ResultNoReadQuery ||
      search.QueryStreams(command) != Nimbo::ResultNoReadQuery) {
    return Fail("a read without a read query");
  }
  if (search.PauseStream(1) != 0 || search.IsManualPauseStream() != 1 ||
      search.ResumeStream(1) != 0 || search.IsManualPauseStream() != 0) {
    return Fail("the manual pause");
  }
  Nimbo::StreamSet target;
  Nimbo::StreamSet source;
  source.insert(Nimbo::StreamId{});
  DerivedSearch::MergeStreams(target, source);
  DerivedSearch::EraseStreams(target, source);
  if (!target.empty()) return Fail("merging and erasing streams");
  // No current condition: the loop returns at once.
  Nimbo::Ferrow::ReadQueryResultObserver& resultObserver = search;
  if (resultObserver.OnDatabaseQueryResultStream(nullptr) != 0) {
    return Fail("a result without a current read");
  }
  if (search.StopStream(nullptr) != 0 || search.IsStopStreaming() != 1) {
    return Fail("StopStream without a command stops the service");
  }
  (void)search.GetPauseState();
  search.Stop();
  search.Destroy();
  return 0;
}

}  // namespace

int main() {
  EmptyDatabase database;
  Nimbo::SearchMediaService search(database);
  HostService own;
  if (search.GetMediaId() == 0 || search.GetMediaId() == own.GetMediaId()) {
    return Fail("the services do not hold distinct media ids");
  }
  Nimbo::MediaService& base = own;
  if (base.StartStream(nullptr) != 0 || base.StopStream(nullptr) != 0) {
    return Fail("the default stream operations do not answer 0");
  }
  if (CallEveryMember(database) != 0) return 1;
  // The descriptor records assign member-wise.
  Nimbo::VideoEncDesc video;
  video.width = 320;
  Nimbo::VideoEncDesc videoCopy;
  videoCopy = video;
  Nimbo::AudioEncDesc audio;
  Nimbo::AudioEncDesc audioCopy;
  audioCopy = audio;
  if (videoCopy.width != 320) return Fail("assigning a descriptor record");
  Nimbo::Guid guid;
  if (!Nimbo::Guid::Parse("{90BE5588-79DA-4C61-94D1-3AA60DDF074D}", &guid) ||
      std::wcslen(Nimbo::ResultString(Nimbo::ResultNoMemory)) == 0) {
    return Fail("the platform libraries do not answer");
  }
  std::printf("host ran against the installed package\n");
  return 0;
}
