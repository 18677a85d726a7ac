#include "nimbo-server/Cameras.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Nimbo/HostMedia/MotionRecord.h"
#include "Nimbo/HostMedia/Recorder.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/RetentionPolicy.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/SegmentStore.h"
#include "nimbo-server/CameraRetention.h"
#include "nimbo-server/RateWindow.h"

namespace nimbo_server {
namespace {

using Nimbo::HostMedia::InputText;
using Nimbo::HostMedia::RecordingEvent;
using Nimbo::RecordStore::Mutex;
using Nimbo::RecordStore::MutexLock;
using Steady = std::chrono::steady_clock;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Back-off of a recorder that ended with a fault other than a source that
// does not answer: doubling from the first to the last.
constexpr std::int64_t kFirstRestartMs = 1000;
constexpr std::int64_t kLastRestartMs = 30000;
// A recording source that sent nothing for this long is not counted as
// recording by the health (its recorder notices a stall only later).
constexpr std::int64_t kQuietMs = 3000;
// The longest a commit waits for the store's lock held by another writer.
constexpr int kLockWaitMs = 2000;
// A recording that ran this long starts its back-off anew.
constexpr std::int64_t kRanWellMs = 60000;

// `text` with every part of `url` that may hold a secret (its user info,
// its query) replaced by InputText's form of it.
std::string Redact(std::string text, const std::string& url) {
  const std::string shown = InputText(url);
  if (shown == url) return text;
  const auto replace = [&text](const std::string& secret,
                               const std::string& with) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + with.size())) {
      text.replace(at, secret.size(), with);
    }
  };
  replace(url, shown);
  const std::size_t hostStart = url.find("://");
  if (hostStart != std::string::npos) {
    const std::size_t at = url.rfind('@');
    if (at != std::string::npos && at > hostStart + 3) {
      replace(url.substr(hostStart + 3, at + 1 - hostStart - 3), "");
    }
    const std::size_t query = url.find_first_of("?#", hostStart);
    if (query != std::string::npos) replace(url.substr(query), "?...");
  }
  return text;
}

// The bytes of the segment files of `id` in the store folder `store`
// (STORE/media/<its 17-byte id in lower-case hex>/, SegmentStore.h). False
// when the stream has no folder yet.
bool SegmentFilesBytes(const std::string& store, const Nimbo::StreamId& id,
                       std::uint64_t* bytes) {
  std::uint8_t sid[17];
  Nimbo::RecordStore::EncodeStreamId(id, sid);
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (const std::uint8_t b : sid) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder =
      fs::path(store) / Nimbo::RecordStore::kSegmentMediaName / name;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  std::uint64_t sum = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".seg") continue;
    const std::uintmax_t size = it->file_size(ec);
    if (!ec) sum += size;
  }
  *bytes = sum;
  return true;
}

}  // namespace

// One source's recorder and its health. The thread runs RecordFile again
// and again until RequestStop; the recorder's hooks (on that thread) and
// Health (on any thread) meet under mutex_.
class Feed {
 public:
  enum class State { kConnecting, kRecording, kFailed, kStopped };

  // Where this recorder's motion goes, when it analyses the camera's.
  struct Motion {
    bool on = false;
    Nimbo::StreamId stream;
    std::string name;
  };

