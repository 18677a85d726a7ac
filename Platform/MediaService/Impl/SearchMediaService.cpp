#include "Platform/MediaService/SearchMediaService.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "Nimbo/Base/Cs.h"
#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Ferrow/StreamRecord.h"
#include "Platform/MediaService/Impl/Log.h"
#include "Platform/MediaService/Impl/PacedWait.h"
#include "Platform/MediaService/Impl/ReadQueryHelper.h"
#include "Platform/MediaService/MediaFrame.h"

namespace Nimbo {

namespace {

// The no-throw boundary of an entry point: runs `body` and answers `failure`
// (a value, or a callable that makes it) when an exception escapes. The
// service's own logic throws nothing; allocations and the database's or the
// observer's code may, and nothing may cross the module's boundary.
template <typename Body, typename Failure>
auto NoThrow(Body&& body, Failure&& failure) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    if constexpr (std::is_invocable_v<Failure>) {
      return failure();
    } else {
      return failure;
    }
  }
}

// The same for an entry point that answers nothing.
template <typename Body>
void NoThrow(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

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

// What delivering one record came to.
struct RecordResult {
  // The record's bytes were too short for its fields: nothing was built.
  bool tooShort = false;
  // The builder ran out of memory: some of the record's frames are missing.
  bool framesLost = false;
  // The last delivery's answer, or the builder's when nothing was delivered.
  int status = ResultOk;
};

// Why the read stopped: the status that left the loop (a delivery's, the
// database's ReadRecord or MoveNext answer) and whether frames were lost.
struct ReadEnd {
  int status = ResultOk;
  bool framesLost = false;
};

bool EndsWithEndOfStream(const ReadEnd& end) {
  return !end.framesLost &&
         (end.status == DbNoMoreRecords || end.status == DbRecordFailure);
}

}  // namespace

// Counts a running delivery loop for the destructor, from the loop's first
// step to its last.
class SearchMediaService::LoopScope {
 public:
  explicit LoopScope(SearchMediaService& service) : service_(service) {
    std::lock_guard<std::mutex> lock(service_.loopsMutex_);
    service_.loopThread_ = std::this_thread::get_id();
    ++service_.runningLoops_;
  }
  ~LoopScope() {
    // Notified under the mutex: the destructor may free the condition
    // variable as soon as it sees the count drop.
    std::lock_guard<std::mutex> lock(service_.loopsMutex_);
    --service_.runningLoops_;
    service_.loopsDone_.notify_all();
  }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  SearchMediaService& service_;
};

// One run of the delivery loop, on the database's thread: builds each
// record's frames, hands them to the observer with flow control and the
// manual pause, and ends the read. It owns the frames that it has not handed
// over yet and releases them when it goes.
class SearchMediaService::DeliveryLoop {
 public:
  explicit DeliveryLoop(SearchMediaService& service) : service_(service) {}
  ~DeliveryLoop() { ReleaseFrames(frames_); }
  DeliveryLoop(const DeliveryLoop&) = delete;
  DeliveryLoop& operator=(const DeliveryLoop&) = delete;

  // REQUIRES: the service's lock held, so that the stops counted so far go
  // with the condition they came before.
  void SetCondition(const ReadCondition& condition) {
    condition_ = CopyForLoop(condition);
    stopsAtStart_ = service_.stops_.load();
  }
  const LoopCondition& Condition() const { return condition_; }

  // Stopped by a Stop since this read began, even when a later query has
  // cleared the stop flag again before the loop looked at it.
  bool Stopped() const {
    return service_.stopStreaming_.load() == 1 ||
           service_.stops_.load() != stopsAtStart_;
  }

