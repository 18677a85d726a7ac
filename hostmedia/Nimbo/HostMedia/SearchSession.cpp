/*
 * Runs searches on a record store through a SearchMediaService and measures what each one
 * delivers. The service hands frames to Receiver, which pushes them into the queue of the current
 * Run; a FrameWriter thread pops, counts, writes and releases them. Run starts the writer,
 * attaches the queue, sends the command and waits for the read to end, then detaches, closes and
 * joins in that order. Open comes first, then Begin, then a Run for each command, then End.
 */
#include "Nimbo/HostMedia/SearchSession.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/HostMedia/FrameQueue.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "Platform/MediaService/MediaDesc.h"
#include "Platform/MediaService/MediaFrame.h"
#include "Platform/MediaService/SearchMediaServiceObserver.h"

namespace Nimbo {
namespace HostMedia {

using Nimbo::SearchMediaService;

// The host's observer: hands every frame to the current read's queue.
// Called on the database's thread; Attach and Detach on the host's.
class Receiver : public Nimbo::SearchMediaServiceObserver {
 public:
  void Attach(FrameQueue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = queue;
  }
  // Takes the same mutex as the callbacks, so once it returns no callback still uses the old queue
  // and Run may destroy it.
  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = nullptr;
  }

  int OnStreamData(SearchMediaService*, std::uint8_t* frame) override {
    if (frame == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    received_.fetch_add(1);
    if (queue_ == nullptr) {
      // No read is being received (none should deliver now): the frame is
      // ours all the same.
      Nimbo::ReleaseFrame(frame);
      return 0;
    }
    // The size is read before Push because the writer thread may release the frame as soon as it
    // is queued.
    const std::size_t size =
        static_cast<std::size_t>(Nimbo::FrameSizeFromHeader(frame));
    // The frame is queued in either case; busy only asks the service to hold back. The wait runs
    // with mutex_ held, so Detach can block for about kRoomWait.
    if (queue_->Push(frame, size) &&
        !queue_->WaitForRoom(SearchSession::kRoomWait)) {
      busy_.fetch_add(1);
      return Nimbo::ResultObserverBusy;
    }
    return 0;
  }

  int CheckStreamBuffer(SearchMediaService*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    polls_.fetch_add(1);
    if (queue_ == nullptr || queue_->Drained()) return 0;
    return Nimbo::ResultObserverBusy;
  }

  std::uint64_t received() const { return received_.load(); }
  std::uint64_t busy() const { return busy_.load(); }
  std::uint64_t polls() const { return polls_.load(); }

 private:
  std::mutex mutex_;
  FrameQueue* queue_ = nullptr;  // Guarded by mutex_.
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> busy_{0};
  std::atomic<std::uint64_t> polls_{0};
};

namespace {

// Drains a read's queue on its own thread: counts each frame, writes it to
// the frames file if there is one, and releases it.
class FrameWriter {
 public:
  FrameWriter(FrameQueue& queue, std::uint64_t clientSessionId, int delayMs,
              std::FILE* out,
              std::function<void(const std::uint8_t*, std::size_t)> sink)
      : queue_(queue),
        clientSessionId_(clientSessionId),
        delayMs_(delayMs),
        out_(out),
        sink_(std::move(sink)) {}

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Read after Join.
  const SearchSummary& summary() const { return summary_; }
  bool writeFailed() const { return writeFailed_; }
  int writeErrno() const { return writeErrno_; }

 private:
  void Loop() {
    std::size_t size = 0;
    // A null from Pop is the only way out of this loop, which is why Run closes the queue before
    // it joins.
    while (std::uint8_t* frame = queue_.Pop(&size)) {
      Count(frame, size);
      // After a failed write the file gets no more frames, but they are still popped, counted and
      // released so that the read can go on. errno is saved here because each thread has its own.
      if (out_ != nullptr && !writeFailed_ &&
          std::fwrite(frame, 1, size, out_) != size) {
        writeFailed_ = true;
        writeErrno_ = errno;
      }
      if (sink_) sink_(frame, size);
      Nimbo::ReleaseFrame(frame);
      if (delayMs_ > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
      }
    }
  }

