/*
 * Runs the service's delivery loop against a scripted database and checks what reaches the
 * observer. A test sets the result script and the observer's answers, starts a read, waits for the
 * database's callback and then for it to be idle, and compares the recorded frames, pause states,
 * log lines and counts of database calls. Frames arrive on the database's thread, so the counts
 * are looked at once that thread is idle or held in a wait. Some tests use SteppedWaits to end the
 * loop's waits one by one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Base/StringUtil.h"
#include "service_fixture.h"
#include "stepped_waits.h"

namespace Nimbo {
namespace test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The log lines of the delivery loop are picked out by this name.
constexpr char kLoop[] =
    "Nimbo::SearchMediaService::OnDatabaseQueryResultStream";
constexpr std::int64_t kBegin = 1700000000000;
constexpr std::int64_t kEnd = kBegin + 10000;

// Cuts off fractions of a millisecond, so 49.9 ms counts as 49; lower bounds on times have to
// allow for that.
long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// A record of `n` data entries at `time`, payloads {tag, i}.
TestRecord DataRecord(std::int64_t time, int n, std::uint8_t tag) {
  TestRecord record;
  // The tag is the stream and also the first payload byte, so a payload such as {2, 0} tells both
  // the record and the entry it came from.
  record.streamId = Stream(tag);
  record.baseTime = time;
  for (int i = 0; i < n; ++i) {
    record.extras.push_back(
        TestExtra{Ferrow::kExtraData, {tag, static_cast<std::uint8_t>(i)}});
  }
  return record;
}

class DeliveryTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // Both ids are set before the service starts; a test that needs another session id stops the
    // service first.
    ASSERT_EQ(service->SetClientSessionId(42), 1);
    ASSERT_EQ(service->SetStreamFlowId(9), 1);
    service->SetObserver(&observer);
    CreateAndStart();
  }

  // Starts a read of {1} over [kBegin, kEnd] with `script` as its result.
  void Read(ResultScript script, std::int32_t direction = 1) {
    // The script has to be in place before StartStream, since the database may begin to deliver on
    // its own thread at once.
    db.SetResultScript(std::move(script));
    MediaService::Command c = Cmd({Stream(1)}, kBegin, kEnd, 3, direction);
    ASSERT_EQ(service->StartStream(&c), 0);
    // Waits for the first callback since the fixture was made, so this helper suits only the first
    // read of a test. ReadOnceInto counts from the current number instead.
    ASSERT_TRUE(db.WaitForCallbacks(1, kLong));
  }

  // Only for reads that end by themselves. A read held by a manual pause or a stepped wait would
  // not become idle, so those tests call Read.
  void ReadToTheEnd(ResultScript script, std::int32_t direction = 1) {
    Read(std::move(script), direction);
    ASSERT_TRUE(db.WaitIdle(kLong));
  }

  // Reads {1} over [kBegin, kEnd] to its end into `o`, with the scripts and
  // answers the database was given; `o` is unregistered after.
  void ReadOnceInto(RecordingObserver& o) {
    service->SetObserver(&o);
    // Taken before the start, so that a quick callback is not missed.
    const int callbacks = db.CallbackCount();
    MediaService::Command cmd = Cmd({Stream(1)}, kBegin, kEnd);
    ASSERT_EQ(service->StartStream(&cmd), 0);
    ASSERT_TRUE(db.WaitForCallbacks(callbacks + 1, kLong));
    ASSERT_TRUE(db.WaitIdle(kLong));
    // The observer is often a local of the caller, so the service must let go of it before this
    // returns.
    service->SetObserver(nullptr);
  }

  // The payload tags of the frames that are not end-of-stream frames.
  std::vector<std::vector<std::uint8_t>> Payloads() const {
    std::vector<std::vector<std::uint8_t>> payloads;
    for (const ReceivedFrame& f : observer.Frames()) {
      if (!f.IsEndOfStream()) payloads.push_back(f.Payload());
    }
    return payloads;
  }
};

TEST_F(DeliveryTest, ThreeRecordsThenOneEndOfStream) {
  LogCapture log;
  ResultScript script;
  script.records = {DataRecord(kBegin + 100, 2, 1),
                    DataRecord(kBegin + 200, 1, 2),
                    DataRecord(kBegin + 300, 1, 3)};
  ReadToTheEnd(script);

  const std::vector<ReceivedFrame> frames = observer.Frames();
  // Two entries, one and one make four data frames, and the end of stream is the fifth.
  ASSERT_EQ(frames.size(), 5u);
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(Payloads(), (std::vector<Bytes>{{1, 0}, {1, 1}, {2, 0}, {3, 0}}));
  for (const ReceivedFrame& f : frames) {
    EXPECT_EQ(f.status, FrameStatus::kOk);
    // The service calls the observer on the database's own thread, so an observer that is slow
    // holds up the read itself.
    EXPECT_EQ(f.thread, db.ThreadId());
    EXPECT_EQ(f.View().streamFlowId, 9);
    EXPECT_EQ(f.View().clientSessionId, 42u);
  }
  EXPECT_EQ(frames[0].View().timestamp, kBegin + 100);
  // The first record gave frames 0 and 1, so frame 3 belongs to the third record.
  EXPECT_EQ(frames[3].View().streamId, Stream(3));
  const ReceivedFrame& eos = frames.back();
  ASSERT_TRUE(eos.IsEndOfStream());
  EXPECT_EQ(eos.EndOfStreamResult(), 0);
  EXPECT_EQ(eos.bytes.size(), 1163u);
  // A forward read ends one past its range, here at 1700000010001, so the last frame sorts after
  // any record inside the range.
  EXPECT_EQ(eos.View().timestamp, kEnd + 1);
  EXPECT_EQ(eos.View().direction, 1);
  EXPECT_EQ(observer.LastService(), service.get());

  const std::vector<std::wstring> loop = log.TextsOf(kLoop);
  // The counts are the sizes of the two stream sets of the command: one stream in the first, none
  // in the second.
  const std::wstring query = L"QueryFormat time:[" + ToSimpleString(kBegin) +
                             L"]~[" + ToSimpleString(kEnd) +
                             L"], av_num(1/0), ClientSessionId:42";
  EXPECT_EQ(loop,
            (std::vector<std::wstring>{
                L"ENTRY", query, ResultString(DbNoMoreRecords), L"EXIT"}));
}

TEST_F(DeliveryTest, BackwardReadEndsBelowTheRange) {
  // Direction 0 in the command comes back as 2 in the end-of-stream frame, whose time is kEnd - 1
  // where a forward read has kEnd + 1.
  ReadToTheEnd(DataRecords(1, kEnd - 5, 0), 0);
  const std::vector<ReceivedFrame> frames = observer.Frames();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_TRUE(frames[1].IsEndOfStream());
  EXPECT_EQ(frames[1].View().timestamp, kEnd - 1);
  EXPECT_EQ(frames[1].View().direction, 2);
}

TEST_F(DeliveryTest, QueryLineCountsBothSetsAndPrintsTheSessionAsSigned) {
  LogCapture log;
  service->Stop();
  // This unsigned value has the bit pattern of -2, which is what the line must show.
  ASSERT_EQ(service->SetClientSessionId(0xFFFFFFFFFFFFFFFEull), 1);
  ASSERT_EQ(service->Start(), 0);
  db.SetResultScript({});
  MediaService::Command c = Cmd({Stream(1), Stream(2)}, kBegin, kEnd);
  c.streamSet2 = {Stream(3)};
  ASSERT_EQ(service->StartStream(&c), 0);
  ASSERT_TRUE(db.WaitForCallbacks(1, kLong));
  ASSERT_TRUE(db.WaitIdle(kLong));
  const std::vector<std::wstring> loop = log.TextsOf(kLoop);
  ASSERT_GE(loop.size(), 2u);
  EXPECT_EQ(loop[1], L"QueryFormat time:[" + ToSimpleString(kBegin) + L"]~[" +
                         ToSimpleString(kEnd) +
                         L"], av_num(2/1), ClientSessionId:-2");
}

TEST_F(DeliveryTest, BusyObserverIsPolledUntilReady) {
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 1, 1), DataRecord(kBegin + 2, 1, 2)};
  // Only the first frame is answered with busy; after the list is used up the observer takes each
  // frame.
  observer.SetDataAnswers({ResultObserverBusy});
  observer.SetCheckAnswers({1, 1, 0});
  // The state as each frame arrives: running for the first, resumed for the two after the pause. A
  // read that was resumed does not go back to running.
  std::vector<PauseState> seen;
  observer.SetFrameHook(
      [&](SearchMediaService*, const ReceivedFrame&, std::size_t) {
        seen.push_back(service->GetPauseState());
      });
  std::vector<PauseState> polled;
  observer.SetCheckHook([&](SearchMediaService*, std::size_t) {
    polled.push_back(service->GetPauseState());
  });
  ReadToTheEnd(script);

  const std::vector<ReceivedFrame> frames = observer.Frames();
  ASSERT_EQ(frames.size(), 3u);  // the busy frame is not offered again
  const std::vector<Clock::time_point> checks = observer.CheckTimes();
  ASSERT_EQ(checks.size(), 3u);
  const long long paused = Ms(frames[1].at - frames[0].at);
  // Three waits lie between the first two frames, each tested for at least about 45 ms. The upper
  // bound is wide, so that a slow machine does not fail the test.
  EXPECT_GE(paused, 140);
  EXPECT_LT(paused, 3000);
  EXPECT_GE(Ms(checks[0] - frames[0].at), 45);
  EXPECT_GE(Ms(checks[1] - checks[0]), 45);
  EXPECT_EQ(seen, (std::vector<PauseState>{StreamRunning, StreamResumed,
                                           StreamResumed}));
  EXPECT_EQ(polled, (std::vector<PauseState>{StreamPaused, StreamPaused,
                                             StreamPaused}));
  EXPECT_EQ(service->GetPauseState(), StreamResumed);
  EXPECT_EQ(frames[2].EndOfStreamResult(), 0);
}

TEST_F(DeliveryTest, BusyDuringManualPauseKeepsTheManualPause) {
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 1, 1)};
  observer.SetDataAnswers({ResultObserverBusy});
  observer.SetCheckAnswers({0});
  // Set before the read begins. The first frame still goes out, and the busy answer must not
  // overwrite this state with its own paused and resumed.
  service->PauseStream(1);
  ReadToTheEnd(script);
  // Busy and then ready leaves state 3; only the wait for the observer ran.
  EXPECT_EQ(service->GetPauseState(), StreamManualPaused);
  EXPECT_EQ(observer.FrameCount(), 2u);
}

// The busy polls step by step: one CheckStreamBuffer per wait, the pause
// state at 1 throughout, 2 once the observer is ready.
TEST_F(DeliveryTest, BusyObserverIsPolledOncePerWait) {
  // Made before the read starts, so that the very first wait is already under the test's control.
  SteppedWaits waits;
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 1, 1), DataRecord(kBegin + 2, 1, 2)};
  observer.SetDataAnswers({ResultObserverBusy});
  observer.SetCheckAnswers({1, 1, 0});
  Read(script);
  // When wait n has begun, n - 1 checks are done: the loop waits first and asks afterwards. The
  // third check answers 0, so no fourth wait begins.
  for (std::size_t wait = 1; wait <= 3; ++wait) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(waits.WaitForWaits(wait, PacedWaitKind::kBusyObserver, kLong));
    EXPECT_EQ(observer.CheckTimes().size(), wait - 1);
    EXPECT_EQ(observer.FrameCount(), 1u);
    EXPECT_EQ(service->GetPauseState(), StreamPaused);
    waits.Step();
  }
  ASSERT_TRUE(db.WaitIdle(kLong));
  EXPECT_EQ(waits.Begun(), 3u);
  EXPECT_EQ(observer.CheckTimes().size(), 3u);
  EXPECT_EQ(observer.FrameCount(), 3u);
  EXPECT_EQ(service->GetPauseState(), StreamResumed);
}

TEST_F(DeliveryTest, ManualPauseHoldsUntilResume) {
  SteppedWaits waits;
  // Pauses from inside the delivery of the first frame, so the loop meets the pause before it
  // offers the second.
  observer.SetFrameHook(
      [&](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
        if (index == 0) s->PauseStream(1);
      });
  Read(DataRecords(3, kBegin + 1, 1));
  // Each step looks at the pause again and, while it holds, waits again.
  for (std::size_t wait = 1; wait <= 3; ++wait) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(waits.WaitForWaits(wait, PacedWaitKind::kManualPause, kLong));
    EXPECT_EQ(observer.FrameCount(), 1u);
    EXPECT_EQ(service->IsManualPauseStream(), 1);
    // The third wait is left standing, so that the resume below falls inside it.
    if (wait < 3) waits.Step();
  }
  EXPECT_EQ(service->ResumeStream(1), 0);
  waits.Step();  // the step at whose end the loop sees the resume
  ASSERT_TRUE(db.WaitIdle(kLong));
  const std::vector<ReceivedFrame> frames = observer.Frames();
  // Three data frames and the end of stream: the pause loses nothing.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(waits.Begun(), 3u);  // none after the resume
  EXPECT_EQ(service->GetPauseState(), StreamManualResumed);
  EXPECT_TRUE(frames[3].IsEndOfStream());
}

TEST_F(DeliveryTest, StopDuringManualPauseOffersTheRestOfTheRecord) {
  SteppedWaits waits;
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 3, 1), DataRecord(kBegin + 2, 1, 2)};
  observer.SetFrameHook(
      [&](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
        if (index == 0) s->PauseStream(1);
      });
  Read(script);
  ASSERT_TRUE(waits.WaitForWaits(1, PacedWaitKind::kManualPause, kLong));
  EXPECT_EQ(observer.FrameCount(), 1u);
  // Returns while the loop still stands in its wait, so Stop does not wait for the read to finish;
  // if it did, the step below would never come.
  service->Stop();
  waits.Step();  // the step at whose end the loop sees the stop
  ASSERT_TRUE(db.WaitIdle(kLong));
  using Bytes = std::vector<std::uint8_t>;
  // The record that was begun is offered whole, with its second and third entries after the stop.
  // Nothing of the next record follows.
  EXPECT_EQ(Payloads(), (std::vector<Bytes>{{1, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(observer.EndOfStreamCount(), 0u);
  EXPECT_EQ(waits.Begun(), 1u);  // the rest of the record went without waits
  // The loop moves on once after the finished record and then ends.
  EXPECT_EQ(db.MoveNextCount(), 1);
  // Stopping does not lift the manual pause.
  EXPECT_EQ(service->IsManualPauseStream(), 1);
}

TEST_F(DeliveryTest, StopWhileBusyEndsWithoutEndOfStream) {
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 1, 1), DataRecord(kBegin + 2, 1, 2)};
  observer.SetDataAnswers({ResultObserverBusy});
  // No listed answers and 1 for each check after them, so this observer never becomes ready and
  // only the stop can end the polling.
  observer.SetCheckAnswers({}, 1);
  Read(script);
  // Two checks prove that the loop is polling when the stop comes.
  ASSERT_TRUE(observer.WaitForChecks(2, kLong));
  service->Stop();
  ASSERT_TRUE(db.WaitIdle(kLong));
  EXPECT_EQ(observer.FrameCount(), 1u);
  EXPECT_EQ(db.MoveNextCount(), 0);
}

// Stop, Start and a new read from inside OnStreamData: the new query clears
// the stop flag before the loop looks at it, and the stopped read must still
// end, without an end-of-stream frame that would call it complete.
TEST_F(DeliveryTest, StopFollowedByAQueryStillEndsTheRead) {
  // It starts after the first read's end-of-stream time of kEnd + 1, so a frame's time alone tells
  // which read it belongs to.
  constexpr std::int64_t kOther = kEnd + 5000;  // the second read's range
  struct Case {
    const char* name;
    // With 7 the database refuses the query and StartStream answers 1, but the stop flag has been
    // cleared by then all the same.
    int secondAnswer;  // the database's answer to the second query
    ResultScript first;
    std::size_t firstFrames;  // delivered of the stopped read
    int firstEnd;  // the stopped read's end-of-stream result, -1 for none
    std::size_t secondFrames;  // of the second read, its end of stream too
  };
  ResultScript cutShort;  // its result runs out right after the stop
  cutShort.records = {DataRecord(kBegin + 1, 2, 1)};
  // The first two stopped reads have 19 records left and end after one frame, without an end of
  // stream. The last one has a single record of two entries, so both go out and its result really
  // is complete. An accepted second read gives 3 records and its end, 4 frames.
  Case cases[] = {
      {"second read refused", 7, DataRecords(20, kBegin + 1, 1), 1, -1, 0},
      {"second read accepted", ResultOk, DataRecords(20, kBegin + 1, 1), 1, -1,
       4},
      {"stopped read then runs out", ResultOk, cutShort, 2, ResultOk, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingObserver o;
    o.SetFrameHook([&](SearchMediaService* s, const ReceivedFrame&,
                       std::size_t index) {
      // Only the first frame triggers the restart; otherwise the second read's frames would stop
      // it again.
      if (index != 0) return;
      EXPECT_EQ(s->StopStream(nullptr), 0);
      EXPECT_EQ(s->Start(), 0);
      MediaService::Command second = Cmd({Stream(2)}, kOther, kOther + 1000);
      EXPECT_EQ(s->StartStream(&second), c.secondAnswer == 0 ? 0 : 1);
    });
    db.SetQueryAnswers({ResultOk, c.secondAnswer});
    db.SetResultScript(DataRecords(3, kOther + 1, 1));
    // The pushed script serves the first query, and the one set above is left for the second.
    db.PushResultScript(c.first);
    // A fatal failure inside the helper returns only from the helper, so it has to be passed on
    // here.
    ASSERT_NO_FATAL_FAILURE(ReadOnceInto(o));
    std::size_t firstFrames = 0;
    std::size_t secondFrames = 0;
    int firstEnd = -1;
    for (const ReceivedFrame& f : o.Frames()) {
      if (f.View().timestamp >= kOther) {
        ++secondFrames;
      } else if (f.IsEndOfStream()) {
        firstEnd = f.EndOfStreamResult();
      } else {
        ++firstFrames;
      }
    }
    EXPECT_EQ(firstFrames, c.firstFrames);
    EXPECT_EQ(firstEnd, c.firstEnd);
    EXPECT_EQ(secondFrames, c.secondFrames);
    if (c.secondFrames != 0) {
      EXPECT_EQ(o.Frames().back().EndOfStreamResult(), 0);
    }
  }
}

// The same while the loop waits (busy observer, manual pause): the wait ends
// although the stop flag was cleared again before the wait's end.
TEST_F(DeliveryTest, StopFollowedByARefusedQueryEndsTheWaits) {
  for (const bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy observer" : "manual pause");
    SteppedWaits waits;
    RecordingObserver o;
    if (busy) {
      o.SetDataAnswers({ResultObserverBusy});
      // Busy is also the answer after the empty list, so the observer never becomes ready.
      o.SetCheckAnswers({}, ResultObserverBusy);
    } else {
      o.SetFrameHook(
          [&](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
            if (index == 0) s->PauseStream(1);
          });
    }
    service->SetObserver(&o);
    // The database counts over both rounds, so only the difference belongs to this read.
    const int moves = db.MoveNextCount();
    db.SetQueryAnswers({ResultOk, 7});
    db.SetResultScript(DataRecords(5, kBegin + 1, 1));
    MediaService::Command first = Cmd({Stream(1)}, kBegin, kEnd);
    ASSERT_EQ(service->StartStream(&first), 0);
    const PacedWaitKind kind =
        busy ? PacedWaitKind::kBusyObserver : PacedWaitKind::kManualPause;
    ASSERT_TRUE(waits.WaitForWaits(1, kind, kLong));
    // All of this happens while the loop stands in its first wait. When the wait ends the stop
    // flag is clear again, so the loop cannot go by the flag alone.
    service->Stop();
    ASSERT_EQ(service->Start(), 0);
    MediaService::Command second = Cmd({Stream(2)}, kBegin, kEnd);
    EXPECT_EQ(service->StartStream(&second), 1);
    waits.Step();
    ASSERT_TRUE(db.WaitIdle(kLong));
    EXPECT_EQ(o.FrameCount(), 1u);
    EXPECT_EQ(waits.Begun(), 1u);
    // As with a plain stop, a busy read ends without moving on, while a manually paused one
    // finishes its record and moves once.
    EXPECT_EQ(db.MoveNextCount() - moves, busy ? 0 : 1);
    service->SetObserver(nullptr);
    service->ResumeStream(1);
  }
}

TEST_F(DeliveryTest, RecordFailureFirstGivesOnlyAnAbortedEndOfStream) {
  LogCapture log;
  ResultScript script = DataRecords(2, kBegin + 1, 1);
  // This code ends the read at once, unlike other failures of ReadRecord, which only skip the
  // record.
  script.records[0].readResult = DbRecordFailure;
  ReadToTheEnd(script);
  const std::vector<ReceivedFrame> frames = observer.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].EndOfStreamResult(), ResultReadAborted);
  EXPECT_EQ(db.MoveNextCount(), 0);
  EXPECT_TRUE(log.Has(SysLog::kTrace, ResultString(DbRecordFailure)));
}

// How a read ends, with an observer that takes every frame unless told.
TEST_F(DeliveryTest, Endings) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    ResultScript script;
    std::vector<int> answers;  // OnStreamData's, then 0
    std::vector<Bytes> payloads;
    int endOfStream;  // its result code, -1 for none
  };
  auto records = [](std::vector<TestRecord> r) {
    ResultScript s;
    s.records = std::move(r);
    return s;
  };
  TestRecord moveFails = DataRecord(kBegin + 1, 1, 1);
  // Any other code than DbRecordFailure here ends the read silently; DbRecordFailure, set on the
  // next record, ends it with an aborted end of stream.
  moveFails.moveNextResult = 5;
  TestRecord moveAborts = DataRecord(kBegin + 1, 1, 1);
  moveAborts.moveNextResult = DbRecordFailure;
  TestRecord unreadable = DataRecord(kBegin + 2, 1, 2);
  unreadable.readResult = 7;
  TestRecord truncated = DataRecord(kBegin + 2, 1, 2);
  truncated.rawBytes = Bytes{1, 2, 3, 4, 5};
  TestRecord empty;
  empty.baseTime = kBegin + 2;
  ResultScript endsWithOther = records({DataRecord(kBegin + 1, 1, 1)});
  // The result runs out with a code other than DbNoMoreRecords, so the observer must not be told
  // that the read is complete.
  endsWithOther.endResult = 77;

  // In the two cases with a failing frame, only the answer to a record's last frame counts: {0, 9}
  // ends the read without an end of stream, while {9, 0} goes on to the next record.
  Case cases[] = {
      {"no records", {}, {}, {}, 0},
      {"MoveNext fails",
       records({moveFails, DataRecord(kBegin + 2, 1, 2)}),
       {},
       {{1, 0}},
       -1},
      {"MoveNext aborts",
       records({moveAborts, DataRecord(kBegin + 2, 1, 2)}),
       {},
       {{1, 0}},
       ResultReadAborted},
      {"last answer past the end is not the normal end",
       endsWithOther,
       {},
       {{1, 0}},
       -1},
      {"unreadable record skipped",
       records({DataRecord(kBegin + 1, 1, 1), unreadable,
                DataRecord(kBegin + 3, 1, 3)}),
       {},
       {{1, 0}, {3, 0}},
       0},
      {"record too short for its fields skipped",
       records({DataRecord(kBegin + 1, 1, 1), truncated,
                DataRecord(kBegin + 3, 1, 3)}),
       {},
       {{1, 0}, {3, 0}},
       0},
      {"record without entries",
       records({empty, DataRecord(kBegin + 3, 1, 3)}),
       {},
       {{3, 0}},
       0},
      {"last frame of a record fails",
       records({DataRecord(kBegin + 1, 2, 1), DataRecord(kBegin + 2, 1, 2)}),
       {0, 9},
       {{1, 0}, {1, 1}},
       -1},
      {"earlier frame of a record fails",
       records({DataRecord(kBegin + 1, 2, 1), DataRecord(kBegin + 2, 1, 2)}),
       {9, 0},
       {{1, 0}, {1, 1}, {2, 0}},
       0},
      {"frames past the end do not end the read",
       records({DataRecord(kEnd + 1, 1, 1), DataRecord(kEnd + 2, 1, 2)}),
       {},
       {{1, 0}, {2, 0}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingObserver o;
    o.SetDataAnswers(c.answers);
    db.SetResultScript(c.script);
    ASSERT_NO_FATAL_FAILURE(ReadOnceInto(o));
    std::vector<Bytes> payloads;
    // Stays -1 until an end-of-stream frame comes, which lets the loop below catch a second one,
    // or data after the first.
    int endOfStream = -1;
    for (const ReceivedFrame& f : o.Frames()) {
      EXPECT_EQ(f.status, FrameStatus::kOk);
      if (f.IsEndOfStream()) {
        EXPECT_EQ(endOfStream, -1) << "a second end-of-stream frame";
        endOfStream = f.EndOfStreamResult();
      } else {
        EXPECT_EQ(endOfStream, -1) << "a frame after the end of stream";
        payloads.push_back(f.Payload());
      }
    }
    EXPECT_EQ(payloads, c.payloads);
    EXPECT_EQ(endOfStream, c.endOfStream);
  }
}

// Video frames that go out without their configuration because its entry
// does not fit: one level-2 line per read, however many records have it.
TEST_F(DeliveryTest, ConfigurationThatDoesNotFitIsLoggedOncePerRead) {
  // The whole block has 17 bytes; without its last one it has the 16 that the log line names.
  std::vector<std::uint8_t> cut = ConfigBlockFor({1, 2, 3});
  cut.pop_back();  // configLength 3 runs past the entry
  ResultScript script;
  for (int i = 0; i < 3; ++i) {
    TestRecord record;
    record.streamId = Stream(1);
    record.baseTime = kBegin + i;
    record.video = {TestVideo{{}, {0xAB}}, TestVideo{{}, {0xCD}}};
    record.extras = {TestExtra{Ferrow::kExtraCodecConfig, cut}};
    script.records.push_back(record);
  }
  const std::wstring line =
      L"codec configuration entry of 16 bytes does not fit its block: video "
      L"frames go out without configuration";
  // Counts the lines at error level and also checks each one's text, so an unrelated error fails
  // the test too.
  auto errors = [&](const LogCapture& log) {
    int n = 0;
    for (const SysLog::Line& l : log.Lines()) {
      if (l.level == SysLog::kError) {
        EXPECT_EQ(l.text, line);
        ++n;
      }
    }
    return n;
  };
  // The second read must log the line again: the limit of one holds for a read, not for the life
  // of the service.
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    LogCapture log;
    const int callbacks = db.CallbackCount();
    db.SetResultScript(script);
    MediaService::Command c = Cmd({Stream(1)}, kBegin, kEnd);
    ASSERT_EQ(service->StartStream(&c), 0);
    ASSERT_TRUE(db.WaitForCallbacks(callbacks + 1, kLong));
    ASSERT_TRUE(db.WaitIdle(kLong));
    EXPECT_EQ(errors(log), 1);
  }
  const std::vector<ReceivedFrame> frames = observer.Frames();
  // Three records with two video frames each make 6, plus the end of stream, for each of the two
  // reads.
  ASSERT_EQ(frames.size(), 2u * (6u + 1u));
  for (const ReceivedFrame& f : frames) {
    if (!f.IsEndOfStream()) {
      EXPECT_FALSE(f.View().hasConfig);
    }
  }

  // A configuration that fits logs nothing.
  LogCapture log;
  script.records[0].extras = {
      TestExtra{Ferrow::kExtraCodecConfig, ConfigBlockFor({1, 2, 3})}};
  // Drops the records that still have the cut entry.
  script.records.resize(1);
  const int callbacks = db.CallbackCount();
  db.SetResultScript(script);
  MediaService::Command c = Cmd({Stream(1)}, kBegin, kEnd);
  ASSERT_EQ(service->StartStream(&c), 0);
  ASSERT_TRUE(db.WaitForCallbacks(callbacks + 1, kLong));
  ASSERT_TRUE(db.WaitIdle(kLong));
  EXPECT_EQ(errors(log), 0);
}

TEST_F(DeliveryTest, WithoutObserverTheFirstFramePastTheEndEndsTheRead) {
  LogCapture log;
  service->SetObserver(nullptr);
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 2, 1), DataRecord(kEnd + 1, 1, 2),
                    DataRecord(kBegin + 3, 1, 3)};
  ReadToTheEnd(script);
  // The second record lies past kEnd and ends the read, so the third, though back inside the
  // range, is not read. With an observer such frames are delivered and the read goes on.
  EXPECT_EQ(db.ReadRecordCount(), 2);
  EXPECT_EQ(db.MoveNextCount(), 1);
  const std::vector<std::wstring> loop = log.TextsOf(kLoop);
  ASSERT_EQ(loop.size(), 3u);  // ENTRY, the query, EXIT: no end of stream
  EXPECT_EQ(loop.back(), L"EXIT");
}

TEST_F(DeliveryTest, ReplacedObserverGetsTheRestOfTheRead) {
  RecordingObserver second;
  observer.SetFrameHook(
      [&](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
        // The loop takes the registered observer anew for each frame, so the change counts from
        // the second frame of the same record.
        if (index == 0) s->SetObserver(&second);
      });
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 3, 1)};
  ReadToTheEnd(script);
  EXPECT_EQ(observer.FrameCount(), 1u);
  EXPECT_EQ(second.FrameCount(), 3u);  // two frames and the end of stream
  EXPECT_EQ(second.EndOfStreamCount(), 1u);
}

// A busy observer that the host replaces or removes is polled no more (the
// host may free it): the read goes on with the observer registered now.
TEST_F(DeliveryTest, ReplacedBusyObserverIsNotPolledAgain) {
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    SteppedWaits waits;
    RecordingObserver busy;
    busy.SetDataAnswers({ResultObserverBusy});
    busy.SetCheckAnswers({}, ResultObserverBusy);  // never ready
    RecordingObserver next;
    service->SetObserver(&busy);
    const int callbacks = db.CallbackCount();
    db.SetResultScript(DataRecords(3, kBegin + 1, 1));
    MediaService::Command c = Cmd({Stream(1)}, kBegin, kEnd);
    ASSERT_EQ(service->StartStream(&c), 0);
    ASSERT_TRUE(db.WaitForCallbacks(callbacks + 1, kLong));
    // Lets one check of the busy observer happen, so that the loop is in its second wait when the
    // observer is exchanged.
    waits.Step();
    ASSERT_TRUE(waits.WaitForWaits(2, PacedWaitKind::kBusyObserver, kLong));
    service->SetObserver(replace ? &next : nullptr);
    // Ends the current wait and lets any later ones pass, so the read can run to its end.
    waits.Release();
    ASSERT_TRUE(db.WaitIdle(kLong));
    EXPECT_EQ(busy.FrameCount(), 1u);
    EXPECT_EQ(busy.CheckTimes().size(), 1u);
    // The first record's frame had already gone to the busy observer and is not offered to the new
    // one.
    EXPECT_EQ(next.FrameCount(), replace ? 3u : 0u);  // two records and the end
    EXPECT_EQ(next.EndOfStreamCount(), replace ? 1u : 0u);
    service->SetObserver(nullptr);
  }
}

TEST_F(DeliveryTest, ObserverRemovedMidRecordReleasesTheRest) {
  observer.SetFrameHook(
      [&](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
        if (index == 0) s->SetObserver(nullptr);
      });
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 3, 1), DataRecord(kBegin + 2, 1, 2)};
  ReadToTheEnd(script);
  EXPECT_EQ(observer.FrameCount(), 1u);
  // The read goes on to the second record although nobody listens any more.
  EXPECT_EQ(db.ReadRecordCount(), 2);
}

TEST_F(DeliveryTest, CallbackWithoutACurrentReadReturnsAtOnce) {
  LogCapture log;
  // This service has no read, so the loop leaves before it logs the query, and without an EXIT
  // line.
  TestableService fresh(db);
  EXPECT_EQ(fresh.Deliver(nullptr), 0);
  EXPECT_EQ(log.TextsOf(kLoop), (std::vector<std::wstring>{L"ENTRY"}));
}

// A result that throws where the database's code runs.
class ThrowingResult : public Ferrow::ReadQueryResult {
 public:
  enum class Where { kReadRecord, kMoveNext };
  explicit ThrowingResult(Where where) : where_(where) {}
  int ReadRecord(SerialBuffer&) override {
    if (where_ == Where::kReadRecord) throw std::runtime_error("ReadRecord");
    // Skipping the record takes the loop on to MoveNext, which then throws.
    return 7;  // skips the record
  }
  int MoveNext() override { throw std::runtime_error("MoveNext"); }

 private:
  Where where_;
};

// Whatever the database hands over or throws, the loop answers 0 and, once
// it found a read, writes "EXIT" last.
TEST_F(DeliveryTest, EveryWayOutAnswersZeroAndExits) {
  // The database accepts the query but does not call back, so the test can call the loop itself.
  // The read stays current, and each of the three calls finds it again.
  db.SetDeliver(false);
  MediaService::Command c = Cmd({Stream(1)}, kBegin, kEnd);
  ASSERT_EQ(service->StartStream(&c), 0);
  ThrowingResult readThrows(ThrowingResult::Where::kReadRecord);
  ThrowingResult moveThrows(ThrowingResult::Where::kMoveNext);
  struct Case {
    const char* name;
    Ferrow::ReadQueryResult* result;
  };
  for (const Case& k :
       {Case{"no result", nullptr}, Case{"ReadRecord throws", &readThrows},
        Case{"MoveNext throws", &moveThrows}}) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    EXPECT_EQ(service->Deliver(k.result), 0);
    const std::vector<std::wstring> loop = log.TextsOf(kLoop);
    ASSERT_EQ(loop.size(), 3u);  // ENTRY, the query, EXIT
    EXPECT_EQ(loop.front(), L"ENTRY");
    EXPECT_EQ(loop.back(), L"EXIT");
  }
  EXPECT_EQ(observer.FrameCount(), 0u);
}

// An observer that throws out of OnStreamData: that frame was already its
// own, the rest of the record is released (the sanitizer builds would see a
// leak) and the database gets 0 after "EXIT".
TEST_F(DeliveryTest, ObserverThatThrowsEndsTheReadWithExit) {
  LogCapture log;
  observer.SetFrameHook(
      [](SearchMediaService*, const ReceivedFrame&, std::size_t) {
        throw std::runtime_error("observer");
      });
  ResultScript script;
  script.records = {DataRecord(kBegin + 1, 3, 1), DataRecord(kBegin + 2, 1, 2)};
  ReadToTheEnd(script);
  EXPECT_EQ(observer.FrameCount(), 1u);
  // The exception ends the whole read: the second record is not read, and no end of stream
  // follows.
  EXPECT_EQ(db.ReadRecordCount(), 1);
  const std::vector<std::wstring> loop = log.TextsOf(kLoop);
  ASSERT_EQ(loop.size(), 3u);  // ENTRY, the query, EXIT
  EXPECT_EQ(loop.back(), L"EXIT");
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