  Feed(std::string camera, std::string url, Nimbo::StreamId stream,
       std::string streamName, std::string store,
       std::function<void(const std::string&)> log, Motion motion)
      : camera_(std::move(camera)),
        url_(std::move(url)),
        stream_(stream),
        streamName_(std::move(streamName)),
        store_(std::move(store)),
        log_(std::move(log)),
        motion_(std::move(motion)) {}
  ~Feed() {
    RequestStop();
    Join();
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // The recorder commits what it holds and ends; Join waits for it.
  void RequestStop() EXCLUDES(mutex_) {
    stop_.store(true);
    { MutexLock lock(mutex_); }  // a Run between its check and its wait
    wake_.notify_all();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Recording, and a packet came within kQuietMs: a source that stops
  // sending is not recording long before the recorder's stall timeout.
  bool Recording() const EXCLUDES(mutex_) {
    const std::int64_t now = NowMs();
    MutexLock lock(mutex_);
    return state_ == State::kRecording && now - lastPacketMs_ <= kQuietMs;
  }

  nlohmann::json Health() const EXCLUDES(mutex_) {
    const std::int64_t now = NowMs();
    MutexLock lock(mutex_);
    nlohmann::json out;
    out["url"] = InputText(url_);
    out["id"] = Nimbo::HostMedia::FormatStreamId(stream_);
    out["stream"] = streamName_;
    static const char* const kStates[] = {"connecting", "recording", "failed",
                                          "stopped"};
    out["state"] = kStates[static_cast<int>(state_)];
    out["since"] = Nimbo::HostMedia::FormatTime(sinceMs_);
    out["error"] =
        lastError_.empty() ? nlohmann::json() : nlohmann::json(lastError_);
    out["retryInMs"] = state_ == State::kFailed && retryAtMs_ > now
                           ? nlohmann::json(retryAtMs_ - now)
                           : nlohmann::json();
    // Whole seconds before this one, back to when the recording began.
    const RateWindow::Rates rates = window_.Over(
        now, state_ == State::kRecording ? sinceMs_ : std::int64_t{0});
    out["framesPerSecond"] = rates.framesPerSecond;
    out["bitsPerSecond"] = rates.bitsPerSecond;
    out["quietMs"] =
        state_ == State::kRecording
            ? nlohmann::json(std::max<std::int64_t>(now - lastPacketMs_, 0))
            : nlohmann::json();
    out["lastCommit"] =
        lastCommitMs_ == 0
            ? nlohmann::json()
            : nlohmann::json(Nimbo::HostMedia::FormatTime(lastCommitMs_));
    out["lastCommitMs"] =
        lastCommitMs_ == 0 ? nlohmann::json() : nlohmann::json(lastCommitMs_);
    out["lagMs"] =
        lastCommitMs_ == 0 ? nlohmann::json() : nlohmann::json(lagMs_);
    out["commits"] = commits_;
    out["reconnections"] = reconnections_;
    out["restarts"] = restarts_;
    return out;
  }

  const Nimbo::StreamId& stream() const { return stream_; }

 private:
  void Log(const std::string& line) const { log_(Redact(line, url_)); }

  void SetState(State state, const std::string& error) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (state != state_) sinceMs_ = NowMs();
    state_ = state;
    lastError_ = Redact(error, url_);
  }

  void Observe(const RecordingEvent& event) EXCLUDES(mutex_) {
    const std::int64_t now = NowMs();
    MutexLock lock(mutex_);
    switch (event.kind) {
      case RecordingEvent::Kind::kSourceOpened:
        lastPacketMs_ = now;  // its first packet is due from now
        if (answered_) ++reconnections_;
        answered_ = true;
        if (state_ != State::kRecording) sinceMs_ = now;
        state_ = State::kRecording;
        lastError_.clear();
        break;
      case RecordingEvent::Kind::kSourceLost:
        sinceMs_ = now;
        state_ = State::kConnecting;
        lastError_ = Redact(event.text, url_);
        break;
      case RecordingEvent::Kind::kPacket:
        lastPacketMs_ = now;
        window_.Add(now, event.video, event.bytes);
        break;
      case RecordingEvent::Kind::kCommitted:
        ++commits_;
        lastCommitMs_ = event.timeMs;
        lagMs_ = now - event.timeMs;
        break;
    }
  }

  void Run() EXCLUDES(mutex_) {
    int faults = 0;  // in a row, of recordings whose source answered
    std::string lastSaid;
    while (!stop_.load()) {
      {
        MutexLock lock(mutex_);
        answered_ = false;
      }
      Nimbo::HostMedia::RecordRequest request;
      request.input = url_;
      request.db = store_;
      request.hasStream = true;
      request.stream = stream_;
      request.hasName = true;
      request.name = streamName_;
      request.stopRequested = [this] { return stop_.load(); };
      request.notice = [this](const std::string& line) {
        Log("camera '" + camera_ + "': " + line);
      };
      request.observe = [this](const RecordingEvent& e) { Observe(e); };
      request.loop = !Nimbo::HostMedia::IsLiveInput(url_);
      // A commit waits this long for another writer's lock (a prune, a
      // motion scan), then its records are held in memory and tried again;
      // so a stop's last commit waits no longer either.
      request.lockTimeoutMs = kLockWaitMs;
      if (motion_.on) {
        request.motion = true;
        request.hasMotionStream = true;
        request.motionStream = motion_.stream;
        request.motionName = motion_.name;
      }
      Nimbo::HostMedia::RecordOutcome outcome;
      std::string error;
      const Steady::time_point began = Steady::now();
      const bool ok = Nimbo::HostMedia::RecordFile(request, &outcome, &error);
      if (stop_.load()) {
        // What could not be committed at the stop (the store still locked).
        if (!ok) Log("camera '" + camera_ + "': at the stop: " + error);
        break;
      }
      bool answered = false;
      {
        MutexLock lock(mutex_);
        answered = answered_;
        ++restarts_;
      }
      // A live recording ends only when stopped: anything else is a fault.
      const std::string why =
          ok ? "the recording ended (" + outcome.ending + ")" : error;
      const std::int64_t ran =
          std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() -
                                                                began)
              .count();
      if (ran >= kRanWellMs) faults = 0;
      std::int64_t delay = Nimbo::HostMedia::kReopenPauseMs;
      if (answered) {
        delay =
            std::min(kFirstRestartMs << std::min(faults, 5), kLastRestartMs);
        ++faults;
      }
      SetState(answered ? State::kFailed : State::kConnecting, why);
      {
        MutexLock lock(mutex_);
        retryAtMs_ = NowMs() + delay;
      }
      // Said when it changes: a source that stays away would flood the log.
      if (why != lastSaid) {
        Log("camera '" + camera_ + "': " + why + "; starting again in " +
            std::to_string(delay) + " ms");
        lastSaid = why;
      }
      MutexLock lock(mutex_);
      const Steady::time_point until =
          Steady::now() + std::chrono::milliseconds(delay);
      while (!stop_.load() && Steady::now() < until) {
        lock.WaitFor(wake_, until - Steady::now());
      }
    }
    SetState(State::kStopped, std::string());
  }

