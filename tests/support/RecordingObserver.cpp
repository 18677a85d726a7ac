/*
 * Turns each delivered frame into an owned ReceivedFrame, updates counters under one mutex, wakes
 * waiting tests and then runs the test's hook with the mutex released. Polls take the same path
 * with their own script, hook and list of times. The Wait methods share one condition variable and
 * test totals counted since construction, so an event that came before the wait still satisfies
 * it.
 */
#include "RecordingObserver.h"

#include <utility>

namespace Nimbo {
namespace test {

// Parses anew at each call instead of storing a view: a stored one would still point into the old
// vector after a ReceivedFrame is copied. Don't use the view after this object is gone or its
// bytes change.
FrameView ReceivedFrame::View() const {
  FrameView view;
  ParseFrame(bytes.data(), bytes.size(), &view);
  return view;
}

// Copies the payload out, so the result may outlive this object. A null payload pointer gives an
// empty vector.
std::vector<std::uint8_t> ReceivedFrame::Payload() const {
  const FrameView view = View();
  if (view.payload == nullptr) return {};
  return std::vector<std::uint8_t>(view.payload,
                                   view.payload + view.payloadLength);
}

bool ReceivedFrame::IsEndOfStream() const { return View().endOfStream; }

int ReceivedFrame::EndOfStreamResult() const {
  const FrameView view = View();
  return view.endOfStream ? view.resultCode : -1;
}

int RecordingObserver::OnStreamData(SearchMediaService* service,
                                    std::uint8_t* frame) {
  ReceivedFrame received;
  // No length is passed in, so the size comes from the frame's own header. The copy must precede
  // ReleaseFrame; the parsing uses the copy.
  received.bytes.assign(frame, frame + FrameSizeFromHeader(frame));
  FrameView view;
  received.status =
      ParseFrame(received.bytes.data(), received.bytes.size(), &view);
  received.at = std::chrono::steady_clock::now();
  received.thread = std::this_thread::get_id();
  ReleaseFrame(frame);

  FrameHook hook;
  std::size_t index = 0;
  int answer = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    index = frameCount_++;
    if (view.endOfStream) ++endOfStreamCount_;
    byteCount_ += received.bytes.size();
    lastService_ = service;
    // With answers {5, 6} and then 0, four frames are answered 5, 6, 0, 0.
    answer = dataThen_;
    if (!dataAnswers_.empty()) {
      answer = dataAnswers_.front();
      dataAnswers_.pop_front();
    }
    // The hook is copied under the lock, so SetFrameHook can replace it while the old one still
    // runs.
    hook = hook_;
    if (keepFrames_) frames_.push_back(received);
  }
  // Waiters are woken before the hook runs, so a satisfied wait doesn't mean that the hook has
  // finished.
  changed_.notify_all();
  if (hook) hook(service, received, index);
  return answer;
}

int RecordingObserver::CheckStreamBuffer(SearchMediaService* service) {
  int answer = 0;
  CheckHook hook;
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the push, so the first poll has index 0.
    index = checkTimes_.size();
    hook = checkHook_;
    checkTimes_.push_back(std::chrono::steady_clock::now());
    lastService_ = service;
    answer = checkThen_;
    if (!checkAnswers_.empty()) {
      answer = checkAnswers_.front();
      checkAnswers_.pop_front();
    }
  }
  changed_.notify_all();
  if (hook) hook(service, index);
  return answer;
}

// Replaces whatever is left of an earlier script.
void RecordingObserver::SetDataAnswers(std::vector<int> answers, int then) {
  std::lock_guard<std::mutex> lock(mutex_);
  dataAnswers_.assign(answers.begin(), answers.end());
  dataThen_ = then;
}

void RecordingObserver::SetCheckAnswers(std::vector<int> answers, int then) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkAnswers_.assign(answers.begin(), answers.end());
  checkThen_ = then;
}

void RecordingObserver::SetFrameHook(FrameHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void RecordingObserver::SetCheckHook(CheckHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkHook_ = std::move(hook);
}

void RecordingObserver::SetKeepFrames(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepFrames_ = keep;
}

std::vector<ReceivedFrame> RecordingObserver::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::size_t RecordingObserver::FrameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameCount_;
}

std::size_t RecordingObserver::EndOfStreamCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endOfStreamCount_;
}

std::uint64_t RecordingObserver::ByteCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return byteCount_;
}

std::vector<std::chrono::steady_clock::time_point>
RecordingObserver::CheckTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checkTimes_;
}

SearchMediaService* RecordingObserver::LastService() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastService_;
}

// `n` is a total, not a number of further frames: after 3 frames, waiting for 3 returns true at
// once.
bool RecordingObserver::WaitForFrames(std::size_t n,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frameCount_ >= n; });
}

bool RecordingObserver::WaitForEndOfStream(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return endOfStreamCount_ > 0; });
}

bool RecordingObserver::WaitForChecks(std::size_t n,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return checkTimes_.size() >= n; });
}

}  // namespace test
}  // namespace Nimbo
