// What one read delivered, as SearchSession's writer thread counted it, and
// its text. A plain value, handed to the caller once the read has ended; the
// functions may be called from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {
namespace HostMedia {

struct SearchSummary {
  std::string title;  // "forward 2024-...Z to 2024-...Z, 2 streams"

  std::uint64_t frames = 0;  // every frame, end of stream included
  std::uint64_t bytes = 0;   // their whole size
  std::uint64_t video = 0;
  std::uint64_t keyFrames = 0;
  std::uint64_t audio = 0;
  std::uint64_t data = 0;
  std::uint64_t endOfStream = 0;
  std::uint64_t beforeRange = 0;
  std::uint64_t inRange = 0;
  std::uint64_t pastEnd = 0;
  std::uint64_t malformed = 0;         // frames that did not parse
  std::uint64_t otherSession = 0;      // another client session id
  std::uint64_t afterEndOfStream = 0;  // media frames after it

  bool hasTimes = false;  // first and last media frame
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
  std::int64_t minTime = 0;
  std::int64_t maxTime = 0;
  std::int32_t endOfStreamResult = 0;
  std::int64_t endOfStreamTime = 0;
  std::set<Nimbo::StreamId> streams;

  std::uint64_t busyAnswers = 0;
  std::uint64_t bufferPolls = 0;
  std::uint64_t peakQueue = 0;
  double seconds = 0;
};

std::string FormatSummary(const SearchSummary& s);

// ResultString's text, narrowed.
std::string ResultText(int code);

}  // namespace HostMedia
}  // namespace Nimbo
