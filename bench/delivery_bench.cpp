// The delivery loop's cost per frame above building the frames: the search
// media service reads an in-memory result of 10^5 records (one 320-byte
// audio entry each, the smallest frame a recording commonly holds, so the
// loop's own cost weighs most) and delivers every frame to an observer that
// frees it. The baseline builds and frees the same frames with BuildFrames
// alone. Both run in turns inside each iteration.
#include <cstdint>

#include "Figures.h"
#include "MemoryDatabase.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "Platform/MediaService/SearchMediaServiceObserver.h"
#include "Records.h"
#include "Timing.h"

namespace NimboBench {
namespace {

constexpr std::uint64_t kRecords = 100'000;
constexpr std::uint64_t kClientSessionId = 0x1122334455667788ull;
constexpr std::uint8_t kStreamFlowId = 3;

class FreeingObserver : public Nimbo::SearchMediaServiceObserver {
 public:
  int OnStreamData(Nimbo::SearchMediaService*, std::uint8_t* frame) override {
    Nimbo::ReleaseFrame(frame);
    ++frames;
    return 0;
  }
  int CheckStreamBuffer(Nimbo::SearchMediaService*) override { return 0; }

  std::uint64_t frames = 0;
};

void DeliveryLoop(benchmark::State& state) {
  RecordShape::Contents contents;
  contents.audioCount = 1;
  contents.audioBytes = 320;
  const RecordShape shape(contents);
  const Nimbo::ReadCondition condition = RecordShape::WholeRange();

  MemoryDatabase db;
  FreeingObserver observer;
  Nimbo::SearchMediaService service(db);
  service.SetObserver(&observer);
  service.SetClientSessionId(kClientSessionId);
  service.SetStreamFlowId(kStreamFlowId);
  Nimbo::MediaService::Command command;
  command.streamSet1 = condition.streamSet1;
  command.beginTime = condition.beginTime;
  command.endTime = condition.endTime;
  if (service.Create() != 0 || service.Start() != 0 ||
      service.StartStream(&command) != 0) {
    state.SkipWithError("the service did not start its read");
    return;
  }

  Nimbo::ReadQueryHelper helper;
  Nimbo::FrameList frames;
  auto recordAt = [&](std::uint64_t) -> const Nimbo::Ferrow::StreamRecord& {
    return shape.record();
  };
  auto loop = [&] {
    MemoryResult result(kRecords, recordAt);
    db.Deliver(result);
  };
  auto build = [&] {
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      const int rc = helper.BuildFrames(recordAt(i), kClientSessionId,
                                        kStreamFlowId, condition, frames);
      benchmark::DoNotOptimize(rc);
      for (std::uint8_t* frame : frames) Nimbo::ReleaseFrame(frame);
      frames.clear();
    }
  };

  double loopNs = 0, buildNs = 0;
  std::uint64_t turns = 0;
  for (auto _ : state) {
    if (turns % 2 == 0) {
      loopNs += TimeNs(loop);
      buildNs += TimeNs(build);
    } else {
      buildNs += TimeNs(build);
      loopNs += TimeNs(loop);
    }
    ++turns;
  }
  service.Stop();
  service.Destroy();

  // Every record's frame plus one end-of-stream frame per read.
  if (observer.frames != turns * (kRecords + 1)) {
    state.SkipWithError("the observer missed frames");
    return;
  }
  const double n = static_cast<double>(turns) * kRecords;
  state.counters["loop_ns"] = loopNs / n;
  state.counters["build_ns"] = buildNs / n;
  state.counters["overhead_ns"] = (loopNs - buildNs) / n;
  state.counters["loop_over_build_time"] = loopNs / buildNs;
}

const int kRegistered = [] {
  Paired(benchmark::RegisterBenchmark("Delivery/loop_1e5", DeliveryLoop), 0.5);
  return 0;
}();

const bool kFigures[] = {
    AddFigure({"Delivery/loop_1e5", "overhead_ns",
               "delivery loop: ns per frame above BuildFrames alone",
               Goal::kAtMost, 100}),
    AddFigure({"Delivery/loop_1e5", "loop_over_build_time",
               "delivery loop: time / BuildFrames alone"}),
};

}  // namespace
}  // namespace NimboBench
