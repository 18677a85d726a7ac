/*
 * Sends start and stop commands to a started service and compares the condition that reaches the
 * database with the command and with the current read. Streams given with the current range, mode
 * and direction are merged into that read; a command without streams but with both times set moves
 * it; others go out as given. StopStream takes streams away and queries for the rest, or stops the
 * whole service when nothing is left or the command does not fit the current read. A refused query
 * leaves the current read as it was. Merged streams are written back into the caller's command, so
 * the tests keep expected values apart from the command they pass.
 */
#include <gtest/gtest.h>

#include "Nimbo/Base/ResultCode.h"
#include "Platform/MediaService/Impl/Log.h"
#include "service_fixture.h"

namespace Nimbo {
namespace test {
namespace {

// The database records every condition and delivers nothing: these tests
// look at what the commands send.
class StreamCommandTest : public ServiceFixture {
 protected:
  // Delivery is switched off before Start, so no query of a test can bring frames.
  void SetUp() override {
    db.SetDeliver(false);
    CreateAndStart();
  }

  // A first read of `streams` over [1000, 2000], mode 3, forward.
  void StartWith(StreamSet streams, StreamSet set2 = {}) {
    MediaService::Command c = Cmd(std::move(streams), 1000, 2000);
    c.streamSet2 = std::move(set2);
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
    // next line.
    ASSERT_EQ(service->StartStream(&c), 0);
  }