  // Puts each frame into exactly one of malformed, end of stream, video, audio or data; media
  // frames also get one of three positions. With 10 frames, 1 malformed and 1 end of stream, the
  // media counts add up to 8 and so do the positions. A frame of another session is still counted
  // by kind.
  void Count(const std::uint8_t* frame, std::size_t size) {
    SearchSummary& s = summary_;
    ++s.frames;
    s.bytes += size;
    Nimbo::FrameView view;
    if (Nimbo::ParseFrame(frame, size, &view) != Nimbo::FrameStatus::kOk) {
      ++s.malformed;
      return;
    }
    if (!view.hasClientSessionId || view.clientSessionId != clientSessionId_) {
      ++s.otherSession;
    }
    if (view.endOfStream) {
      ++s.endOfStream;
      s.endOfStreamResult = view.resultCode;
      s.endOfStreamTime = view.timestamp;
      return;
    }
    if (s.endOfStream != 0) ++s.afterEndOfStream;
    switch (view.mediaType) {
      case Nimbo::kFrameVideo: {
        ++s.video;
        Nimbo::VideoEncDesc desc;
        if (Nimbo::DecodeFrom(view.descriptor,
                              Nimbo::FrameLayout::kDescriptor.size, desc) &&
            desc.keyFrame != 0) {
          ++s.keyFrames;
        }
        break;
      }
      case Nimbo::kFrameAudio:
        ++s.audio;
        break;
      default:
        ++s.data;
        break;
    }
    switch (view.position) {
      case Nimbo::kFrameBeforeRange:
        ++s.beforeRange;
        break;
      case Nimbo::kFrameInRange:
        ++s.inRange;
        break;
      default:
        ++s.pastEnd;
        break;
    }
    // The first media frame seeds minimum and maximum, or their initial 0 would remain the minimum
    // of positive timestamps. First and last follow arrival: 300, 200, 100 gives first 300, last
    // 100, minimum 100, maximum 300.
    if (!s.hasTimes) {
      s.hasTimes = true;
      s.firstTime = s.minTime = s.maxTime = view.timestamp;
    }
    s.lastTime = view.timestamp;
    if (view.timestamp < s.minTime) s.minTime = view.timestamp;
    if (view.timestamp > s.maxTime) s.maxTime = view.timestamp;
    s.streams.insert(view.streamId);
  }

