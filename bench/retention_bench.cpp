// The figure of retention in a store folder, measured side by side in one
// run: synthetic records of N cameras at a bit rate (25 records a second,
// a key frame a second, 60 s segments) written through the Writer, then a
// prune of all but the last minute while a recorder of one more stream
// commits a group every 40 ms. Says how long until the free space (statvfs,
// what df shows) grew by the pruned bytes, and the recorder's longest commit
// during the prune against its longest commit before it.
//
//   nimbo_retention_bench [FOLDER] [CAMERAS] [MINUTES] [MBIT]
// Defaults: the bench cache, 8 cameras, 10 minutes, 4 Mbit/s (a day of 8
// cameras at 4 Mbit/s is 345 GB, more than a test machine holds; the prune's
// work grows with the segments and rows, which the figures say).
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/RecordStore/Record.h"
#include "Nimbo/RecordStore/Retention.h"
#include "Nimbo/RecordStore/Writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Nimbo::RecordStore::Record;
using Nimbo::RecordStore::Writer;

std::uint64_t Free(const std::string& path) {
  struct statvfs v;
  if (statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

Nimbo::StreamId Camera(int n) {
  Nimbo::StreamId id;
  id.guid.bytes[0] = static_cast<std::uint8_t>(n + 1);
  id.guid.bytes[15] = 0x42;
  return id;
}

// One second of a camera: 25 records, the first a key frame.
std::vector<Record> Second(const Nimbo::StreamId& id, std::int64_t t,
                           std::size_t bytesPerRecord) {
  std::vector<Record> batch(25);
  for (int i = 0; i < 25; ++i) {
    Record& r = batch[static_cast<std::size_t>(i)];
    r.streamId = id;
    r.baseTime = t + i * 40;
    r.keyFrame = i == 0;
    r.video.resize(1);
    r.video[0].data.assign(bytesPerRecord, static_cast<std::uint8_t>(i));
  }
  return batch;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder =
      argc > 1 ? argv[1] : std::string(NIMBO_BENCH_CACHE_DIR) + "/retention";
  const int cameras = argc > 2 ? std::atoi(argv[2]) : 8;
  const int minutes = argc > 3 ? std::atoi(argv[3]) : 10;
  const double mbit = argc > 4 ? std::atof(argv[4]) : 4.0;
  const std::size_t perRecord =
      static_cast<std::size_t>(mbit * 1e6 / 8 / 25);  // 25 records a second
  const std::string store = folder + "/bench.store";
  std::error_code ec;
  std::filesystem::remove_all(store, ec);
  std::filesystem::create_directories(folder, ec);
  const std::int64_t t0 = 1700000000000;
  std::string error;
  Writer::Options options;
  {
    auto w = Writer::Open(store, Writer::OpenMode::kCreateIfMissing, options,
                          &error);
    if (!w) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    for (int c = 0; c <= cameras; ++c) {
      Nimbo::RecordStore::StreamInfo info;
      info.id = Camera(c);
      info.name = "camera " + std::to_string(c);
      if (!w->AddStream(info, &error)) {
        return std::fprintf(stderr, "%s\n", error.c_str()), 1;
      }
    }
    for (int s = 0; s < minutes * 60; ++s) {
      for (int c = 0; c < cameras; ++c) {
        if (!w->AppendBatch(Second(Camera(c), t0 + s * 1000LL, perRecord),
                            &error)) {
          return std::fprintf(stderr, "%s\n", error.c_str()), 1;
        }
      }
    }
  }
  const std::uint64_t written =
      static_cast<std::uint64_t>(cameras) * minutes * 60 * 25 * perRecord;

  // The recorder of one more stream, a group of 40 ms every 40 ms.
  std::atomic<bool> stop{false}, pruning{false};
  std::atomic<std::int64_t> worstBeforeUs{0}, worstDuringUs{0};
  std::thread recorder([&] {
    std::string e;
    auto w = Writer::Open(store, Writer::OpenMode::kOpenExisting, options, &e);
    if (!w) return;
    std::int64_t t = t0 + minutes * 60000LL;
    while (!stop.load()) {
      std::vector<Record> group = Second(Camera(cameras), t, perRecord);
      group.resize(1);
      const Clock::time_point a = Clock::now();
      w->AppendBatch(group, &e);
      const std::int64_t us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                a)
              .count();
      std::atomic<std::int64_t>& worst =
          pruning.load() ? worstDuringUs : worstBeforeUs;
      if (us > worst.load()) worst = us;
      t += 40;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::uint64_t freeBefore = Free(store);
  const std::uint64_t expect =
      written - static_cast<std::uint64_t>(cameras) * 2 * 60 * 25 * perRecord;
  pruning = true;
  const Clock::time_point start = Clock::now();
  std::atomic<double> grownMs{-1};
  std::thread watcher([&] {
    while (Ms(Clock::now() - start) < 60000) {
      if (Free(store) >= freeBefore + expect) {
        grownMs = Ms(Clock::now() - start);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Nimbo::RecordStore::PruneOptions prune;
  prune.chunkRecords = 500;
  Nimbo::RecordStore::PruneResult result;
  const bool ok = Nimbo::RecordStore::Prune(store, t0 + (minutes - 1) * 60000LL,
                                            prune, &result, &error);
  const double pruneMs = Ms(Clock::now() - start);
  watcher.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  recorder.join();
  if (!ok) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  const std::uint64_t freed = Free(store) - freeBefore;
  std::printf(
      "retention: %d cameras x %d min at %.1f Mbit/s = %.2f GB written; "
      "prune of all but the last minute: %llu records, %.2f GB freed "
      "(df), prune %.0f ms, free space grown by >= %.2f GB after %.0f ms; "
      "recorder's longest commit: %.1f ms during the prune, %.1f ms before "
      "(ratio %.2f)\n",
      cameras, minutes, mbit, written / 1e9,
      static_cast<unsigned long long>(result.removed), freed / 1e9, pruneMs,
      expect / 1e9, grownMs.load(), worstDuringUs.load() / 1000.0,
      worstBeforeUs.load() / 1000.0,
      worstBeforeUs.load() > 0
          ? static_cast<double>(worstDuringUs.load()) / worstBeforeUs.load()
          : 0.0);
  std::filesystem::remove_all(store, ec);
  return 0;
}