  // Builds the frames of the record that ReadRecord left in the service's
  // buffer and offers each of them to the observer, in order.
  RecordResult DeliverRecord() {
    RecordResult result;
    const SerialBuffer& buffer = service_.recordBuffer_;
    if (buffer.GetBuffer() == nullptr ||
        buffer.GetSize() < sizeof(Ferrow::StreamRecord)) {
      result.tooShort = true;
      return result;
    }
    // Read where the database placed it (nothing writes to the buffer until
    // the next ReadRecord); a buffer of a base library that does not align its
    // storage is read through a copy instead.
    alignas(
        Ferrow::StreamRecord) unsigned char copy[sizeof(Ferrow::StreamRecord)];
    const void* at = buffer.GetBuffer();
    if (reinterpret_cast<std::uintptr_t>(at) % alignof(Ferrow::StreamRecord) !=
        0) {
      std::memcpy(copy, at, sizeof(copy));
      at = copy;
    }
    const Ferrow::StreamRecord& record =
        *std::launder(reinterpret_cast<const Ferrow::StreamRecord*>(at));

    // Every frame of the previous record was handed over or released.
    ReleaseFrames(frames_);
    BuildNotes notes;
    const int buildStatus = service_.readQueryHelper_ != nullptr
                                ? service_.readQueryHelper_->BuildFrames(
                                      record, service_.clientSessionId_.load(),
                                      service_.streamFlowId_.load(),
                                      condition_.scalars, frames_, &notes)
                                : ResultNoMemory;
    result.framesLost = buildStatus == ResultNoMemory;
    result.status = buildStatus;
    if (notes.configDropped && !configDropLogged_) {
      // Once per read: a recording whose configuration entries are all
      // malformed would otherwise log once per record.
      configDropLogged_ = true;
      NIMBO_LOG_ERROR(L"codec configuration entry of " NIMBO_FMT_I64
                      L" bytes does not fit its block: video frames go out "
                      L"without configuration",
                      static_cast<long long>(notes.configEntryLength));
    }

    SearchMediaServiceObserver* observer = service_.observer_.load();
    if (observer == nullptr) {
      ReleaseFrames(frames_);
      return result;
    }
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      // The observer owns the frame from the call on, whatever it answers.
      std::uint8_t* frame = std::exchange(frames_[i], nullptr);
      if (i != 0) observer = service_.observer_.load();
      if (observer == nullptr) {
        ReleaseFrame(frame);
      } else {
        result.status = DeliverFrame(observer, frame);
      }
    }
    frames_.clear();
    return result;
  }

  // Closes the read with an end-of-stream frame when it ran to the end of
  // the result or failed there, or lost frames; else sends nothing.
  void EndRead(const ReadEnd& end) {
    if (end.framesLost) {
      // Say so in the end-of-stream frame rather than close the read as if
      // it were complete.
      SendEndOfStream(ResultNoMemory);
    } else if (EndsWithEndOfStream(end)) {
      SendEndOfStream(end.status == DbRecordFailure ? ResultReadAborted
                                                    : ResultOk);
    }
  }

 private:
  // Hands one frame to `observer` and waits while it is busy or the manual
  // pause holds. Returns the observer's last answer.
  int DeliverFrame(SearchMediaServiceObserver* observer, std::uint8_t* frame) {
    const int answer = observer->OnStreamData(&service_, frame);
    if (answer == ResultObserverBusy) return WaitUntilReady(observer);
    WaitOutManualPause();
    return answer;
  }

  // Polls a busy observer every 50 ms until it is ready or the service
  // stops. Returns its last answer (busy when stopped before the first
  // poll). The frame it was busy with is not offered again. An observer that
  // the host replaced or removed meanwhile is not polled again (the host may
  // free it once SetObserver returned): the wait ends as if it were ready
  // and the read goes on with the registration of now.
  int WaitUntilReady(SearchMediaServiceObserver* observer) {
    {
      CsLocker lock(service_.GetCs());
      service_.EnterPause();
    }
    int answer = ResultObserverBusy;
    if (Stopped()) return answer;
    for (;;) {
      PacedWait(service_.event_, PacedWaitKind::kBusyObserver);
      // Loaded right before the poll: a SetObserver that returned before
      // this load keeps the old observer from being called.
      answer = service_.observer_.load() == observer
                   ? observer->CheckStreamBuffer(&service_)
                   : ResultOk;
      if (answer == ResultOk) {
        CsLocker lock(service_.GetCs());
        service_.LeavePause();
        return answer;
      }
      if (Stopped()) return answer;
    }
  }

  // Holds delivery in steps of 50 ms while the manual pause holds, until
  // it is resumed or the service stops.
  void WaitOutManualPause() {
    // The flag changes with the state under the lock, so an unpaused read
    // skips the lock: this runs after every frame.
    if (!service_.manualPaused_.load(std::memory_order_acquire)) return;
    if (!ManualPaused() || Stopped()) return;
    while (ManualPaused()) {
      PacedWait(service_.event_, PacedWaitKind::kManualPause);
      if (Stopped()) return;
    }
  }

  bool ManualPaused() const {
    CsLocker lock(service_.GetCs());
    return service_.pauseState_ == StreamManualPaused;
  }

  void SendEndOfStream(int resultCode) {
    std::uint8_t* frame = BuildEndOfStreamFrame(
        condition_.scalars, service_.clientSessionId_.load(),
        service_.streamFlowId_.load(), resultCode);
    if (frame == nullptr) {
      NIMBO_LOG_ERROR(L"no memory for the end-of-stream frame");
      return;
    }
    SearchMediaServiceObserver* observer = service_.observer_.load();
    if (observer == nullptr) {
      ReleaseFrame(frame);
    } else {
      observer->OnStreamData(&service_, frame);
    }
  }

  SearchMediaService& service_;
  LoopCondition condition_;
  FrameList frames_;  // Owned: the frames not handed over yet.
  bool configDropLogged_ = false;
  std::uint64_t stopsAtStart_ = 0;  // The service's stops_ when read began.
};

