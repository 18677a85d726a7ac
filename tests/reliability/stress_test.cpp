// The search media service under load: host threads issue random control
// operations (StartStream with random ranges and stream sets, StopStream,
// PauseStream and ResumeStream, Stop and Start, SetObserver) while the
// database's thread delivers NIMBO_STRESS_FRAMES frames (10^6 unless the
// environment says otherwise) to observers that are randomly busy or fail.
//
// Every payload carries a serial number, and FrameLedger sees every frame
// that is freed, so the test proves that each frame built was freed exactly
// once: delivered once and released by the observer, or released by the
// module when no observer was registered. After each callback the database
// checks that the read's frames were all freed within it, that it ended with
// exactly one end-of-stream frame when the database's last answer ended the
// read (and none otherwise), and that no frame came after that frame. A
// watchdog aborts with the state of the run when nothing moves for a minute.
// A second run repeats it while the service's allocations fail now and then.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FrameLedger.h"
#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Base/SysLog.h"
#include "Nimbo/Ferrow/Database.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/Ferrow/StreamRecord.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaService.h"

namespace Nimbo {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t FrameTarget() {
  const char* text = std::getenv("NIMBO_STRESS_FRAMES");
  if (text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  return 1000000;
}

// Answers of the database that end a read without the normal end.
constexpr int kSkipRecord = 7;  // ReadRecord: the service skips the record
constexpr int kOtherEnd = 5;    // MoveNext: ends the read, no end of stream
constexpr int kRefused = 42;    // Query: the condition is refused

StreamId Stream(int n) {
  StreamId id;
  id.guid.bytes[0] = static_cast<std::uint8_t>(n + 1);
  id.guid.bytes[15] = 0xA5;
  id.index = static_cast<std::uint8_t>(n);
  return id;
}

// What the observers saw; touched on the database's thread only (both
// operations of an observer are called there), read after the run.
struct Deliveries {
  explicit Deliveries(std::size_t capacity)
      : delivered(new std::uint8_t[capacity]()), capacity(capacity) {}
  std::unique_ptr<std::uint8_t[]> delivered;  // per serial
  std::size_t capacity;
  std::uint64_t frames = 0;
  std::uint64_t endOfStreams = 0;
  std::uint64_t malformed = 0;
  std::uint64_t busyAnswers = 0;
  std::uint64_t failures = 0;
  std::uint64_t polls = 0;
};

// Takes every frame and releases it at once; now and then answers busy (and
// stays busy for a few polls) or reports a failure.
class StressObserver : public SearchMediaServiceObserver {
 public:
  StressObserver(Deliveries& deliveries, std::uint32_t seed)
      : deliveries_(deliveries), random_(seed) {}

  int OnStreamData(SearchMediaService*, std::uint8_t* frame) override {
    FrameLedger::HoldOff hold;
    FrameView view;
    const FrameStatus status = ParseFrame(
        frame, static_cast<std::size_t>(FrameSizeFromHeader(frame)), &view);
    if (status != FrameStatus::kOk) {
      ++deliveries_.malformed;
    } else if (view.endOfStream) {
      ++deliveries_.endOfStreams;
    } else if (view.payloadLength == kSerialPayloadSize &&
               std::memcmp(view.payload, kSerialTag, sizeof kSerialTag) == 0) {
      std::uint64_t serial = 0;
      std::memcpy(&serial, view.payload + sizeof kSerialTag, sizeof serial);
      if (serial < deliveries_.capacity) ++deliveries_.delivered[serial];
      ++deliveries_.frames;
    } else {
      ++deliveries_.malformed;
    }
    ReleaseFrame(frame);
    const std::uint32_t roll = random_() % 20000;
    if (roll < 3) {
      ++deliveries_.busyAnswers;
      busyPolls_ = static_cast<int>(random_() % 3);
      return ResultObserverBusy;
    }
    if (roll < 4) {
      ++deliveries_.failures;
      return 9;
    }
    return ResultOk;
  }

  int CheckStreamBuffer(SearchMediaService*) override {
    FrameLedger::HoldOff hold;
    ++deliveries_.polls;
    if (busyPolls_ > 0) {
      --busyPolls_;
      return ResultObserverBusy;
    }
    return ResultOk;
  }

