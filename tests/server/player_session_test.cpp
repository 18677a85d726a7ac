// A viewer's session on the scripted database: each control message becomes
// the stream command it stands for, flow control holds a viewer that does not
// consume without losing a frame, and closing destroys the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "TestDatabase.h"
#include "nimbo-server/PlayerSession.h"

#include <nlohmann/json.hpp>

namespace nimbo_server {
namespace {

using namespace std::chrono_literals;
using Type = PlayerCommand::Type;

Nimbo::StreamId Stream(std::uint8_t n) {
  Nimbo::StreamId id;
  id.guid.bytes[0] = n;
  return id;
}

// Keeps what the session sends; waits on it with a bound. Binary messages
// are parsed back into their JSON headers.
class RecordingSink : public SessionSink {
 public:
  void SendBinary(std::string message) override {
    ASSERT_GE(message.size(), 4u);
    const std::uint32_t length =
        static_cast<std::uint8_t>(message[0]) |
        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(message[1]))
         << 8);
    const auto header = nlohmann::json::parse(message.substr(4, length));
    std::lock_guard<std::mutex> lock(mutex_);
    timestamps_.push_back(header.value("time", std::int64_t{0}));
    events_.push_back("binary");
    bytes_ += message.size();
    written_.fetch_add(message.size());
    changed_.notify_all();
  }
  // What it keeps counts as written at once.
  std::uint64_t WrittenBytes() const override { return written_.load(); }
  void SendText(std::string text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(text);
    texts_.push_back(std::move(text));
    changed_.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return pred(); });
  }
  std::size_t Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamps_.size();
  }
  std::uint64_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::vector<std::int64_t> Timestamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamps_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::size_t CountTexts(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountTextsUnlocked(part);
  }

  // Unlocked; for use inside WaitFor's predicate.
  std::size_t frames() const { return timestamps_.size(); }
  std::size_t texts() const { return texts_.size(); }
  std::size_t CountTextsUnlocked(const std::string& part) const {
    return static_cast<std::size_t>(
        std::count_if(texts_.begin(), texts_.end(), [&](const std::string& t) {
          return t.find(part) != std::string::npos;
        }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> timestamps_;
  std::vector<std::string> texts_;
  std::vector<std::string> events_;
  std::uint64_t bytes_ = 0;
  std::atomic<std::uint64_t> written_{0};  // bytes_, for the session's thread
};

// For state that changes without the sink hearing of it (the busy count).
bool Poll(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

PlayerCommand Play(std::vector<Nimbo::StreamId> streams, std::int64_t from,
                   std::int64_t to, int direction = 1, bool keys = false) {
  PlayerCommand c;
  c.type = Type::kPlay;
  c.streams = std::move(streams);
  c.from = from;
  c.to = to;
  c.direction = direction;
  c.keyFramesOnly = keys;
  return c;
}

PlayerCommand Named(Type type, std::vector<Nimbo::StreamId> streams) {
  PlayerCommand c;
  c.type = type;
  c.streams = std::move(streams);
  return c;
}

PlayerCommand Seek(std::int64_t from, std::int64_t to) {
  PlayerCommand c;
  c.type = Type::kSeek;
  c.from = from;
  c.to = to;
  return c;
}

PlayerCommand Simple(Type type, std::uint64_t bytes = 0, std::uint64_t read = 0,
                     std::int64_t shown = 0) {
  PlayerCommand c;
  c.type = type;
  c.bytes = bytes;
  c.read = read;
  c.shown = shown;
  return c;
}

Nimbo::StreamSet Set(std::vector<Nimbo::StreamId> ids) {
  return Nimbo::StreamSet(ids.begin(), ids.end());
}

class PlayerSessionTest : public ::testing::Test {
 protected:
  void Open(std::uint64_t window = 1 << 20, std::int64_t windowMs = 4000) {
    SessionSettings settings;
    settings.clientSessionId = 77;
    settings.streamFlowId = 5;
    settings.windowBytes = window;
    settings.windowMs = windowMs;
    session_ = std::make_unique<PlayerSession>(db_, settings, sink_);
    std::string error;
    ASSERT_TRUE(session_->Open(&error)) << error;
  }
  // The last query's condition, once `n` queries were made.
  Nimbo::ReadCondition Query(std::size_t n) {
    const auto calls = db_.QueryCalls();
    EXPECT_EQ(calls.size(), n);
    return calls.empty() ? Nimbo::ReadCondition() : calls.back().condition;
  }

  Nimbo::test::TestDatabase db_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<PlayerSession> session_;
};

TEST_F(PlayerSessionTest, EachControlIsANewReadOfWhatShouldPlay) {
  // Every read delivers nothing but its end, so each one begins at once.
  Open();
  EXPECT_EQ(sink_->CountTexts("\"hello\""), 1u);
  const auto a = Stream(1), b = Stream(2);
  std::size_t ends = 0;
  auto step = [&](const PlayerCommand& command) {
    ASSERT_TRUE(session_->Handle(command));
    ++ends;
    ASSERT_TRUE(sink_->WaitFor(
        [&] { return sink_->CountTextsUnlocked("\"end\"") >= ends; }));
  };

  step(Play({a}, 1000, 2000));
  Nimbo::ReadCondition c = Query(1);
  EXPECT_EQ(c.streamSet1, Set({a}));
  EXPECT_EQ(c.beginTime, 1000);
  EXPECT_EQ(c.endTime, 2000);
  EXPECT_EQ(c.direction, 1);
  EXPECT_EQ(c.mode, -1);
  EXPECT_EQ(sink_->Texts().back(), R"({"read":1,"result":0,"type":"end"})");

  // Seek: the same streams over the new range.
  step(Seek(1500, 1800));
  c = Query(2);
  EXPECT_EQ(c.streamSet1, Set({a}));
  EXPECT_EQ(c.beginTime, 1500);
  EXPECT_EQ(c.endTime, 1800);

  // Add: all the streams on the range; the end moves by a millisecond so
  // that the new read has an end of its own.
  step(Named(Type::kAdd, {b}));
  c = Query(3);
  EXPECT_EQ(c.streamSet1, Set({a, b}));
  EXPECT_EQ(c.beginTime, 1500);
  EXPECT_EQ(c.endTime, 1801);

  // Remove one: the rest is read.
  step(Named(Type::kRemove, {a}));
  c = Query(4);
  EXPECT_EQ(c.streamSet1, Set({b}));
  EXPECT_EQ(c.endTime, 1802);

  // A play of fewer streams on the same range replaces them (the service
  // would merge a read that matches its current one).
  step(Play({a}, 1500, 1802));
  c = Query(5);
  EXPECT_EQ(c.streamSet1, Set({a}));
  EXPECT_EQ(c.endTime, 1803);

  // Pause and resume are the manual ones.
  ASSERT_TRUE(session_->Handle(Simple(Type::kPause)));
  EXPECT_TRUE(session_->Paused());
  ASSERT_TRUE(session_->Handle(Simple(Type::kResume)));
  EXPECT_FALSE(session_->Paused());

  // Backward key frames only.
  step(Play({a}, 5000, 3000, 0, true));
  c = Query(6);
  EXPECT_EQ(c.streamSet1, Set({a}));
  EXPECT_EQ(c.direction, 0);
  EXPECT_EQ(c.mode, Nimbo::RecordStore::kModeKeyFramesOnly);
  EXPECT_EQ(sink_->CountTexts("\"error\""), 0u) << sink_->Texts().back();

  // Removing the last stream stops the service; a later play starts it
  // again.
  ASSERT_TRUE(session_->Handle(Named(Type::kRemove, {a})));
  EXPECT_EQ(db_.QueryCalls().size(), 6u);
  step(Play({b}, 1000, 2000));
  EXPECT_EQ(Query(7).streamSet1, Set({b}));
  // Each read was announced before it ended.
  EXPECT_EQ(sink_->CountTexts("\"type\":\"read\""), 7u);
}

TEST_F(PlayerSessionTest, CommandsWaitUntilTheReadBeforeThemBegan) {
  // The store takes the reads but delivers none: the first never begins,
  // so later commands wait (a store drops a read that a newer one replaces
  // before it began, and the page would wait for its end forever).
  db_.SetDeliver(false);
  Open();
  ASSERT_TRUE(session_->Handle(Play({Stream(1)}, 1000, 2000)));
  for (std::size_t i = 0; i < PlayerSession::kMaxParked; ++i) {
    ASSERT_TRUE(
        session_->Handle(Seek(1100 + static_cast<std::int64_t>(i), 2000)));
  }
  EXPECT_EQ(db_.QueryCalls().size(), 1u);
  EXPECT_FALSE(session_->Handle(Seek(1500, 2000)));
  EXPECT_NE(sink_->Texts().back().find("Too many"), std::string::npos);
  // Pause and ack do not wait.
  ASSERT_TRUE(session_->Handle(Simple(Type::kPause)));
  EXPECT_TRUE(session_->Paused());
}

TEST_F(PlayerSessionTest, AReplacedReadNeverReachesThePage) {
  // A read of 60 records held by a small window; a seek replaces it.
  Nimbo::test::ResultScript script;
  for (int i = 0; i < 60; ++i) {
    script.records.push_back(Nimbo::test::TestRecord::Data(
        1000 + i, std::vector<std::uint8_t>(500, 1)));
  }
  db_.SetResultScript(script);
  Open(2000);
  ASSERT_TRUE(session_->Handle(Play({Stream(1)}, 1000, 2000)));
  ASSERT_TRUE(Poll([&] { return session_->BusyAnswers() >= 1; }));
  const std::size_t before = sink_->Frames();
  ASSERT_TRUE(session_->Handle(Seek(1000, 3000)));
  // The old read drains unseen; the new one is announced, then all of it.
  int acks = 0;
  while (sink_->CountTexts("\"end\"") == 0 && acks < 200) {
    ASSERT_TRUE(session_->Handle(Simple(Type::kAck, session_->SentBytes())));
    ++acks;
    sink_->WaitFor([&] {
      return sink_->CountTextsUnlocked("\"end\"") > 0 ||
             session_->SentBytes() - session_->AckedBytes() > 2000;
    });
  }
  EXPECT_EQ(sink_->Frames(), before + 60);
  const auto events = sink_->Events();
  const auto read2 =
      std::find_if(events.begin(), events.end(), [](const std::string& e) {
        return e.find(R"("read":2)") != std::string::npos;
      });
  ASSERT_NE(read2, events.end());
  EXPECT_EQ(std::count(read2, events.end(), "binary"), 60);
  EXPECT_EQ(sink_->CountTexts("\"end\""), 1u);
  EXPECT_EQ(sink_->Texts().back(), R"({"read":2,"result":0,"type":"end"})");
}

TEST_F(PlayerSessionTest, AViewerIsHeldAFewSecondsAheadOfItsScreen) {
  // 100 records 100 ms apart; the page may be 1 s ahead of its picture.
  db_.SetResultScript(Nimbo::test::DataRecords(100, 10000, 100));
  Open(1 << 20, 1000);
  // The page reports its picture of read 1 (the first) before it began, as
  // if an ack came in right away.
  std::int64_t shown = 10000;
  ASSERT_TRUE(session_->Handle(Simple(Type::kAck, 0, 1, shown)));
  ASSERT_TRUE(session_->Handle(Play({Stream(1)}, 10000, 20000)));
  int steps = 0;
  while (sink_->CountTexts("\"end\"") == 0 && steps < 100) {
    ASSERT_TRUE(Poll([&] {
      return session_->BusyAnswers() > steps ||
             sink_->CountTexts("\"end\"") > 0;
    }));
    const auto times = sink_->Timestamps();
    // Held within the window (and the frame that crossed it).
    EXPECT_LE(times.back(), shown + 1000 + 100) << "step " << steps;
    shown += 1000;
    ++steps;
    ASSERT_TRUE(
        session_->Handle(Simple(Type::kAck, session_->SentBytes(), 1, shown)));
  }
  const auto times = sink_->Timestamps();
  ASSERT_EQ(times.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(times[i], 10000 + 100 * i);
  EXPECT_GE(steps, 8);
}

TEST_F(PlayerSessionTest, CommandsThatCannotApplyAreRefusedBeforeTheService) {
  Open();
  const auto a = Stream(1), b = Stream(2);
  struct Case {
    const char* name;
    PlayerCommand command;
    const char* errorHas;
  } before[] = {
      {"seek", Seek(1, 2), "Nothing is playing"},
      {"add", Named(Type::kAdd, {a}), "Nothing is playing"},
      {"remove", Named(Type::kRemove, {a}), "Nothing is playing"},
      {"ack", Simple(Type::kAck, 1), "more bytes than were sent"},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(session_->Handle(c.command));
    EXPECT_NE(sink_->Texts().back().find(c.errorHas), std::string::npos)
        << sink_->Texts().back();
  }
  EXPECT_TRUE(db_.QueryCalls().empty());

  ASSERT_TRUE(session_->Handle(Play({a}, 1000, 2000)));
  ASSERT_TRUE(
      sink_->WaitFor([&] { return sink_->CountTextsUnlocked("\"end\"") > 0; }));
  EXPECT_FALSE(session_->Handle(Named(Type::kRemove, {b})));
  EXPECT_NE(sink_->Texts().back().find("is not playing"), std::string::npos);
  EXPECT_FALSE(session_->Handle(Seek(3000, 2000)));
  EXPECT_NE(sink_->Texts().back().find("forward"), std::string::npos);
  std::vector<Nimbo::StreamId> many;
  for (int i = 10; i < 30; ++i)
    many.push_back(Stream(static_cast<std::uint8_t>(i)));
  EXPECT_FALSE(session_->Handle(Named(Type::kAdd, many)));
  EXPECT_NE(sink_->Texts().back().find("at most"), std::string::npos);
  EXPECT_EQ(db_.QueryCalls().size(), 1u);

  // The store's refusal reaches the page as an error.
  db_.SetQueryAnswers({Nimbo::DbRecordFailure});
  EXPECT_FALSE(session_->Handle(Seek(1200, 1300)));
  EXPECT_NE(sink_->Texts().back().find("refused"), std::string::npos);
}

TEST_F(PlayerSessionTest, EachReadIsAnnouncedThenEnds) {
  db_.SetResultScript(Nimbo::test::DataRecords(3, 1000, 10));
  Open();
  ASSERT_TRUE(session_->Handle(Play({Stream(1)}, 1000, 2000)));
  ASSERT_TRUE(sink_->WaitFor([&] { return sink_->texts() >= 3; }));
  EXPECT_EQ(sink_->Timestamps(), (std::vector<std::int64_t>{1000, 1010, 1020}));
  const auto events = sink_->Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_NE(events[1].find(R"("read":1)"), std::string::npos) << events[1];
  EXPECT_NE(events[1].find(R"("type":"read")"), std::string::npos);
  EXPECT_EQ(events[5], R"({"read":1,"result":0,"type":"end"})");
}

TEST_F(PlayerSessionTest, AForwardReadEndsAtItsRangeWithoutReadingOn) {
  // 100 records 10 ms apart; the range holds the first 21. The read ends
  // at the first record past it: the store is not read to its end.
  db_.SetResultScript(Nimbo::test::DataRecords(100, 1000, 10));
  Open();
  ASSERT_TRUE(session_->Handle(Play({Stream(1)}, 1000, 1200)));
  ASSERT_TRUE(
      sink_->WaitFor([&] { return sink_->CountTextsUnlocked("\"end\"") > 0; }));
  EXPECT_EQ(sink_->Texts().back(), R"({"read":1,"result":0,"type":"end"})");
  EXPECT_EQ(sink_->Frames(), 21u);
  ASSERT_TRUE(db_.WaitIdle(10s));
  EXPECT_LT(db_.ReadRecordCount(), 30);

  // The session plays on: a seek starts the service again and its read
  // ends the same way (the records before its range are data frames, and
  // go out as they are).
  ASSERT_TRUE(session_->Handle(Seek(1500, 1600)));
  ASSERT_TRUE(
      sink_->WaitFor([&] { return sink_->CountTextsUnlocked("\"end\"") > 1; }));
  EXPECT_EQ(sink_->Texts().back(), R"({"read":2,"result":0,"type":"end"})");
  EXPECT_EQ(sink_->Timestamps().back(), 1600);
  EXPECT_EQ(sink_->CountTexts("\"error\""), 0u);

  // A range that holds nothing still ends, at the end of the store.
  ASSERT_TRUE(session_->Handle(Seek(5000, 6000)));
  ASSERT_TRUE(
      sink_->WaitFor([&] { return sink_->CountTextsUnlocked("\"end\"") > 2; }));
  EXPECT_NE(sink_->Texts().back().find(R"("read":3)"), std::string::npos);
}

TEST_F(PlayerSessionTest, SlowViewerIsHeldWithoutLoss) {
  // 40 records of 1000 payload bytes; the window holds about three frames.
  Nimbo::test::ResultScript script;
  for (int i = 0; i < 40; ++i) {
    script.records.push_back(Nimbo::test::TestRecord::Data(
        1000 + i,
        std::vector<std::uint8_t>(1000, static_cast<std::uint8_t>(i))));
  }
  db_.SetResultScript(script);
  const std::uint64_t window = 3000;
  Open(window);
  ASSERT_TRUE(session_->Handle(Play({Stream(1)}, 1000, 2000)));

  // Without acks the service is held: the session answers busy and the
  // sink stops growing at the window plus the frame that crossed it.
  ASSERT_TRUE(sink_->WaitFor([&] { return sink_->frames() >= 3; }));
  ASSERT_TRUE(Poll([&] { return session_->BusyAnswers() >= 1; }));
  const std::uint64_t held = sink_->Bytes();
  EXPECT_GT(held, window);
  EXPECT_LT(held, window + 1200);
  EXPECT_EQ(sink_->CountTexts("\"end\""), 0u);

  // Each ack lets the read go on by about a window, until it ends.
  int acks = 0;
  while (sink_->CountTexts("\"end\"") == 0 && acks < 100) {
    const std::uint64_t sent = session_->SentBytes();
    ASSERT_TRUE(session_->Handle(Simple(Type::kAck, sent)));
    ++acks;
    ASSERT_TRUE(sink_->WaitFor([&] {
      return sink_->CountTextsUnlocked("\"end\"") > 0 ||
             session_->SentBytes() - session_->AckedBytes() > window;
    }));
  }
  const auto times = sink_->Timestamps();
  ASSERT_EQ(times.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(times[i], 1000 + i);
  EXPECT_GT(acks, 5);
}

TEST_F(PlayerSessionTest, CloseDestroysTheServiceAndStopsTheFrames) {
  db_.SetResultScript(Nimbo::test::DataRecords(50, 1000, 1));
  Open(2000);
  ASSERT_TRUE(session_->Handle(Play({Stream(1)}, 1000, 2000)));
  ASSERT_TRUE(Poll([&] { return session_->BusyAnswers() >= 1; }));
  session_->Close();
  EXPECT_EQ(db_.FinishCount(), 1);
  EXPECT_FALSE(db_.InCallback());
  const std::size_t frames = sink_->Frames();
  session_->Close();  // again: nothing more
  session_.reset();
  EXPECT_EQ(sink_->Frames(), frames);
  EXPECT_EQ(db_.FinishCount(), 1);
}

}  // namespace
}  // namespace nimbo_server
