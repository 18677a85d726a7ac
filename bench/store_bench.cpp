// The record store end to end.
//
// Store/throughput/<payload>: forward reads of 10^4 records (64-byte records
// from a store of 10^5, 8 KiB records from a store of 2x10^4) through
// SearchMediaService to an observer that frees each frame, against a raw
// sqlite3_step loop over the same rows with the store's own statements
// (Schema.h: the stream's key, the preceding key frame, the scan), reading
// the columns the store reads (time, key frame, body). Both read the same
// range in turns, on one CPU.
//
// Store/seek: StartStream to the first frame at random places in stores of
// 10^4 to 10^7 records, one seek in each store in turn, after a warm-up;
// medians and their ratio to the smallest store. Store/seek_across_cpus: the
// same with the stores' threads free to run on any CPU.
//
// Store/memory: resident memory over a whole read of 10^6 frames, against
// the resident memory once the first 10^5 frames were delivered.
//
// Store/prune: the store's prune against the same deletes on a raw
// connection with secure_delete on and off (time and -wal size).
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Figures.h"
#include "Nimbo/Bytes/LittleEndian.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Retention.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "Platform/MediaService/SearchMediaServiceObserver.h"
#include "StoreFixture.h"
#include "Timing.h"

namespace NimboBench {
namespace {

namespace RS = Nimbo::RecordStore;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kReadTimeout = std::chrono::seconds(120);

// What a host looks at to tell the frame that closes a read: the header's
// position first, which the frames inside the range fail at once, then the
// lengths, which tell it from a media frame past the end. Written as
// branches so that the lengths are read only for a frame past the end: the
// reader's byte-wise assembly of them was most of the check's cost.
bool IsEndOfStream(const std::uint8_t* frame) {
  namespace L = Nimbo::FrameLayout;
  Nimbo::ByteReader r(frame, L::kHeaderSize);
  if (r.Seek(L::kPosition.offset).U8() != Nimbo::kFramePastEnd) return false;
  if (r.Seek(L::kPayloadLength.offset).U32() != 0) return false;
  return r.U32() == Nimbo::FrameExtension::kEndOfStreamLength;
}

// Resident memory of this process in KiB, from /proc; 0 when unknown.
std::uint64_t StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return 0;
}

// Resets the peak resident memory (VmHWM) to the current one.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Frees every frame. Signals the waiting benchmark at the end of a read, or
// (in first-frame mode) at the first frame, which it answers with a failure
// so that the read ends there. Optionally samples resident memory.
//
// Arm is called before StartStream and the results are read after Wait: the
// service's Query and the wait's lock order those against the database's
// thread, so the per-frame fields need no lock of their own.
class StoreObserver : public Nimbo::SearchMediaServiceObserver {
 public:
  enum class Mode { kWholeRead, kFirstFrame };

  void Arm(Mode mode, std::uint64_t sampleEvery = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    sampleEvery_ = sampleEvery;
    frames_ = 0;
    rssAt1e5_ = 0;
    rssMax_ = 0;
    done_ = false;
  }

  // False when the read did not end within the timeout.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return doneCv_.wait_for(lock, kReadTimeout, [this] { return done_; });
  }

  int OnStreamData(Nimbo::SearchMediaService*, std::uint8_t* frame) override {
    if (frames_ == 0) firstFrameAt_ = Clock::now();
    const bool endOfStream = IsEndOfStream(frame);
    Nimbo::ReleaseFrame(frame);
    ++frames_;
    if (sampleEvery_ != 0 && frames_ % sampleEvery_ == 0) {
      const std::uint64_t rss = StatusKib("VmRSS");
      if (frames_ == 100'000) rssAt1e5_ = rss;
      rssMax_ = std::max(rssMax_, rss);
    }
    if (mode_ != Mode::kFirstFrame && !endOfStream) return 0;
    // Nothing of the observer is touched once the waiter may run on.
    const int answer = mode_ == Mode::kFirstFrame ? 1 : 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      doneCv_.notify_one();
    }
    return answer;
  }
  int CheckStreamBuffer(Nimbo::SearchMediaService*) override { return 0; }

  std::uint64_t frames() const { return frames_; }
  Clock::time_point firstFrameAt() const { return firstFrameAt_; }
  std::uint64_t rssAt1e5() const { return rssAt1e5_; }
  std::uint64_t rssMax() const { return rssMax_; }