  const std::string camera_;
  const std::string url_;  // holds its password: said only through Redact
  const Nimbo::StreamId stream_;
  const std::string streamName_;
  const std::string store_;
  const std::function<void(const std::string&)> log_;
  const Motion motion_;
  // Read by the recorder between packets, without the lock; atomic.
  std::atomic<bool> stop_{false};
  std::condition_variable wake_;
  std::thread thread_;

  mutable Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::kConnecting;
  std::int64_t sinceMs_ GUARDED_BY(mutex_) = NowMs();
  std::string lastError_ GUARDED_BY(mutex_);
  std::int64_t retryAtMs_ GUARDED_BY(mutex_) = 0;
  bool answered_ GUARDED_BY(mutex_) = false;  // in this RecordFile
  RateWindow window_ GUARDED_BY(mutex_);
  std::int64_t lastPacketMs_ GUARDED_BY(mutex_) = 0;
  std::int64_t lastCommitMs_ GUARDED_BY(mutex_) = 0;
  std::int64_t lagMs_ GUARDED_BY(mutex_) = 0;
  std::uint64_t commits_ GUARDED_BY(mutex_) = 0;
  std::uint64_t reconnections_ GUARDED_BY(mutex_) = 0;
  std::uint64_t restarts_ GUARDED_BY(mutex_) = 0;
};

