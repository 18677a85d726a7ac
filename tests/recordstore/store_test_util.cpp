#include "store_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <thread>

#include "Nimbo/Base/ResultCode.h"

namespace Nimbo {
namespace test {

namespace {

// Removes the stores the tests made when the test program ends (a forked
// writer that is killed or leaves with _exit removes nothing).
class MadeStores {
 public:
  ~MadeStores() {
    for (const std::string& path : paths_) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::remove((path + suffix).c_str());
      }
    }
  }
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(path);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

MadeStores gMadeStores;

}  // namespace

std::string FreshStorePath(const std::string& tag) {
  static std::atomic<int> counter{0};
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) +
                                           "." + info->name()
                                     : "none";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string path = testing::TempDir() + "nimbo-" + name + "-" + tag +
                           "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::remove((path + suffix).c_str());
  }
  gMadeStores.Add(path);
  return path;
}

StreamId MakeStreamId(std::uint8_t first, std::uint8_t index) {
  StreamId id;
  id.guid.bytes[0] = first;
  id.guid.bytes[15] = 0xA5;
  id.index = index;
  return id;
}

std::vector<std::uint8_t> PayloadFor(const StreamId& id, std::int64_t time) {
  // Length varies with the time, so that sizes differ from record to record.
  std::vector<std::uint8_t> p(16 + static_cast<std::size_t>(time % 7) * 3);
  p[0] = id.guid.bytes[0];
  p[1] = id.index;
  for (int i = 0; i < 8; ++i) {
    p[2 + i] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(time) >> (8 * i));
  }
  for (std::size_t i = 10; i < p.size(); ++i) {
    p[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(time));
  }
  return p;
}

RecordStore::Record MakeRecord(const StreamId& id, std::int64_t time,
                               bool keyFrame) {
  RecordStore::Record r;
  r.streamId = id;
  r.baseTime = time;
  r.keyFrame = keyFrame;
  RecordStore::VideoPart v;
  v.descriptor[0] = id.guid.bytes[0];
  v.descriptor[47] = static_cast<std::uint8_t>(time);
  v.data = PayloadFor(id, time);
  r.video.push_back(std::move(v));
  RecordStore::ExtraPart e;
  e.data = {1, 2, 3};
  r.extra.push_back(std::move(e));
  return r;
}

int ReadCollector::OnDatabaseQueryResultStream(
    Ferrow::ReadQueryResult* result) {
  RecordHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
    if (running_ > maxRunning_) maxRunning_ = running_;
    hook = hook_;
  }
  SeenRead read;
  for (;;) {
    int status = result->ReadRecord(buffer_);
    if (status == 0) {
      const auto* r =
          reinterpret_cast<const Ferrow::StreamRecord*>(buffer_.GetBuffer());
      SeenRecord seen;
      seen.streamId = r->streamId;
      seen.baseTime = r->baseTime;
      seen.keyFrame = (r->flags & Ferrow::StreamRecord::kKeyFrame) != 0;
      if (r->videoCount != 0) {
        const Ferrow::VideoEntry& v = r->videoEntries[0];
        seen.videoPayload.assign(v.data, v.data + v.length);
      }
      read.records.push_back(std::move(seen));
      if (hook) hook(read.records.size() - 1);
    } else if (status == DbRecordFailure) {
      read.endCode = status;
      break;
    }
    status = result->MoveNext();
    if (status != 0) {
      read.endCode = status;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  reads_.push_back(std::move(read));
  --running_;
  changed_.notify_all();
  return 0;
}

void ReadCollector::SetRecordHook(RecordHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<SeenRead> ReadCollector::Reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

bool ReadCollector::WaitForReads(std::size_t n,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return reads_.size() >= n; });
}

bool ReadCollector::InCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ != 0;
}

int ReadCollector::MaxConcurrentCallbacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxRunning_;
}

OpenedQuery OpenQuery(const std::string& path,
                      Ferrow::ReadQueryResultObserver* observer) {
  OpenedQuery q;
  std::string error;
  q.database = RecordStore::Database::Open(path, &error);
  EXPECT_TRUE(q.database) << error;
  if (!q.database) return q;
  Ferrow::Unknown* unknown = nullptr;
  EXPECT_EQ(q.database->QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown),
            0);
  q.query = Ferrow::ReadQuery::FromUnknown(unknown);
  EXPECT_NE(q.query, nullptr);
  if (q.query != nullptr) q.query->SetResultObserver(observer);
  return q;
}

bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ReadCondition MakeCondition(std::vector<StreamId> set1,
                            std::vector<StreamId> set2, std::int64_t begin,
                            std::int64_t end, bool forward, std::int32_t mode) {
  ReadCondition c;
  c.streamSet1.insert(set1.begin(), set1.end());
  c.streamSet2.insert(set2.begin(), set2.end());
  c.beginTime = begin;
  c.endTime = end;
  c.direction = forward ? 1 : 0;
  c.mode = mode;
  return c;
}

}  // namespace test
}  // namespace Nimbo
