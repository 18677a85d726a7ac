/*
 * Plays the database's side of a query from scripts. Query pairs a copy of the condition with a
 * result script and queues both; the database's thread takes one pair at a time, wraps it in a
 * Result and hands that to the registered observer. The observer's ReadRecord and MoveNext calls
 * come back here through the Result. One mutex guards the settings, counters and queue, and is
 * released around the observer callback and the read hook, since both may call back in. One
 * condition variable serves the thread, Finish and the waiting tests.
 */
#include "TestDatabase.h"

#include <cstring>
#include <utility>

#include "Nimbo/Base/SerialBuffer.h"

namespace Nimbo {
namespace test {

namespace {

// An interface id that is not the read query's.
constexpr Guid kOtherInterfaceId = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                     0x0F, 0x10}};

}  // namespace

TestRecord TestRecord::Data(std::int64_t baseTime,
                            std::vector<std::uint8_t> payload) {
  TestRecord record;
  record.baseTime = baseTime;
  record.extras.push_back(TestExtra{Ferrow::kExtraData, std::move(payload)});
  return record;
}

// Builds the block with its length field in little-endian order; the other head bytes stay zero. A
// config of 300 bytes (0x12C) stores 2C 01 00 00 in the length field.
std::vector<std::uint8_t> ConfigBlockFor(
    const std::vector<std::uint8_t>& config) {
  std::vector<std::uint8_t> block(Ferrow::ConfigBlock::kHeadSize +
                                  config.size());
  const auto n = static_cast<std::uint32_t>(config.size());
  for (int i = 0; i < 4; ++i) {
    block[Ferrow::ConfigBlock::kConfigLengthOffset + i] =
        static_cast<std::uint8_t>(n >> (8 * i));
  }
  for (std::size_t i = 0; i < config.size(); ++i) {
    block[Ferrow::ConfigBlock::kHeadSize + i] = config[i];
  }
  return block;
}

// DataRecords(3, 1000, 40) gives times 1000, 1040 and 1080, with payloads {0, 0xAB}, {1, 0xAB} and
// {2, 0xAB}. The first byte wraps, so records 0 and 256 have the same payload. With n at 0 or
// below the script is empty.
ResultScript DataRecords(int n, std::int64_t baseTime, std::int64_t step) {
  ResultScript script;
  for (int i = 0; i < n; ++i) {
    script.records.push_back(TestRecord::Data(
        baseTime + step * i, {static_cast<std::uint8_t>(i), 0xAB}));
  }
  return script;
}

class TestDatabase::ReadQueryImpl : public Ferrow::ReadQuery {
 public:
  explicit ReadQueryImpl(TestDatabase& db) : db_(db) {}
  void SetResultObserver(Ferrow::ReadQueryResultObserver* observer) override {
    db_.SetObserver(observer);
  }
  int Query(const ReadCondition* condition) override {
    return db_.AcceptQuery(condition);
  }
  void Finish() override { db_.Finish(); }

 private:
  TestDatabase& db_;
};

class TestDatabase::OtherInterface : public Ferrow::Unknown {
 public:
  const Guid& GetInterfaceId() const override { return kOtherInterfaceId; }
};

// One delivered result. Its entry arrays hold the current record's entries;
// the StreamRecord in the buffer points at them and at the script's payloads.
class TestDatabase::Result : public Ferrow::ReadQueryResult {
 public:
  // The Result takes over the read with its script, so the payloads it points at live as long as
  // it does, whatever scripts are set meanwhile.
  Result(TestDatabase& db, Read read) : db_(db), read_(std::move(read)) {}
  int ReadRecord(SerialBuffer& buffer) override {
    return db_.ReadRecordOn(*this, buffer);
  }
  int MoveNext() override { return db_.MoveNextOn(*this); }

  TestDatabase& db_;
  Read read_;
  std::size_t index_ = 0;
  std::vector<Ferrow::VideoEntry> video_;
  std::vector<Ferrow::AudioEntry> audio_;
  std::vector<Ferrow::ExtraEntry> extras_;
};

TestDatabase::TestDatabase()
    : query_(std::make_unique<ReadQueryImpl>(*this)),
      other_(std::make_unique<OtherInterface>()),
      thread_([this] { Run(); }) {}

// A running callback is not interrupted: join waits until it returns, after which Run sees quit_
// and ends. Reads still queued are dropped without a callback.
TestDatabase::~TestDatabase() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    pending_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

