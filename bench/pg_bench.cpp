// The record store on a PostgreSQL server (run by bench/pg_bench.sh, which
// starts a throwaway cluster; without one every run here is skipped).
//
// Pg/throughput/<payload>: forward reads of 10^4 records (64-byte records
// from a store of 10^5, 8 KiB records from one of 2x10^4) through
// SearchMediaService to an observer that frees each frame, against a raw
// libpq loop over the same rows with the engine's statements (the stream's
// key, the preceding key frame, keyset pages of the (stream, time, id)
// index, binary results), and against the same read of the same records in
// the SQLite store; the three in turns, each pair's ratio taken side by side.
//
// Pg/seek: StartStream to the first frame at random places in stores of
// 10^4 to 10^7 records over loopback, one seek in each store in turn, after
// a warm-up; medians and their ratio to the smallest store.
//
// Pg/partitions: reads of a camera's last day in stores that hold 1, 100
// and 400 days of it (a minute of 25 fps a day, one day partition each),
// in turns: a 1 s forward read and a 10 s backward read at random places of
// the last day; medians and their ratio to the store of one day.
//
// Pg/recorders/<n>: n cameras recording into one store at once, each a
// RecordStore::Writer of its own committing one key-frame group (25 records:
// a second of 25 fps video at 4 Mbit/s) a second, as a live camera does,
// while a search reads the last two seconds of a camera every half second.
// A camera is held when every commit is done before its next group is due,
// and has caught up when its last one is (a recorder keeps the groups that
// wait in memory, so a late commit loses nothing while it catches up).
// Pg/recorders_flat_out/<n>: the same writers committing groups back to back
// for the records per second the server takes, side by side (in turns) with
// the same writers on an SQLite store.
//
// Pg/what_if_external_bodies/...: the recorder runs with the body column
// stored out of line uncompressed, against the schema as it is, in turns.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Figures.h"
#include "Nimbo/Bytes/LittleEndian.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Impl/PgSchema.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "Platform/MediaService/SearchMediaServiceObserver.h"
#include "StoreFixture.h"
#include "Timing.h"
#include "pg_fixture.h"

namespace NimboBench {
namespace {

namespace RS = Nimbo::RecordStore;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kReadTimeout = std::chrono::seconds(120);

// Pages as the engine's reader sizes them: a short first page, then four
// times larger each, up to 4096 rows and about 8 MiB of result.
constexpr int kFirstPageRows = 64;
constexpr int kMaxPageRows = 4096;
constexpr std::size_t kMaxPageBytes = std::size_t{8} << 20;

int NextPageRows(int rows, const PGresult* page) {
  const std::size_t perRow = std::max<std::size_t>(
      1, PQresultMemorySize(page) / static_cast<std::size_t>(rows));
  return static_cast<int>(std::min<std::size_t>(
      {static_cast<std::size_t>(rows) * 4,
       static_cast<std::size_t>(kMaxPageRows), kMaxPageBytes / perRow}));
}

// Frees every frame; signals the waiter at the end-of-stream frame or, in
// first-frame mode, at the first frame (answered with a failure, so that
// the read ends there). Arm comes before StartStream and the results are
// read after Wait: the service's Query and the lock order them against the
// database's thread.
class FrameSink : public Nimbo::SearchMediaServiceObserver {
 public:
  void Arm(bool firstFrameOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    firstFrameOnly_ = firstFrameOnly;
    frames_ = 0;
    done_ = false;
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kReadTimeout, [this] { return done_; });
  }

  int OnStreamData(Nimbo::SearchMediaService*, std::uint8_t* frame) override {
    namespace L = Nimbo::FrameLayout;
    if (frames_++ == 0) firstFrameAt_ = Clock::now();
    Nimbo::ByteReader r(frame, L::kHeaderSize);
    const bool last =
        r.Seek(L::kPosition.offset).U8() == Nimbo::kFramePastEnd &&
        r.Seek(L::kPayloadLength.offset).U32() == 0;
    Nimbo::ReleaseFrame(frame);
    if (!last && !firstFrameOnly_) return 0;
    const int answer = firstFrameOnly_ ? 1 : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_one();
    return answer;
  }
  int CheckStreamBuffer(Nimbo::SearchMediaService*) override { return 0; }