 private:
  Deliveries& deliveries_;
  std::minstd_rand random_;
  int busyPolls_ = 0;
};

// A database that makes up its records as they are read. Each accepted
// query becomes one read of a random number of records, delivered on the
// database's own thread; a query accepted during a read supersedes it (its
// ReadRecord and MoveNext answer DbNoMoreRecords from then on). Every
// payload carries the next serial number.
class StressDatabase : public Ferrow::Database,
                       private Ferrow::ReadQuery,
                       private Ferrow::ReadQueryResult {
 public:
  // `failOneIn` nonzero: about one allocation in `failOneIn` that the
  // service makes on the database's thread fails.
  StressDatabase(std::uint64_t frameTarget, std::uint32_t failOneIn)
      : frameTarget_(frameTarget),
        failOneIn_(failOneIn),
        thread_([this] { Run(); }) {}

  ~StressDatabase() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  int QueryInterface(const Guid& id, Ferrow::Unknown** out) override {
    if (id != Ferrow::kReadQueryInterfaceId) return 1;
    *out = static_cast<Ferrow::ReadQuery*>(this);
    return ResultOk;
  }

  // Serials handed out so far: every frame the service can have built.
  std::uint64_t Issued() const { return issued_.load(); }
  bool TargetReached() const { return issued_.load() >= frameTarget_; }

  struct Stats {
    std::uint64_t queries = 0;
    std::uint64_t refused = 0;
    std::uint64_t callbacks = 0;
    std::uint64_t superseded = 0;
    std::uint64_t endedByDatabase = 0;
    std::uint64_t records = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failedAllocations = 0;
    std::uint64_t readsLosingFrames = 0;
    std::uint64_t endedWithNoMemory = 0;
  };
  Stats GetStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }
  // Violations seen after the callbacks, with the first one's description.
  std::uint64_t Violations() const { return violations_.load(); }
  std::string FirstViolation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstViolation_;
  }
  std::uint64_t Progress() const { return progress_.load(); }
  bool InCallback() const { return inCallback_.load(); }

 private:
  // Ferrow::ReadQuery
  void SetResultObserver(Ferrow::ReadQueryResultObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
  }

