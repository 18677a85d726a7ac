#include "nimbo-server/PlayerSession.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"

namespace nimbo_server {
namespace {

// Most streams one viewer may read at once.
constexpr std::size_t kMaxStreamsPerSession = 16;

std::string TextMessage(nlohmann::json message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

PlayerSession::PlayerSession(Nimbo::Ferrow::Database& database,
                             const SessionSettings& settings,
                             std::shared_ptr<SessionSink> sink)
    : settings_(settings), sink_(std::move(sink)), service_(database) {}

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
  started_ = true;
  sink_->SendText(
      TextMessage({{"type", "hello"}, {"windowBytes", settings_.windowBytes}}));
  return true;
}

void PlayerSession::Close() {
  if (closed_.exchange(true)) return;
  service_.Destroy();
}

bool PlayerSession::Handle(const PlayerCommand& command) {
  using Type = PlayerCommand::Type;
  switch (command.type) {
    case Type::kPlay:
      return Play(command);
    case Type::kSeek:
      return Seek(command);
    case Type::kAdd:
      return Add(command);
    case Type::kRemove:
      return Remove(command);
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

bool PlayerSession::Play(const PlayerCommand& command) {
  Nimbo::MediaService::Command read;
  read.streamSet1.insert(command.streams.begin(), command.streams.end());
  read.beginTime = command.from;
  read.endTime = command.to;
  read.mode =
      command.keyFramesOnly ? Nimbo::RecordStore::kModeKeyFramesOnly : -1;
  read.direction = command.direction;
  if (!started_) {
    // A remove of the last stream stopped the service.
    service_.Start();
    started_ = true;
  }
  // The service merges a command that matches its current read; a play
  // replaces the streams, so a current read that holds others is cleared
  // first with a read of nothing (no streams, no range).
  const bool matches = current_.exists && current_.from == read.beginTime &&
                       current_.to == read.endTime &&
                       current_.mode == read.mode &&
                       current_.direction == read.direction;
  if (matches &&
      !std::includes(read.streamSet1.begin(), read.streamSet1.end(),
                     current_.streams.begin(), current_.streams.end())) {
    if (!Query(Nimbo::MediaService::Command())) return false;
  }
  return Query(read);
}

bool PlayerSession::Seek(const PlayerCommand& command) {
  if (!Playing()) return Error("Nothing is playing: send \"play\" first.");
  if (current_.direction == 1 && command.from > command.to) {
    return Error("Reading forward needs \"from\" <= \"to\".");
  }
  if (current_.direction == 0 && command.from < command.to) {
    return Error("Reading backward needs \"from\" >= \"to\".");
  }
  // No streams and both ends nonzero: the service keeps its streams.
  Nimbo::MediaService::Command read;
  read.beginTime = command.from;
  read.endTime = command.to;
  read.mode = current_.mode;
  read.direction = current_.direction;
  return Query(read);
}

bool PlayerSession::Add(const PlayerCommand& command) {
  if (!Playing()) return Error("Nothing is playing: send \"play\" first.");
  Nimbo::StreamSet all = current_.streams;
  all.insert(command.streams.begin(), command.streams.end());
  if (all.size() > kMaxStreamsPerSession) {
    return Error("A viewer reads at most " +
                 std::to_string(kMaxStreamsPerSession) + " streams.");
  }
  // Same range, mode and direction: the service merges the streams.
  Nimbo::MediaService::Command read;
  read.streamSet1.insert(command.streams.begin(), command.streams.end());
  read.beginTime = current_.from;
  read.endTime = current_.to;
  read.mode = current_.mode;
  read.direction = current_.direction;
  return Query(read);
}

bool PlayerSession::Remove(const PlayerCommand& command) {
  if (!Playing()) return Error("Nothing is playing: send \"play\" first.");
  Nimbo::StreamSet rest = current_.streams;
  for (const Nimbo::StreamId& id : command.streams) {
    if (rest.erase(id) == 0) {
      return Error("Stream " + StreamIdText(id) + " is not playing.");
    }
  }
  Nimbo::MediaService::Command read;
  read.streamSet1.insert(command.streams.begin(), command.streams.end());
  read.beginTime = current_.from;
  read.endTime = current_.to;
  read.mode = current_.mode;
  read.direction = current_.direction;
  const int result = service_.StopStream(&read);
  if (result != Nimbo::ResultOk) {
    return Error("The store refused the read (result " +
                 std::to_string(result) + ").");
  }
  if (rest.empty()) {
    // The service stopped; it keeps the old read as current.
    started_ = false;
  } else {
    current_.streams = rest;
  }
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
  return true;
}

bool PlayerSession::Query(Nimbo::MediaService::Command read) {
  const int result = service_.StartStream(&read);
  if (result != Nimbo::ResultOk) {
    return Error("The store refused the read (result " +
                 std::to_string(result) + ").");
  }
  // StartStream wrote the merged or kept streams back into `read`.
  current_.exists = true;
  current_.streams = read.streamSet1;
  current_.streams.insert(read.streamSet2.begin(), read.streamSet2.end());
  current_.from = read.beginTime;
  current_.to = read.endTime;
  current_.mode = read.mode;
  current_.direction = read.direction;
  return true;
}

bool PlayerSession::Error(const std::string& message) {
  sink_->SendText(TextMessage({{"type", "error"}, {"message", message}}));
  return false;
}

int PlayerSession::OnStreamData(Nimbo::SearchMediaService*,
                                std::uint8_t* frame) {
  FramePtr owned(frame);
  const std::uint64_t size = Nimbo::FrameSizeFromHeader(frame);
  Nimbo::FrameView view;
  if (Nimbo::ParseFrame(frame, static_cast<std::size_t>(size), &view) !=
      Nimbo::FrameStatus::kOk) {
    sink_->SendText(TextMessage(
        {{"type", "error"}, {"message", "The service made a bad frame."}}));
    return Nimbo::ResultOk;
  }
  if (view.endOfStream) {
    sink_->SendText(
        TextMessage({{"type", "end"}, {"result", view.resultCode}}));
    return Nimbo::ResultOk;
  }
  const std::uint64_t sent = sentBytes_.fetch_add(size) + size;
  sink_->SendFrame(std::move(owned), static_cast<std::size_t>(size));
  if (sent - ackedBytes_.load() > settings_.windowBytes) {
    busyAnswers_.fetch_add(1);
    return Nimbo::ResultObserverBusy;
  }
  return Nimbo::ResultOk;
}

int PlayerSession::CheckStreamBuffer(Nimbo::SearchMediaService*) {
  const std::uint64_t behind = sentBytes_.load() - ackedBytes_.load();
  return behind > settings_.windowBytes / 2 ? Nimbo::ResultObserverBusy
                                            : Nimbo::ResultOk;
}

}  // namespace nimbo_server
