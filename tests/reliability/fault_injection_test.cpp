// Database faults at every point of a read, against the real service on the
// scripted database's thread: ReadRecord failing or skipping, MoveNext
// failing, ending early or ending the read, the host destroying the service
// in the middle of a read, and queries refused at every point of a series
// of commands. Each case states exactly which frames the observer receives
// and how the read ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Base/SysLog.h"
#include "Platform/MediaService/SearchMediaService.h"
#include "RecordingObserver.h"
#include "TestDatabase.h"

namespace Nimbo {
namespace test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::chrono::seconds kLong{30};
constexpr int kRecords = 6;
constexpr int kOtherEnd = 5;  // a MoveNext answer that ends the read
constexpr int kSkip = 7;      // a ReadRecord answer that skips the record

StreamId Stream(std::uint8_t n) {
  StreamId id;
  id.guid.bytes[0] = n;
  return id;
}

// Record i holds an audio, a video (with a codec configuration on even
// records) and a data entry; their frames carry payloads {i, 0}, {i, 1} and
// {i, 2}, in that order.
ResultScript Recording() {
  ResultScript script;
  for (int i = 0; i < kRecords; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    TestRecord r;
    r.streamId = Stream(1);
    r.baseTime = 100 + 10 * i;
    r.audio.push_back(TestAudio{0, {}, {n, 0}});
    r.video.push_back(TestVideo{{}, {n, 1}});
    r.extras.push_back(TestExtra{Ferrow::kExtraData, {n, 2}});
    if (i % 2 == 0) {
      r.extras.push_back(
          TestExtra{Ferrow::kExtraCodecConfig, ConfigBlockFor({9, 9, 9})});
    }
    script.records.push_back(r);
  }
  return script;
}

// The payloads of the records in `records`, in delivery order.
std::vector<Bytes> FramesOf(const std::vector<int>& records) {
  std::vector<Bytes> out;
  for (int i : records) {
    for (std::uint8_t k = 0; k < 3; ++k) {
      out.push_back({static_cast<std::uint8_t>(i), k});
    }
  }
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

struct Seen {
  std::vector<Bytes> payloads;
  int endOfStreams = 0;
  int endResult = -1;  // the last end-of-stream frame's result code
  bool frameAfterEnd = false;
};

Seen What(const RecordingObserver& observer) {
  Seen seen;
  for (const ReceivedFrame& f : observer.Frames()) {
    EXPECT_EQ(f.status, FrameStatus::kOk);
    if (f.IsEndOfStream()) {
      ++seen.endOfStreams;
      seen.endResult = f.EndOfStreamResult();
    } else {
      if (seen.endOfStreams != 0) seen.frameAfterEnd = true;
      seen.payloads.push_back(f.Payload());
    }
  }
  return seen;
}

// A service on a scripted database with a recording observer; the log's
// lines are swallowed (refusals log at the failure level).
class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : service(db) {
    SysLog::SetSink([](const SysLog::Line&) {});
    service.SetObserver(&observer);
  }
  ~FaultTest() override {
    service.Destroy();
    SysLog::SetSink(nullptr);
  }

  void SetUp() override {
    ASSERT_EQ(service.Create(), 0);
    ASSERT_EQ(service.Start(), 0);
  }

  static MediaService::Command Command(StreamSet streams) {
    MediaService::Command c;
    c.streamSet1 = std::move(streams);
    c.beginTime = 0;
    c.endTime = 1000;
    return c;
  }

  TestDatabase db;
  RecordingObserver observer;
  SearchMediaService service;
};

TEST_F(FaultTest, EachFaultAtEachRecord) {
  struct Kind {
    const char* name;
    void (*inject)(TestRecord& record);
    // What arrives when the fault hits record `at`.
    std::vector<int> (*records)(int at);
    int endResult;  // -1: no end-of-stream frame
  };
  const Kind kinds[] = {
      {"ReadRecord skips", [](TestRecord& r) { r.readResult = kSkip; },
       [](int at) {
         std::vector<int> all = Range(0, kRecords);
         all.erase(all.begin() + at);
         return all;
       },
       0},
      {"ReadRecord fails",
       [](TestRecord& r) { r.readResult = DbRecordFailure; },
       [](int at) { return Range(0, at); }, ResultReadAborted},
      {"MoveNext fails",
       [](TestRecord& r) { r.moveNextResult = DbRecordFailure; },
       [](int at) { return Range(0, at + 1); }, ResultReadAborted},
      {"MoveNext ends early",
       [](TestRecord& r) { r.moveNextResult = DbNoMoreRecords; },
       [](int at) { return Range(0, at + 1); }, 0},
      {"MoveNext answers another code",
       [](TestRecord& r) { r.moveNextResult = kOtherEnd; },
       [](int at) { return Range(0, at + 1); }, -1},
  };
  for (const Kind& kind : kinds) {
    for (int at = 0; at < kRecords; ++at) {
      SCOPED_TRACE(std::string(kind.name) + " at record " + std::to_string(at));
      RecordingObserver fresh;
      service.SetObserver(&fresh);
      ResultScript script = Recording();
      kind.inject(script.records[at]);
      db.SetResultScript(script);
      const int callbacks = db.CallbackCount();
      MediaService::Command c = Command({Stream(1)});
      ASSERT_EQ(service.StartStream(&c), 0);
      ASSERT_TRUE(db.WaitForCallbacks(callbacks + 1, kLong));
      ASSERT_TRUE(db.WaitIdle(kLong));
      service.SetObserver(&observer);
      const Seen seen = What(fresh);
      EXPECT_EQ(seen.payloads, FramesOf(kind.records(at)));
      EXPECT_EQ(seen.endOfStreams, kind.endResult == -1 ? 0 : 1);
      if (kind.endResult != -1) {
        EXPECT_EQ(seen.endResult, kind.endResult);
      }
      EXPECT_FALSE(seen.frameAfterEnd);
    }
  }
}

// The host destroys the service while the loop reads record `at`: that
// record is still delivered whole, nothing after it, at most one end of
// stream (0), and Destroy returns once the loop has left.
TEST_F(FaultTest, DestroyInTheMiddleOfAReadAtEachRecord) {
  for (int at = 0; at < kRecords; ++at) {
    SCOPED_TRACE("destroyed at record " + std::to_string(at));
    TestDatabase local;
    RecordingObserver seen;
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool stopped = false;
    {
      SearchMediaService victim(local);
      victim.SetObserver(&seen);
      ASSERT_EQ(victim.Create(), 0);
      ASSERT_EQ(victim.Start(), 0);
      local.SetResultScript(Recording());
      local.SetReadHook([&](std::size_t index) {
        if (static_cast<int>(index) != at) return;
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        // Holds the loop in ReadRecord until the host's Stop has run, then
        // lets it race the rest of Destroy.
        changed.wait_for(lock, kLong, [&] { return stopped; });
      });
      std::thread host([&] {
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait_for(lock, kLong, [&] { return reached; });
        }
        victim.Stop();
        {
          std::lock_guard<std::mutex> lock(mutex);
          stopped = true;
        }
        changed.notify_all();
        victim.Destroy();
      });
      MediaService::Command c = Command({Stream(1)});
      ASSERT_EQ(victim.StartStream(&c), 0);
      host.join();
      EXPECT_TRUE(reached);
      EXPECT_FALSE(local.InCallback()) << "Destroy returned during the read";
    }
    const Seen s = What(seen);
    EXPECT_EQ(s.payloads, FramesOf(Range(0, at + 1)));
    EXPECT_LE(s.endOfStreams, 1);
    if (s.endOfStreams == 1) {
      EXPECT_EQ(s.endResult, 0);
    }
    EXPECT_FALSE(s.frameAfterEnd);
  }
}

