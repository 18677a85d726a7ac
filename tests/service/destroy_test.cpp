#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "Nimbo/Base/ResultCode.h"
#include "service_fixture.h"
#include "stepped_waits.h"

namespace Nimbo {
namespace test {
namespace {

using std::chrono::milliseconds;

class DestroyTest : public ServiceFixture {
 protected:
  void SetUp() override {
    service->SetObserver(&observer);
    CreateAndStart();
  }

  void Read(ResultScript script) {
    db.SetResultScript(std::move(script));
    MediaService::Command c = Cmd({Stream(1)}, 0, 1000000);
    ASSERT_EQ(service->StartStream(&c), 0);
    ASSERT_TRUE(db.WaitForCallbacks(1, kLong));
  }

  // After Destroy nothing more can arrive: the database's thread is out of
  // the service, and with the service unregistered by Finish no callback
  // can start again (everything the observer gets comes from one).
  void ExpectQuietAfterDestroy() {
    EXPECT_FALSE(db.InCallback());
    EXPECT_EQ(db.FinishCount(), 1);
    EXPECT_EQ(db.GetResultObserver(), nullptr);
    const int callbacks = db.CallbackCount();
    EXPECT_TRUE(db.WaitIdle(kLong));
    EXPECT_FALSE(db.InCallback());
    EXPECT_EQ(db.CallbackCount(), callbacks);
  }
};

// The database's thread sits in the loop's 50 ms waits for an observer that
// never gets ready again.
TEST_F(DestroyTest, WhileTheLoopWaitsForABusyObserver) {
  observer.SetDataAnswers({}, ResultObserverBusy);
  observer.SetCheckAnswers({}, 1);
  Read(DataRecords(50, 1, 1));
  ASSERT_TRUE(observer.WaitForChecks(2, kLong));
  ASSERT_TRUE(db.InCallback());
  service->Destroy();
  ExpectQuietAfterDestroy();
  EXPECT_EQ(observer.FrameCount(), 1u);
  service.reset();
}

TEST_F(DestroyTest, WhileTheLoopHoldsAManualPause) {
  std::optional<SteppedWaits> waits(std::in_place);
  observer.SetFrameHook(
      [](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
        if (index == 0) s->PauseStream(1);
      });
  Read(DataRecords(50, 1, 1));
  ASSERT_TRUE(waits->WaitForWaits(1, PacedWaitKind::kManualPause, kLong));
  ASSERT_TRUE(db.InCallback());
  waits.reset();  // the real 50 ms waits from here on
  service->Destroy();
  ExpectQuietAfterDestroy();
  // Finish ended the result: the test database's MoveNext then answers
  // DbNoMoreRecords, which closes the read with its end-of-stream frame.
  EXPECT_EQ(observer.FrameCount(), 2u);
  EXPECT_EQ(observer.EndOfStreamCount(), 1u);
}

TEST_F(DestroyTest, FromInsideOnStreamDataDoesNotDeadlock) {
  std::atomic<bool> destroyed{false};
  observer.SetFrameHook(
      [&](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
        if (index == 0) {
          s->Destroy();
          destroyed.store(true);
        }
      });
  ResultScript script;
  TestRecord record = TestRecord::Data(10, {1});
  record.extras.push_back(TestExtra{Ferrow::kExtraData, {2}});
  script.records = {record, TestRecord::Data(20, {3})};
  Read(script);
  ASSERT_TRUE(db.WaitIdle(kLong));
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(db.FinishCount(), 1);
  // The rest of the record is still offered; the stop flag then ends the
  // read after the record.
  const std::vector<ReceivedFrame> frames = observer.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1].Payload(), (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(db.ReadRecordCount(), 1);
  service.reset();
}

// The destructor, on another thread, waits for a loop that outlived a
// Destroy called from inside OnStreamData.
TEST_F(DestroyTest, DestructorWaitsForALoopThatOutlivedDestroy) {
  std::atomic<bool> inSecondFrame{false};
  observer.SetFrameHook(
      [&](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
        if (index == 0) s->Destroy();
        if (index == 1) {
          inSecondFrame.store(true);
          std::this_thread::sleep_for(milliseconds(200));
        }
      });
  ResultScript script;
  TestRecord record = TestRecord::Data(10, {1});
  record.extras.push_back(TestExtra{Ferrow::kExtraData, {2}});
  record.extras.push_back(TestExtra{Ferrow::kExtraData, {3}});
  script.records = {record};
  Read(script);
  while (!inSecondFrame.load()) std::this_thread::sleep_for(milliseconds(1));
  service.reset();
  // The loop's last act is the end-of-stream frame: all of it came before
  // the destructor returned. The database's thread then leaves its callback
  // on its own time.
  EXPECT_EQ(observer.FrameCount(), 3u + 1u);  // the record, end of stream
  EXPECT_TRUE(db.WaitIdle(kLong));
}

// Host threads race the loop: none of it may race in memory (the
// sanitizer builds check that) or lose track of the read.
TEST_F(DestroyTest, ControlOperationsRaceTheLoop) {
  RecordingObserver other;
  observer.SetKeepFrames(false);
  other.SetKeepFrames(false);
  observer.SetDataAnswers({}, 0);
  ResultScript script = DataRecords(400, 1, 1);
  Read(script);
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    int i = 0;
    while (!done.load()) {
      service->SetObserver(i % 3 == 0 ? nullptr
                                      : (i % 3 == 1 ? &other : &observer));
      service->PauseStream(i % 2);
      service->ResumeStream(i % 2);
      (void)service->GetClientSessionId();
      (void)service->IsManualPauseStream();
      ++i;
    }
  });
  for (int i = 0; i < 50; ++i) {
    MediaService::Command add =
        Cmd({Stream(static_cast<std::uint8_t>(i))}, 0, 1000000);
    const int status = service->StartStream(&add);
    EXPECT_TRUE(status == 0 || status == ResultNotStarted) << status;
    MediaService::Command move = Cmd({}, 5, 1000000 + i);
    (void)service->StartStream(&move);
  }
  service->Destroy();
  done.store(true);
  toggler.join();
  EXPECT_FALSE(db.InCallback());
}

// A service whose Stop runs a hook once, right after it returned: the place
// where a host thread's StartStream, past its started test, gets the lock
// before Destroy goes on.
class HookedStopService : public TestableService {
 public:
  using TestableService::TestableService;
  void Stop() override {
    TestableService::Stop();
    std::function<void()> hook = std::move(afterStop);
    afterStop = nullptr;
    if (hook) hook();
  }
  std::function<void()> afterStop;  // Set before Destroy runs.
};

// A query accepted between Destroy's Stop and its Finish clears the stop
// flag; the loop, held by a manual pause, must still be let go, or Finish
// waits for it forever.
TEST(DestroyRaceTest, QueryBetweenStopAndFinishStillEndsTheLoop) {
  TestDatabase db;
  RecordingObserver observer;
  HookedStopService service(db);
  service.SetObserver(&observer);
  ASSERT_EQ(service.Create(), 0);
  ASSERT_EQ(service.Start(), 0);
  observer.SetFrameHook(
      [](SearchMediaService* s, const ReceivedFrame&, std::size_t index) {
        if (index == 0) s->PauseStream(1);
      });
  db.SetResultScript(DataRecords(50, 1, 1));
  MediaService::Command command;
  command.streamSet1 = {Stream(1)};
  command.beginTime = 0;
  command.endTime = 1000000;
  {
    // Until the loop waits in the pause; then the real 50 ms waits.
    SteppedWaits waits;
    ASSERT_EQ(service.StartStream(&command), 0);
    ASSERT_TRUE(waits.WaitForWaits(1, PacedWaitKind::kManualPause, kLong));
  }
  ASSERT_EQ(service.IsManualPauseStream(), 1);

  int slipped = -1;
  service.afterStop = [&] { slipped = service.QueryStreams(command); };
  std::future<void> destroy =
      std::async(std::launch::async, [&] { service.Destroy(); });
  const bool returned =
      destroy.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  if (!returned) service.Stop();  // let the loop go so the test can end
  destroy.wait();
  EXPECT_TRUE(returned) << "Destroy waited for a loop held by the pause";
  EXPECT_EQ(slipped, 0);
  EXPECT_FALSE(db.InCallback());
  EXPECT_EQ(service.IsStopStreaming(), 1);
}

// StartStream tests for a current read without the lock; a Destroy on
// another thread may delete it before StartStream copies it.
TEST_F(DestroyTest, StartStreamRacesDestroy) {
  db.SetDeliver(false);
  service->Destroy();
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(service->Create(), 0);
    ASSERT_EQ(service->Start(), 0);
    MediaService::Command first = Cmd({Stream(1)}, 10, 20);
    ASSERT_EQ(service->StartStream(&first), 0);
    std::thread destroyer([&] { service->Destroy(); });
    MediaService::Command add = Cmd({Stream(2)}, 10, 20);
    const int status = service->StartStream(&add);
    EXPECT_TRUE(status == 0 || status == ResultNotStarted ||
                status == ResultNoReadQuery)
        << status;
    destroyer.join();
  }
}