  int Query(const ReadCondition* condition) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.queries;
    if (finished_) return 1;
    if (queryRandom_() % 100 == 0) {
      ++stats_.refused;
      return kRefused;
    }
    pending_.reset(new ReadCondition(*condition));
    supersede_.store(true);
    changed_.notify_all();
    return ResultOk;
  }

  void Finish() override {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_ = true;
    pending_.reset();
    supersede_.store(true);
    if (std::this_thread::get_id() == thread_.get_id()) return;
    changed_.wait(lock, [this] { return !inCallback_.load(); });
  }

  // Ferrow::ReadQueryResult, on the database's thread only.
  int ReadRecord(SerialBuffer& buffer) override {
    FrameLedger::HoldOff hold;
    if (supersede_.load() || TargetReached()) return Answer(DbNoMoreRecords);
    const std::uint32_t roll = random_() % 100000;
    if (roll < 40) {
      ++read_.skipped;
      return Answer(kSkipRecord);
    }
    if (roll < 42) return Answer(DbRecordFailure);
    MakeRecord();
    if (!buffer.Resize(sizeof record_)) return Answer(DbRecordFailure);
    std::memcpy(buffer.GetBuffer(), &record_, sizeof record_);
    ++read_.records;
    return Answer(ResultOk);
  }

  int MoveNext() override {
    FrameLedger::HoldOff hold;
    if (supersede_.load() || TargetReached()) return Answer(DbNoMoreRecords);
    const std::uint32_t roll = random_() % 100000;
    if (roll < 2) return Answer(DbRecordFailure);
    if (roll < 4) return Answer(kOtherEnd);
    if (++read_.position >= read_.length) return Answer(DbNoMoreRecords);
    return Answer(ResultOk);
  }

  int Answer(int answer) {
    read_.lastAnswer = answer;
    progress_.fetch_add(1);
    return answer;
  }

  // One record of 1 to 7 frames (and now and then a codec configuration),
  // at a time that walks through the range and past its end.
  void MakeRecord() {
    const std::uint32_t shape = random_();
    std::size_t audio = shape % 4;
    const std::size_t video = (shape >> 2) % 3;
    const std::size_t data = (shape >> 4) % 3;
    if (audio + video + data == 0) audio = 1;
    const bool config = (shape >> 6) % 4 == 0;
    payloads_.assign((audio + video + data) * kSerialPayloadSize, 0);
    std::uint8_t* next = payloads_.data();
    auto payload = [&]() {
      const std::uint64_t serial = issued_.fetch_add(1);
      ++read_.issued;
      std::memcpy(next, kSerialTag, sizeof kSerialTag);
      std::memcpy(next + sizeof kSerialTag, &serial, sizeof serial);
      const std::uint8_t* p = next;
      next += kSerialPayloadSize;
      return p;
    };
    audioEntries_.assign(audio, Ferrow::AudioEntry());
    for (Ferrow::AudioEntry& e : audioEntries_) {
      e.timeOffset = static_cast<std::int32_t>(random_() % 40) - 20;
      e.length = kSerialPayloadSize;
      e.data = payload();
    }
    videoEntries_.assign(video, Ferrow::VideoEntry());
    for (Ferrow::VideoEntry& e : videoEntries_) {
      e.descriptor[0] = 0x56;
      e.length = kSerialPayloadSize;
      e.data = payload();
    }
    extraEntries_.assign(data, Ferrow::ExtraEntry());
    for (Ferrow::ExtraEntry& e : extraEntries_) {
      e.kind = Ferrow::kExtraData;
      e.length = kSerialPayloadSize;
      e.data = payload();
    }
    if (config) {
      Ferrow::ExtraEntry e;
      e.kind = Ferrow::kExtraCodecConfig;
      e.length = sizeof configBlock_;
      e.data = configBlock_;
      extraEntries_.insert(extraEntries_.begin() + random_() % (data + 1), e);
    }
    const std::int64_t step = read_.condition.direction != 0 ? 7 : -7;
    record_ = Ferrow::StreamRecord();
    record_.streamId = Stream(static_cast<int>(read_.position % 4));
    record_.baseTime =
        (read_.condition.direction != 0 ? read_.condition.beginTime
                                        : read_.condition.endTime + 3000) +
        step * static_cast<std::int64_t>(read_.position) - 30;
    record_.audioEntries =
        audioEntries_.empty() ? nullptr : audioEntries_.data();
    record_.audioCount = audioEntries_.size();
    record_.videoEntries =
        videoEntries_.empty() ? nullptr : videoEntries_.data();
    record_.videoCount = videoEntries_.size();
    record_.extraEntries =
        extraEntries_.empty() ? nullptr : extraEntries_.data();
    record_.extraCount = extraEntries_.size();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || pending_ != nullptr; });
      if (quit_) return;
      Ferrow::ReadQueryResultObserver* observer = observer_;
      read_ = ReadState();
      read_.condition = *pending_;
      read_.length = 20 + random_() % 400;
      pending_.reset();
      supersede_.store(false);
      inCallback_.store(true);
      ++stats_.callbacks;
      lock.unlock();

      const std::uint64_t freedBefore = FrameLedger::FramesFreed();
      const std::uint64_t endsBefore = FrameLedger::EndOfStreamsFreed();
      FrameLedger::ResetReadOrder();
      const std::uint64_t failedBefore = FrameLedger::FailedAllocations();
      FrameLedger::FailAllocations(failOneIn_);
      if (observer != nullptr) observer->OnDatabaseQueryResultStream(this);
      FrameLedger::FailAllocations(0);
      const std::uint64_t failed =
          FrameLedger::FailedAllocations() - failedBefore;
      const std::uint64_t freed = FrameLedger::FramesFreed() - freedBefore;
      const std::uint64_t ends = FrameLedger::EndOfStreamsFreed() - endsBefore;
      const bool endedByDatabase = read_.lastAnswer == DbNoMoreRecords ||
                                   read_.lastAnswer == DbRecordFailure;

      lock.lock();
      inCallback_.store(false);
      stats_.records += read_.records;
      stats_.skipped += read_.skipped;
      if (supersede_.load()) ++stats_.superseded;
      if (endedByDatabase) ++stats_.endedByDatabase;
      stats_.failedAllocations += failed;
      if (failed == 0) {
        if (freed != read_.issued) {
          Violation("a read built " + std::to_string(read_.issued) +
                    " frames and freed " + std::to_string(freed));
        }
        if (ends != (endedByDatabase ? 1u : 0u)) {
          Violation("a read whose last answer was " +
                    std::to_string(read_.lastAnswer) + " ended with " +
                    std::to_string(ends) + " end-of-stream frames");
        }
      } else {
        // Frames that could not be built are never freed; the host must
        // learn of them: the read ends with ResultNoMemory in its end of
        // stream, or without one when that could not be had either.
        if (freed > read_.issued || ends > 1) {
          Violation("a read with failed allocations freed " +
                    std::to_string(freed) + " of " +
                    std::to_string(read_.issued) + " frames and " +
                    std::to_string(ends) + " end-of-stream frames");
        }
        if (freed < read_.issued) {
          ++stats_.readsLosingFrames;
          if (ends == 1 &&
              FrameLedger::LastEndOfStreamResult() != ResultNoMemory) {
            Violation("a read lost frames and ended with " +
                      std::to_string(FrameLedger::LastEndOfStreamResult()));
          }
        }
        if (ends == 1 &&
            FrameLedger::LastEndOfStreamResult() == ResultNoMemory) {
          ++stats_.endedWithNoMemory;
        }
      }
      if (FrameLedger::FramesAfterEndOfStream() != 0) {
        Violation("frames came after the end-of-stream frame");
      }
      changed_.notify_all();
    }
  }

  void Violation(const std::string& what) {
    if (violations_.fetch_add(1) == 0) firstViolation_ = what;
  }

  static constexpr int kNoAnswer = -1;
  struct ReadState {
    ReadCondition condition;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    std::uint64_t issued = 0;
    std::uint64_t records = 0;
    std::uint64_t skipped = 0;
    int lastAnswer = kNoAnswer;
  };

  const std::uint64_t frameTarget_;
  const std::uint32_t failOneIn_;
  std::atomic<std::uint64_t> issued_{0};
  std::atomic<std::uint64_t> progress_{0};
  std::atomic<std::uint64_t> violations_{0};
  std::atomic<bool> supersede_{false};
  std::atomic<bool> inCallback_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Ferrow::ReadQueryResultObserver* observer_ = nullptr;  // Guarded by mutex_,
  std::unique_ptr<ReadCondition> pending_;               // as are these.
  bool finished_ = false;
  bool quit_ = false;
  Stats stats_;
  std::string firstViolation_;
  std::minstd_rand queryRandom_{20261222};

  // The database's thread only.
  std::minstd_rand random_{1222};
  ReadState read_;
  Ferrow::StreamRecord record_;
  std::vector<Ferrow::AudioEntry> audioEntries_;
  std::vector<Ferrow::VideoEntry> videoEntries_;
  std::vector<Ferrow::ExtraEntry> extraEntries_;
  std::vector<std::uint8_t> payloads_;
  std::uint8_t configBlock_[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
                                   0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

  std::thread thread_;  // Last: starts once everything above exists.
};

