// A long-lived host: many service lifetimes on one Database leave its file
// descriptors, threads and memory where they were.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "RecordingObserver.h"
#include "store_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NIMBO_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NIMBO_UNDER_SANITIZER 1
#endif
#endif

#ifdef NIMBO_UNDER_SANITIZER
// The sanitizer runtimes' count of live heap bytes (their header is not
// installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace Nimbo {
namespace {

using namespace std::chrono_literals;
using RecordStore::Writer;
using test::MakeRecord;
using test::MakeStreamId;

const StreamId kA = MakeStreamId(0x10);

// Sanitizers make each lifetime (a thread, a connection) several times
// slower; there a tenth of the lifetimes still shows a leak of one
// descriptor or one query per lifetime.
#ifdef NIMBO_UNDER_SANITIZER
constexpr int kLifetimes = 1000;
#else
constexpr int kLifetimes = 10000;
#endif
// On PostgreSQL each lifetime opens a connection (a server process and a
// scram handshake, some 20 ms): a thousand of them still show a leaked
// connection (a descriptor, tens of KiB). The lookup and reaping of queries
// that a small leak would come from is the engines' common code, which the
// SQLite instance runs ten thousand times.
constexpr int kServerLifetimes = 1000;

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Bytes in use: the sanitizer's count of live heap bytes (its quarantine
// holds freed memory resident), else the resident set.
std::size_t MemoryInUse() {
#ifdef NIMBO_UNDER_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) *
         static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

struct Usage {
  std::size_t descriptors;
  std::size_t threads;
  std::size_t memory;
};

Usage Measure() {
  return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"),
          MemoryInUse()};
}

class ServiceLifetimeTest : public test::EngineTest {
 protected:
  void SetUp() override {
    test::EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = FreshStore();
    ASSERT_FALSE(store_.empty());
    std::string error;
    auto writer =
        test::OpenWriter(store_, Writer::OpenMode::kCreateIfMissing, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->AddStream({kA, "a", {}}, &error));
    std::vector<RecordStore::Record> records;
    for (int t = 0; t < 100; ++t) {
      records.push_back(MakeRecord(kA, t, t % 10 == 0));
    }
    ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
    database_ = RecordStore::Database::Open(store_, &error);
    ASSERT_TRUE(database_) << error;
  }

  // Create, Start, a read of three records to its end-of-stream frame,
  // Destroy. `fromInside` destroys the service from inside the observer
  // (on the store's thread) instead of from this thread.
  void Lifetime(bool fromInside) {
    test::RecordingObserver observer;
    observer.SetKeepFrames(false);
    SearchMediaService service(*database_);
    if (fromInside) {
      observer.SetFrameHook([](SearchMediaService* s,
                               const test::ReceivedFrame&, std::size_t index) {
        if (index == 0) s->Destroy();
      });
    }
    service.SetObserver(&observer);
    ASSERT_EQ(service.Create(), 0);
    ASSERT_EQ(service.Start(), 0);
    MediaService::Command c;
    c.streamSet1 = {kA};
    c.beginTime = 40;
    c.endTime = 42;
    c.direction = 1;
    ASSERT_EQ(service.StartStream(&c), 0);
    ASSERT_TRUE(observer.WaitForEndOfStream(10s));
    // From inside, the callback may still be returning: the service's
    // destructor waits for it, and the store reaps the query at a later
    // lookup.
    service.Destroy();
  }

  std::string store_;
  std::unique_ptr<RecordStore::Database> database_;
};

TEST_P(ServiceLifetimeTest, ManyLifetimesLeaveDescriptorsThreadsAndMemoryFlat) {
  // Warm up: SQLite's and the allocator's caches, the thread stack cache.
  for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(Lifetime(i % 2 == 0));
  const Usage before = Measure();
  const int lifetimes = OnSqlite() ? kLifetimes : kServerLifetimes;
  for (int i = 0; i < lifetimes; ++i) {
    // Every tenth from inside the observer: the query that finished on its
    // own thread is reaped by a later lookup.
    ASSERT_NO_FATAL_FAILURE(Lifetime(i % 10 == 0)) << "lifetime " << i;
  }
  // One more from outside, so that a query finished inside has been reaped.
  ASSERT_NO_FATAL_FAILURE(Lifetime(false));
  const Usage after = Measure();
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_LE(after.threads, before.threads);
  // A leak of one query per lifetime (its connection, or only the object of
  // a few hundred bytes) grows far past this margin.
  EXPECT_LE(after.memory, before.memory + 2 * 1024 * 1024)
      << "before " << before.memory << ", after " << after.memory;
}

NIMBO_ON_BOTH_ENGINES(ServiceLifetimeTest);

}  // namespace
}  // namespace Nimbo
