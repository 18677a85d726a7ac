#include "Platform/MediaService/SearchMediaService.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "Nimbo/Base/Cs.h"
#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Ferrow/StreamRecord.h"
#include "Platform/MediaService/Impl/Log.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {

namespace {

constexpr std::uint32_t kWaitMs = 50;

bool HasStreams(const MediaService::Command& command) {
  return !command.streamSet1.empty() || !command.streamSet2.empty();
}

// The fields of a condition that the delivery loop reads: its range and
// direction (for the frames) and the sizes of its sets (for the log). The
// sets themselves stay behind, so the loop allocates nothing for its copy.
struct LoopCondition {
  ReadCondition scalars;
  int streamCount1 = 0;
  int streamCount2 = 0;
};

LoopCondition CopyForLoop(const ReadCondition& condition) {
  LoopCondition copy;
  copy.scalars.beginTime = condition.beginTime;
  copy.scalars.endTime = condition.endTime;
  copy.scalars.direction = condition.direction;
  copy.scalars.mode = condition.mode;
  copy.scalars.kind = condition.kind;
  copy.scalars.optionC = condition.optionC;
  copy.scalars.optionA = condition.optionA;
  copy.scalars.optionB = condition.optionB;
  copy.streamCount1 = static_cast<int>(condition.streamSet1.size());
  copy.streamCount2 = static_cast<int>(condition.streamSet2.size());
  return copy;
}

void ReleaseFrames(FrameList& frames) {
  for (std::uint8_t*& frame : frames) {
    if (frame != nullptr) ReleaseFrame(frame);
    frame = nullptr;
  }
  frames.clear();
}

// Counts a running delivery loop for the destructor.
class LoopScope {
 public:
  LoopScope(std::atomic<int>& running, std::atomic<std::thread::id>& thread)
      : running_(running) {
    thread.store(std::this_thread::get_id());
    running_.fetch_add(1);
  }
  ~LoopScope() { running_.fetch_sub(1); }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  std::atomic<int>& running_;
};

// Stores an identifier unless the service is started: identifiers stay fixed
// while it runs. Answers 1 when stored, else 0.
template <typename T>
int SetUnlessStarted(const Cs& cs, const std::int32_t& started,
                     std::atomic<T>& field, T value) {
  try {
    CsLocker lock(cs);
    if (started != 0) return 0;
    field.store(value);
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

SearchMediaService::SearchMediaService(Ferrow::Database& db)
    : database_(&db), readQueryHelper_(new (std::nothrow) ReadQueryHelper) {}

SearchMediaService::~SearchMediaService() {
  Destroy();
  while (runningLoops_.load() != 0 &&
         loopThread_.load() != std::this_thread::get_id()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  delete readQueryHelper_;
  readQueryHelper_ = nullptr;
}

int SearchMediaService::Create() {
  bool claimed = false;
  try {
    {
      CsLocker lock(GetCs());
      if (created_ != 0) return ResultAlreadyCreated;
      created_ = 1;
      claimed = true;
    }
    Ferrow::Unknown* unknown = nullptr;
    Ferrow::ReadQuery* query = nullptr;
    if (database_->QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown) ==
        0) {
      query = Ferrow::ReadQuery::FromUnknown(unknown);
      if (query != nullptr) query->SetResultObserver(this);
    }
    {
      CsLocker lock(GetCs());
      readQuery_.store(query);
      if (query == nullptr) {
        created_ = 0;
        return ResultNoReadQuery;
      }
    }
    event_.Create(1, 0, nullptr);
    return ResultOk;
  } catch (...) {
    // The lookup failed: not created, so Create can be tried again.
    if (claimed && readQuery_.load() == nullptr) {
      try {
        CsLocker lock(GetCs());
        created_ = 0;
      } catch (...) {
      }
    }
    return ResultNoMemory;
  }
}

void SearchMediaService::Destroy() {
  try {
    Stop();
    event_.Close();
    Ferrow::ReadQuery* query = nullptr;
    {
      CsLocker lock(GetCs());
      query = readQuery_.exchange(nullptr);
      // A query accepted since Stop cleared the stop flag. None can come
      // after this point, so set it again: Finish waits for a loop that only
      // this flag lets out of its waits.
      started_ = 0;
      stopStreaming_.store(1);
    }
    if (query != nullptr) query->Finish();
    CsLocker lock(GetCs());
    delete currentCondition_.exchange(nullptr);
    created_ = 0;
  } catch (...) {
  }
}

int SearchMediaService::Start() {
  try {
    CsLocker lock(GetCs());
    started_ = 1;
    return ResultOk;
  } catch (...) {
    return ResultNoMemory;
  }
}

void SearchMediaService::Stop() {
  try {
    CsLocker lock(GetCs());
    started_ = 0;
    stopStreaming_.store(1);
  } catch (...) {
  }
}

int SearchMediaService::IsStarted() const {
  CsLocker lock(GetCs());
  return started_;
}

int SearchMediaService::IsStopStreaming() const {
  return stopStreaming_.load();
}

void SearchMediaService::SetObserver(SearchMediaServiceObserver* observer) {
  try {
    CsLocker lock(GetCs());
    observer_.store(observer);
  } catch (...) {
  }
}

int SearchMediaService::SetSessionId(const std::uint64_t& id) {
  return SetUnlessStarted(GetCs(), started_, sessionId_, id);
}

std::uint64_t SearchMediaService::GetSessionId() const {
  return sessionId_.load();
}

int SearchMediaService::SetClientSessionId(const std::uint64_t& id) {
  return SetUnlessStarted(GetCs(), started_, clientSessionId_, id);
}

std::uint64_t SearchMediaService::GetClientSessionId() const {
  return clientSessionId_.load();
}

int SearchMediaService::SetStreamFlowId(const std::uint8_t& id) {
  return SetUnlessStarted(GetCs(), started_, streamFlowId_, id);
}

std::uint8_t SearchMediaService::GetStreamFlowId() const {
  return streamFlowId_.load();
}

int SearchMediaService::PauseStream(int manual) {
  try {
    CsLocker lock(GetCs());
    if (manual != 0) {
      pauseState_ = StreamManualPaused;
    } else if (pauseState_ != StreamPaused &&
               pauseState_ != StreamManualPaused) {
      pauseState_ = StreamPaused;
    }
  } catch (...) {
  }
  return ResultOk;
}

int SearchMediaService::ResumeStream(int manual) {
  try {
    CsLocker lock(GetCs());
    if (manual != 0) {
      if (pauseState_ == StreamManualPaused) pauseState_ = StreamManualResumed;
    } else if (pauseState_ == StreamPaused) {
      pauseState_ = StreamResumed;
    }
  } catch (...) {
  }
  return ResultOk;
}

int SearchMediaService::IsManualPauseStream() {
  try {
    CsLocker lock(GetCs());
    return pauseState_ == StreamManualPaused ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

PauseState SearchMediaService::GetPauseState() const {
  CsLocker lock(GetCs());
  return static_cast<PauseState>(pauseState_);
}

void SearchMediaService::MergeStreams(StreamSet& target,
                                      const StreamSet& source) {
  for (const StreamId& id : source) target.insert(id);
}

void SearchMediaService::EraseStreams(StreamSet& target,
                                      const StreamSet& source) {
  for (const StreamId& id : source) target.erase(id);
}

int SearchMediaService::QueryStreams(const Command& command) {
  try {
    if (readQuery_.load() == nullptr) return ResultNoReadQuery;
    if (readQueryHelper_ == nullptr) return ResultNoMemory;
    std::unique_ptr<ReadCondition> condition(
        readQueryHelper_->ToReadCondition(command));
    if (condition == nullptr) return ResultNoMemory;

    CsLocker lock(GetCs());
    // Destroy takes the read query out under this lock: once it has, no
    // query starts.
    Ferrow::ReadQuery* query = readQuery_.load();
    if (query == nullptr) return ResultNoReadQuery;
    stopStreaming_.store(0);
    const int status = query->Query(condition.get());
    if (status != ResultOk) {
      NIMBO_LOG_ERROR(NIMBO_FMT_WSTR, ResultString(status));
      return 1;
    }
    delete currentCondition_.exchange(condition.release());
    NIMBO_LOG_TRACE(NIMBO_FMT_WSTR, ResultString(ResultOk));
    return ResultOk;
  } catch (...) {
    return ResultNoMemory;
  }
}

int SearchMediaService::StartStream(Command* command) {
  try {
    NIMBO_LOG_TRACE(L"ENTRY");
    if (IsStarted() == 0) return ResultNotStarted;
    if (command == nullptr) return ResultInvalidArgument;
    if (currentCondition_.load() == nullptr) return QueryStreams(*command);

    ReadCondition current;
    bool haveCurrent = false;
    {
      CsLocker lock(GetCs());
      // A Destroy since the test above may have deleted the condition.
      const ReadCondition* live = currentCondition_.load();
      if (live != nullptr) {
        current = *live;
        haveCurrent = true;
      }
    }
    // Outside the lock: QueryStreams takes it.
    if (!haveCurrent) return QueryStreams(*command);

    // Built aside and swapped in, so a failed allocation leaves the caller's
    // command as it was.
    if (HasStreams(*command) && Matches(*command, current)) {
      StreamSet merged1 = command->streamSet1;
      StreamSet merged2 = command->streamSet2;
      MergeStreams(merged1, current.streamSet1);
      MergeStreams(merged2, current.streamSet2);
      command->streamSet1.swap(merged1);
      command->streamSet2.swap(merged2);
    } else if (!HasStreams(*command) && command->beginTime != 0 &&
               command->endTime != 0 && command->mode == current.mode &&
               command->direction == current.direction) {
      command->streamSet1.swap(current.streamSet1);
      command->streamSet2.swap(current.streamSet2);
    }
    return QueryStreams(*command);
  } catch (...) {
    return ResultNoMemory;
  }
}

int SearchMediaService::StopStream(Command* command) {
  try {
    NIMBO_LOG_TRACE(L"ENTRY");
    if (IsStarted() == 0) return ResultNotStarted;
    if (command == nullptr) {
      Stop();
      return ResultOk;
    }

    ReadCondition current;
    bool haveCurrent = false;
    {
      CsLocker lock(GetCs());
      const ReadCondition* live = currentCondition_.load();
      if (live != nullptr) {
        current = *live;
        haveCurrent = true;
      }
    }

    if (haveCurrent && Matches(*command, current)) {
      EraseStreams(current.streamSet1, command->streamSet1);
      EraseStreams(current.streamSet2, command->streamSet2);
      if (!current.streamSet1.empty() || !current.streamSet2.empty()) {
        return QueryStreams(CommandFromCondition(current));
      }
    }
    Stop();
    return ResultOk;
  } catch (...) {
    return ResultNoMemory;
  }
}

int SearchMediaService::OnDatabaseQueryResultStream(
    Ferrow::ReadQueryResult* result) {
  LoopScope scope(runningLoops_, loopThread_);
  FrameList frames;
  try {
    NIMBO_LOG_TRACE(L"ENTRY");
    LoopCondition copy;
    {
      CsLocker lock(GetCs());
      const ReadCondition* live = currentCondition_.load();
      if (live == nullptr) return ResultOk;
      copy = CopyForLoop(*live);
    }
    const ReadCondition& current = copy.scalars;
    NIMBO_LOG_TRACE(L"QueryFormat time:[" NIMBO_FMT_WSTR L"]~[" NIMBO_FMT_WSTR
                  L"], av_num(%d/%d), ClientSessionId:" NIMBO_FMT_I64,
                  ToSimpleString(current.beginTime).c_str(),
                  ToSimpleString(current.endTime).c_str(), copy.streamCount1,
                  copy.streamCount2,
                  static_cast<long long>(clientSessionId_.load()));
    if (result == nullptr) {
      NIMBO_LOG_TRACE(L"EXIT");
      return ResultInvalidArgument;
    }

    int status = ResultOk;
    bool framesLost = false;
    for (;;) {
      status = result->ReadRecord(recordBuffer_);
      if (status == ResultOk) {
        Ferrow::StreamRecord record;
        if (recordBuffer_.GetBuffer() == nullptr ||
            recordBuffer_.GetSize() < sizeof(record)) {
          // The database said it wrote a record but left too few bytes:
          // skip it like a record that could not be read.
          NIMBO_LOG_ERROR(L"record of %d bytes skipped",
                          static_cast<int>(recordBuffer_.GetSize()));
          status = ResultInvalidArgument;
        } else {
          std::memcpy(&record, recordBuffer_.GetBuffer(), sizeof(record));
          ReleaseFrames(frames);
          const std::uint64_t clientSessionId = clientSessionId_.load();
          const std::uint8_t streamFlowId = streamFlowId_.load();
          status =
              readQueryHelper_ != nullptr
                  ? readQueryHelper_->BuildFrames(record, clientSessionId,
                                                  streamFlowId, current, frames)
                  : ResultNoMemory;
          framesLost = status == ResultNoMemory;

          SearchMediaServiceObserver* observer = observer_.load();
          if (observer == nullptr) {
            ReleaseFrames(frames);
          } else {
            for (std::size_t i = 0; i < frames.size(); ++i) {
              std::uint8_t* frame = frames[i];
              frames[i] = nullptr;
              if (i != 0) observer = observer_.load();
              if (observer == nullptr) {
                ReleaseFrame(frame);
              } else {
                status = DeliverFrame(observer, frame);
              }
            }
            frames.clear();
          }
          if (framesLost || status != ResultOk) break;
        }
      }
      if (status == DbRecordFailure) break;

      const bool stopped = stopStreaming_.load() == 1;
      status = result->MoveNext();
      if (stopped || status != ResultOk) break;
    }

    if (framesLost) {
      // Frames of the record are missing: say so in the end-of-stream frame
      // rather than close the read as if it were complete.
      NIMBO_LOG_ERROR(NIMBO_FMT_WSTR, ResultString(ResultNoMemory));
      SendEndOfStream(current, ResultNoMemory);
    } else if (status == DbNoMoreRecords || status == DbRecordFailure) {
      NIMBO_LOG_TRACE(NIMBO_FMT_WSTR, ResultString(status));
      SendEndOfStream(current,
                      status == DbRecordFailure ? ResultReadAborted : ResultOk);
    }
    NIMBO_LOG_TRACE(L"EXIT");
    ReleaseFrames(frames);
    return ResultOk;
  } catch (...) {
    ReleaseFrames(frames);
    return ResultNoMemory;
  }
}

int SearchMediaService::DeliverFrame(SearchMediaServiceObserver* observer,
                                     std::uint8_t* frame) {
  int status = observer->OnStreamData(this, frame);
  if (status == ResultObserverBusy) {
    {
      CsLocker lock(GetCs());
      if (pauseState_ != StreamPaused && pauseState_ != StreamManualPaused) {
        pauseState_ = StreamPaused;
      }
    }
    if (stopStreaming_.load() != 1) {
      for (;;) {
        event_.Wait(kWaitMs);
        status = observer->CheckStreamBuffer(this);
        if (status == ResultOk) {
          CsLocker lock(GetCs());
          if (pauseState_ == StreamPaused) pauseState_ = StreamResumed;
          break;
        }
        if (stopStreaming_.load() == 1) break;
      }
    }
    return status;
  }

  bool manualPause = false;
  {
    CsLocker lock(GetCs());
    manualPause = pauseState_ == StreamManualPaused;
  }
  if (manualPause && stopStreaming_.load() != 1) {
    for (;;) {
      {
        CsLocker lock(GetCs());
        if (pauseState_ != StreamManualPaused) break;
      }
      event_.Wait(kWaitMs);
      if (stopStreaming_.load() == 1) break;
    }
  }
  return status;
}

void SearchMediaService::SendEndOfStream(const ReadCondition& current,
                                         int resultCode) {
  std::uint8_t* frame = BuildEndOfStreamFrame(current, clientSessionId_.load(),
                                              streamFlowId_.load(), resultCode);
  if (frame == nullptr) {
    NIMBO_LOG_ERROR(L"no memory for the end-of-stream frame");
    return;
  }
  SearchMediaServiceObserver* observer = observer_.load();
  if (observer == nullptr) {
    ReleaseFrame(frame);
  } else {
    observer->OnStreamData(this, frame);
  }
}

}  // namespace Nimbo