 private:
  std::mutex mutex_;
  std::condition_variable doneCv_;
  bool done_ = false;  // Guarded by mutex_.
  Mode mode_ = Mode::kWholeRead;
  std::uint64_t sampleEvery_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t rssAt1e5_ = 0;
  std::uint64_t rssMax_ = 0;
  Clock::time_point firstFrameAt_;
};

// A store opened as a host does: its Database, a started service and the
// observer.
class StoreService {
 public:
  bool Open(const StoreFile& store, std::string* why) {
    store_ = store;
    db_ = RS::Database::Open(store.path, why);
    if (!db_) return false;
    service_ = std::make_unique<Nimbo::SearchMediaService>(*db_);
    service_->SetObserver(&observer_);
    if (service_->Create() != 0 || service_->Start() != 0) {
      *why = "the service did not start on " + store.path;
      return false;
    }
    return true;
  }

  ~StoreService() {
    if (service_) {
      service_->Stop();
      service_->Destroy();
    }
  }

  // Starts a forward read of [begin, end] and waits for what `mode` waits
  // for. The time from StartStream to the first frame, or a negative value
  // when the read failed.
  double Read(StoreObserver::Mode mode, std::int64_t begin, std::int64_t end,
              std::uint64_t sampleEvery = 0) {
    Nimbo::MediaService::Command command;
    command.streamSet1.insert(StoreStream());
    command.beginTime = begin;
    command.endTime = end;
    observer_.Arm(mode, sampleEvery);
    const Clock::time_point start = Clock::now();
    if (service_->StartStream(&command) != 0) return -1;
    if (!observer_.Wait()) return -1;
    return std::chrono::duration<double, std::nano>(observer_.firstFrameAt() -
                                                    start)
        .count();
  }

  const StoreObserver& observer() const { return observer_; }
  const StoreFile& store() const { return store_; }

 private:
  StoreFile store_;
  std::unique_ptr<RS::Database> db_;
  StoreObserver observer_;
  std::unique_ptr<Nimbo::SearchMediaService> service_;
};

// The store's read plan with nothing around it: one connection, the
// statements of Schema.h, sqlite3_step over every row.
class RawReader {
 public:
  ~RawReader() {
    for (sqlite3_stmt* s : {streamKey_, precedingKey_, scan_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  bool Open(const std::string& path, std::string* why) {
    // The store opens its connections the same way: one thread each.
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, RS::kStreamKeySql, -1, &streamKey_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_, RS::kPrecedingKeySql, -1, &precedingKey_,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, RS::kScanSql, -1, &scan_, nullptr) !=
            SQLITE_OK) {
      *why = path + ": " + sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }

  // Rows read forward from `begin` to `end`; -1 on an error.
  std::int64_t Read(std::int64_t begin, std::int64_t end) {
    std::uint8_t sid[17];
    RS::EncodeStreamId(StoreStream(), sid);
    sqlite3_bind_blob(streamKey_, 1, sid, sizeof sid, SQLITE_STATIC);
    if (sqlite3_step(streamKey_) != SQLITE_ROW) return -1;
    const std::int64_t key = sqlite3_column_int64(streamKey_, 0);
    sqlite3_reset(streamKey_);

    std::int64_t fromTime = begin;
    std::int64_t fromId = std::numeric_limits<std::int64_t>::min();
    sqlite3_bind_int64(precedingKey_, 1, key);
    sqlite3_bind_int64(precedingKey_, 2, begin);
    sqlite3_bind_int64(precedingKey_, 3, kMax);
    if (sqlite3_step(precedingKey_) == SQLITE_ROW) {
      fromTime = sqlite3_column_int64(precedingKey_, 0);
      fromId = sqlite3_column_int64(precedingKey_, 1);
    }
    sqlite3_reset(precedingKey_);

    sqlite3_bind_int64(scan_, 1, key);
    sqlite3_bind_int64(scan_, 2, fromTime);
    sqlite3_bind_int64(scan_, 3, fromId);
    sqlite3_bind_int64(scan_, 4, end);
    sqlite3_bind_int64(scan_, 5, kMax);
    std::int64_t rows = 0;
    std::uint64_t sink = 0;
    int rc;
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      const std::int64_t time = sqlite3_column_int64(scan_, 0);
      const std::int64_t keyFrame = sqlite3_column_int64(scan_, 1);
      const auto* body =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(scan_, 2));
      const int bytes = sqlite3_column_bytes(scan_, 2);
      sink += static_cast<std::uint64_t>(time + keyFrame + bytes) +
              (bytes > 0 ? body[bytes - 1] : 0);
      ++rows;
    }
    sqlite3_reset(scan_);
    benchmark::DoNotOptimize(sink);
    return rc == SQLITE_DONE ? rows : -1;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* streamKey_ = nullptr;
  sqlite3_stmt* precedingKey_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 9 / 10];
}