  FrameQueue& queue_;
  const std::uint64_t clientSessionId_;
  const int delayMs_;
  std::FILE* const out_;
  const std::function<void(const std::uint8_t*, std::size_t)> sink_;
  std::thread thread_;
  SearchSummary summary_;  // The writer thread's until Join.
  bool writeFailed_ = false;
  int writeErrno_ = 0;
};

std::uint64_t RandomId() {
  std::random_device device;
  std::uint64_t v = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  // Zero is never returned; it becomes 1.
  return v == 0 ? 1 : v;
}

// "60 s", or "150 ms" for a time that is not whole seconds.
std::string DurationText(std::chrono::milliseconds d) {
  const long long ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                        : std::to_string(ms) + " ms";
}

std::string ServiceError(const char* what, int rc) {
  return std::string(what) + " answered " + std::to_string(rc) + " (" +
         ResultText(rc) + ")";
}

}  // namespace

std::unique_ptr<SearchSession> SearchSession::Open(const std::string& store,
                                                   std::string* error) {
  std::unique_ptr<Nimbo::RecordStore::Database> db =
      Nimbo::RecordStore::Database::Open(store, error);
  if (!db) return nullptr;
  std::unique_ptr<SearchSession> session(
      new SearchSession(std::move(db), store));
  if (!session->db_->ListStreams(&session->streams_, error)) return nullptr;
  for (const auto& stream : session->streams_) {
    StreamCodecs codecs;
    // A stream whose codec bytes do not decode stays in streams_ but gets no entry in codecs_, so
    // a lookup by its id can miss.
    if (DecodeStreamCodecs(stream.info.codec, &codecs)) {
      session->codecs_[stream.info.id] = codecs;
    }
  }
  return session;
}

SearchSession::SearchSession(std::unique_ptr<Nimbo::RecordStore::Database> db,
                             std::string path)
    : display_(Nimbo::RecordStore::StoreDisplayName(path)),
      db_(std::move(db)) {}

SearchSession::~SearchSession() { End(); }

bool SearchSession::Begin(std::string* error) {
  watched_ = std::make_unique<WatchedDatabase>(*db_);
  receiver_ = std::make_unique<Receiver>();
  service_ = std::make_unique<SearchMediaService>(*watched_);
  service_->SetObserver(receiver_.get());
  clientSessionId_ = RandomId();
  // The setters answer 1 for success, while Create and Start below answer 0. After a failure
  // service_ stays set, so End still destroys it.
  if (service_->SetSessionId(RandomId()) != 1 ||
      service_->SetClientSessionId(clientSessionId_) != 1 ||
      service_->SetStreamFlowId(1) != 1) {
    *error = "the search service refused its session ids";
    return false;
  }
  int rc = service_->Create();
  if (rc != 0) {
    *error = "cannot search " + display_ + ": " + ServiceError("Create", rc);
    return false;
  }
  rc = service_->Start();
  if (rc != 0) {
    *error = "cannot search " + display_ + ": " + ServiceError("Start", rc);
    return false;
  }
  return true;
}

bool SearchSession::Run(Nimbo::MediaService::Command* command,
                        const ReadOptions& options, SearchSummary* summary,
                        std::string* error) {
  std::FILE* out = nullptr;
  if (!options.framesPath.empty()) {
    // Opened before the writer starts, so this failure can return with no thread to join.
    out = std::fopen(options.framesPath.c_str(), "wb");
    if (out == nullptr) {
      *error =
          "cannot write " + options.framesPath + ": " + std::strerror(errno);
      return false;
    }
  }
  FrameQueue queue(options.queueFrames, options.queueBytes);
  FrameWriter writer(queue, clientSessionId_, options.writerDelayMs, out,
                     options.frameSink);
  // No early return may come between here and Join: destroying a std::thread that is still
  // joinable ends the process. A refused search therefore only clears ok and falls through to the
  // cleanup.
  writer.Start();
  // Must precede StartStream, since a frame that arrives with no queue attached is released and
  // missing from the summary.
  receiver_->Attach(&queue);
  // The counters run on across reads, so their values are taken here and subtracted at the end.
  // Completed reads are sampled before StartStream too, so that a read which ends before the wait
  // begins is still noticed.
  const std::uint64_t busyBefore = receiver_->busy();
  const std::uint64_t pollsBefore = receiver_->polls();
  const std::uint64_t readsBefore = watched_->CompletedReads();
  const auto start = std::chrono::steady_clock::now();

  bool ok = true;
  const int rc = service_->StartStream(command);
  if (rc != 0) {
    *error = "the search was refused: " + ServiceError("StartStream", rc);
    ok = false;
  } else {
    // Frames received and frames the writer took: while the service waits
    // for a full queue to drain, only the second moves.
    auto moved = [&] { return receiver_->received() + queue.popped(); };
    std::uint64_t seen = moved();
    auto lastProgress = std::chrono::steady_clock::now();
    bool stopped = false;
    while (!watched_->WaitForReadAfter(readsBefore,
                                       std::chrono::milliseconds(200))) {
      const auto now = std::chrono::steady_clock::now();
      if (options.progress) options.progress(receiver_->received());
      if (moved() != seen) {
        seen = moved();
        lastProgress = now;
      }
      // After a stop request the loop goes on waiting for the read to end, without asking again;
      // the stall limit still bounds that wait.
      if (!stopped && options.stopRequested && options.stopRequested()) {
        *error = "interrupted";
        ok = false;
        stopped = true;
        service_->Stop();
      } else if (now - lastProgress > options.stallTimeout) {
        *error = "the read stalled: no frame for " +
                 DurationText(options.stallTimeout);
        ok = false;
        service_->Stop();
        break;
      }
    }
  }

  // Detach keeps new frames out of the queue, Close lets the writer's Pop return null, and Join
  // makes the writer's results readable on this thread.
  receiver_->Detach();
  queue.Close();
  writer.Join();
  const auto end = std::chrono::steady_clock::now();
  if (out != nullptr) {
    const bool closeFailed = std::fclose(out) != 0;
    // An earlier error is kept. fclose is checked as well because it flushes buffered data and can
    // fail where fwrite did not.
    if (ok && (writer.writeFailed() || closeFailed)) {
      *error =
          "cannot write " + options.framesPath + ": " +
          std::strerror(writer.writeFailed() ? writer.writeErrno() : errno);
      ok = false;
    }
  }
  SearchSummary s = writer.summary();
  s.busyAnswers = receiver_->busy() - busyBefore;
  s.bufferPolls = receiver_->polls() - pollsBefore;
  s.peakQueue = queue.peakFrames();
  // Includes the time the writer took to empty the queue after the read ended.
  s.seconds = std::chrono::duration<double>(end - start).count();
  *summary = s;
  return ok;
}

// A second call finds service_ empty and does nothing. The service is destroyed here while the
// receiver and the database it uses still exist.
void SearchSession::End() {
  if (service_) {
    service_->StopStream(nullptr);
    service_->Destroy();
    service_.reset();
  }
}

}  // namespace HostMedia
}  // namespace Nimbo