  std::uint64_t frames() const { return frames_; }
  Clock::time_point firstFrameAt() const { return firstFrameAt_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // Guarded by mutex_.
  bool firstFrameOnly_ = false;
  std::uint64_t frames_ = 0;
  Clock::time_point firstFrameAt_;
};

// A store (of either engine: the name picks it) opened as a host does.
class ServiceReader {
 public:
  bool Open(const std::string& name, std::string* why) {
    db_ = RS::Database::Open(name, why);
    if (!db_) return false;
    service_ = std::make_unique<Nimbo::SearchMediaService>(*db_);
    service_->SetObserver(&sink_);
    if (service_->Create() != 0 || service_->Start() != 0) {
      *why = "the service did not start";
      return false;
    }
    return true;
  }
  ~ServiceReader() {
    if (service_) {
      service_->Stop();
      service_->Destroy();
    }
  }

  // A read of `stream` from `begin` to `end` (forward unless told): the
  // nanoseconds from StartStream to the first frame, or -1 when it failed.
  double Read(const Nimbo::StreamId& stream, bool firstFrameOnly,
              std::int64_t begin, std::int64_t end, bool forward = true) {
    Nimbo::MediaService::Command command;
    command.streamSet1.insert(stream);
    command.beginTime = begin;
    command.endTime = end;
    command.direction = forward ? 1 : 0;
    sink_.Arm(firstFrameOnly);
    const Clock::time_point start = Clock::now();
    if (service_->StartStream(&command) != 0 || !sink_.Wait()) return -1;
    return std::chrono::duration<double, std::nano>(sink_.firstFrameAt() -
                                                    start)
        .count();
  }
  // Frames of the last read, its end-of-stream frame included.
  std::uint64_t frames() const { return sink_.frames(); }

 private:
  std::unique_ptr<RS::Database> db_;
  FrameSink sink_;
  std::unique_ptr<Nimbo::SearchMediaService> service_;
};

// The engine's read plan with nothing around it: one connection, its
// statements, every row's columns looked at.
class RawPgReader {
 public:
  bool Open(const std::string& name, std::string* why) {
    return conn_.Open(name, why) &&
           conn_.Prepare("key", RS::kPgStreamKeySql, 1, why) &&
           conn_.Prepare("preceding", RS::kPgPrecedingKeySql, 3, why) &&
           conn_.Prepare("page", RS::kPgScanSql, 6, why);
  }