SearchMediaService::SearchMediaService(Ferrow::Database& db)
    : database_(&db), readQueryHelper_(new (std::nothrow) ReadQueryHelper) {}

SearchMediaService::~SearchMediaService() {
  Destroy();
  {
    // A loop that outlived a Destroy called from inside OnStreamData still
    // runs on the database's thread; wait for it unless it is this thread.
    std::unique_lock<std::mutex> lock(loopsMutex_);
    loopsDone_.wait(lock, [this] {
      return runningLoops_ == 0 || loopThread_ == std::this_thread::get_id();
    });
  }
  delete readQueryHelper_;
  readQueryHelper_ = nullptr;
}

template <typename Copy>
bool SearchMediaService::CopyCurrentCondition(Copy&& copy) const {
  CsLocker lock(GetCs());
  if (currentCondition_ == nullptr) return false;
  copy(*currentCondition_);
  return true;
}

template <typename T>
int SearchMediaService::StoreUnlessStarted(std::atomic<T>& field, T value) {
  return NoThrow(
      [&] {
        CsLocker lock(GetCs());
        if (started_ != 0) return 0;
        field.store(value);
        return 1;
      },
      0);
}

int SearchMediaService::Create() {
  bool claimed = false;
  return NoThrow(
      [&] {
        {
          CsLocker lock(GetCs());
          if (created_ != 0) return ResultAlreadyCreated;
          created_ = 1;
          claimed = true;
        }
        Ferrow::Unknown* unknown = nullptr;
        Ferrow::ReadQuery* query = nullptr;
        if (database_->QueryInterface(Ferrow::kReadQueryInterfaceId,
                                      &unknown) == 0) {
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
      },
      [&] {
        // The lookup failed: not created, so Create can be tried again.
        if (claimed && readQuery_.load() == nullptr) {
          NoThrow([&] {
            CsLocker lock(GetCs());
            created_ = 0;
          });
        }
        return ResultNoMemory;
      });
}

void SearchMediaService::Destroy() {
  NoThrow([&] {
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
      stops_.fetch_add(1);
    }
    if (query != nullptr) query->Finish();
    CsLocker lock(GetCs());
    delete currentCondition_;
    currentCondition_ = nullptr;
    created_ = 0;
  });
}

int SearchMediaService::Start() {
  return NoThrow(
      [&] {
        CsLocker lock(GetCs());
        started_ = 1;
        return ResultOk;
      },
      ResultNoMemory);
}

void SearchMediaService::Stop() {
  NoThrow([&] {
    CsLocker lock(GetCs());
    started_ = 0;
    stopStreaming_.store(1);
    stops_.fetch_add(1);
  });
}

int SearchMediaService::IsStarted() const {
  CsLocker lock(GetCs());
  return started_;
}

int SearchMediaService::IsStopStreaming() const {
  return stopStreaming_.load();
}

void SearchMediaService::SetObserver(SearchMediaServiceObserver* observer) {
  NoThrow([&] {
    CsLocker lock(GetCs());
    observer_.store(observer);
  });
}

int SearchMediaService::SetSessionId(const std::uint64_t& id) {
  return StoreUnlessStarted(sessionId_, id);
}

std::uint64_t SearchMediaService::GetSessionId() const {
  return sessionId_.load();
}

int SearchMediaService::SetClientSessionId(const std::uint64_t& id) {
  return StoreUnlessStarted(clientSessionId_, id);
}

std::uint64_t SearchMediaService::GetClientSessionId() const {
  return clientSessionId_.load();
}

int SearchMediaService::SetStreamFlowId(const std::uint8_t& id) {
  return StoreUnlessStarted(streamFlowId_, id);
}

std::uint8_t SearchMediaService::GetStreamFlowId() const {
  return streamFlowId_.load();
}

int SearchMediaService::PauseStream(int manual) {
  NoThrow([&] {
    CsLocker lock(GetCs());
    if (manual != 0) {
      pauseState_ = StreamManualPaused;
      manualPaused_.store(true, std::memory_order_release);
    } else {
      EnterPause();
    }
  });
  return ResultOk;
}

int SearchMediaService::ResumeStream(int manual) {
  NoThrow([&] {
    CsLocker lock(GetCs());
    if (manual != 0) {
      if (pauseState_ == StreamManualPaused) {
        pauseState_ = StreamManualResumed;
        manualPaused_.store(false, std::memory_order_release);
      }
    } else {
      LeavePause();
    }
  });
  return ResultOk;
}

int SearchMediaService::IsManualPauseStream() {
  return NoThrow(
      [&] {
        CsLocker lock(GetCs());
        return pauseState_ == StreamManualPaused ? 1 : 0;
      },
      0);
}

void SearchMediaService::EnterPause() {
  if (pauseState_ != StreamPaused && pauseState_ != StreamManualPaused) {
    pauseState_ = StreamPaused;
  }
}

