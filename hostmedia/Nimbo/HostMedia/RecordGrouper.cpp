#include "Nimbo/HostMedia/RecordGrouper.h"

#include <cstdint>
#include <utility>

namespace Nimbo {
namespace HostMedia {

using Nimbo::RecordStore::AudioPart;
using Nimbo::RecordStore::ExtraPart;
using Nimbo::RecordStore::Record;
using Nimbo::RecordStore::VideoPart;

RecordGrouper::RecordGrouper(const Nimbo::StreamId& id, bool hasVideo,
                             bool hasAudio, Sink sink, std::int64_t maxLagMs)
    : id_(id),
      hasVideo_(hasVideo),
      hasAudio_(hasAudio),
      maxLagMs_(maxLagMs),
      sink_(std::move(sink)) {}

bool RecordGrouper::AddVideo(std::int64_t decodeTime, bool keyFrame,
                             VideoPart part,
                             std::vector<std::uint8_t> configBlock) {
  if (failed_) return false;
  Record record;
  record.streamId = id_;
  record.baseTime = decodeTime;
  record.keyFrame = keyFrame;
  record.video.push_back(std::move(part));
  if (!configBlock.empty()) {
    ExtraPart config;
    config.kind = Nimbo::Ferrow::kExtraCodecConfig;
    config.data = std::move(configBlock);
    record.extra.push_back(std::move(config));
  }
  pending_.push_back(std::move(record));
  videoSeen_ = true;
  latestVideo_ = decodeTime;
  AssignItems();
  FlushReady();
  return !failed_;
}

bool RecordGrouper::AddAudio(std::int64_t time, AudioPart part) {
  if (failed_) return false;
  Item item{time, true, std::move(part), {}};
  if (!audioSeen_ || time > audioHorizon_) audioHorizon_ = time;
  audioSeen_ = true;
  latestItem_ = time;
  unassigned_.push_back(std::move(item));
  AssignItems();
  FlushReady();
  return !failed_;
}

bool RecordGrouper::AddData(std::int64_t time, std::vector<std::uint8_t> data) {
  if (failed_) return false;
  Item item{time, false, AudioPart(), std::move(data)};
  latestItem_ = time;
  unassigned_.push_back(std::move(item));
  AssignItems();
  FlushReady();
  return !failed_;
}

bool RecordGrouper::Finish() {
  if (failed_) return false;
  videoEnded_ = true;
  AssignItems();
  while (!pending_.empty() && !failed_) {
    Record record = std::move(pending_.front());
    pending_.pop_front();
    Emit(std::move(record));
  }
  return !failed_;
}

void RecordGrouper::AssignItems() {
  for (auto it = unassigned_.begin(); it != unassigned_.end() && !failed_;) {
    Item& item = *it;
    if (!hasVideo_) {
      OwnRecord(item);
      it = unassigned_.erase(it);
      continue;
    }
    // The last held frame at or before the item's time.
    std::size_t target = pending_.size();
    for (std::size_t i = pending_.size(); i-- > 0;) {
      if (pending_[i].baseTime <= item.time) {
        target = i;
        break;
      }
    }
    bool own = false;
    bool wait = false;
    if (target == pending_.size()) {
      // Before every held frame: too late for its record, or before the
      // first frame. Until a frame is seen, one may still come that
      // decodes before the item.
      if (!videoSeen_ && !videoEnded_ && latestItem_ - item.time <= maxLagMs_) {
        wait = true;
      } else {
        own = true;
      }
    } else if (item.time - pending_[target].baseTime > INT32_MAX) {
      own = true;  // no offset can reach it
    } else if (target + 1 == pending_.size() && !videoEnded_) {
      // A frame that decodes at or before the item may still come, unless
      // the video lags too far behind.
      if (item.time - latestVideo_ > maxLagMs_) {
        own = true;
      } else {
        wait = true;
      }
    }
    if (wait) {
      ++it;
      continue;
    }
    if (own) {
      OwnRecord(item);
    } else {
      Attach(pending_[target], item);
    }
    it = unassigned_.erase(it);
  }
}

void RecordGrouper::FlushReady() {
  while (pending_.size() >= 2 && !failed_) {
    const std::int64_t next = pending_[1].baseTime;
    const bool audioPast = !hasAudio_ || (audioSeen_ && audioHorizon_ >= next);
    if (!audioPast && latestVideo_ - next <= maxLagMs_) break;
    Record record = std::move(pending_.front());
    pending_.pop_front();
    Emit(std::move(record));
  }
}

void RecordGrouper::OwnRecord(Item& item) {
  Record record;
  record.streamId = id_;
  record.baseTime = item.time;
  // Without video any packet is a place to start; with video these come
  // before the first frame or too late for theirs, and are no starting
  // point for a decoder.
  record.keyFrame = !hasVideo_;
  Attach(record, item);
  ++stats_.recordsOfTheirOwn;
  Emit(std::move(record));
}

void RecordGrouper::Attach(Record& record, Item& item) {
  if (item.audio) {
    item.audioPart.timeOffset =
        static_cast<std::int32_t>(item.time - record.baseTime);
    record.audio.push_back(std::move(item.audioPart));
  } else {
    ExtraPart data;
    data.kind = Nimbo::Ferrow::kExtraData;
    data.data = std::move(item.data);
    record.extra.push_back(std::move(data));
  }
}

void RecordGrouper::Emit(Record&& record) {
  if (failed_) return;
  Stats stats = stats_;
  if (stats.records == 0 || record.baseTime < stats.firstTime) {
    stats.firstTime = record.baseTime;
  }
  if (stats.records == 0 || record.baseTime > stats.lastTime) {
    stats.lastTime = record.baseTime;
  }
  ++stats.records;
  if (record.keyFrame) ++stats.keyFrameRecords;
  stats.videoEntries += record.video.size();
  stats.audioEntries += record.audio.size();
  for (const ExtraPart& e : record.extra) {
    if (e.kind == Nimbo::Ferrow::kExtraData) ++stats.dataEntries;
  }
  // Counted only once the sink took it.
  if (!sink_(std::move(record))) {
    failed_ = true;
    return;
  }
  stats_ = stats;
}

}  // namespace HostMedia
}  // namespace Nimbo
