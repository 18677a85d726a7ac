// Exporting a clip: the video and audio frames of a read, taken from the
// frames file that the search wrote, remuxed with libavformat into an MP4,
// Matroska or MPEG-TS file (chosen by the name's extension).
//
// Each recorded stream gives at most one video and one audio track. Frames
// are put in decode order whatever the direction of the read. The clip
// starts at each stream's first video key frame (a decoder can start
// nowhere earlier; audio before it is left out too) and keeps the lead-in
// that the store delivers for that purpose: the frames before the range of
// a forward read, and past the end of a backward one (which lie before its
// earlier time). Frames after the range's later time are left out: those
// past the end of a forward read, and the audio that follows the last frame
// of a backward one. So a forward and a backward read of one range export
// the same clip. Times start at the clip's first presented instant.
//
// The clip is written under a temporary name and renamed once complete.
// ExportClip runs on the caller's thread and keeps nothing afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"
#include "Nimbo/HostMedia/StreamCodecs.h"

namespace Nimbo {
namespace HostMedia {

struct ExportSummary {
  std::uint64_t tracks = 0;
  std::uint64_t videoPackets = 0;
  std::uint64_t audioPackets = 0;
  std::uint64_t leftOut = 0;   // frames before a key frame or past the end
  std::int64_t firstTime = 0;  // of the clip's frames, store time
  std::int64_t lastTime = 0;
};

// `lastTime`: the later time of the read's range. `codecs`: what the store
// holds for each stream (the audio configuration comes from there). False
// with `error` naming the file on failure; nothing is left at `clipPath`
// then.
bool ExportClip(const std::string& framesPath, std::int64_t lastTime,
                const std::string& clipPath,
                const std::map<Nimbo::StreamId, StreamCodecs>& codecs,
                ExportSummary* summary, std::string* error);

std::string DescribeExport(const std::string& clipPath,
                           const ExportSummary& summary);

// An AudioSpecificConfig for AAC-LC at `sampleRate` with `channels`, for
// streams recorded without one. Empty for rates AAC does not list.
std::vector<std::uint8_t> MakeAacConfig(std::uint32_t sampleRate,
                                        std::uint16_t channels);

}  // namespace HostMedia
}  // namespace Nimbo