struct Cameras::Camera {
  CameraConfig config;
  std::vector<std::unique_ptr<Feed>> feeds;  // its URL's, its second URL's
  // Its keep-days and keep-size (CameraRetention.h), as last applied.
  std::unique_ptr<Nimbo::RecordStore::RetentionKeeper> retention;
  std::int64_t retentionDays = -1;
  std::uint64_t retentionBytes = 0;
  std::string retentionInForce;
};

Cameras::Cameras(Options options, Nimbo::RecordStore::Database* sizes)
    : options_(std::move(options)), sizesStore_(sizes) {
  if (sizesStore_ != nullptr) {
    sizer_ = std::thread([this] { MeasureSizes(); });
  }
  floor_ = StartStoreFloor(
      options_.store, options_.minFree,
      [this](const std::string& line) { Log(line); }, &floorInForce_);
}

Cameras::~Cameras() {
  Stop();
  floor_.reset();
  {
    MutexLock lock(sizesMutex_);
    stopping_ = true;
  }
  sizesWake_.notify_all();
  if (sizer_.joinable()) sizer_.join();
}

void Cameras::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "nimbo-server: %s\n", line.c_str());
  }
}

void Cameras::Apply(const std::vector<CameraConfig>& cameras) {
  // The list is never empty for a moment: the cameras that stay are in it
  // throughout, a removed one leaves it at once, a restarted one shows its
  // old recorder until the new list is swapped in, once, under the lock.
  std::vector<std::unique_ptr<Camera>> removed;
  std::vector<Camera*> restarting;  // still owned by cameras_
  std::vector<std::string> started, stopped, restarted;
  {
    MutexLock lock(mutex_);
    std::vector<std::unique_ptr<Camera>> staying;
    for (auto& running : cameras_) {
      const auto next = std::find_if(cameras.begin(), cameras.end(),
                                     [&](const CameraConfig& c) {
                                       return c.name == running->config.name;
                                     });
      if (next == cameras.end()) {
        stopped.push_back(running->config.name);
        removed.push_back(std::move(running));
        continue;
      }
      if (SameRecording(*next, running->config)) {
        running->config = *next;  // its retention, as shown
      } else {
        restarted.push_back(running->config.name);
        restarting.push_back(running.get());
      }
      staying.push_back(std::move(running));
    }
    cameras_.swap(staying);
  }
  // Every stopping recorder commits at once; a restarted camera's new
  // recorder starts once its old one has gone, as one stream has one writer.
  // Only this thread changes cameras_, so `restarting` stays valid.
  for (auto& camera : removed) {
    for (auto& feed : camera->feeds) feed->RequestStop();
  }
  for (Camera* camera : restarting) {
    for (auto& feed : camera->feeds) feed->RequestStop();
  }
  removed.clear();  // joins each
  for (Camera* camera : restarting) {
    for (auto& feed : camera->feeds) feed->Join();
  }
  std::vector<std::unique_ptr<Camera>> fresh;
  for (const CameraConfig& config : cameras) {
    bool running = false;
    {
      MutexLock lock(mutex_);
      running =
          std::any_of(cameras_.begin(), cameras_.end(),
                      [&](const std::unique_ptr<Camera>& c) {
                        return c->config.name == config.name &&
                               std::find(restarting.begin(), restarting.end(),
                                         c.get()) == restarting.end();
                      });
    }
    if (running) continue;
    auto camera = std::make_unique<Camera>();
    camera->config = config;
    const auto log = [this](const std::string& line) { Log(line); };
    // The motion is the first stream's, analysed on the smaller picture.
    Feed::Motion motion;
    motion.on = config.motion;
    Nimbo::HostMedia::MotionStreamOf(config.stream, &motion.stream);
    motion.name = Nimbo::HostMedia::MotionStreamName(config.name);
    const bool onSecond = !config.secondUrl.empty();
    camera->feeds.push_back(std::make_unique<Feed>(
        config.name, config.url, config.stream, config.name, options_.store,
        log, onSecond ? Feed::Motion() : motion));
    if (onSecond) {
      Nimbo::StreamId second = config.stream;
      second.index = 1;
      camera->feeds.push_back(std::make_unique<Feed>(
          config.name, config.secondUrl, second, config.name + " (second)",
          options_.store, log, motion));
    }
    for (auto& feed : camera->feeds) feed->Start();
    if (std::find(restarted.begin(), restarted.end(), config.name) ==
        restarted.end()) {
      started.push_back(config.name);
    }
    fresh.push_back(std::move(camera));
  }
  // The new list, in the configuration's order; the old recorders of the
  // restarted cameras (ended) go after the lock.
  std::vector<std::unique_ptr<Camera>> old;
  std::size_t configured = 0;
  {
    MutexLock lock(mutex_);
    std::vector<std::unique_ptr<Camera>> next;
    for (const CameraConfig& config : cameras) {
      const auto take = [&](std::vector<std::unique_ptr<Camera>>& from) {
        for (auto& c : from) {
          if (c && c->config.name == config.name &&
              std::find(restarting.begin(), restarting.end(), c.get()) ==
                  restarting.end()) {
            next.push_back(std::move(c));
            return true;
          }
        }
        return false;
      };
      if (!take(cameras_)) take(fresh);
    }
    for (auto& c : cameras_) {
      if (c) old.push_back(std::move(c));
    }
    cameras_.swap(next);
    configured = cameras_.size();
  }
  old.clear();
  // Each camera's retention, started again only where it changed.
  for (auto& camera : cameras_) {
    const CameraConfig& c = camera->config;
    if (camera->retentionDays == c.keepDays &&
        camera->retentionBytes == c.keepBytes) {
      continue;
    }
    camera->retention.reset();
    std::string inForce;
    camera->retention = StartCameraRetention(
        options_.store, c, [this](const std::string& line) { Log(line); },
        &inForce);
    {
      // Json reads it under the lock, on a network thread.
      MutexLock lock(mutex_);
      camera->retentionInForce = std::move(inForce);
    }
    camera->retentionDays = c.keepDays;
    camera->retentionBytes = c.keepBytes;
  }
  const auto list = [](const char* what, const std::vector<std::string>& v) {
    std::string text;
    for (const std::string& name : v) text += (text.empty() ? "" : ", ") + name;
    return v.empty() ? std::string() : std::string("; ") + what + ": " + text;
  };
  Log("cameras: " + std::to_string(configured) + " configured" +
      list("started", started) + list("restarted", restarted) +
      list("stopped", stopped));
}

