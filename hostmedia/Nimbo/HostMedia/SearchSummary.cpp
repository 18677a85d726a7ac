/*
 * Turns the counts of one read into indented text for people, one topic a line, and narrows result
 * texts to ASCII for it and for error messages.
 */
#include "Nimbo/HostMedia/SearchSummary.h"

#include <cstdio>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/HostMedia/TimeText.h"

namespace Nimbo {
namespace HostMedia {
namespace {

std::string Number(std::uint64_t v) { return std::to_string(v); }

// Scales by 1000, not 1024: 2500000 with "B" gives "2.5 MB/s" and 1500 gives "1.5 kB/s". The unit
// is picked before rounding, so 999.6 reads "1000 B/s".
std::string Rate(double perSecond, const char* unit) {
  char text[64];
  if (perSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f M%s/s", perSecond / 1e6, unit);
  } else if (perSecond >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f k%s/s", perSecond / 1e3, unit);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s/s", perSecond, unit);
  }
  return text;
}

}  // namespace

std::string ResultText(int code) {
  const wchar_t* wide = Nimbo::ResultString(code);
  std::string text;
  // A null text gives an empty string, and a character from 128 up becomes '?'.
  for (; wide != nullptr && *wide != 0; ++wide) {
    text += *wide < 128 ? static_cast<char>(*wide) : '?';
  }
  return text;
}

std::string FormatSummary(const SearchSummary& s) {
  std::string t;
  if (!s.title.empty()) t += "search: " + s.title + "\n";
  // Malformed frames are in the total but in none of the kinds, so 10 frames with 1 malformed show
  // kinds that add up to 9.
  t += "  frames: " + Number(s.frames) + " (video " + Number(s.video) +
       ", audio " + Number(s.audio) + ", data " + Number(s.data) +
       ", end of stream " + Number(s.endOfStream) + ")\n";
  t += "  key frames: " + Number(s.keyFrames) + "\n";
  t += "  position: before " + Number(s.beforeRange) + ", inside " +
       Number(s.inRange) + ", past end " + Number(s.pastEnd) + "\n";
  t += "  streams: " + Number(s.streams.size()) + "\n";
  // hasTimes tells a read without media frames from one whose timestamps are really 0.
  if (s.hasTimes) {
    t += "  first timestamp: " + FormatTime(s.firstTime) + " (" +
         std::to_string(s.firstTime) + ")\n";
    t += "  last timestamp: " + FormatTime(s.lastTime) + " (" +
         std::to_string(s.lastTime) + ")\n";
  } else {
    t += "  first timestamp: none\n  last timestamp: none\n";
  }
  if (s.endOfStream != 0) {
    t += "  end of stream: result " + std::to_string(s.endOfStreamResult) +
         " (" + ResultText(s.endOfStreamResult) + ")\n";
  } else {
    t += "  end of stream: none (the read ended without one)\n";
  }
  // The line appears only when at least one of the three counts is not zero.
  if (s.malformed != 0 || s.otherSession != 0 || s.afterEndOfStream != 0) {
    t += "  faults: " + Number(s.malformed) + " malformed, " +
         Number(s.otherSession) + " of another session, " +
         Number(s.afterEndOfStream) + " after the end of stream\n";
  }
  t += "  flow control: " + Number(s.busyAnswers) + " busy answers, " +
       Number(s.bufferPolls) + " buffer polls, at most " + Number(s.peakQueue) +
       " frames queued\n";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", s.seconds);
  // Keeps the divisions below from dividing by zero when no time was measured.
  const double d = s.seconds > 0 ? s.seconds : 1e-9;
  t += "  rate: " + Number(s.frames) + " frames, " + Number(s.bytes) +
       " bytes in " + seconds + " s (" + Rate(s.frames / d, "frames") + ", " +
       Rate(s.bytes / d, "B") + ")\n";
  return t;
}

}  // namespace HostMedia
}  // namespace Nimbo
