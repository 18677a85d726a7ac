// RecordGrouper turns a demuxed stream of packets into the records of one
// recorded stream. Each video access unit makes a record at its decode time;
// the audio packets and data packets whose time falls from that frame's
// decode time up to the next frame's become entries of that record (audio
// with its offset from the record's time). Packets come in the demuxer's
// interleaved order, so a record is handed on only once the next frame and
// the audio up to its time have been seen. A packet that comes too late for
// its record (after that record was handed on), or lies before the first
// frame, becomes a record of its own. Without video every packet is a record
// of its own, each one a starting point for reads.
//
// Times are milliseconds. Video comes in decode order (as demuxers give
// it), audio and data each in presentation order. No packet is dropped.
// The grouper holds the records it has not handed on yet; the sink gets
// each finished record to keep. Used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace HostMedia {

class RecordGrouper {
 public:
  // Receives each finished record, which it may take; false stops the
  // grouping (the Add and Finish calls then answer false).
  using Sink = std::function<bool(Nimbo::RecordStore::Record&&)>;

  // How far (ms) audio or video may run ahead of the other before a record
  // is handed on without waiting any longer: a file's tracks may be
  // interleaved coarsely; a live source's lagging track (audio gone silent,
  // video frozen) holds its records back no longer than about a group.
  static constexpr std::int64_t kMaxLagMs = 10000;
  static constexpr std::int64_t kLiveMaxLagMs = 1000;

  RecordGrouper(const Nimbo::StreamId& id, bool hasVideo, bool hasAudio,
                Sink sink, std::int64_t maxLagMs = kMaxLagMs);

  // `configBlock`: a ConfigBlock for a key frame's record, or empty.
  bool AddVideo(std::int64_t decodeTime, bool keyFrame,
                Nimbo::RecordStore::VideoPart part,
                std::vector<std::uint8_t> configBlock);
  // `part.timeOffset` is set by the grouper.
  bool AddAudio(std::int64_t time, Nimbo::RecordStore::AudioPart part);
  bool AddData(std::int64_t time, std::vector<std::uint8_t> data);
  // Hands on everything still held.
  bool Finish();

  struct Stats {
    std::uint64_t records = 0;
    std::uint64_t keyFrameRecords = 0;
    std::uint64_t videoEntries = 0;
    std::uint64_t audioEntries = 0;
    std::uint64_t dataEntries = 0;
    std::uint64_t recordsOfTheirOwn = 0;  // audio or data without a frame
    std::int64_t firstTime = 0;
    std::int64_t lastTime = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  struct Item {
    std::int64_t time;
    bool audio;  // else data
    Nimbo::RecordStore::AudioPart audioPart;
    std::vector<std::uint8_t> data;
  };

  void AssignItems();
  void FlushReady();
  void OwnRecord(Item& item);
  void Attach(Nimbo::RecordStore::Record& record, Item& item);
  void Emit(Nimbo::RecordStore::Record&& record);

  const Nimbo::StreamId id_;
  const bool hasVideo_;
  const bool hasAudio_;
  const std::int64_t maxLagMs_;
  Sink sink_;
  bool failed_ = false;
  bool videoEnded_ = false;
  bool videoSeen_ = false;
  std::int64_t latestVideo_ = 0;
  bool audioSeen_ = false;
  std::int64_t audioHorizon_ = 0;  // the latest audio time seen
  std::int64_t latestItem_ = 0;
  std::deque<Nimbo::RecordStore::Record> pending_;  // decode order
  std::deque<Item> unassigned_;
  Stats stats_;
};

}  // namespace HostMedia
}  // namespace Nimbo