// `*out` is written just when the answer is ResultOk. In kOtherInterface mode the id is not looked
// at, so a caller asking for the read query gets success with the wrong object.
int TestDatabase::QueryInterface(const Guid& id, Ferrow::Unknown** out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out == nullptr) return ResultInvalidArgument;
  switch (lookup_) {
    case Lookup::kFails:
      return ResultNoReadQuery;
    case Lookup::kOtherInterface:
      *out = other_.get();
      return ResultOk;
    case Lookup::kReadQuery:
      break;
  }
  if (id != Ferrow::kReadQueryInterfaceId) return ResultNoReadQuery;
  *out = query_.get();
  return ResultOk;
}

void TestDatabase::SetLookup(Lookup lookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  lookup_ = lookup;
}

void TestDatabase::SetQueryAnswers(std::vector<int> answers, int then) {
  std::lock_guard<std::mutex> lock(mutex_);
  queryAnswers_.assign(answers.begin(), answers.end());
  queryAnswerThen_ = then;
}

void TestDatabase::SetResultScript(ResultScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultScript_ = std::move(script);
}

void TestDatabase::PushResultScript(ResultScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  pushedScripts_.push_back(std::move(script));
}

void TestDatabase::SetDeliver(bool deliver) {
  std::lock_guard<std::mutex> lock(mutex_);
  deliver_ = deliver;
}

void TestDatabase::SetReadHook(ReadHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  readHook_ = std::move(hook);
}

void TestDatabase::SetFinishAnswer(int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  finishAnswer_ = answer;
}

// Needs no lock, because query_ is set in the constructor and not reassigned.
Ferrow::ReadQuery& TestDatabase::GetReadQuery() { return *query_; }

std::vector<TestDatabase::QueryCall> TestDatabase::QueryCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queryCalls_;
}

// Refused queries count too; before the first query the result is a default condition.
ReadCondition TestDatabase::LastQueriedCondition() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queryCalls_.empty() ? ReadCondition() : queryCalls_.back().condition;
}

Ferrow::ReadQueryResultObserver* TestDatabase::GetResultObserver() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observer_;
}

int TestDatabase::SetResultObserverCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setObserverCount_;
}

int TestDatabase::FinishCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finishCount_;
}

int TestDatabase::CallbackCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbackCount_;
}

bool TestDatabase::InCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inCallback_;
}

std::thread::id TestDatabase::ThreadId() const { return thread_.get_id(); }

int TestDatabase::ReadRecordCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readRecordCount_;
}

int TestDatabase::MoveNextCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return moveNextCount_;
}

// Counts callbacks when they start, so the last one may still be running on return. Use WaitIdle
// to wait for its end.
bool TestDatabase::WaitForCallbacks(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return callbackCount_ >= n; });
}

bool TestDatabase::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Without an observer Run cannot deliver, so reads queued in that state count as idle;
    // otherwise this would wait until the timeout.
    return !inCallback_ && (pending_.empty() || observer_ == nullptr);
  });
}

// The notification matters for reads that were accepted before an observer was registered: Run
// delivers them as soon as one is.
void TestDatabase::SetObserver(Ferrow::ReadQueryResultObserver* observer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
    ++setObserverCount_;
  }
  changed_.notify_all();
}

int TestDatabase::AcceptQuery(const ReadCondition* condition) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A scripted answer is used up even if the condition turns out to be null and the answer is
    // replaced below.
    int answer = queryAnswerThen_;
    if (!queryAnswers_.empty()) {
      answer = queryAnswers_.front();
      queryAnswers_.pop_front();
    }
    if (condition == nullptr) answer = ResultInvalidArgument;
    queryCalls_.push_back(
        QueryCall{condition != nullptr ? *condition : ReadCondition(), answer});
    // A refused or undelivered query returns before the pushed scripts are touched, so a pushed
    // script waits for the next query that will be delivered.
    if (answer != ResultOk) return answer;
    if (!deliver_) return ResultOk;
    // The script is fixed here: a later SetResultScript does not alter reads already queued.
    Read read{*condition, defaultScript_};
    if (!pushedScripts_.empty()) {
      read.script = std::move(pushedScripts_.front());
      pushedScripts_.pop_front();
    }
    pending_.push_back(std::move(read));
  }
  changed_.notify_all();
  return ResultOk;
}

// Clearing the queue and the observer keeps Run from starting another callback, while the flag
// makes MoveNextOn end the running one. An observer that loops until MoveNext fails therefore
// leaves soon, which the wait below depends on.
void TestDatabase::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++finishCount_;
  pending_.clear();
  observer_ = nullptr;
  if (!inCallback_) return;
  finishedRunning_ = true;
  // From inside the callback the database's own thread cannot wait for
  // itself; the callback ends when it returns.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  // Waiting releases the mutex, which the running callback needs for its own ReadRecord and
  // MoveNext calls.
  changed_.wait(lock, [&] { return !inCallback_; });
}