void Cameras::Stop() {
  std::vector<std::unique_ptr<Camera>> all;
  {
    MutexLock lock(mutex_);
    all.swap(cameras_);
  }
  for (auto& camera : all) {
    for (auto& feed : camera->feeds) feed->RequestStop();
  }
  all.clear();  // joins each
}

std::string Cameras::Json() const {
  std::map<std::string, std::uint64_t> sizes;
  {
    MutexLock lock(sizesMutex_);
    sizes = sizes_;
  }
  nlohmann::json list = nlohmann::json::array();
  MutexLock lock(mutex_);
  for (const auto& camera : cameras_) {
    const CameraConfig& c = camera->config;
    nlohmann::json out = camera->feeds.front()->Health();
    out["name"] = c.name;
    const auto size = [&](const Feed& feed) {
      const auto found =
          sizes.find(Nimbo::HostMedia::FormatStreamId(feed.stream()));
      return found == sizes.end() ? nlohmann::json()
                                  : nlohmann::json(found->second);
    };
    out["bytesOnDisk"] = size(*camera->feeds.front());
    nlohmann::json motion;
    motion["on"] = c.motion;
    if (c.motion) {
      Nimbo::StreamId id;
      Nimbo::HostMedia::MotionStreamOf(c.stream, &id);
      motion["stream"] = Nimbo::HostMedia::FormatStreamId(id);
      motion["analysed"] = camera->feeds.size() > 1 ? "second" : "first";
    }
    out["motion"] = motion;
    if (camera->feeds.size() > 1) {
      out["second"] = camera->feeds[1]->Health();
      out["second"]["bytesOnDisk"] = size(*camera->feeds[1]);
    }
    nlohmann::json retention;
    retention["keepDays"] =
        c.keepDays > 0 ? nlohmann::json(c.keepDays) : nlohmann::json();
    retention["keepSize"] =
        c.keepBytes > 0 ? nlohmann::json(c.keepSize) : nlohmann::json();
    retention["keepBytes"] =
        c.keepBytes > 0 ? nlohmann::json(c.keepBytes) : nlohmann::json();
    retention["inForce"] = camera->retentionInForce;
    out["retention"] = retention;
    list.push_back(std::move(out));
  }
  nlohmann::json body;
  body["cameras"] = std::move(list);
  // Only where the configuration names a floor.
  if (!options_.minFree.empty()) body["minFree"] = floorInForce_;
  // A byte that is not UTF-8 (in an error FFmpeg gave) is replaced, not
  // thrown on a network thread.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t Cameras::Count() const {
  MutexLock lock(mutex_);
  return cameras_.size();
}

