#include "nimbo-server/PlayerSession.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"

namespace nimbo_server {
namespace {

struct FrameDeleter {
  void operator()(std::uint8_t* frame) const { Nimbo::ReleaseFrame(frame); }
};
using FramePtr = std::unique_ptr<std::uint8_t, FrameDeleter>;

// Most streams one viewer may read at once.
constexpr std::size_t kMaxStreamsPerSession = 16;

std::string TextMessage(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool StartsRead(PlayerCommand::Type type) {
  using Type = PlayerCommand::Type;
  return type == Type::kPlay || type == Type::kSeek || type == Type::kAdd ||
         type == Type::kRemove;
}

std::int64_t EndStamp(std::int64_t to, std::int32_t direction) {
  return direction == 1 ? to + 1 : to - 1;
}

}  // namespace

PlayerSession::PlayerSession(Nimbo::Ferrow::Database& database,
                             SessionSettings settings,
                             std::shared_ptr<SessionSink> sink)
    : settings_(std::move(settings)),
      sink_(std::move(sink)),
      service_(database) {}

PlayerSession::~PlayerSession() { Close(); }

bool PlayerSession::Open(std::string* error) {
  service_.SetObserver(this);
  // The ids go in before Start: the service refuses them once started.
  service_.SetSessionId(settings_.clientSessionId);
  service_.SetClientSessionId(settings_.clientSessionId);
  service_.SetStreamFlowId(settings_.streamFlowId);
  const int created = service_.Create();
  if (created != Nimbo::ResultOk) {
    *error =
        "the store offers no read (result " + std::to_string(created) + ")";
    return false;
  }
  service_.Start();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  sink_->SendText(TextMessage({{"type", "hello"},
                               {"windowBytes", settings_.windowBytes},
                               {"windowMs", settings_.windowMs}}));
  return true;
}

void PlayerSession::Close() {
  if (closed_.exchange(true)) return;
  service_.Destroy();
}

bool PlayerSession::Handle(const PlayerCommand& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (StartsRead(command.type) && (!newestBegan_ || !parked_.empty())) {
    if (parked_.size() >= kMaxParked) {
      return Error("Too many commands wait for the store; send fewer.");
    }
    parked_.push_back(command);
    return true;
  }
  return Execute(command);
}

bool PlayerSession::Execute(const PlayerCommand& command) {
  using Type = PlayerCommand::Type;
  switch (command.type) {
    case Type::kPlay: {
      if (command.streams.size() > kMaxStreamsPerSession) {
        return Error("A viewer reads at most " +
                     std::to_string(kMaxStreamsPerSession) + " streams.");
      }
      Wanted w;
      w.streams.insert(command.streams.begin(), command.streams.end());
      w.from = command.from;
      w.to = command.to;
      w.keyFramesOnly = command.keyFramesOnly;
      w.mode =
          command.keyFramesOnly ? Nimbo::RecordStore::kModeKeyFramesOnly : -1;
      w.direction = command.direction;
      return StartRead(std::move(w));
    }
    case Type::kSeek: {
      if (!playing_) return Error("Nothing is playing: send \"play\" first.");
      if (wanted_.direction == 1 && command.from > command.to) {
        return Error("Reading forward needs \"from\" <= \"to\".");
      }
      if (wanted_.direction == 0 && command.from < command.to) {
        return Error("Reading backward needs \"from\" >= \"to\".");
      }
      Wanted w = wanted_;
      w.from = command.from;
      w.to = command.to;
      return StartRead(std::move(w));
    }
    case Type::kAdd: {
      if (!playing_) return Error("Nothing is playing: send \"play\" first.");
      Wanted w = wanted_;
      w.streams.insert(command.streams.begin(), command.streams.end());
      if (w.streams.size() > kMaxStreamsPerSession) {
        return Error("A viewer reads at most " +
                     std::to_string(kMaxStreamsPerSession) + " streams.");
      }
      return StartRead(std::move(w));
    }
    case Type::kRemove: {
      if (!playing_) return Error("Nothing is playing: send \"play\" first.");
      Wanted w = wanted_;
      for (const Nimbo::StreamId& id : command.streams) {
        if (w.streams.erase(id) == 0) {
          return Error("Stream " + StreamIdText(id) + " is not playing.");
        }
      }
      if (!w.streams.empty()) return StartRead(std::move(w));
      // The last one: the service stops, and its read ends without an
      // end-of-stream frame.
      service_.StopStream(nullptr);
      started_ = false;
      playing_ = false;
      outstanding_.clear();
      newestBegan_ = true;
      if (packager_) packager_->Flush();
      packager_.reset();
      liveRead_ = 0;
      return true;
    }
    case Type::kPause:
      service_.PauseStream(1);
      return true;
    case Type::kResume:
      service_.ResumeStream(1);
      return true;
    case Type::kAck:
      return Ack(command);
  }
  return Error("Unknown command.");
}

bool PlayerSession::StartRead(Wanted w) {
  // An end time of its own: no outstanding read ends at the same stamp, and
  // the service's current read is not matched (it would merge the streams).
  auto taken = [&](std::int64_t to) {
    if (to == serviceTo_) return true;
    const std::int64_t stamp = EndStamp(to, w.direction);
    for (const Outstanding& o : outstanding_) {
      if (o.endStamp == stamp) return true;
    }
    return false;
  };
  const std::int64_t step = w.direction == 1 ? 1 : -1;
  std::int64_t to = w.to;
  for (int i = 0; i < 64 && taken(to); ++i) to += step;
  if (to < 1 || to > kMaxTime || taken(to)) {
    return Error("The read's end time is out of range.");
  }
  w.to = to;
  if (!started_) {
    // A remove of the last stream stopped the service.
    service_.Start();
    started_ = true;
  }
  Nimbo::MediaService::Command read;
  read.streamSet1 = w.streams;
  read.beginTime = w.from;
  read.endTime = w.to;
  read.mode = w.mode;
  read.direction = w.direction;
  const int result = service_.StartStream(&read);
  if (result != Nimbo::ResultOk) {
    return Error("The store refused the read (result " +
                 std::to_string(result) + ").");
  }
  serviceTo_ = w.to;
  Outstanding o;
  o.id = ++nextReadId_;
  o.endStamp = EndStamp(w.to, w.direction);
  o.direction = static_cast<std::uint8_t>(
      w.direction == 1 ? Nimbo::kFrameForward : Nimbo::kFrameBackward);
  o.wanted = w;
  outstanding_.push_back(o);
  newestBegan_ = false;
  wanted_ = std::move(w);
  playing_ = true;
  return true;
}

bool PlayerSession::Ack(const PlayerCommand& command) {
  if (command.bytes > sentBytes_.load()) {
    return Error("\"ack\" counts more bytes than were sent.");
  }
  if (command.bytes < ackedBytes_.load()) {
    return Error("\"ack\" counts fewer bytes than the one before.");
  }
  ackedBytes_.store(command.bytes);
  if (command.read != 0) {
    shownRead_ = command.read;
    shown_ = command.shown;
  }
  return true;
}

bool PlayerSession::Error(const std::string& message) {
  sink_->SendText(TextMessage({{"type", "error"}, {"message", message}}));
  return false;
}

void PlayerSession::Began(const Outstanding& newest) {
  newestBegan_ = true;
  liveRead_ = newest.id;
  const Wanted& w = newest.wanted;
  nlohmann::json streams = nlohmann::json::array();
  for (const Nimbo::StreamId& id : w.streams)
    streams.push_back(StreamIdText(id));
  sink_->SendText(TextMessage({{"type", "read"},
                               {"read", newest.id},
                               {"streams", streams},
                               {"from", w.from},
                               {"to", w.to},
                               {"direction", w.direction},
                               {"keyFramesOnly", w.keyFramesOnly}}));
  const bool mp4 = w.direction == 1 && !w.keyFramesOnly;
  packager_ = std::make_unique<MediaPackager>(
      mp4 ? MediaPackager::Form::kFragmentedMp4 : MediaPackager::Form::kFrames,
      &settings_.codecs,
      [this](std::string message, std::int64_t time) {
        sentBytes_.fetch_add(message.size());
        if (!sentAny_) {
          sentLow_ = sentHigh_ = time;
          sentAny_ = true;
        }
        sentLow_ = std::min(sentLow_, time);
        sentHigh_ = std::max(sentHigh_, time);
        sink_->SendBinary(std::move(message));
      },
      [this](const std::string& sentence) { Error(sentence); });
  passedEnd_ = false;
  deliveredInRange_ = false;
  sentAny_ = false;
}

void PlayerSession::RunParked() {
  while (!parked_.empty() && newestBegan_) {
    const PlayerCommand command = std::move(parked_.front());
    parked_.pop_front();
    Execute(command);  // sends its own error
  }
}

void PlayerSession::EndOfStream(const Nimbo::FrameView& view) {
  auto it = std::find_if(
      outstanding_.begin(), outstanding_.end(), [&](const Outstanding& o) {
        return o.endStamp == view.timestamp && o.direction == view.direction;
      });
  if (it == outstanding_.end()) return;  // a read that was stopped
  const Outstanding ended = *it;
  // Reads before it were dropped or have ended unseen: none can deliver.
  outstanding_.erase(outstanding_.begin(), it + 1);
  if (!outstanding_.empty()) return;
  if (!newestBegan_) Began(ended);  // a read without a frame
  if (packager_) packager_->Flush();
  sink_->SendText(TextMessage(
      {{"type", "end"}, {"read", ended.id}, {"result", view.resultCode}}));
  packager_.reset();
}

void PlayerSession::Deliver(const Nimbo::FrameView& view) {
  // Frames of a replaced read still arriving, or of a stopped one.
  if (outstanding_.size() != 1) return;
  if (!newestBegan_) Began(outstanding_.back());
  if (view.position == Nimbo::kFramePastEnd) {
    if (wanted_.direction == 1) {
      // Forward, nothing after this frame is in the range. Past-end frames
      // before any frame of the range are the rest of a stopped read's
      // record (or the range is empty): not this read's end.
      if (deliveredInRange_) EndPastRange();
      return;
    }
    // Backward, a key-frame group may still reach back into the range; the
    // read goes on to the end of the store.
    if (!passedEnd_ && packager_) packager_->Flush();
    passedEnd_ = true;
    return;
  }
  deliveredInRange_ = true;
  if (packager_) packager_->Add(view);
}

void PlayerSession::EndPastRange() {
  // The service would read on to the end of the store, and be held (and
  // poll) while the page plays what it has: the read ends here instead.
  const std::uint64_t id = outstanding_.back().id;
  service_.StopStream(nullptr);
  started_ = false;
  outstanding_.clear();
  newestBegan_ = true;
  if (packager_) packager_->Flush();
  packager_.reset();
  sink_->SendText(TextMessage(
      {{"type", "end"}, {"read", id}, {"result", Nimbo::ResultOk}}));
}

int PlayerSession::OnStreamData(Nimbo::SearchMediaService*,
                                std::uint8_t* frame) {
  FramePtr owned(frame);
  const std::uint64_t size = Nimbo::FrameSizeFromHeader(frame);
  Nimbo::FrameView view;
  std::lock_guard<std::mutex> lock(mutex_);
  if (Nimbo::ParseFrame(frame, static_cast<std::size_t>(size), &view) !=
      Nimbo::FrameStatus::kOk) {
    Error("The service made a bad frame.");
    return Nimbo::ResultOk;
  }
  if (view.endOfStream) {
    EndOfStream(view);
  } else {
    Deliver(view);
  }
  RunParked();
  if (BehindBytes() > settings_.windowBytes || AheadMs() > settings_.windowMs) {
    busyAnswers_.fetch_add(1);
    return Nimbo::ResultObserverBusy;
  }
  return Nimbo::ResultOk;
}

std::int64_t PlayerSession::AheadMs() const {
  // Once the page has reported a picture of the read being sent (a viewer
  // that acks bytes only is held by bytes only).
  if (liveRead_ == 0 || !sentAny_ || outstanding_.size() != 1 ||
      shownRead_ != liveRead_) {
    return 0;
  }
  return wanted_.direction == 1 ? sentHigh_ - shown_ : shown_ - sentLow_;
}

std::uint64_t PlayerSession::BehindBytes() const {
  // Bytes the sink has not written cannot have been consumed, whatever the
  // page says: an ack past them is clamped (not refused, as the page may read
  // a write before the sink hears it completed). Both before the sent bytes,
  // which only grow and are never fewer than either.
  const std::uint64_t consumed =
      std::min(ackedBytes_.load(), sink_->WrittenBytes());
  return sentBytes_.load() - consumed;
}

int PlayerSession::CheckStreamBuffer(Nimbo::SearchMediaService*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A replaced read drains without holding the new one back.
  if (outstanding_.size() != 1) return Nimbo::ResultOk;
  return BehindBytes() > settings_.windowBytes / 2 ||
                 AheadMs() > settings_.windowMs / 2
             ? Nimbo::ResultObserverBusy
             : Nimbo::ResultOk;
}

}  // namespace nimbo_server