constexpr std::uint64_t kRecordsPerTurn = 10'000;

// Keeps the calling thread, and the threads it starts meanwhile, on the CPU
// it runs on; gives the old CPU set back at the end of the scope.
class PinToOneCpu {
 public:
  PinToOneCpu() {
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinToOneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof old_, &old_);
  }
  PinToOneCpu(const PinToOneCpu&) = delete;
  PinToOneCpu& operator=(const PinToOneCpu&) = delete;

  bool pinned() const { return pinned_; }

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

void Throughput(benchmark::State& state, std::uint64_t storeRecords,
                std::size_t payload) {
  // The service reads on the store's thread, the raw loop on this one. Both
  // on one CPU (the store's thread inherits it, and this thread sleeps while
  // the service reads), so that a pair shares that CPU's caches and its
  // neighbours' noise.
  const PinToOneCpu pin;
  StoreFile store;
  std::string why;
  StoreService service;
  RawReader raw;
  if (!GetStore(storeRecords, &store, &why, payload) ||
      !service.Open(store, &why) || !raw.Open(store.path, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  // Each turn reads the next 10^4 records with both, so that a pair shares
  // the machine's state of the moment; the figure is the median of the
  // pairs' ratios, which a burst of noise on a busy machine moves little.
  const std::int64_t step = (store.lastTime - store.firstTime) /
                            static_cast<std::int64_t>(store.records - 1);
  const std::uint64_t blocks = store.records / kRecordsPerTurn;
  double serviceNs = 0, rawNs = 0;
  std::vector<double> ratios;
  std::uint64_t turns = 0;
  bool ok = true;
  for (auto _ : state) {
    const std::int64_t begin =
        store.firstTime +
        static_cast<std::int64_t>((turns % blocks) * kRecordsPerTurn) * step;
    const std::int64_t end =
        begin + static_cast<std::int64_t>(kRecordsPerTurn - 1) * step;
    auto viaService = [&] {
      ok = service.Read(StoreObserver::Mode::kWholeRead, begin, end) >= 0 &&
           service.observer().frames() == kRecordsPerTurn + 1 && ok;
    };
    auto viaRaw = [&] {
      ok = raw.Read(begin, end) == static_cast<std::int64_t>(kRecordsPerTurn) &&
           ok;
    };
    double s = 0, r = 0;
    if (turns % 2 == 0) {
      s = TimeNs(viaService);
      r = TimeNs(viaRaw);
    } else {
      r = TimeNs(viaRaw);
      s = TimeNs(viaService);
    }
    serviceNs += s;
    rawNs += r;
    ratios.push_back(r / s);
    ++turns;
  }
  if (!ok) {
    state.SkipWithError("a read did not deliver every record");
    return;
  }
  if (!pin.pinned()) state.SetLabel("not pinned to one CPU");
  const double records = static_cast<double>(turns) * kRecordsPerTurn;
  state.counters["service_krecords_per_s"] = records / serviceNs * 1e6;
  state.counters["raw_krecords_per_s"] = records / rawNs * 1e6;
  state.counters["service_ns_per_record"] = serviceNs / records;
  state.counters["raw_ns_per_record"] = rawNs / records;
  state.counters["service_over_raw_throughput"] = Median(ratios);
}

constexpr std::uint64_t kSeekSizes[] = {10'000, 100'000, 1'000'000, 10'000'000};
constexpr int kWarmUpSeeks = 200;

// `pinned`: the stores' threads share this thread's CPU, so that a seek
// measures the store and the service rather than how long the machine takes
// to wake a thread on another CPU (tens of microseconds on a busy virtual
// machine, and most of the noise).
void Seek(benchmark::State& state, bool pinned) {
  std::unique_ptr<PinToOneCpu> pin;
  if (pinned) pin = std::make_unique<PinToOneCpu>();
  std::vector<std::unique_ptr<StoreService>> services;
  std::string skipped;
  for (std::uint64_t records : kSeekSizes) {
    StoreFile store;
    std::string why;
    auto service = std::make_unique<StoreService>();
    if (!GetStore(records, &store, &why) || !service->Open(store, &why)) {
      std::fprintf(stderr, "Store/seek: %s\n", why.c_str());
      skipped += (skipped.empty() ? "skipped " : "; skipped ") +
                 std::to_string(records) + " records (" + why + ")";
      continue;
    }
    services.push_back(std::move(service));
  }
  if (services.empty()) {
    state.SkipWithError(skipped.c_str());
    return;
  }
  if (pin && !pin->pinned())
    skipped += skipped.empty() ? "not pinned" : "; not pinned";
  if (!skipped.empty()) state.SetLabel(skipped);

  std::mt19937_64 random(7);
  // A read of one minute from a random place that leaves that minute inside
  // the store.
  auto seekOnce = [&](StoreService& s) {
    const StoreFile& f = s.store();
    const std::int64_t span =
        std::max<std::int64_t>(1, f.lastTime - f.firstTime - 60'000);
    const std::int64_t begin =
        f.firstTime + static_cast<std::int64_t>(random() % span);
    return s.Read(StoreObserver::Mode::kFirstFrame, begin, begin + 60'000);
  };
  for (auto& s : services) {
    for (int i = 0; i < kWarmUpSeeks; ++i) seekOnce(*s);
  }

  std::vector<std::vector<double>> samples(services.size());
  std::uint64_t turns = 0;
  bool ok = true;
  for (auto _ : state) {
    for (std::size_t k = 0; k < services.size(); ++k) {
      const std::size_t i = (turns + k) % services.size();
      const double ns = seekOnce(*services[i]);
      if (ns < 0) ok = false;
      samples[i].push_back(ns);
    }
    ++turns;
  }
  if (!ok) {
    state.SkipWithError("a seek delivered no frame");
    return;
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    const std::string n = std::to_string(services[i]->store().records);
    state.counters["seek_us_" + n] = Median(samples[i]) / 1e3;
    state.counters["seek_p90_us_" + n] = Percentile90(samples[i]) / 1e3;
  }
  const double smallest = Median(samples.front());
  const double largest = Median(samples.back());
  state.counters["seek_largest_us"] = largest / 1e3;
  state.counters["seek_largest_over_smallest"] = largest / smallest;
  state.counters["largest_store_records"] =
      static_cast<double>(services.back()->store().records);
}

void Memory(benchmark::State& state) {
  StoreFile store;
  std::string why;
  StoreService service;
  if (!GetStore(1'000'000, &store, &why) || !service.Open(store, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::uint64_t warm = 0, peak = 0, hwm = 0;
  bool ok = true;
  bool peakReset = true;
  for (auto _ : state) {
    peakReset = ResetPeak() && peakReset;
    ok = service.Read(StoreObserver::Mode::kWholeRead, store.firstTime,
                      store.lastTime, 10'000) >= 0 &&
         service.observer().frames() == store.records + 1 && ok;
    hwm = StatusKib("VmHWM");
    warm = service.observer().rssAt1e5();
    peak = std::max(service.observer().rssMax(), peakReset ? hwm : 0);
  }
  if (!ok || warm == 0) {
    state.SkipWithError("the read did not deliver every frame");
    return;
  }
  if (!peakReset) state.SetLabel("peak from samples every 10^4 frames only");
  state.counters["rss_after_1e5_frames_kib"] = static_cast<double>(warm);
  state.counters["rss_peak_kib"] = static_cast<double>(peak);
  state.counters["rss_growth_kib"] =
      static_cast<double>(peak) - static_cast<double>(warm);
  state.counters["peak_over_rss_after_1e5"] =
      static_cast<double>(peak) / static_cast<double>(warm);
}

// Deletes every record of the store at `path` as prune does (chunks of
// 2000 records, each its own transaction, in a WAL store with synchronous
// NORMAL) on a raw connection with secure_delete `on`; the size of the
// -wal file at the end into `*walBytes`. False on an SQLite failure.
bool RawPrune(const std::string& path, bool on, std::uint64_t* walBytes) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
  const std::string setup =
      std::string(
          "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
          " PRAGMA secure_delete=") +
      (on ? "ON" : "OFF");
  ok = ok &&
       sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  for (int changed = 1; ok && changed != 0;) {
    ok = sqlite3_exec(db,
                      "BEGIN IMMEDIATE; DELETE FROM records WHERE id IN"
                      " (SELECT id FROM records ORDER BY time, id"
                      " LIMIT 2000); COMMIT",
                      nullptr, nullptr, nullptr) == SQLITE_OK;
    changed = sqlite3_changes(db);
  }
  std::error_code ec;
  *walBytes = std::filesystem::file_size(path + "-wal", ec);
  if (ec) *walBytes = 0;
  sqlite3_close(db);
  return ok;
}

// Store/prune: the store's prune of every record of a 32 MB store (4000
// records of 8 KiB) against the same deletes on a raw connection with
// secure_delete on (as Debian's SQLite has it by default) and off, each on
// its own copy of the store.
void Prune(benchmark::State& state) {
  StoreFile store;
  std::string why;
  if (!GetStore(4000, &store, &why, 8192)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string copy = store.path + ".prune";
  double storeNs = 0, onNs = 0, offNs = 0;
  std::uint64_t walOn = 0, walOff = 0;
  bool ok = true;
  auto fresh = [&] {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(copy + suffix, ec);
    }
    std::filesystem::copy_file(store.path, copy, ec);
    return !ec;
  };
  for (auto _ : state) {
    ok = ok && fresh();
    RS::PruneResult result;
    storeNs += TimeNs([&] {
      ok = ok && RS::Prune(copy, store.lastTime + 1, {}, &result, &why);
    });
    ok = ok && fresh();
    onNs += TimeNs([&] { ok = ok && RawPrune(copy, true, &walOn); });
    ok = ok && fresh();
    offNs += TimeNs([&] { ok = ok && RawPrune(copy, false, &walOff); });
  }
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(copy + suffix, ec);
  }
  if (!ok) {
    state.SkipWithError(("a prune failed: " + why).c_str());
    return;
  }
  state.counters["secure_delete_on_over_off"] = onNs / offNs;
  state.counters["store_over_raw_off"] = storeNs / offNs;
  state.counters["wal_on_mib"] = static_cast<double>(walOn) / (1 << 20);
  state.counters["wal_off_mib"] = static_cast<double>(walOff) / (1 << 20);
}

const int kRegistered = [] {
  Paired(benchmark::RegisterBenchmark("Store/throughput/64", Throughput,
                                      100'000, kSmallPayload),
         0.5);
  Paired(benchmark::RegisterBenchmark("Store/throughput/8192", Throughput,
                                      20'000, 8192),
         0.5);
  for (const bool pinned : {true, false}) {
    benchmark::RegisterBenchmark(
        pinned ? "Store/seek" : "Store/seek_across_cpus", Seek, pinned)
        ->Iterations(200)
        ->Repetitions(Repetitions())
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("Store/memory", Memory)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Store/prune", Prune)
      ->Iterations(1)
      ->Repetitions(Repetitions())
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

const bool kFigures[] = {
    AddFigure({"Store/throughput/64", "service_over_raw_throughput",
               "64-byte records: store to service records/s / raw "
               "sqlite3_step loop",
               Goal::kAtLeast, 0.80}),
    AddFigure({"Store/throughput/8192", "service_over_raw_throughput",
               "8 KiB records: store to service records/s / raw "
               "sqlite3_step loop",
               Goal::kAtLeast, 0.80}),
    AddFigure({"Store/seek", "seek_largest_over_smallest",
               "seek (StartStream to first frame): largest store / 10^4 "
               "records",
               Goal::kAtMost, 2.0}),
    AddFigure({"Store/seek", "seek_largest_us",
               "seek in the largest store, warm cache (us)", Goal::kAtMost,
               1000}),
    AddFigure({"Store/seek_across_cpus", "seek_largest_us",
               "the same, the store's thread waking on another CPU (us)",
               Goal::kAtMost, 1000}),
    AddFigure({"Store/seek_across_cpus", "seek_largest_over_smallest",
               "the same: largest store / 10^4 records"}),
    AddFigure({"Store/memory", "peak_over_rss_after_1e5",
               "10^6-frame read: peak RSS / RSS after 10^5 frames",
               Goal::kAtMost, 1.05}),
    AddFigure({"Store/memory", "rss_growth_kib",
               "10^6-frame read: peak RSS growth after 10^5 frames (KiB)"}),
    AddFigure({"Store/prune", "secure_delete_on_over_off",
               "prune of a 32 MB store: time with secure_delete on / off "
               "(the store turns it off)"}),
    AddFigure({"Store/prune", "store_over_raw_off",
               "the store's prune / the same deletes on a raw connection with "
               "secure_delete off",
               Goal::kAtMost, 1.5}),
    AddFigure({"Store/prune", "wal_on_mib",
               "the -wal file after it, secure_delete on (MiB)"}),
    AddFigure({"Store/prune", "wal_off_mib",
               "the -wal file after it, secure_delete off (MiB)"}),
};

}  // namespace
}  // namespace NimboBench