// As above, with the service created and started again at once: a
// StartStream that finds the condition gone when it takes the lock goes on
// as a first read, and must not take the lock a second time for it.
TEST_F(DestroyTest, StartStreamRacesDestroyAndCreate) {
  db.SetDeliver(false);
  std::atomic<bool> done{false};
  std::thread recreator([&] {
    while (!done.load()) {
      service->Destroy();
      (void)service->Create();
      (void)service->Start();
      MediaService::Command first = Cmd({Stream(1)}, 10, 20);
      (void)service->StartStream(&first);
    }
  });
  // Detached, so that a deadlock fails the test instead of hanging it.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> adderDone = finished->get_future();
  std::thread([&, finished] {
    for (int i = 0; i < 20000; ++i) {
      MediaService::Command add = Cmd({Stream(2)}, 10, 20);
      const int status = service->StartStream(&add);
      EXPECT_TRUE(status == 0 || status == ResultNotStarted ||
                  status == ResultNoReadQuery)
          << status;
    }
    finished->set_value();
  }).detach();
  if (adderDone.wait_for(std::chrono::seconds(60)) !=
      std::future_status::ready) {
    std::fprintf(stderr, "StartStream deadlocked against Destroy/Create\n");
    std::_Exit(1);
  }
  done.store(true);
  recreator.join();
}

}  // namespace
}  // namespace test
}  // namespace Nimbo