// Four commands each add a stream to the running read; the database refuses
// the one numbered `refused`. Each query carries the streams of the queries
// accepted before it and its own, never those of the refused one.
TEST_F(FaultTest, RefusalAtEachCommandKeepsTheLastAcceptedRead) {
  db.SetDeliver(false);
  for (int refused = 0; refused < 4; ++refused) {
    SCOPED_TRACE("query " + std::to_string(refused) + " refused");
    SearchMediaService fresh(db);
    ASSERT_EQ(fresh.Create(), 0);
    ASSERT_EQ(fresh.Start(), 0);
    std::vector<int> answers(static_cast<std::size_t>(refused), ResultOk);
    answers.push_back(99);
    db.SetQueryAnswers(answers);
    const std::size_t before = db.QueryCalls().size();
    StreamSet accepted;
    for (std::uint8_t k = 0; k < 4; ++k) {
      MediaService::Command c = Command({Stream(10 + k)});
      const int status = fresh.StartStream(&c);
      EXPECT_EQ(status, k == refused ? 1 : 0);
      StreamSet expected = accepted;
      expected.insert(Stream(10 + k));
      const TestDatabase::QueryCall call = db.QueryCalls().at(before + k);
      EXPECT_EQ(call.condition.streamSet1, expected) << "command " << int{k};
      if (status == 0) accepted = expected;
    }
    fresh.Destroy();
  }
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
