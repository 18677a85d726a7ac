// ReadQueryHelper converts a host's Command into the database's ReadCondition
// (ReadQueryHelper.cpp) and turns a database record into media frames
// (ReadQueryHelperFrames.cpp). It holds no state; the search media service
// owns one.
#pragma once

#include <cstdint>
#include <vector>

#include "Nimbo/Ferrow/ReadCondition.h"
#include "Nimbo/Ferrow/StreamRecord.h"
#include "Platform/MediaService/MediaService.h"

namespace Nimbo {

// Frame buffers in delivery order. Whoever holds the list owns the frames in
// it until it hands them over (to the observer) or releases them.
using FrameList = std::vector<std::uint8_t*>;

// What BuildFrames noticed in a record besides its frames.
struct BuildNotes {
  // The record has video entries and its first codec-configuration entry
  // does not fit its block (the head is cut, or configLength runs past the
  // entry or past the frame's 32-bit lengths): its video frames went out
  // without configuration.
  bool configDropped = false;
  std::uint64_t configEntryLength = 0;  // that entry's length
};

class ReadQueryHelper {
 public:
  ReadQueryHelper() = default;
  virtual ~ReadQueryHelper() = default;
  ReadQueryHelper(const ReadQueryHelper&) = delete;
  ReadQueryHelper& operator=(const ReadQueryHelper&) = delete;

  // A new condition (the caller owns it) with both sets, the range,
  // direction, mode and the three options of `command`, and kind 1; null
  // when no memory can be had.
  ReadCondition* ToReadCondition(const MediaService::Command& command);

  // Appends the record's frames to `frames`: audio entries, then video
  // entries, then data entries, each in array order. Returns ResultPastEnd
  // when a frame of this call lies past the end of the condition's range,
  // ResultNoMemory when a frame could not be allocated (the frames built
  // before it stay in the list), else 0. Fills `notes` when given.
  int BuildFrames(const Ferrow::StreamRecord& record,
                  const std::uint64_t& clientSessionId,
                  const std::uint8_t& streamFlowId,
                  const ReadCondition& condition, FrameList& frames,
                  BuildNotes* notes = nullptr);
};

// The frame that closes a read: timestamp endTime + 1 forward, endTime - 1
// backward, `resultCode` in its item 5 (0, ResultReadAborted or
// ResultNoMemory). Null when no memory can be had; the caller owns the frame.
std::uint8_t* BuildEndOfStreamFrame(const ReadCondition& condition,
                                    const std::uint64_t& clientSessionId,
                                    const std::uint8_t& streamFlowId,
                                    int resultCode);

// A ReadCondition's streams, range, mode and direction as a Command with
// default options (how StopStream re-queries the remaining streams).
MediaService::Command CommandFromCondition(const ReadCondition& condition);

// Whether `command` continues the read of `condition`: equal begin and end
// times, mode and direction. Streams and options take no part.
bool Matches(const MediaService::Command& command,
             const ReadCondition& condition);

}  // namespace Nimbo