void SearchMediaService::LeavePause() {
  if (pauseState_ == StreamPaused) pauseState_ = StreamResumed;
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
  return NoThrow(
      [&] {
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
        delete currentCondition_;
        currentCondition_ = condition.release();
        NIMBO_LOG_TRACE(NIMBO_FMT_WSTR, ResultString(ResultOk));
        return ResultOk;
      },
      ResultNoMemory);
}

int SearchMediaService::StartStream(Command* command) {
  return NoThrow(
      [&] {
        NIMBO_LOG_TRACE(L"ENTRY");
        if (IsStarted() == 0) return ResultNotStarted;
        if (command == nullptr) return ResultInvalidArgument;

        // Without a current read this is a first read. QueryStreams takes
        // the lock itself, so the copy's lock is released before it.
        ReadCondition current;
        if (!CopyCurrentCondition(
                [&](const ReadCondition& live) { current = live; })) {
          return QueryStreams(*command);
        }

        // Built aside and swapped in, so a failed allocation leaves the
        // caller's command as it was.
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
      },
      ResultNoMemory);
}

int SearchMediaService::StopStream(Command* command) {
  return NoThrow(
      [&] {
        NIMBO_LOG_TRACE(L"ENTRY");
        if (IsStarted() == 0) return ResultNotStarted;
        if (command == nullptr) {
          Stop();
          return ResultOk;
        }

        ReadCondition current;
        const bool haveCurrent = CopyCurrentCondition(
            [&](const ReadCondition& live) { current = live; });
        if (haveCurrent && Matches(*command, current)) {
          EraseStreams(current.streamSet1, command->streamSet1);
          EraseStreams(current.streamSet2, command->streamSet2);
          if (!current.streamSet1.empty() || !current.streamSet2.empty()) {
            return QueryStreams(CommandFromCondition(current));
          }
        }
        Stop();
        return ResultOk;
      },
      ResultNoMemory);
}

int SearchMediaService::OnDatabaseQueryResultStream(
    Ferrow::ReadQueryResult* result) {
  const LoopScope scope(*this);
  DeliveryLoop loop(*this);
  // Once the loop found a condition, every way out writes "EXIT".
  bool found = false;
  return NoThrow(
      [&] {
        NIMBO_LOG_TRACE(L"ENTRY");
        found = CopyCurrentCondition(
            [&](const ReadCondition& live) { loop.SetCondition(live); });
        if (!found) return ResultOk;
        const LoopCondition& current = loop.Condition();
        NIMBO_LOG_TRACE(
            L"QueryFormat time:[" NIMBO_FMT_WSTR L"]~[" NIMBO_FMT_WSTR
            L"], av_num(%d/%d), ClientSessionId:" NIMBO_FMT_I64,
            ToSimpleString(current.scalars.beginTime).c_str(),
            ToSimpleString(current.scalars.endTime).c_str(),
            current.streamCount1, current.streamCount2,
            static_cast<long long>(clientSessionId_.load()));
        if (result == nullptr) {
          NIMBO_LOG_TRACE(L"EXIT");
          return ResultOk;
        }

        ReadEnd end;
        for (;;) {
          const int readStatus = result->ReadRecord(recordBuffer_);
          if (readStatus == DbRecordFailure) {
            end.status = readStatus;
            break;
          }
          if (readStatus == ResultOk) {
            const RecordResult record = loop.DeliverRecord();
            if (record.tooShort) {
              // The database said it wrote a record but left too few bytes:
              // skip it like a record that could not be read.
              NIMBO_LOG_ERROR(L"record of %d bytes skipped",
                              static_cast<int>(recordBuffer_.GetSize()));
            } else if (record.framesLost || record.status != ResultOk) {
              end.status = record.status;
              end.framesLost = record.framesLost;
              break;
            }
          }
          // Any other ReadRecord answer skips the record.
          const bool stopped = loop.Stopped();
          const int moveStatus = result->MoveNext();
          if (stopped || moveStatus != ResultOk) {
            end.status = moveStatus;
            break;
          }
        }

        if (end.framesLost) {
          NIMBO_LOG_ERROR(NIMBO_FMT_WSTR, ResultString(ResultNoMemory));
        } else if (EndsWithEndOfStream(end)) {
          NIMBO_LOG_TRACE(NIMBO_FMT_WSTR, ResultString(end.status));
        }
        loop.EndRead(end);
        NIMBO_LOG_TRACE(L"EXIT");
        return ResultOk;
      },
      [&] {
        // Whatever escaped (an allocation, the database's or the observer's
        // code), the database gets 0; the loop's frames are released.
        if (found) NoThrow([] { NIMBO_LOG_TRACE(L"EXIT"); });
        return ResultOk;
      });
}

}  // namespace Nimbo