// What the host threads did, for the figures.
struct HostCounts {
  std::atomic<std::uint64_t> operations{0};
  std::atomic<std::uint64_t> unexpected{0};
  std::atomic<std::uint64_t> startStreams{0};
  std::atomic<std::uint64_t> manualPauses{0};
  std::atomic<std::uint64_t> stops{0};
};

MediaService::Command RandomCommand(std::minstd_rand& random) {
  MediaService::Command c;
  const std::uint32_t r = random();
  for (int i = 0; i < 4; ++i) {
    if ((r >> i) & 1) c.streamSet1.insert(Stream(i));
    if ((r >> (i + 4)) % 4 == 0) c.streamSet2.insert(Stream(i));
  }
  // A few fixed ranges, so that commands often continue the running read.
  const std::int64_t begin =
      1000 + 1000 * static_cast<std::int64_t>((r >> 8) % 4);
  c.beginTime = begin;
  c.endTime = begin + 500 + 500 * static_cast<std::int64_t>((r >> 10) % 2);
  c.direction = (r >> 11) % 4 == 0 ? 0 : 1;
  if ((r >> 13) % 8 == 0) {
    // Moving in time: no streams, another range.
    c.streamSet1.clear();
    c.streamSet2.clear();
  }
  return c;
}

void HostThread(SearchMediaService& service, StressObserver* observers[2],
                StressDatabase& db, HostCounts& counts, std::uint32_t seed) {
  std::minstd_rand random(seed);
  while (!db.TargetReached()) {
    const std::uint32_t roll = random() % 10000;
    int status = 0;
    bool expected = true;
    if (roll < 3900) {
      MediaService::Command c = RandomCommand(random);
      status = service.StartStream(&c);
      expected =
          status == ResultOk || status == 1 || status == ResultNotStarted;
      counts.startStreams.fetch_add(1);
    } else if (roll < 4900) {
      MediaService::Command c = RandomCommand(random);
      status = service.StopStream(random() % 8 == 0 ? nullptr : &c);
      expected =
          status == ResultOk || status == 1 || status == ResultNotStarted;
    } else if (roll < 4905) {
      // Rare: each manual pause holds delivery for a 50 ms wait or more.
      service.PauseStream(1);
      counts.manualPauses.fetch_add(1);
    } else if (roll < 5305) {
      service.ResumeStream(1);
    } else if (roll < 5705) {
      service.PauseStream(0);
    } else if (roll < 6105) {
      service.ResumeStream(0);
    } else if (roll < 6155) {
      service.Stop();
      counts.stops.fetch_add(1);
    } else if (roll < 7955) {
      service.Start();
    } else if (roll < 8955) {
      const std::uint32_t which = random() % 10;
      service.SetObserver(which == 0 ? nullptr : observers[which % 2]);
    } else if (roll < 9455) {
      const std::uint64_t id = random();
      const int stored = service.SetClientSessionId(id);
      expected = stored == 0 || stored == 1;
    } else {
      expected = service.IsManualPauseStream() <= 1;
    }
    counts.operations.fetch_add(1);
    if (!expected) counts.unexpected.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  }
}

