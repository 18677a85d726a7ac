// StreamCodecs is what the recorder keeps in a recorded stream's codec field of
// the record store: the descriptors of the stream's video and audio, and the
// audio's codec configuration (for AAC its AudioSpecificConfig), which the
// frames do not carry but an exported clip needs. The store treats these
// bytes as opaque. A plain value; the functions may be called from any
// thread.
//
// OFFSET SIZE FIELD
//      0    4 magic              "NSC1"
//      4    1 hasVideo           0 or 1
//      5   48 video              encoded VideoEncDesc (0 without video)
//     53    1 hasAudio           0 or 1
//     54   16 audio              encoded AudioEncDesc (0 without audio)
//     70    4 audioConfigLength  uint32
//     74    n audioConfig
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/MediaService/MediaDesc.h"

namespace Nimbo {
namespace HostMedia {

struct StreamCodecs {
  bool hasVideo = false;
  Nimbo::VideoEncDesc video;
  bool hasAudio = false;
  Nimbo::AudioEncDesc audio;
  std::vector<std::uint8_t> audioConfig;
};

std::vector<std::uint8_t> EncodeStreamCodecs(const StreamCodecs& codecs);
// False for bytes that another writer left (or none at all).
bool DecodeStreamCodecs(const std::vector<std::uint8_t>& bytes,
                        StreamCodecs* codecs);

// "h264", "aac", ... or "none".
const char* VideoCodecName(std::uint32_t codec);
const char* AudioCodecName(std::uint32_t codec);
// "h264 640x360 25 fps + aac 48000 Hz 2 ch", for listings.
std::string DescribeStreamCodecs(const StreamCodecs& codecs);

}  // namespace HostMedia
}  // namespace Nimbo
