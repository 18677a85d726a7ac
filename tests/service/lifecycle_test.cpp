/*
 * Takes one service through Create, Start, Stop, Destroy and destruction, and checks after the
 * steps both the returned code and what the scripted database saw: observers registered, queries
 * sent, finishes. The fixture builds the service over `db` but calls neither Create nor Start, so
 * a test picks its own order of calls. Where a query should go out without frames coming back,
 * SetDeliver(false) comes before StartStream. The identifier, pause and stream set tests need no
 * Create, as they work on the service's own state or on plain sets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

#include "Nimbo/Base/MediaId.h"
#include "Nimbo/Base/ResultCode.h"
#include "service_fixture.h"

namespace Nimbo {
namespace test {
namespace {

using LifecycleTest = ServiceFixture;

TEST_F(LifecycleTest, CreateRegistersWithTheReadQueryOnce) {
  EXPECT_NE(service->GetMediaId(), 0u);
  EXPECT_TRUE(IsMediaIdLive(service->GetMediaId()));
  ASSERT_EQ(service->Create(), 0);
  // Converted to the base type first: the observer base may sit at another address inside the
  // service than the service itself, and the database holds the base pointer.
  Ferrow::ReadQueryResultObserver* registered = service.get();
  EXPECT_EQ(db.GetResultObserver(), registered);
  EXPECT_EQ(db.SetResultObserverCount(), 1);

  // The second Create is refused before it registers again, so the count stays at 1.
  EXPECT_EQ(service->Create(), ResultAlreadyCreated);
  EXPECT_EQ(db.SetResultObserverCount(), 1);
  // The first Create's read query is still in place.
  db.SetDeliver(false);
  ASSERT_EQ(service->Start(), 0);
  MediaService::Command command;
  EXPECT_EQ(service->StartStream(&command), 0);
  EXPECT_EQ(db.QueryCalls().size(), 1u);
}

TEST_F(LifecycleTest, CreateWithoutAReadQueryCanBeTriedAgain) {
  // The same service goes through both failures and then succeeds. A failed Create must therefore
  // not mark it as created, or the last call would answer ResultAlreadyCreated.
  for (TestDatabase::Lookup lookup :
       {TestDatabase::Lookup::kFails, TestDatabase::Lookup::kOtherInterface}) {
    db.SetLookup(lookup);
    EXPECT_EQ(service->Create(), ResultNoReadQuery);
    EXPECT_EQ(db.SetResultObserverCount(), 0);
  }
  db.SetLookup(TestDatabase::Lookup::kReadQuery);
  EXPECT_EQ(service->Create(), 0);
  EXPECT_EQ(db.SetResultObserverCount(), 1);
}

// A database whose lookup throws once (out of memory), then answers as `db`.
class ThrowingLookup : public Ferrow::Database {
 public:
  explicit ThrowingLookup(Ferrow::Database& db) : db_(db) {}
  int QueryInterface(const Guid& id, Ferrow::Unknown** out) override {
    // The flag is set before the throw, as nothing after the throw runs; the second call then
    // reaches the wrapped database.
    if (!thrown_) {
      thrown_ = true;
      throw std::bad_alloc();
    }
    return db_.QueryInterface(id, out);
  }

 private:
  Ferrow::Database& db_;
  bool thrown_ = false;
};

TEST_F(LifecycleTest, CreateThatThrewInTheLookupCanBeTriedAgain) {
  // Declared before `s`, so it is destroyed after it and the service never outlives its database.
  ThrowingLookup throwing(db);
  TestableService s(throwing);
  // The exception does not leave Create; it comes back as a result code.
  EXPECT_EQ(s.Create(), ResultNoMemory);
  EXPECT_EQ(s.Create(), 0);
  // Counted on the wrapped `db`: the attempt that threw registered nothing, the second registered
  // once.
  EXPECT_EQ(db.SetResultObserverCount(), 1);
}

TEST_F(LifecycleTest, StreamCommandsWithoutAReadQueryCallNothing) {
  db.SetLookup(TestDatabase::Lookup::kFails);
  ASSERT_EQ(service->Create(), ResultNoReadQuery);
  // Sets the stop flag to 1. A query that goes out clears it, so finding 1 at the end shows that
  // neither command got that far.
  service->Stop();
  ASSERT_EQ(service->Start(), 0);
  MediaService::Command command = Cmd({Stream(1)}, 10, 20);
  EXPECT_EQ(service->StartStream(&command), ResultNoReadQuery);
  // Called directly, as QueryStreams has to refuse by itself and not just through StartStream.
  EXPECT_EQ(service->QueryStreams(command), ResultNoReadQuery);
  EXPECT_TRUE(db.QueryCalls().empty());
  // Refused before anything changed: the stop flag stays.
  EXPECT_EQ(service->IsStopStreaming(), 1);
}

TEST_F(LifecycleTest, StartAndStopFlags) {
  // Stop before Start: not started, stop flag set.
  service->Stop();
  EXPECT_EQ(service->IsStopStreaming(), 1);
  MediaService::Command command;
  EXPECT_EQ(service->StartStream(&command), ResultNotStarted);

  ASSERT_EQ(service->Create(), 0);
  db.SetDeliver(false);
  ASSERT_EQ(service->Start(), 0);
  EXPECT_EQ(service->IsStopStreaming(), 1);  // Start leaves it
  ASSERT_EQ(service->StartStream(&command), 0);
  EXPECT_EQ(service->IsStopStreaming(), 0);  // a query clears it
  service->Stop();
  EXPECT_EQ(service->IsStopStreaming(), 1);
  // Stop also ends the started state: the command accepted a moment ago is now refused.
  EXPECT_EQ(service->StartStream(&command), ResultNotStarted);
}

TEST_F(LifecycleTest, DestroyFinishesOnceAndCreateWorksAgain) {
  // Never created: Destroy stops and finishes nothing.
  ASSERT_EQ(service->Start(), 0);
  // Start succeeds without Create, so the service is started here, yet there is no read query to
  // finish.
  service->Destroy();
  EXPECT_EQ(service->IsStopStreaming(), 1);
  EXPECT_EQ(db.FinishCount(), 0);
  MediaService::Command command;
  EXPECT_EQ(service->StartStream(&command), ResultNotStarted);

  ASSERT_EQ(service->Create(), 0);
  db.SetDeliver(false);
  ASSERT_EQ(service->Start(), 0);
  ASSERT_EQ(service->StartStream(&command), 0);
  service->Destroy();
  EXPECT_EQ(db.FinishCount(), 1);
  service->Destroy();
  EXPECT_EQ(db.FinishCount(), 1);

  // Created again from scratch: no current condition, so the next command
  // goes out as it is.
  ASSERT_EQ(service->Create(), 0);
  // Destroy ended the started state too, so Create alone would not let StartStream through.
  ASSERT_EQ(service->Start(), 0);
  MediaService::Command empty = Cmd({}, 5, 6);
  ASSERT_EQ(service->StartStream(&empty), 0);
  EXPECT_TRUE(db.LastQueriedCondition().streamSet1.empty());
  // Destroying a created service finishes the read query like Destroy does: one finish from before
  // plus this one makes 2.
  service.reset();
  EXPECT_EQ(db.FinishCount(), 2);
}

TEST_F(LifecycleTest, DestructionGivesTheMediaIdBack) {
  // Copied now, because the service is gone when the id is looked up again.
  const std::uint64_t id = service->GetMediaId();
  ASSERT_EQ(service->Create(), 0);
  service.reset();
  EXPECT_FALSE(IsMediaIdLive(id));
  EXPECT_EQ(db.FinishCount(), 1);
}

TEST_F(LifecycleTest, IdentifiersAreRefusedWhileStarted) {
  // One row for each identifier. The functions use 64 bits throughout so that the 8-bit stream
  // flow id fits the same table; the test value 200 still fits in 8 bits.
  struct Id {
    const char* name;
    std::function<int(std::uint64_t)> set;
    std::function<std::uint64_t()> get;
  };
  SearchMediaService& s = *service;
  const Id ids[] = {
      {"session", [&](std::uint64_t v) { return s.SetSessionId(v); },
       [&] { return s.GetSessionId(); }},
      {"client session",
       [&](std::uint64_t v) { return s.SetClientSessionId(v); },
       [&] { return s.GetClientSessionId(); }},
      {"stream flow",
       [&](std::uint64_t v) {
         return s.SetStreamFlowId(static_cast<std::uint8_t>(v));
       },
       [&] { return static_cast<std::uint64_t>(s.GetStreamFlowId()); }},
  };
  for (const Id& id : ids) {
    SCOPED_TRACE(id.name);
    EXPECT_EQ(id.get(), 0u);
    // The setters answer 1 for accepted and 0 for refused, unlike Create and Start, where 0 is
    // success.
    EXPECT_EQ(id.set(200), 1);
    EXPECT_EQ(id.get(), 200u);
    ASSERT_EQ(s.Start(), 0);
    EXPECT_EQ(id.set(7), 0);
    EXPECT_EQ(id.get(), 200u);
    // Stop opens the setters again, and it also leaves the service stopped for the next row.
    s.Stop();
    EXPECT_EQ(id.set(7), 1);
    EXPECT_EQ(id.get(), 7u);
  }
  // All 64 bits must survive, which the small values above would not show.
  EXPECT_EQ(s.SetClientSessionId(0xFFFFFFFFFFFFFFFFull), 1);
  EXPECT_EQ(s.GetClientSessionId(), 0xFFFFFFFFFFFFFFFFull);
}

// Every row starts from a fresh service (state 0) and applies the steps.
TEST_F(LifecycleTest, PauseStateTable) {
  enum Op { P0, P1, R0, R1 };
  struct Case {
    std::vector<Op> steps;
    PauseState expected;
  } cases[] = {
      {{}, StreamRunning},
      {{P0}, StreamPaused},
      {{P0, P0}, StreamPaused},
      {{P0, R0}, StreamResumed},
      {{P0, R0, P0}, StreamPaused},
      {{P1}, StreamManualPaused},
      {{P0, P1}, StreamManualPaused},
      {{P0, R0, P1}, StreamManualPaused},
      {{P1, P1}, StreamManualPaused},
      {{P1, P0}, StreamManualPaused},
      {{P1, R0}, StreamManualPaused},
      {{P1, R1}, StreamManualResumed},
      {{P1, R1, P0}, StreamPaused},
      {{P1, R1, P1}, StreamManualPaused},
      {{P1, R1, R1}, StreamManualResumed},
      {{R0}, StreamRunning},
      {{R1}, StreamRunning},
      {{P0, R1}, StreamPaused},
      {{P0, R0, R0}, StreamResumed},
      {{P0, R0, R1}, StreamResumed},
  };
  for (const Case& c : cases) {
    // The pause state carries over from call to call, so each row needs its own service.
    TestableService s(db);
    // A plain resume does not lift a manual pause: {P1, R0} stays StreamManualPaused. Nor does a
    // manual resume lift a plain one: {P0, R1} stays StreamPaused. Such calls still return 0.
    for (Op op : c.steps) {
      switch (op) {
        case P0:
          EXPECT_EQ(s.PauseStream(0), 0);
          break;
        case P1:
          EXPECT_EQ(s.PauseStream(1), 0);
          break;
        case R0:
          EXPECT_EQ(s.ResumeStream(0), 0);
          break;
        case R1:
          EXPECT_EQ(s.ResumeStream(5), 0);  // any nonzero is manual
          break;
      }
    }
    EXPECT_EQ(s.GetPauseState(), c.expected)
        << "case ending in state " << c.expected;
    EXPECT_EQ(s.IsManualPauseStream(),
              c.expected == StreamManualPaused ? 1 : 0);
  }
}

// Stream 2 is in both sets and is kept once by the merge; stream 4 is not in the target, and
// erasing it changes nothing.
TEST(StreamSetTest, MergeAndErase) {
  StreamSet target = {Stream(2), Stream(3)};
  TestableService::MergeStreams(target, {Stream(1), Stream(2)});
  EXPECT_EQ(target, (StreamSet{Stream(1), Stream(2), Stream(3)}));
  TestableService::EraseStreams(target, {Stream(2), Stream(4)});
  EXPECT_EQ(target, (StreamSet{Stream(1), Stream(3)}));
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
