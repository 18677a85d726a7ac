// RecordingObserver is a SearchMediaServiceObserver for tests and benchmarks:
// it copies every frame it receives (and releases the frame, which it owns
// from the call on), answers OnStreamData and CheckStreamBuffer from a busy
// script, and lets a test wait for frames, for the end-of-stream frame or for
// polls. ReceivedFrame reads a recorded frame's fields with ParseFrame.
//
// Threads: the service calls the observer on the database's thread; the
// accessors may be called from any thread at the same time. The frame hook
// runs on the calling (database) thread without the observer's lock, so it
// may call back into the service (PauseStream, Stop, Destroy); so does the
// check hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaServiceObserver.h"

namespace Nimbo {
namespace test {

// A copy of one delivered frame, with when and on which thread it came.
struct ReceivedFrame {
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
  std::thread::id thread;
  // ParseFrame's verdict on `bytes`.
  FrameStatus status = FrameStatus::kOk;

  // The parsed frame; its pointers point into this object's `bytes`.
  FrameView View() const;
  std::vector<std::uint8_t> Payload() const;
  bool IsEndOfStream() const;
  // The result code of an end-of-stream frame, -1 for any other frame.
  int EndOfStreamResult() const;
};

class RecordingObserver : public SearchMediaServiceObserver {
 public:
  // Runs inside OnStreamData after the frame was recorded; `index` counts
  // the frames received so far from 0.
  using FrameHook =
      std::function<void(SearchMediaService* service,
                         const ReceivedFrame& frame, std::size_t index)>;

  // Runs inside CheckStreamBuffer before it answers; `index` counts the
  // polls so far from 0.
  using CheckHook =
      std::function<void(SearchMediaService* service, std::size_t index)>;

  RecordingObserver() = default;
  ~RecordingObserver() override = default;
  RecordingObserver(const RecordingObserver&) = delete;
  RecordingObserver& operator=(const RecordingObserver&) = delete;

  int OnStreamData(SearchMediaService* service, std::uint8_t* frame) override;
  int CheckStreamBuffer(SearchMediaService* service) override;

  // OnStreamData answers these, one per frame, then `then`.
  void SetDataAnswers(std::vector<int> answers, int then = 0);
  // CheckStreamBuffer answers these, one per poll, then `then`.
  void SetCheckAnswers(std::vector<int> answers, int then = 0);
  void SetFrameHook(FrameHook hook);
  void SetCheckHook(CheckHook hook);
  // false: frames are counted and released, not copied (for benchmarks).
  void SetKeepFrames(bool keep);

  std::vector<ReceivedFrame> Frames() const;
  std::size_t FrameCount() const;
  std::size_t EndOfStreamCount() const;
  std::uint64_t ByteCount() const;
  // When each CheckStreamBuffer poll came.
  std::vector<std::chrono::steady_clock::time_point> CheckTimes() const;
  SearchMediaService* LastService() const;

  // false when the time ran out first.
  bool WaitForFrames(std::size_t n, std::chrono::milliseconds timeout);
  bool WaitForEndOfStream(std::chrono::milliseconds timeout);
  bool WaitForChecks(std::size_t n, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> dataAnswers_;  // Guarded by mutex_, as is all below.
  int dataThen_ = 0;
  std::deque<int> checkAnswers_;
  int checkThen_ = 0;
  FrameHook hook_;
  CheckHook checkHook_;
  bool keepFrames_ = true;
  std::vector<ReceivedFrame> frames_;
  std::size_t frameCount_ = 0;
  std::size_t endOfStreamCount_ = 0;
  std::uint64_t byteCount_ = 0;
  std::vector<std::chrono::steady_clock::time_point> checkTimes_;
  SearchMediaService* lastService_ = nullptr;
};

}  // namespace test
}  // namespace Nimbo