// One run of `target` frames; `failOneIn` as for StressDatabase.
void RunStress(std::uint64_t target, std::uint32_t failOneIn) {
  ASSERT_GT(target, 0u);
  // Records that were being built when the target was reached add a few.
  const std::size_t capacity = static_cast<std::size_t>(target + 64);
  FrameLedger::Start(capacity);
  // Traces on, as a host that logs them runs, counted instead of printed.
  const int logLevel = SysLog::GetLevel();
  std::atomic<std::uint64_t> logLines{0};
  std::atomic<std::uint64_t> logErrors{0};
  SysLog::SetLevel(SysLog::kTrace);
  SysLog::SetSink([&](const SysLog::Line& line) {
    logLines.fetch_add(1);
    if (line.level <= SysLog::kError) logErrors.fetch_add(1);
  });
  Deliveries deliveries(capacity);
  const Clock::time_point start = Clock::now();
  HostCounts counts;
  StressDatabase::Stats stats;
  std::uint64_t issued = 0;
  std::uint64_t violations = 0;
  std::string firstViolation;
  {
    StressDatabase db(target, failOneIn);
    StressObserver observerA(deliveries, 1);
    StressObserver observerB(deliveries, 2);
    StressObserver* observers[2] = {&observerA, &observerB};
    {
      SearchMediaService service(db);
      service.SetObserver(&observerA);
      ASSERT_EQ(service.Create(), 0);
      ASSERT_EQ(service.Start(), 0);

      std::atomic<bool> done{false};
      std::thread watchdog([&] {
        std::uint64_t last = db.Progress() + FrameLedger::FramesFreed();
        Clock::time_point moved = Clock::now();
        while (!done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          const std::uint64_t now = db.Progress() + FrameLedger::FramesFreed();
          if (now != last) {
            last = now;
            moved = Clock::now();
          } else if (Clock::now() - moved > std::chrono::seconds(60)) {
            std::fprintf(
                stderr,
                "watchdog: nothing moved for 60 s: %llu frames of "
                "%llu issued, in callback %d, manual pause %d\n",
                static_cast<unsigned long long>(FrameLedger::FramesFreed()),
                static_cast<unsigned long long>(db.Issued()),
                db.InCallback() ? 1 : 0, service.IsManualPauseStream());
            std::abort();
          }
        }
      });

      std::vector<std::thread> hosts;
      for (std::uint32_t i = 0; i < 4; ++i) {
        hosts.emplace_back(HostThread, std::ref(service), observers,
                           std::ref(db), std::ref(counts), 100 + i);
      }
      for (std::thread& t : hosts) t.join();
      service.Stop();
      service.Destroy();
      done.store(true);
      watchdog.join();
    }
    stats = db.GetStats();
    issued = db.Issued();
    violations = db.Violations();
    firstViolation = db.FirstViolation();
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  SysLog::SetSink(nullptr);
  SysLog::SetLevel(logLevel);

  EXPECT_EQ(violations, 0u) << firstViolation;
  EXPECT_EQ(counts.unexpected.load(), 0u);
  EXPECT_EQ(deliveries.malformed, 0u);
  EXPECT_EQ(FrameLedger::Strays(), 0u);
  EXPECT_GE(issued, target);
  std::uint64_t wrong = 0;
  std::uint64_t delivered = 0;
  for (std::uint64_t s = 0; s < capacity; ++s) {
    const std::uint32_t freed = FrameLedger::FreedCount(s);
    const std::uint8_t got = deliveries.delivered[s];
    delivered += got;
    const bool built = s < issued;
    // With failed allocations a frame may never have been built.
    const bool freedRight = failOneIn == 0 ? freed == (built ? 1u : 0u)
                                           : freed <= (built ? 1u : 0u);
    if (!freedRight || got > freed) {
      if (wrong++ < 5) {
        ADD_FAILURE() << "frame " << s << ": freed " << freed
                      << " times, delivered " << int{got} << " times";
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  if (failOneIn == 0) {
    EXPECT_EQ(FrameLedger::FramesFreed(), issued);
  } else {
    EXPECT_LE(FrameLedger::FramesFreed(), issued);
    EXPECT_GT(stats.failedAllocations, 0u);
    EXPECT_GT(stats.readsLosingFrames, 0u);
  }
  EXPECT_EQ(delivered, deliveries.frames);
  EXPECT_LE(deliveries.endOfStreams, FrameLedger::EndOfStreamsFreed());
  EXPECT_LE(FrameLedger::EndOfStreamsFreed(), stats.callbacks);

  std::printf(
      "stress: %llu frames built in %.1f s: %llu delivered, %llu released by "
      "the service; %llu end-of-stream frames (%llu delivered); %llu reads "
      "(%llu superseded, %llu ended by the database); %llu queries (%llu "
      "refused); %llu records (%llu skipped); %llu host operations (%llu "
      "StartStream, %llu manual pauses, %llu Stop); observer busy %llu times "
      "(%llu polls), failed %llu times; %llu log lines (%llu failures); "
      "%llu allocations failed, %llu frames never built, %llu reads lost "
      "frames, %llu ended with ResultNoMemory\n",
      static_cast<unsigned long long>(issued), seconds,
      static_cast<unsigned long long>(delivered),
      static_cast<unsigned long long>(issued - delivered),
      static_cast<unsigned long long>(FrameLedger::EndOfStreamsFreed()),
      static_cast<unsigned long long>(deliveries.endOfStreams),
      static_cast<unsigned long long>(stats.callbacks),
      static_cast<unsigned long long>(stats.superseded),
      static_cast<unsigned long long>(stats.endedByDatabase),
      static_cast<unsigned long long>(stats.queries),
      static_cast<unsigned long long>(stats.refused),
      static_cast<unsigned long long>(stats.records),
      static_cast<unsigned long long>(stats.skipped),
      static_cast<unsigned long long>(counts.operations.load()),
      static_cast<unsigned long long>(counts.startStreams.load()),
      static_cast<unsigned long long>(counts.manualPauses.load()),
      static_cast<unsigned long long>(counts.stops.load()),
      static_cast<unsigned long long>(deliveries.busyAnswers),
      static_cast<unsigned long long>(deliveries.polls),
      static_cast<unsigned long long>(deliveries.failures),
      static_cast<unsigned long long>(logLines.load()),
      static_cast<unsigned long long>(logErrors.load()),
      static_cast<unsigned long long>(stats.failedAllocations),
      static_cast<unsigned long long>(issued - FrameLedger::FramesFreed()),
      static_cast<unsigned long long>(stats.readsLosingFrames),
      static_cast<unsigned long long>(stats.endedWithNoMemory));
  FrameLedger::Stop();
}

TEST(ServiceStress, EveryFrameIsDeliveredOrReleasedExactlyOnce) {
  RunStress(FrameTarget(), 0);
}

// The same load while about one allocation in 1000 that the service makes on
// the database's thread fails (frames, the frame list, log lines), over a
// tenth of the frames: no frame is freed twice, none leaks, and a read that
// lost frames never ends as if it were complete.
TEST(ServiceStress, FailedAllocationsNeverLoseAFrameSilently) {
  RunStress(FrameTarget() / 10, 1000);
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