  // The count runs on through the whole test, so a test that sends several commands compares it
  // with an earlier value.
  std::size_t Queries() const { return db.QueryCalls().size(); }
};

TEST_F(StreamCommandTest, FirstStartIsSentUnchanged) {
  // Mode 7 and direction 0 differ from the defaults of Cmd, 3 and 1, so a value filled in by the
  // service would show.
  MediaService::Command c = Cmd({Stream(1), Stream(2)}, 1000, 2000, 7, 0);
  c.streamSet2 = {Stream(9)};
  c.optionA = 11;
  // Needs more than 32 bits: cut to 32 it would arrive as 12.
  c.optionB = 0x100000000LL + 12;
  c.optionC = 13;
  // Kept because StartStream may write into the command it is given.
  const MediaService::Command sent = c;
  ASSERT_EQ(service->StartStream(&c), 0);
  const ReadCondition r = db.LastQueriedCondition();
  EXPECT_EQ(r.streamSet1, sent.streamSet1);
  EXPECT_EQ(r.streamSet2, sent.streamSet2);
  EXPECT_EQ(r.beginTime, 1000);
  EXPECT_EQ(r.endTime, 2000);
  EXPECT_EQ(r.mode, 7);
  EXPECT_EQ(r.direction, 0);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.optionA, 11);
  EXPECT_EQ(r.optionB, 0x100000000LL + 12);
  EXPECT_EQ(r.optionC, 13);
  EXPECT_EQ(c.streamSet1, sent.streamSet1);
  EXPECT_EQ(c.streamSet2, sent.streamSet2);
}

TEST_F(StreamCommandTest, AddingStreamsMergesAndWritesBack) {
  StartWith({Stream(1)}, {Stream(5)});
  // Names just the stream to add. With the range, mode and direction of the current read, {2}
  // joins {1}, and the second set {5} is kept although the command leaves its own empty.
  MediaService::Command c = Cmd({Stream(2)}, 1000, 2000);
  ASSERT_EQ(service->StartStream(&c), 0);
  const ReadCondition r = db.LastQueriedCondition();
  EXPECT_EQ(r.streamSet1, (StreamSet{Stream(1), Stream(2)}));
  EXPECT_EQ(r.streamSet2, (StreamSet{Stream(5)}));
  EXPECT_EQ(c.streamSet1, (StreamSet{Stream(1), Stream(2)}));
  EXPECT_EQ(c.streamSet2, (StreamSet{Stream(5)}));
}

TEST_F(StreamCommandTest, MovingInTimeTakesTheCurrentStreams) {
  StartWith({Stream(1), Stream(2)});
  // Without streams the command means the current ones: {1, 2} go on, now over [3000, 4000].
  MediaService::Command c = Cmd({}, 3000, 4000);
  ASSERT_EQ(service->StartStream(&c), 0);
  const ReadCondition r = db.LastQueriedCondition();
  EXPECT_EQ(r.streamSet1, (StreamSet{Stream(1), Stream(2)}));
  EXPECT_EQ(r.beginTime, 3000);
  EXPECT_EQ(r.endTime, 4000);
  EXPECT_EQ(c.streamSet1, (StreamSet{Stream(1), Stream(2)}));
  EXPECT_EQ(c.beginTime, 3000);
}

// Commands that neither add to nor move the current read {1} over
// [1000, 2000], mode 3, forward: each goes out exactly as given.
TEST_F(StreamCommandTest, CommandsSentAsTheyAre) {
  // Each row differs from a merging or a moving command in one point. An end of 2001 instead of
  // 2000 is enough to make it another read, so {2} goes out alone and not as {1, 2}.
  struct Case {
    const char* name;
    MediaService::Command command;
  } cases[] = {
      {"no streams, zero beginTime", Cmd({}, 0, 4000)},
      {"no streams, zero endTime", Cmd({}, 3000, 0)},
      {"no streams, other mode", Cmd({}, 3000, 4000, 4)},
      {"no streams, other direction", Cmd({}, 3000, 4000, 3, 0)},
      {"streams, other range", Cmd({Stream(2)}, 1000, 2001)},
      {"streams, other mode", Cmd({Stream(2)}, 1000, 2000, 4)},
      {"streams, other direction", Cmd({Stream(2)}, 1000, 2000, 3, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the current read back to {1}. The command of the round before differs from this one in
    // range, mode or direction, so {1} replaces it and does not merge.
    StartWith({Stream(1)});
    // A copy, so that the row still holds the expected values after the call.
    MediaService::Command command = c.command;
    ASSERT_EQ(service->StartStream(&command), 0);
    const ReadCondition r = db.LastQueriedCondition();
    EXPECT_EQ(r.streamSet1, c.command.streamSet1);
    EXPECT_TRUE(r.streamSet2.empty());
    EXPECT_EQ(r.beginTime, c.command.beginTime);
    EXPECT_EQ(r.endTime, c.command.endTime);
    EXPECT_EQ(command.streamSet1, c.command.streamSet1);
  }
}

TEST_F(StreamCommandTest, StopOneOfTwoRequeriesTheOtherWithDefaultOptions) {
  MediaService::Command first = Cmd({Stream(1), Stream(2)}, 1000, 2000, 6, 0);
  first.optionA = 1;
  first.optionB = 2;
  first.optionC = 3;
  ASSERT_EQ(service->StartStream(&first), 0);

  // Repeats the range, mode and direction of the current read; a stop for another range or
  // direction would end the service instead of removing one stream.
  MediaService::Command stop = Cmd({Stream(1)}, 1000, 2000, 6, 0);
  ASSERT_EQ(service->StopStream(&stop), 0);
  // One query for the start and one for the stream that is left: {1, 2} without {1} is {2}.
  ASSERT_EQ(Queries(), 2u);
  const ReadCondition r = db.LastQueriedCondition();
  EXPECT_EQ(r.streamSet1, (StreamSet{Stream(2)}));
  EXPECT_EQ(r.beginTime, 1000);
  EXPECT_EQ(r.endTime, 2000);
  EXPECT_EQ(r.mode, 6);
  EXPECT_EQ(r.direction, 0);
  // The new query keeps range, mode and direction but not the options 1, 2 and 3 of the first
  // command.
  EXPECT_EQ(r.optionA, 0);
  EXPECT_EQ(r.optionB, 0);
  EXPECT_EQ(r.optionC, 0);
  EXPECT_EQ(service->IsStopStreaming(), 0);
  // The stopped stream stays in the caller's command.
  EXPECT_EQ(stop.streamSet1, (StreamSet{Stream(1)}));
}

// The two sets are reduced separately: {1} loses nothing and {2} becomes empty. One stream is
// left, so a query goes out and the service is not stopped.
TEST_F(StreamCommandTest, StopInSecondSetKeepsTheFirst) {
  StartWith({Stream(1)}, {Stream(2)});
  MediaService::Command stop = Cmd({}, 1000, 2000);
  stop.streamSet2 = {Stream(2)};
  ASSERT_EQ(service->StopStream(&stop), 0);
  const ReadCondition r = db.LastQueriedCondition();
  EXPECT_EQ(r.streamSet1, (StreamSet{Stream(1)}));
  EXPECT_TRUE(r.streamSet2.empty());
}

TEST_F(StreamCommandTest, StopsTheServiceWhenNothingIsLeft) {
  struct Case {
    const char* name;
    bool null;
    MediaService::Command command;
  } cases[] = {
      {"every stream", false, Cmd({Stream(1), Stream(2)}, 1000, 2000)},
      {"another range", false, Cmd({Stream(1)}, 1000, 2500)},
      {"another direction", false, Cmd({Stream(1)}, 1000, 2000, 3, 0)},
      {"no command", true, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stop in the round before ended the started state, so StartWith would be refused without
    // this.
    ASSERT_EQ(service->Start(), 0);
    StartWith({Stream(1), Stream(2)});
    const std::size_t before = Queries();
    // A null command is allowed here and stops everything, while StartStream refuses one.
    EXPECT_EQ(service->StopStream(c.null ? nullptr : &c.command), 0);
    EXPECT_EQ(Queries(), before);
    EXPECT_EQ(service->IsStopStreaming(), 1);
    // The flag alone does not show that the started state has ended; this refusal does.
    MediaService::Command again = Cmd({Stream(1)}, 1000, 2000);
    EXPECT_EQ(service->StartStream(&again), ResultNotStarted);
  }
}

// With no current read there is nothing to take the stream from, so the service stops and the call
// still succeeds.
TEST_F(StreamCommandTest, StopWithoutACurrentReadStops) {
  MediaService::Command stop = Cmd({Stream(1)}, 1000, 2000);
  EXPECT_EQ(service->StopStream(&stop), 0);
  EXPECT_TRUE(db.QueryCalls().empty());
  EXPECT_EQ(service->IsStopStreaming(), 1);
}

TEST_F(StreamCommandTest, RefusedQueryReturnsOneAndKeepsThePreviousRead) {
  LogCapture log;
  StartWith({Stream(1)});
  // Answers the next query only; the StartStream after the refused one succeeds again.
  db.SetQueryAnswers({ResultNoReadQuery});
  MediaService::Command refused = Cmd({Stream(2)}, 1000, 2000);
  // The caller gets 1 whatever code the database gave; the code itself is found in the log.
  EXPECT_EQ(service->StartStream(&refused), 1);
  EXPECT_TRUE(log.Has(SysLog::kError, ResultString(ResultNoReadQuery)));
  // Still {1} current: a new stream merges with it, not with {1, 2}.
  MediaService::Command next = Cmd({Stream(3)}, 1000, 2000);
  ASSERT_EQ(service->StartStream(&next), 0);
  EXPECT_EQ(db.LastQueriedCondition().streamSet1,
            (StreamSet{Stream(1), Stream(3)}));

  // A refusal of the very first read leaves no current read at all.
  service->Destroy();
  // Destroy dropped the current read {1, 3}, so the next command is a first read again.
  ASSERT_EQ(service->Create(), 0);
  ASSERT_EQ(service->Start(), 0);
  db.SetQueryAnswers({9});
  MediaService::Command first = Cmd({Stream(4)}, 1000, 2000);
  EXPECT_EQ(service->StartStream(&first), 1);
  MediaService::Command other = Cmd({Stream(5)}, 1000, 2000);
  // Same range as the refused {4}. Had that been kept as current, {4, 5} would go out here.
  ASSERT_EQ(service->StartStream(&other), 0);
  EXPECT_EQ(db.LastQueriedCondition().streamSet1, (StreamSet{Stream(5)}));
}

TEST_F(StreamCommandTest, RefusedStopRequeryReturnsOne) {
  StartWith({Stream(1), Stream(2)});
  // Any refusal code becomes 1, for the query of a stop as for that of a start.
  db.SetQueryAnswers({42});
  MediaService::Command stop = Cmd({Stream(1)}, 1000, 2000);
  EXPECT_EQ(service->StopStream(&stop), 1);
  EXPECT_EQ(service->IsStopStreaming(), 0);  // cleared before asking
}

TEST_F(StreamCommandTest, NotStartedSendsNothing) {
  service->Stop();
  MediaService::Command c = Cmd({Stream(1)}, 1000, 2000);
  EXPECT_EQ(service->StartStream(&c), ResultNotStarted);
  EXPECT_EQ(service->StopStream(&c), ResultNotStarted);
  // The started state is checked before the command, so null gives ResultNotStarted here and not
  // the stop of everything that it means on a started service.
  EXPECT_EQ(service->StopStream(nullptr), ResultNotStarted);
  EXPECT_TRUE(db.QueryCalls().empty());
}

TEST_F(StreamCommandTest, NullStartCommandIsRefused) {
  EXPECT_EQ(service->StartStream(nullptr), ResultInvalidArgument);
  StartWith({Stream(1)});
  EXPECT_EQ(service->StartStream(nullptr), ResultInvalidArgument);
  // The one query is that of StartWith; null is refused with and without a current read and sends
  // nothing.
  EXPECT_EQ(Queries(), 1u);
}

TEST_F(StreamCommandTest, LogLines) {
  // Begins after SetUp, so the lines of Create and Start are not among those counted below.
  LogCapture log;
  StartWith({Stream(1)});
  const std::vector<SysLog::Line> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].function, "Nimbo::SearchMediaService::StartStream");
  EXPECT_EQ(lines[0].text, L"ENTRY");
  EXPECT_EQ(lines[0].level, SysLog::kTrace);
  EXPECT_EQ(lines[0].module, L"Nimbo");
  // The logged path uses the platform's separator and starts at the MediaService directory, so the
  // expected text is built from parts.
  const std::string sep(1, NIMBO_PATH_SEPARATOR);
  EXPECT_EQ(lines[0].file,
            "MediaService" + sep + "Impl" + sep + "SearchMediaService.cpp");
  EXPECT_GT(lines[0].line, 0);
  EXPECT_EQ(lines[1].function, "Nimbo::SearchMediaService::QueryStreams");
  EXPECT_EQ(lines[1].text, ResultString(0));
  EXPECT_EQ(lines[1].level, SysLog::kTrace);

  log.Clear();
  MediaService::Command stop = Cmd({Stream(1)}, 1000, 2000);
  ASSERT_EQ(service->StopStream(&stop), 0);
  // Ends the test if nothing was logged, as the next lines read element 0.
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines()[0].function, "Nimbo::SearchMediaService::StopStream");
  EXPECT_EQ(log.Lines()[0].text, L"ENTRY");
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