void TestDatabase::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return quit_ || (!pending_.empty() && observer_ != nullptr);
    });
    if (quit_) return;
    // Moved off the queue first, so a Finish during the callback can clear the queue without
    // touching this result.
    Result result(*this, std::move(pending_.front()));
    pending_.pop_front();
    // Finish sets observer_ to null while the callback runs, so the call below uses this copy.
    Ferrow::ReadQueryResultObserver* observer = observer_;
    // Set before the mutex is released; otherwise Finish could find no callback running and return
    // just before one starts.
    inCallback_ = true;
    finishedRunning_ = false;
    ++callbackCount_;
    // The mutex is not recursive: holding it across the callback would deadlock on the first
    // ReadRecord, MoveNext or Query made from inside.
    lock.unlock();
    changed_.notify_all();
    observer->OnDatabaseQueryResultStream(&result);
    lock.lock();
    // The mutex stays held until the loop waits again or starts the next callback, so `result` is
    // destroyed before a waiting Finish can return.
    inCallback_ = false;
    finishedRunning_ = false;
    changed_.notify_all();
  }
}

// Fills the buffer with a StreamRecord that holds pointers, not payload bytes. They stay valid
// until the next ordinary ReadRecord on this result, which rebuilds the entry arrays, or until the
// callback returns and the result is destroyed.
int TestDatabase::ReadRecordOn(Result& result, SerialBuffer& buffer) {
  ReadHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++readRecordCount_;
    hook = readHook_;
  }
  // Runs without the mutex, so the hook may call Finish or the counters. It also runs when the
  // position is past the last record.
  if (hook) hook(result.index_);

  const ResultScript& script = result.read_.script;
  if (result.index_ >= script.records.size()) return script.endResult;
  const TestRecord& source = script.records[result.index_];
  if (source.readResult != ResultOk) return source.readResult;
  if (source.rawBytes) {
    const std::vector<std::uint8_t>& raw = *source.rawBytes;
    if (!buffer.Resize(raw.size())) return DbRecordFailure;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!raw.empty()) std::memcpy(buffer.GetBuffer(), raw.data(), raw.size());
    return ResultOk;
  }

  result.video_.clear();
  for (const TestVideo& v : source.video) {
    Ferrow::VideoEntry e;
    std::memcpy(e.descriptor, v.descriptor.data(), sizeof(e.descriptor));
    e.length = v.payload.size();
    e.data = v.payload.data();
    result.video_.push_back(e);
  }
  result.audio_.clear();
  for (const TestAudio& a : source.audio) {
    Ferrow::AudioEntry e;
    e.timeOffset = a.timeOffset;
    std::memcpy(e.descriptor, a.descriptor.data(), sizeof(e.descriptor));
    e.length = a.payload.size();
    e.data = a.payload.data();
    result.audio_.push_back(e);
  }
  result.extras_.clear();
  for (const TestExtra& x : source.extras) {
    Ferrow::ExtraEntry e;
    e.kind = x.kind;
    e.length = x.data.size();
    e.data = x.data.data();
    result.extras_.push_back(e);
  }
  Ferrow::StreamRecord record;
  record.streamId = source.streamId;
  record.baseTime = source.baseTime;
  // The array addresses are taken after all entries have been pushed, because a growing vector can
  // move its storage.
  record.videoEntries = result.video_.data();
  record.videoCount = result.video_.size();
  record.audioEntries = result.audio_.data();
  record.audioCount = result.audio_.size();
  record.extraEntries = result.extras_.data();
  record.extraCount = result.extras_.size();
  if (!buffer.Resize(sizeof(record))) return DbRecordFailure;
  std::memcpy(buffer.GetBuffer(), &record, sizeof(record));
  return ResultOk;
}

// With two plain records, the first call moves from 0 to 1 and answers ResultOk; the second moves
// to 2 and answers endResult, as does any later call.
int TestDatabase::MoveNextOn(Result& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++moveNextCount_;
  // Comes first, so that after Finish no scripted answer can keep the observer reading.
  if (finishedRunning_) return finishAnswer_;
  const ResultScript& script = result.read_.script;
  if (result.index_ >= script.records.size()) return script.endResult;
  const TestRecord& current = script.records[result.index_];
  if (current.moveNextResult && *current.moveNextResult != ResultOk) {
    return *current.moveNextResult;
  }
  ++result.index_;
  if (result.index_ < script.records.size()) return ResultOk;
  // An explicit ResultOk on the last record claims there is more; the following ReadRecord then
  // answers endResult.
  if (current.moveNextResult) return ResultOk;  // moved past the last record
  return script.endResult;
}

}  // namespace test
}  // namespace Nimbo
