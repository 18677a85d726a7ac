// Figures of the motion search (docs/benchmarks.md): the time that
// SearchMotion takes for a day and a week of one camera's motion stream,
// read through the search media service as the motion command reads it,
// and the bytes of motion data per camera-day. The store (one camera, a
// week of 5 analysed pictures a second in records of a second, something
// moving in about 5 % of the pictures) is made once into the bench cache.
// Each search runs once to warm the cache, then 3 times; the median is
// reported. Prints one line per figure.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/MotionRecord.h"
#include "Nimbo/HostMedia/MotionSearch.h"
#include "Nimbo/HostMedia/StreamCodecs.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"

namespace {

using namespace Nimbo::HostMedia;
using Nimbo::RecordStore::Writer;

constexpr std::int64_t kT0 = 1704067200000;
constexpr std::int64_t kDayMs = 86400000;
constexpr int kDays = 7;

// Returns false at the first step that fails. The caller then deletes the file, because a
// half-written store would pass its existence check and be measured on the next run.
bool MakeStore(const std::string& path, const Nimbo::StreamId& camera) {
  std::string error;
  auto writer =
      Writer::Open(path, Writer::OpenMode::kCreateIfMissing, &error, 30000);
  if (!writer) return false;
  Nimbo::StreamId motion;
  MotionStreamOf(camera, &motion);
  Nimbo::RecordStore::StreamInfo info;
  info.id = camera;
  info.name = "bench camera";
  StreamCodecs codecs;
  codecs.hasVideo = true;
  info.codec = EncodeStreamCodecs(codecs);
  if (!writer->AddStream(info, &error)) return false;
  info.id = motion;
  info.name = MotionStreamName(info.name);
  info.codec = EncodeMotionStreamInfo(MotionStreamInfo());
  if (!writer->AddStream(info, &error)) return false;
  // The fixed seed, with plain remainders instead of library distributions, makes the same
  // movements on every platform, so figures from separately made stores can be compared. Adding or
  // reordering a draw changes all that follow.
  std::mt19937 random(7);
  std::vector<Nimbo::RecordStore::Record> batch;
  int moving = 0;  // pictures left of the current movement
  for (std::int64_t s = 0; s < kDays * 86400; ++s) {
    Nimbo::RecordStore::Record r;
    r.streamId = motion;
    r.baseTime = kT0 + s * 1000;
    r.keyFrame = true;
    // One extra block holds all five pictures of the second: their encoded entries are appended to
    // it end to end, at 0, 200, 400, 600 and 800 ms after the record's base time.
    r.extra.emplace_back();
    for (int p = 0; p < 5; ++p) {
      MotionEntry e;
      e.columns = 32;
      e.rows = 18;
      e.time = r.baseTime + p * 200;
      e.cells.assign(32 * 18, 0);
      // A movement lasts 5 to 64 pictures, which is 1 to 12.8 seconds, and can run on into later
      // records because the counter lives outside both loops. No start is drawn while one is
      // running.
      if (moving == 0 && random() % 400 == 0) moving = 5 + random() % 60;
      if (moving > 0) {
        --moving;
        // The ranges keep the 4 by 3 block inside the 32 by 18 grid. The largest draws, column 27
        // and row 14, reach column 30 and row 16, which is cell 16 * 32 + 30 = 542 of 576.
        const int c = static_cast<int>(random() % 28),
                  row = static_cast<int>(random() % 15);
        for (int dy = 0; dy < 3; ++dy) {
          for (int dx = 0; dx < 4; ++dx) e.cells[(row + dy) * 32 + c + dx] = 1;
        }
        e.level = 120;
      }
      const std::vector<std::uint8_t> bytes = EncodeMotionEntry(e);
      r.extra.back().data.insert(r.extra.back().data.end(), bytes.begin(),
                                 bytes.end());
    }
    batch.push_back(std::move(r));
    // A batch is an hour of records, which bounds the memory held. The week's 604800 records make
    // exactly 168 batches, so nothing is left for the append after the loop unless these numbers
    // change.
    if (batch.size() == 3600) {
      if (!writer->AppendBatch(batch, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
      }
      batch.clear();
    }
  }
  return batch.empty() || writer->AppendBatch(batch, &error);
}

// Returns the median in milliseconds, or -1 after printing the error if any run fails. The event
// count is that of the latest run that succeeded, not a sum over the runs.
double SearchMs(const std::string& store, const Nimbo::StreamId& camera,
                std::int64_t span, std::uint64_t* events) {
  MotionQuery q;
  q.from = kT0;
  // Ends a millisecond before the next day's first record, so a one-day search does not ask for
  // it.
  q.to = kT0 + span - 1;
  q.region = {0.25, 0.25, 0.5, 0.5};
  std::vector<double> ms;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t n = 0;
    MotionSearchStats stats;
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    if (!SearchMotion(
            store, camera, q, [&n](const MotionEvent&) { ++n; }, nullptr,
            &stats, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return -1;
    }
    const double t = std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now() - began)
                         .count();
    if (i > 0) ms.push_back(t);  // the first warms the cache
    *events = n;
  }
  std::sort(ms.begin(), ms.end());
  // Three times are kept, so index 1 is the middle one.
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  const std::string dir = NIMBO_BENCH_CACHE_DIR;
  std::filesystem::create_directories(dir);
  const std::string store = dir + "/motion-week.db";
  Nimbo::StreamId camera;
  for (int i = 0; i < 16; ++i)
    camera.guid.bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  // An existing file is used as it is, so a change to MakeStore or to the camera id above shows
  // only once the cached store is deleted.
  if (!std::filesystem::exists(store) && !MakeStore(store, camera)) {
    std::filesystem::remove(store);
    std::fprintf(stderr, "cannot make %s\n", store.c_str());
    return 1;
  }
  std::uint64_t dayEvents = 0, weekEvents = 0;
  const double day = SearchMs(store, camera, kDayMs, &dayEvents);
  long dayRss = 0;
  rusage usage{};
  // The peak covers the whole process and never falls, so it has to be read before the week's
  // search. It also includes making the store when this run did that.
  getrusage(RUSAGE_SELF, &usage);
  dayRss = usage.ru_maxrss;
  const double week = SearchMs(store, camera, kDays * kDayMs, &weekEvents);
  getrusage(RUSAGE_SELF, &usage);
  std::string error;
  auto db = Nimbo::RecordStore::Database::Open(store, &error);
  std::vector<Nimbo::RecordStore::StreamDetails> details;
  if (!db || !db->DescribeStreams(&details, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::uint64_t bytes = 0;
  // The camera's own stream was added without records, so the sum over both streams stands for the
  // motion data.
  for (const auto& d : details) bytes += d.bytes;
  std::uint64_t disk = 0;
  db->DiskBytes(&disk, &error);
  std::printf("motion search, one camera-day: %.1f ms (%llu events)\n", day,
              static_cast<unsigned long long>(dayEvents));
  std::printf("motion search, one camera-week: %.1f ms (%llu events)\n", week,
              static_cast<unsigned long long>(weekEvents));
  std::printf("peak RSS after the day: %ld KiB, after the week: %ld KiB\n",
              dayRss, usage.ru_maxrss);
  std::printf(
      "motion data per camera-day: %.2f MB of entries, %.2f MB of "
      "store on disk\n",
      bytes / 1e6 / kDays, disk / 1e6 / kDays);
  return 0;
}