  // Rows read forward from `begin` to `end`; -1 on an error.
  std::int64_t Read(std::int64_t begin, std::int64_t end) {
    std::uint8_t sid[17];
    RS::EncodeStreamId(StoreStream(), sid);
    PgResult r(PgParams().Bytes(sid, sizeof sid).Run(conn_.get(), "key"));
    if (r.status() != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return -1;
    const std::int64_t key = GetBigEndian64(PQgetvalue(r.get(), 0, 0));

    std::int64_t fromTime = begin, fromId = kMin;
    r.Reset(PgParams().Int8(key).Int8(begin).Int8(kMax).Run(conn_.get(),
                                                            "preceding"));
    if (r.status() != PGRES_TUPLES_OK) return -1;
    if (PQntuples(r.get()) == 1) {
      fromTime = GetBigEndian64(PQgetvalue(r.get(), 0, 0));
      fromId = GetBigEndian64(PQgetvalue(r.get(), 0, 1));
    }
    std::int64_t rows = 0;
    std::uint64_t sink = 0;
    for (int limit = kFirstPageRows;;) {
      r.Reset(PgParams()
                  .Int8(key)
                  .Int8(fromTime)
                  .Int8(fromId)
                  .Int8(end)
                  .Int8(kMax)
                  .Int8(limit)
                  .Run(conn_.get(), "page"));
      if (r.status() != PGRES_TUPLES_OK) return -1;
      const int n = PQntuples(r.get());
      for (int i = 0; i < n; ++i) {
        const std::int64_t time = GetBigEndian64(PQgetvalue(r.get(), i, 0));
        const char keyFrame = *PQgetvalue(r.get(), i, 1);
        const auto* body =
            reinterpret_cast<const std::uint8_t*>(PQgetvalue(r.get(), i, 2));
        const int bytes = PQgetlength(r.get(), i, 2);
        sink += static_cast<std::uint64_t>(time + keyFrame + bytes) +
                (bytes > 0 ? body[bytes - 1] : 0);
      }
      rows += n;
      if (n < limit) break;
      fromTime = GetBigEndian64(PQgetvalue(r.get(), n - 1, 0));
      fromId = GetBigEndian64(PQgetvalue(r.get(), n - 1, 3));
      if (fromId == kMax) break;
      ++fromId;  // the next page starts after the last row
      limit = NextPageRows(n, r.get());
    }
    benchmark::DoNotOptimize(sink);
    return rows;
  }

 private:
  PgConnection conn_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * (v.size() - 1))];
}

constexpr std::uint64_t kRecordsPerTurn = 10'000;

void Throughput(benchmark::State& state, std::uint64_t storeRecords,
                std::size_t payload) {
  PgStore store;
  std::string why;
  ServiceReader pg, sqlite;
  RawPgReader raw;
  if (!GetPgStore(storeRecords, &store, &why, payload) ||
      !pg.Open(store.name, &why) || !sqlite.Open(store.source.path, &why) ||
      !raw.Open(store.name, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const StoreFile& f = store.source;
  const std::int64_t step =
      (f.lastTime - f.firstTime) / static_cast<std::int64_t>(f.records - 1);
  const std::uint64_t blocks = f.records / kRecordsPerTurn;
  double pgNs = 0, rawNs = 0, sqliteNs = 0;
  std::vector<double> overRaw, overSqlite;
  std::uint64_t turns = 0;
  bool ok = true;
  for (auto _ : state) {
    const std::int64_t begin =
        f.firstTime +
        static_cast<std::int64_t>((turns % blocks) * kRecordsPerTurn) * step;
    const std::int64_t end =
        begin + static_cast<std::int64_t>(kRecordsPerTurn - 1) * step;
    auto viaService = [&](ServiceReader& s) {
      return [&] {
        ok = s.Read(StoreStream(), false, begin, end) >= 0 &&
             s.frames() == kRecordsPerTurn + 1 && ok;
      };
    };
    auto viaRaw = [&] {
      ok = raw.Read(begin, end) == static_cast<std::int64_t>(kRecordsPerTurn) &&
           ok;
    };
    // The order turns over from one turn to the next.
    double p = 0, r = 0, s = 0;
    if (turns % 2 == 0) {
      p = TimeNs(viaService(pg));
      r = TimeNs(viaRaw);
      s = TimeNs(viaService(sqlite));
    } else {
      s = TimeNs(viaService(sqlite));
      r = TimeNs(viaRaw);
      p = TimeNs(viaService(pg));
    }
    pgNs += p;
    rawNs += r;
    sqliteNs += s;
    overRaw.push_back(r / p);
    overSqlite.push_back(s / p);
    ++turns;
  }
  if (!ok) {
    state.SkipWithError("a read did not deliver every record");
    return;
  }
  const double records = static_cast<double>(turns) * kRecordsPerTurn;
  state.counters["service_krecords_per_s"] = records / pgNs * 1e6;
  state.counters["raw_krecords_per_s"] = records / rawNs * 1e6;
  state.counters["sqlite_service_krecords_per_s"] = records / sqliteNs * 1e6;
  state.counters["service_ns_per_record"] = pgNs / records;
  state.counters["raw_ns_per_record"] = rawNs / records;
  state.counters["service_over_raw_throughput"] = Median(overRaw);
  state.counters["pg_over_sqlite_throughput"] = Median(overSqlite);
}

constexpr std::uint64_t kSeekSizes[] = {10'000, 100'000, 1'000'000, 10'000'000};
constexpr int kWarmUpSeeks = 100;

void Seek(benchmark::State& state) {
  struct Subject {
    PgStore store;
    std::unique_ptr<ServiceReader> reader;
    std::vector<double> ns;
  };
  std::vector<Subject> subjects;
  std::string skipped;
  for (std::uint64_t records : kSeekSizes) {
    Subject s;
    std::string why;
    s.reader = std::make_unique<ServiceReader>();
    if (!GetPgStore(records, &s.store, &why) ||
        !s.reader->Open(s.store.name, &why)) {
      std::fprintf(stderr, "Pg/seek: %s\n", why.c_str());
      skipped += (skipped.empty() ? "skipped " : "; skipped ") +
                 std::to_string(records) + " records (" + why + ")";
      continue;
    }
    subjects.push_back(std::move(s));
  }
  if (subjects.empty()) {
    state.SkipWithError(skipped.c_str());
    return;
  }
  if (!skipped.empty()) state.SetLabel(skipped);

  std::mt19937_64 random(7);
  // A read of one minute from a random place that leaves that minute inside
  // the store.
  auto seekOnce = [&](Subject& s) {
    const StoreFile& f = s.store.source;
    const std::int64_t span =
        std::max<std::int64_t>(1, f.lastTime - f.firstTime - 60'000);
    const std::int64_t begin =
        f.firstTime + static_cast<std::int64_t>(random() % span);
    return s.reader->Read(StoreStream(), true, begin, begin + 60'000);
  };
  for (Subject& s : subjects) {
    for (int i = 0; i < kWarmUpSeeks; ++i) seekOnce(s);
  }
  std::uint64_t turns = 0;
  bool ok = true;
  for (auto _ : state) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[(turns + k) % subjects.size()];
      const double ns = seekOnce(s);
      ok = ns >= 0 && ok;
      s.ns.push_back(ns);
    }
    ++turns;
  }
  if (!ok) {
    state.SkipWithError("a seek delivered no frame");
    return;
  }
  for (const Subject& s : subjects) {
    const std::string n = std::to_string(s.store.source.records);
    state.counters["seek_us_" + n] = Median(s.ns) / 1e3;
    state.counters["seek_p90_us_" + n] = Percentile(s.ns, 0.9) / 1e3;
  }
  const double smallest = Median(subjects.front().ns);
  const double largest = Median(subjects.back().ns);
  state.counters["seek_largest_us"] = largest / 1e3;
  state.counters["seek_largest_over_smallest"] = largest / smallest;
  state.counters["largest_store_records"] =
      static_cast<double>(subjects.back().store.source.records);
}

constexpr std::int64_t kDayMs = 86'400'000;
constexpr int kPartitionCounts[] = {1, 100, 400};
// The last day: 01-01-2027 UTC, the same in every store.
constexpr std::int64_t kLastDay = 20'819 * kDayMs;
constexpr std::int64_t kDayRecordingMs = 60'000;    // each day before it
constexpr std::int64_t kLastRecordingMs = 600'000;  // the last day
constexpr std::int64_t kRecordMs = 40;              // 25 fps
constexpr int kRecordsPerKey = 25;                  // a key frame a second

// A store of `days` days of one camera, from noon of each day, written by
// the engine's writer a day a batch.
bool DaysStore(int days, std::string* name, std::string* why) {
  if (!EmptyPgStore("nimbo_days_" + std::to_string(days), name, why)) {
    return false;
  }
  std::unique_ptr<RS::Writer> writer =
      RS::Writer::Open(*name, RS::Writer::OpenMode::kCreateIfMissing, why);
  if (!writer || !writer->AddStream({StoreStream(), "days", {}}, why)) {
    return false;
  }
  const std::vector<std::uint8_t> body(kSmallPayload, 0x5A);
  std::vector<RS::Record> batch;
  for (int d = days - 1; d >= 0; --d) {
    const std::int64_t start = kLastDay - d * kDayMs + kDayMs / 2;
    const std::int64_t span = d == 0 ? kLastRecordingMs : kDayRecordingMs;
    batch.clear();
    for (std::int64_t t = 0; t < span; t += kRecordMs) {
      RS::Record r;
      r.streamId = StoreStream();
      r.baseTime = start + t;
      r.keyFrame = t / kRecordMs % kRecordsPerKey == 0;
      r.video.resize(1);
      r.video[0].data = body;
      batch.push_back(std::move(r));
    }
    if (!writer->AppendBatch(batch, why)) return false;
  }
  PgConnection conn;
  return conn.Open(*name, why) && conn.Exec("VACUUM (ANALYZE) records", why);
}

void Partitions(benchmark::State& state) {
  struct Subject {
    int days = 0;
    std::unique_ptr<ServiceReader> reader;
    std::vector<double> forwardNs, backwardNs;
  };
  std::vector<Subject> subjects;
  for (int days : kPartitionCounts) {
    Subject s;
    s.days = days;
    std::string why, name;
    s.reader = std::make_unique<ServiceReader>();
    const Clock::time_point start = Clock::now();
    if (!DaysStore(days, &name, &why) || !s.reader->Open(name, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::fprintf(stderr, "Pg/partitions: %d days made in %.1f s\n", days,
                 NsSince(start) / 1e9);
    subjects.push_back(std::move(s));
  }
  std::mt19937_64 random(13);
  const std::int64_t first = kLastDay + kDayMs / 2;
  bool ok = true;
  // The same places in every store: a turn draws them once.
  auto readAt = [&](Subject& s, std::int64_t forwardAt,
                    std::int64_t backwardAt) {
    const double f = TimeNs([&] {
      ok = s.reader->Read(StoreStream(), false, forwardAt, forwardAt + 1'000) >=
               0 &&
           ok;
    });
    const double b = TimeNs([&] {
      ok = s.reader->Read(StoreStream(), false, backwardAt + 10'000, backwardAt,
                          false) >= 0 &&
           ok;
    });
    s.forwardNs.push_back(f);
    s.backwardNs.push_back(b);
  };
  auto place = [&] {
    return first +
           static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(
                                                    kLastRecordingMs - 11'000));
  };
  for (int i = 0; i < kWarmUpSeeks; ++i) {
    const std::int64_t f = place(), b = place();
    for (Subject& s : subjects) readAt(s, f, b);
  }
  for (Subject& s : subjects) {
    s.forwardNs.clear();
    s.backwardNs.clear();
  }
  std::uint64_t turns = 0;
  for (auto _ : state) {
    const std::int64_t f = place(), b = place();
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      readAt(subjects[(turns + k) % subjects.size()], f, b);
    }
    ++turns;
  }
  if (!ok) {
    state.SkipWithError("a read failed");
    return;
  }
  const Subject& one = subjects.front();
  for (const Subject& s : subjects) {
    const std::string n = std::to_string(s.days);
    state.counters["forward_1s_us_" + n] = Median(s.forwardNs) / 1e3;
    state.counters["backward_10s_us_" + n] = Median(s.backwardNs) / 1e3;
    if (&s == &one) continue;
    // Each turn's ratio, taken side by side.
    std::vector<double> forward, backward;
    for (std::size_t i = 0; i < s.forwardNs.size(); ++i) {
      forward.push_back(s.forwardNs[i] / one.forwardNs[i]);
      backward.push_back(s.backwardNs[i] / one.backwardNs[i]);
    }
    state.counters["forward_1s_" + n + "_over_1"] = Median(forward);
    state.counters["backward_10s_" + n + "_over_1"] = Median(backward);
  }
}

// A second of a 25 fps camera at 4 Mbit/s: a 100 KB key frame (with its
// codec configuration) and 24 frames of 16.5 KB, about 500 KB in all.
constexpr int kGroupRecords = 25;
constexpr std::int64_t kFrameMs = 40;
constexpr std::size_t kKeyFrameBytes = 100'000;
constexpr std::size_t kFrameBytes = 16'500;

Nimbo::StreamId CameraStream(int camera) {
  Nimbo::StreamId id = StoreStream();
  id.guid.bytes[0] = 0xC0;
  id.guid.bytes[14] = static_cast<std::uint8_t>(camera >> 8);
  id.guid.bytes[15] = static_cast<std::uint8_t>(camera);
  return id;
}

// Frames of incompressible bytes, as coded video is; shared by every camera.
const std::vector<std::uint8_t>& VideoBytes(std::size_t size) {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kKeyFrameBytes);
    std::mt19937 random(11);
    for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  }();
  static const std::vector<std::uint8_t> key(bytes.begin(),
                                             bytes.begin() + kKeyFrameBytes);
  static const std::vector<std::uint8_t> other(bytes.begin(),
                                               bytes.begin() + kFrameBytes);
  return size == kKeyFrameBytes ? key : other;
}

std::vector<RS::Record> Group(const Nimbo::StreamId& stream,
                              std::int64_t time) {
  static const std::vector<std::uint8_t> config = [] {
    std::vector<std::uint8_t> c(40);
    for (std::size_t i = 0; i < c.size(); ++i)
      c[i] = static_cast<std::uint8_t>(i);
    return RS::MakeConfigBlock(c.data(), c.size());
  }();
  std::vector<RS::Record> group(kGroupRecords);
  for (int i = 0; i < kGroupRecords; ++i) {
    RS::Record& r = group[i];
    r.streamId = stream;
    r.baseTime = time + i * kFrameMs;
    r.keyFrame = i == 0;
    r.video.resize(1);
    r.video[0].data = VideoBytes(i == 0 ? kKeyFrameBytes : kFrameBytes);
    if (r.keyFrame)
      r.extra.push_back({Nimbo::Ferrow::kExtraCodecConfig, config});
  }
  return group;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct RecordingRun {
  bool ok = true;
  std::string why;
  std::uint64_t records = 0;
  int camerasHeld = 0;      // every group committed before the next was due
  int camerasCaughtUp = 0;  // the last group so, whatever came before
  double lagMsMax = 0;  // the latest a group's commit ended after it was due
  std::vector<double> commitMs;  // every commit's BeginBatch to its return
  std::uint64_t reads = 0;
  std::vector<double> readMs;
  double seconds = 0;
};

// `cameras` writers on the store `name` for `seconds`: paced at one group a
// second each, or flat out. A search reads meanwhile (on either engine).
// `bodyStorage`, when not null, is set on a server store's body column
// first (SetBodyStorage).
RecordingRun Record(const std::string& name, int cameras, double seconds,
                    bool paced, const char* bodyStorage = nullptr) {
  RecordingRun run;
  // The store is made before the cameras start: writers that start together
  // on an empty database are the tests' business, not a figure's.
  if (!RS::Writer::Open(name, RS::Writer::OpenMode::kCreateIfMissing,
                        &run.why) ||
      (bodyStorage != nullptr &&
       !SetBodyStorage(name, bodyStorage, &run.why))) {
    run.ok = false;
    return run;
  }
  std::mutex mutex;  // guards run's fields while the threads run
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(500);
  const std::int64_t startMs = NowMs() + 500;
  const auto due = std::chrono::duration<double>(seconds);
  for (int c = 0; c < cameras; ++c) {
    threads.emplace_back([&, c] {
      std::string why;
      std::unique_ptr<RS::Writer> writer =
          RS::Writer::Open(name, RS::Writer::OpenMode::kCreateIfMissing, &why);
      RS::StreamInfo info;
      info.id = CameraStream(c);
      info.name = "camera " + std::to_string(c);
      bool found = false;
      RS::StreamSummary summary;
      bool ok = writer && writer->FindStream(info.id, &found, &summary, &why) &&
                (found || writer->AddStream(info, &why));
      // A camera's groups follow its last record, so that a flat-out run
      // after a paced one appends in time order too.
      std::int64_t time = std::max(startMs, summary.lastTime + kFrameMs);
      std::vector<double> commits;
      bool held = ok;
      double lagMax = 0, lag = 0;
      std::uint64_t records = 0;
      std::this_thread::sleep_until(start);
      for (int g = 0; ok; ++g) {
        // Cameras started at different moments: their groups fall evenly
        // over the second, not all at once.
        const Clock::time_point groupDue =
            start + std::chrono::seconds(g + 1) +
            std::chrono::milliseconds(1000 * c / cameras);
        if (paced) {
          if (g >= static_cast<int>(seconds)) break;  // a group a second
          std::this_thread::sleep_until(groupDue);
        } else if (Clock::now() >= start + due) {
          break;
        }
        const std::vector<RS::Record> group = Group(info.id, time);
        const Clock::time_point begin = Clock::now();
        ok = writer->AppendBatch(group, &why);
        const Clock::time_point done = Clock::now();
        commits.push_back(
            std::chrono::duration<double, std::milli>(done - begin).count());
        // Held: done before the next group is due.
        lag =
            std::chrono::duration<double, std::milli>(done - groupDue).count();
        lagMax = std::max(lagMax, lag);
        if (paced && lag > 1000) held = false;
        if (ok) records += kGroupRecords;
        time += kGroupRecords * kFrameMs;
      }
      std::lock_guard<std::mutex> lock(mutex);
      run.records += records;
      run.commitMs.insert(run.commitMs.end(), commits.begin(), commits.end());
      if (ok && held) ++run.camerasHeld;
      if (ok && lag <= 1000) ++run.camerasCaughtUp;
      run.lagMsMax = std::max(run.lagMsMax, lagMax);
      if (!ok && run.ok) {
        run.ok = false;
        run.why = "camera " + std::to_string(c) + ": " + why;
      }
    });
  }
  // The search: the last two seconds of one camera after another.
  std::thread search([&] {
    ServiceReader reader;
    std::string why;
    if (!reader.Open(name, &why)) return;
    std::this_thread::sleep_until(start + std::chrono::seconds(2));
    for (int c = 0; Clock::now() < start + due; c = (c + 1) % cameras) {
      const std::int64_t now = NowMs();
      const Clock::time_point begin = Clock::now();
      if (reader.Read(CameraStream(c), false, now - 2'000, now) < 0) break;
      const double ms = NsSince(begin) / 1e6;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++run.reads;
        run.readMs.push_back(ms);
      }
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(500));
    }
  });
  search.join();
  for (std::thread& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

constexpr double kPacedSeconds = 20;
constexpr double kFlatOutSeconds = 8;

void Recorders(benchmark::State& state, int cameras, const char* bodyStorage) {
  std::string why, name;
  if (!EmptyPgStore(
          "nimbo_rec_" + std::to_string(cameras) +
              (bodyStorage != nullptr ? "_" + std::string(bodyStorage) : ""),
          &name, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  RecordingRun run;
  for (auto _ : state) {
    run = Record(name, cameras, kPacedSeconds, true, bodyStorage);
  }
  if (!run.ok) {
    state.SkipWithError(run.why.c_str());
    return;
  }
  const double offered = cameras * kPacedSeconds * kGroupRecords;
  state.counters["records_per_s"] = run.records / kPacedSeconds;
  state.counters["records_over_offered"] = run.records / offered;
  state.counters["cameras_held"] = run.camerasHeld;
  state.counters["cameras_held_fraction"] =
      static_cast<double>(run.camerasHeld) / cameras;
  state.counters["cameras_caught_up"] = run.camerasCaughtUp;
  state.counters["lag_ms_max"] = run.lagMsMax;
  state.counters["commit_ms_median"] = Median(run.commitMs);
  state.counters["commit_ms_p99"] = Percentile(run.commitMs, 0.99);
  state.counters["commit_ms_max"] = Percentile(run.commitMs, 1.0);
  state.counters["reads"] = static_cast<double>(run.reads);
  state.counters["read_ms_median"] = Median(run.readMs);
  state.counters["read_ms_max"] = Percentile(run.readMs, 1.0);
}

// Writers flat out on a subject store and a baseline store in turns (the
// order turning over), each turn's ratio of records per second taken side
// by side.
struct FlatOutTurns {
  double subjectRecords = 0, subjectSeconds = 0;
  double baselineRecords = 0, baselineSeconds = 0;
  std::vector<double> ratios;  // subject / baseline records per second
  std::vector<double> subjectCommitMs;
};

// False, with the run skipped, when a recording failed.
bool FlatOutInTurns(benchmark::State& state, int cameras,
                    const std::string& subject, const char* subjectStorage,
                    const std::string& baseline, FlatOutTurns* out) {
  int turn = 0;
  for (auto _ : state) {
    RecordingRun s, b;
    if (turn++ % 2 == 0) {
      s = Record(subject, cameras, kFlatOutSeconds, false, subjectStorage);
      b = Record(baseline, cameras, kFlatOutSeconds, false);
    } else {
      b = Record(baseline, cameras, kFlatOutSeconds, false);
      s = Record(subject, cameras, kFlatOutSeconds, false, subjectStorage);
    }
    if (!s.ok || !b.ok) {
      state.SkipWithError((s.ok ? b.why : s.why).c_str());
      return false;
    }
    out->subjectRecords += s.records;
    out->subjectSeconds += s.seconds;
    out->baselineRecords += b.records;
    out->baselineSeconds += b.seconds;
    out->subjectCommitMs.insert(out->subjectCommitMs.end(), s.commitMs.begin(),
                                s.commitMs.end());
    out->ratios.push_back((s.records / s.seconds) / (b.records / b.seconds));
  }
  return true;
}

void RemoveSqliteStore(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::remove((file + suffix).c_str());
  }
}

// The server's writers against the same writers on an SQLite file.
void RecordersFlatOut(benchmark::State& state, int cameras) {
  std::string why, name;
  if (!EmptyPgStore("nimbo_flat_" + std::to_string(cameras), &name, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp != nullptr ? tmp : "/tmp") +
                           "/nimbo-bench-flat-" + std::to_string(cameras) +
                           ".nrs";
  RemoveSqliteStore(file);
  FlatOutTurns t;
  const bool ok = FlatOutInTurns(state, cameras, name, nullptr, file, &t);
  RemoveSqliteStore(file);
  if (!ok) return;
  state.counters["pg_records_per_s"] = t.subjectRecords / t.subjectSeconds;
  state.counters["sqlite_records_per_s"] =
      t.baselineRecords / t.baselineSeconds;
  state.counters["pg_over_sqlite_records"] = Median(t.ratios);
  state.counters["pg_cameras_at_25fps"] =
      t.subjectRecords / t.subjectSeconds / kGroupRecords;
  state.counters["pg_commit_ms_median"] = Median(t.subjectCommitMs);
}

// The same writers flat out on two server stores in turns: the engine's
// schema as it is, and with its body column's storage set to `bodyStorage`.
void BodyStorageFlatOut(benchmark::State& state, int cameras,
                        const char* bodyStorage) {
  std::string why, asIs, changed;
  const std::string n = std::to_string(cameras);
  if (!EmptyPgStore("nimbo_as_is_" + n, &asIs, &why) ||
      !EmptyPgStore("nimbo_" + std::string(bodyStorage) + "_" + n, &changed,
                    &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  FlatOutTurns t;
  if (!FlatOutInTurns(state, cameras, changed, bodyStorage, asIs, &t)) return;
  state.counters["as_is_records_per_s"] = t.baselineRecords / t.baselineSeconds;
  state.counters["changed_records_per_s"] = t.subjectRecords / t.subjectSeconds;
  state.counters["changed_over_as_is_records"] = Median(t.ratios);
}

constexpr int kCameraCounts[] = {1, 10, 50};

const int kRegistered = [] {
  Paired(benchmark::RegisterBenchmark("Pg/throughput/64", Throughput, 100'000,
                                      kSmallPayload),
         0.5);
  Paired(benchmark::RegisterBenchmark("Pg/throughput/8192", Throughput, 20'000,
                                      8192),
         0.5);
  benchmark::RegisterBenchmark("Pg/seek", Seek)
      ->Iterations(200)
      ->Repetitions(Repetitions())
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Pg/partitions", Partitions)
      ->Iterations(200)
      ->Unit(benchmark::kMillisecond);
  for (int cameras : kCameraCounts) {
    benchmark::RegisterBenchmark(
        ("Pg/recorders/" + std::to_string(cameras)).c_str(), Recorders, cameras,
        static_cast<const char*>(nullptr))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (int cameras : kCameraCounts) {
    benchmark::RegisterBenchmark(
        ("Pg/recorders_flat_out/" + std::to_string(cameras)).c_str(),
        RecordersFlatOut, cameras)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  // What if the body column were stored out of line uncompressed.
  benchmark::RegisterBenchmark("Pg/what_if_external_bodies/recorders/50",
                               Recorders, 50, "external")
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "Pg/what_if_external_bodies/recorders_flat_out/50", BodyStorageFlatOut,
      50, "external")
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

const bool kFigures[] = {
    AddFigure({"Pg/throughput/64", "service_over_raw_throughput",
               "PostgreSQL, 64-byte records: store to service records/s / "
               "raw libpq loop",
               Goal::kAtLeast, 0.80}),
    AddFigure({"Pg/throughput/8192", "service_over_raw_throughput",
               "PostgreSQL, 8 KiB records: store to service records/s / raw "
               "libpq loop",
               Goal::kAtLeast, 0.80}),
    AddFigure({"Pg/throughput/64", "pg_over_sqlite_throughput",
               "64-byte records: PostgreSQL store to service / SQLite's"}),
    AddFigure({"Pg/throughput/8192", "pg_over_sqlite_throughput",
               "8 KiB records: PostgreSQL store to service / SQLite's"}),
    AddFigure({"Pg/seek", "seek_largest_over_smallest",
               "PostgreSQL seek (StartStream to first frame): largest store "
               "/ 10^4 records",
               Goal::kAtMost, 2.0}),
    AddFigure({"Pg/seek", "seek_largest_us",
               "PostgreSQL seek in the largest store over loopback (us)",
               Goal::kAtMost, 5000}),
    AddFigure({"Pg/partitions", "forward_1s_100_over_1",
               "PostgreSQL 1 s forward read: 100 day partitions / 1"}),
    AddFigure({"Pg/partitions", "backward_10s_100_over_1",
               "PostgreSQL 10 s backward read: 100 day partitions / 1"}),
    AddFigure({"Pg/partitions", "forward_1s_400_over_1",
               "PostgreSQL 1 s forward read: 400 day partitions / 1",
               Goal::kAtMost, 1.2}),
    AddFigure({"Pg/partitions", "backward_10s_400_over_1",
               "PostgreSQL 10 s backward read: 400 day partitions / 1",
               Goal::kAtMost, 1.2}),
    AddFigure({"Pg/recorders/1", "cameras_held_fraction",
               "1 camera at 25 fps, one group a commit: cameras held",
               Goal::kAtLeast, 1.0}),
    AddFigure({"Pg/recorders/10", "cameras_held_fraction",
               "10 cameras at 25 fps: cameras held", Goal::kAtLeast, 1.0}),
    AddFigure({"Pg/recorders/50", "cameras_held_fraction",
               "50 cameras at 25 fps with reads running: cameras held",
               Goal::kAtLeast, 1.0}),
    AddFigure({"Pg/recorders/50", "commit_ms_p99",
               "50 cameras: 99th percentile of a group's commit (ms)"}),
    AddFigure({"Pg/recorders_flat_out/1", "pg_over_sqlite_records",
               "1 writer flat out: PostgreSQL records/s / SQLite's"}),
    AddFigure({"Pg/recorders_flat_out/10", "pg_over_sqlite_records",
               "10 writers flat out: PostgreSQL records/s / SQLite's"}),
    AddFigure({"Pg/recorders_flat_out/50", "pg_over_sqlite_records",
               "50 writers flat out: PostgreSQL records/s / SQLite's"}),
    AddFigure({"Pg/recorders_flat_out/50", "pg_cameras_at_25fps",
               "50 writers flat out: PostgreSQL records/s in 25 fps cameras"}),
    AddFigure({"Pg/what_if_external_bodies/recorders/50",
               "cameras_held_fraction",
               "what if bodies were stored uncompressed: 50 cameras held"}),
    AddFigure({"Pg/what_if_external_bodies/recorders_flat_out/50",
               "changed_over_as_is_records",
               "what if bodies were stored uncompressed: 50 writers flat out, "
               "records/s / as is"}),
};

}  // namespace
}  // namespace NimboBench