std::vector<std::string> Cameras::NotRecording() const {
  std::vector<std::string> names;
  MutexLock lock(mutex_);
  for (const auto& camera : cameras_) {
    for (const auto& feed : camera->feeds) {
      if (!feed->Recording()) {
        names.push_back(camera->config.name);
        break;
      }
    }
  }
  return names;
}

void Cameras::MeasureSizes() {
  Nimbo::RecordStore::StreamDetailOptions options;
  options.maxGaps = 0;
  options.byteSample = 256;
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(options_.store, ec);
  Steady::time_point describeAt = Steady::now();
  for (;;) {
    std::map<std::string, std::uint64_t> sizes;
    bool measured = false;
    if (folder) {
      // A stream's size is the sum of its segment files' (SegmentStore.h):
      // a few stats per stream, the stop looked at between streams.
      std::vector<Nimbo::StreamId> streams;
      {
        MutexLock lock(mutex_);
        for (const auto& camera : cameras_) {
          for (const auto& feed : camera->feeds) {
            streams.push_back(feed->stream());
          }
        }
      }
      measured = true;
      for (const Nimbo::StreamId& id : streams) {
        {
          MutexLock lock(sizesMutex_);
          if (stopping_) return;
        }
        std::uint64_t bytes = 0;
        if (SegmentFilesBytes(options_.store, id, &bytes)) {
          sizes[Nimbo::HostMedia::FormatStreamId(id)] = bytes;
        }
      }
    } else if (Steady::now() >= describeAt) {
      // A single file or a server: the index is walked, so seldom.
      std::vector<Nimbo::RecordStore::StreamDetails> streams;
      std::string error;
      if (sizesStore_->DescribeStreams(&streams, &error, options)) {
        for (const auto& s : streams) {
          sizes[Nimbo::HostMedia::FormatStreamId(s.summary.info.id)] = s.bytes;
        }
        measured = true;
      }
      describeAt = Steady::now() +
                   std::max(options_.sizeInterval, options_.describeInterval);
    }
    MutexLock lock(sizesMutex_);
    if (measured) sizes_ = std::move(sizes);
    const Steady::time_point until = Steady::now() + options_.sizeInterval;
    while (!stopping_ && Steady::now() < until) {
      lock.WaitFor(sizesWake_, until - Steady::now());
    }
    if (stopping_) return;
  }
}

}  // namespace nimbo_server
